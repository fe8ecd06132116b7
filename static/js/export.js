// The CSV export of the selected sensors: the range checked as Show history
// checks it, then the file the service makes (rows of all sensors oldest
// first by instant, each with its own offset and UTC, the limits applied and
// the state against them, a header block naming who exported what), saved
// under the name the service gives it. The service records each export in
// its audit trail and names the file's SHA-256 in Repr-Digest.
import { el, fetchRetrying, formatBytes, formBody, NetworkError, notify, SignedOutError } from './api.js';
import { buildSnid } from './history.js';
import { $, handleError, historyQuery, notice, readRange, refuseRange, state } from './data_page.js';
import { hideProgress, showProgress } from './history_view.js';

function download(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el('a', { href: url, download: name, class: 'hidden' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

/** The file name of a Content-Disposition value, or `fallback`. */
function dispositionName(value, fallback) {
  const m = /filename="([^"]+)"/.exec(value || '');
  return m ? m[1] : fallback;
}

async function fetchExport(query, signal) {
  let response;
  try {
    response = await fetchRetrying(() => fetch('/Data/Device_Sensor_Export', {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: formBody({ T_snid: buildSnid(query.sensors), Time_start: query.start, Time_end: query.end, Format: 'csv' }),
      signal,
    }), { signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new NetworkError('The service cannot be reached. Check the connection and try again.');
  }
  if (!response.ok) throw new NetworkError(`The service answered with status ${response.status}. Try again later.`);
  // A refusal comes as the JSON envelope instead of the file.
  if (!(response.headers.get('Content-Type') || '').startsWith('text/csv')) {
    const envelope = await response.json().catch(() => null);
    if (envelope && envelope.Code === 201) throw new SignedOutError();
    throw new NetworkError(envelope && envelope.Msg ? `Export refused: ${envelope.Msg}` : 'The service sent an answer that could not be read.');
  }
  return {
    blob: await response.blob(),
    name: dispositionName(response.headers.get('Content-Disposition'), 'velmora.csv'),
    digest: response.headers.get('Repr-Digest') || '',
  };
}

$('history-export').addEventListener('click', async () => {
  if (state.selected.size === 0) return;
  const range = readRange();
  if (range.error) {
    refuseRange(`Export: ${range.error}`);
    return;
  }
  if (state.exportAbort) state.exportAbort.abort();
  const abort = new AbortController();
  state.exportAbort = abort;
  const button = $('history-export');
  button.disabled = true;
  try {
    showProgress(null, 'The service is writing the file…');
    const file = await fetchExport(historyQuery(range), abort.signal);
    download(file.blob, file.name);
    notify(notice, 'ok', `Exported ${file.name} (${formatBytes(file.blob.size)}), ${file.digest}.`);
    hideProgress();
  } catch (e) {
    hideProgress();
    handleError(e);
  } finally {
    if (state.exportAbort === abort) state.exportAbort = null;
    button.disabled = state.selected.size === 0;
  }
});
