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
  constructor(message) {
    super(message);
    this.name = 'NetworkError';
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

async function send(path, params, signal) {
  let response;
  try {
    response = await fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: formBody(params),
      signal,
    });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new NetworkError('The service cannot be reached. Check the connection and try again.');
  }
  if (!response.ok) {
    throw new NetworkError(`The service answered with status ${response.status}. Try again later.`);
  }
  return response;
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
export async function post(path, params, { signal } = {}) {
  const response = await send(path, params, signal);
  let text;
  try {
    text = await response.text();
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new NetworkError('The connection broke while the answer was loading.');
  }
  const envelope = parseEnvelope(text);
  if (envelope.Code === 201) throw new SignedOutError();
  return envelope;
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
  const envelope = parseEnvelope(new TextDecoder('utf-8').decode(all));
  if (envelope.Code === 201) throw new SignedOutError();
  return envelope;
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

/** Forgets the sign-in cookie in this browser and goes to the sign-in page. */
export function signOut() {
  document.cookie = 'User_tokey=; Max-Age=0; Path=/';
  location.assign('/Login');
}

/**
 * Tells the operator the session ended and sends them to the sign-in page
 * after a moment; `box` gets the message with a link.
 */
export function showSignedOut(box) {
  notify(box, 'info', 'You are signed out. ', el('a', { href: '/Login', text: 'Sign in again' }), '.');
  setTimeout(() => location.assign('/Login'), 1500);
}

/** Wires the "Sign out" buttons of the top bar. */
export function wireTopbar() {
  for (const button of document.querySelectorAll('[data-sign-out]')) {
    button.addEventListener('click', signOut);
  }
}
