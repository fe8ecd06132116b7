// Requests to the service and the small DOM helpers every page shares.
// Everything that comes from the service reaches the DOM as text only.

/** Raised when the service no longer knows the sign-in token. */
export class SignedOutError extends Error {
  constructor() {
    super('You are signed out.');
    this.name = 'SignedOutError';
  }
}

/** Raised when the service cannot be reached or answers something unusable. */
export class NetworkError extends Error {
  /** `status` is the HTTP status when the service answered, else 0. */
  constructor(message, status = 0) {
    super(message);
    this.name = 'NetworkError';
    this.status = status;
  }
}

/** Form-encodes `params`; undefined and null values are left out. */
export function formBody(params) {
  const body = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) {
    if (value !== undefined && value !== null) body.append(key, String(value));
  }
  return body.toString();
}

const RETURN_KEY = 'velmora.return';
const SESSION_SECONDS = 7200;

function wait(ms, signal) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms);
    signal?.addEventListener('abort', () => {
      clearTimeout(timer);
      reject(new DOMException('Aborted', 'AbortError'));
    }, { once: true });
  });
}

/** Seconds to wait from a Retry-After header: its number, else 1, at most 30. */
export function retryDelay(header) {
  const n = Number(header);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 30) : 1;
}

/** The wait before try `attempt` (1 for the first retry): doubling from 1 s, at most 30 s. */
export function backoffMs(attempt) {
  return Math.min(1000 * 2 ** Math.max(attempt - 1, 0), 30000);
}

/**
 * Calls `call()` until it succeeds, at most `attempts` times, waiting
 * backoffMs() between tries and telling `onRetry(error, waitMs, attempt)`
 * before each wait. Only a failed connection or answer is tried again: a
 * sign-out, an abort or a fault of the page's own goes straight to the caller,
 * as does the last failure.
 */
export async function withRetry(call, { onRetry = () => {}, attempts = 6, signal, sleep = wait } = {}) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await call();
    } catch (e) {
      if (!(e instanceof NetworkError) || attempt >= attempts) throw e;
      const ms = backoffMs(attempt);
      onRetry(e, ms, attempt);
      await sleep(ms, signal);
    }
  }
}

let unavailableBox = null;

// One banner for the whole page: several requests may wait at once.
function showUnavailable(on) {
  if (typeof document === 'undefined') return;
  if (!unavailableBox) {
    unavailableBox = document.createElement('div');
    unavailableBox.id = 'service-unavailable';
    unavailableBox.className = 'notice info banner';
    unavailableBox.setAttribute('role', 'status');
    unavailableBox.textContent = 'The service is temporarily unavailable, retrying…';
    document.body.prepend(unavailableBox);
  }
  unavailableBox.hidden = !on;
}

/**
 * fetch() that waits and tries again while the service answers 503 (a store
 * outage, not a sign-out), showing the operator that it is retrying.
 */
export async function fetchRetrying(doFetch, { signal, onWait = showUnavailable, sleep = wait } = {}) {
  for (;;) {
    const response = await doFetch();
    if (response.status !== 503) {
      onWait(false);
      return response;
    }
    onWait(true);
    await sleep(retryDelay(response.headers.get('Retry-After')) * 1000, signal);
  }
}

// `params`: an object sent URL-encoded, or a FormData sent as a multipart
// form (its files among it).
async function send(path, params, signal) {
  const multipart = typeof FormData !== 'undefined' && params instanceof FormData;
  let response;
  try {
    response = await fetchRetrying(() => fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: multipart ? {} : { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: multipart ? params : formBody(params),
      signal,
    }), { signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new NetworkError('The service cannot be reached. Check the connection and try again.');
  }
  if (!response.ok) {
    throw new NetworkError(`The service answered with status ${response.status}. Try again later.`, response.status);
  }
  return response;
}

/** The sign-in token this browser holds, or ''. */
export function currentToken() {
  if (typeof document === 'undefined') return '';
  for (const part of document.cookie.split(';')) {
    const [name, ...rest] = part.trim().split('=');
    if (name === 'User_tokey') return rest.join('=');
  }
  return '';
}

// The service renews the token on every signed-in request; the cookie it set
// at sign-in would otherwise end an hour after sign-in however busy the
// operator is.
function renewCookie() {
  const token = currentToken();
  if (token !== '') document.cookie = `User_tokey=${token}; Max-Age=${SESSION_SECONDS}; Path=/`;
}

function checked(envelope) {
  if (envelope.Code === 201) throw new SignedOutError();
  if (typeof document !== 'undefined') renewCookie();
  return envelope;
}

function parseEnvelope(text) {
  let envelope;
  try {
    envelope = JSON.parse(text);
  } catch {
    throw new NetworkError('The service sent an answer that could not be read.');
  }
  if (envelope === null || typeof envelope !== 'object' || typeof envelope.Code !== 'number') {
    throw new NetworkError('The service sent an answer that could not be read.');
  }
  return envelope;
}

/**
 * POSTs `params` as a form and returns the JSON envelope. Code 201 raises
 * SignedOutError, other codes are left to the caller.
 */
/** POSTs `params` (an object, or a FormData with files) and answers the envelope; throws as send() does. */
export async function post(path, params, { signal } = {}) {
  const response = await send(path, params, signal);
  let text;
  try {
    text = await response.text();
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new NetworkError('The connection broke while the answer was loading.');
  }
  return checked(parseEnvelope(text));
}

/**
 * Like post(), but reads the body chunk by chunk and calls
 * onProgress(bytesReceived, bytesExpected or 0) as it arrives.
 */
export async function postStreamed(path, params, onProgress, { signal } = {}) {
  const response = await send(path, params, signal);
  const expected = Number(response.headers.get('Content-Length')) || 0;
  const chunks = [];
  let received = 0;
  onProgress(0, expected);
  try {
    if (response.body && response.body.getReader) {
      const reader = response.body.getReader();
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        chunks.push(value);
        received += value.byteLength;
        onProgress(received, expected);
      }
    } else {
      const buffer = new Uint8Array(await response.arrayBuffer());
      chunks.push(buffer);
      received = buffer.byteLength;
      onProgress(received, expected);
    }
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new NetworkError('The connection broke while the answer was loading.');
  }
  const all = new Uint8Array(received);
  let at = 0;
  for (const chunk of chunks) {
    all.set(chunk, at);
    at += chunk.byteLength;
  }
  return checked(parseEnvelope(new TextDecoder('utf-8').decode(all)));
}

/** Creates an element; string children become text nodes, never markup. */
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'class') node.className = value;
    else if (key === 'text') node.textContent = value;
    else if (key.startsWith('on') && typeof value === 'function') node.addEventListener(key.slice(2), value);
    else if (key in node && typeof value !== 'string') node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

/** Human-readable byte count. */
export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

/** Shows `message` in the notice element `box` with the kind error, info or ok. */
export function notify(box, kind, message, ...extra) {
  box.replaceChildren(message, ...extra);
  box.className = `notice ${kind}`;
  box.hidden = false;
}

export function clearNotice(box) {
  box.replaceChildren();
  box.hidden = true;
}

/**
 * Ends the session at the service, forgets the cookie here and goes to the
 * sign-in page. The cookie goes even when the service cannot be reached.
 */
export async function signOut() {
  try {
    await fetch('/Logout', { method: 'POST', credentials: 'same-origin' });
  } catch {
    // Nothing to add: the page leaves either way.
  }
  document.cookie = 'User_tokey=; Max-Age=0; Path=/';
  sessionStorage.removeItem(RETURN_KEY);
  location.assign('/Login');
}

/** Where sign-in should lead: the page the session ended on, else the start page. */
export function takeReturnPath() {
  const path = sessionStorage.getItem(RETURN_KEY) || '';
  sessionStorage.removeItem(RETURN_KEY);
  // Only paths of this site: "//host" would leave it.
  return path.startsWith('/') && !path.startsWith('//') && !path.startsWith('/Login') ? path : '/Index';
}

/**
 * Tells the operator the session ended and sends them to the sign-in page
 * after a moment, remembering this page to come back to; `box` gets the
 * message with a link.
 */
export function showSignedOut(box) {
  sessionStorage.setItem(RETURN_KEY, location.pathname + location.search);
  notify(box, 'info', 'You are signed out. ', el('a', { href: '/Login', text: 'Sign in again' }), '.');
  setTimeout(() => location.assign('/Login'), 1500);
}

/** Wires the "Sign out" buttons of the top bar. */
export function wireTopbar() {
  for (const button of document.querySelectorAll('[data-sign-out]')) {
    button.addEventListener('click', () => {
      button.disabled = true;
      signOut();
    });
  }
}
