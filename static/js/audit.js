// The audit page: the company's trail newest first, filtered and paged by
// the service, and whether its hash chain still holds.
import { SignedOutError, clearNotice, el, notify, post, showSignedOut, wireTopbar } from './api.js';
import { renderPager } from './pager.js';

wireTopbar();

const $ = (id) => document.getElementById(id);
const notice = $('audit-notice');
const PAGE_Z = 50;
let filter = { Event: '', User: '', Time_start: '', Time_end: '' };

function handle(e) {
  if (e instanceof SignedOutError) showSignedOut(notice);
  else notify(notice, 'error', e.message);
}

/** The text the verification line shows for {Rows, Intact, First_broken}. */
export function verifyText(check) {
  if (!check || typeof check.Rows !== 'number') return 'The trail could not be checked.';
  if (check.Intact) return `The trail's ${check.Rows} rows are intact: every hash follows from the row before.`;
  return `The trail is broken at row ${check.First_broken}: that row, or one before it, was changed, ` +
    `removed or moved (${check.Rows} rows read).`;
}

async function verify() {
  const box = $('audit-verify');
  try {
    const answer = await post('/Data/Audit_Verify', {});
    box.textContent = verifyText(answer.Data);
    box.className = `notice ${answer.Data && answer.Data.Intact ? 'ok' : 'error'}`;
  } catch (e) {
    box.textContent = 'The trail could not be checked.';
    handle(e);
  }
}

function detailText(detail) {
  if (detail === null || detail === undefined) return '';
  return typeof detail === 'string' ? detail : JSON.stringify(detail);
}

async function load(page) {
  const table = $('audit-table');
  table.setAttribute('aria-busy', 'true');
  try {
    const answer = await post('/Data/Audit_List', { ...filter, page, page_z: PAGE_Z });
    if (answer.Code !== 200) {
      notify(notice, 'error', answer.Msg || 'The filter was refused.');
      return;
    }
    clearNotice(notice);
    const data = answer.Data || { Events: [], Num: 0, Pages: [] };
    const events = Array.isArray(data.Events) ? data.Events : [];
    const body = table.tBodies[0];
    body.replaceChildren(...events.map((e) => el('tr', { 'data-seq': String(e.Seq) },
      el('td', { class: 'num', text: String(e.Seq) }),
      el('td', { text: e.At }),
      el('td', { text: e.Event }),
      el('td', { text: e.Account ? `${e.Name} (${e.Account})` : '—' }),
      el('td', { text: e.Address }),
      el('td', { class: 'audit-detail', text: detailText(e.Detail) }),
      el('td', { class: 'audit-hash', text: String(e.Hash).slice(0, 12), title: e.Hash }))));
    const heads = [...table.tHead.rows[0].cells].map((th) => th.textContent.trim());
    for (const row of body.rows) [...row.cells].forEach((td, i) => { td.dataset.label = heads[i]; });
    $('audit-empty').hidden = events.length > 0;
    renderPager($('audit-pager'), data, data.Num === 1 ? 'event' : 'events', load);
  } catch (e) {
    handle(e);
  } finally {
    table.removeAttribute('aria-busy');
  }
}

$('audit-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  filter = {
    Event: $('audit-event').value,
    User: $('audit-user').value.trim(),
    Time_start: $('audit-start').value.trim(),
    Time_end: $('audit-end').value.trim(),
  };
  load(1);
});

verify();
load(1);

/** What the check says of the service's answer {Digest, Bytes, Exported, Export}. */
export function exportCheckText(found) {
  if (!found || typeof found.Digest !== 'string') return 'The file could not be checked.';
  if (!found.Exported || !found.Export) return `${found.Digest}: not exported by this service.`;
  const e = found.Export;
  const who = e.Account ? `${e.Name} (${e.Account})` : 'nobody known';
  return `${found.Digest}: exported by this service at ${e.At} by ${who}, audit row ${e.Seq}: ${detailText(e.Detail)}`;
}

// The file goes to the service, which hashes it as it streams by: the same
// digest as the export's wherever the page is served from (a page on plain
// http has no crypto.subtle), and a file of any size up to the upload limit.
$('export-check').addEventListener('submit', async (event) => {
  event.preventDefault();
  const file = $('check-file').files[0];
  const digest = $('check-digest').value.trim();
  const box = $('check-result');
  if (!file && !digest) {
    box.className = 'notice error';
    box.textContent = 'Pick a file or paste its SHA-256.';
    box.hidden = false;
    return;
  }
  const form = new FormData();
  if (file) form.append('File', file, file.name);
  else form.append('Digest', digest);
  $('check-submit').disabled = true;
  box.className = 'notice info';
  box.textContent = file ? `Checking ${file.name}…` : 'Checking…';
  box.hidden = false;
  try {
    const answer = await post('/Data/Audit_Export_Check', form);
    if (answer.Code !== 200) {
      box.className = 'notice error';
      box.textContent = answer.Msg || 'The check was refused.';
      return;
    }
    const found = answer.Data;
    box.className = `notice ${found && found.Exported ? 'ok' : 'error'}`;
    box.textContent = exportCheckText(found);
    box.dataset.exported = found && found.Exported ? 'yes' : 'no';
  } catch (e) {
    box.className = 'notice error';
    if (e.status === 413) {
      // Past the upload limit: its SHA-256 (sha256sum) is checked as well.
      box.textContent = 'The file is larger than the service takes: paste its SHA-256 instead.';
      return;
    }
    box.textContent = 'The file could not be checked.';
    handle(e);
  } finally {
    $('check-submit').disabled = false;
  }
});
