// The CSV export of the selected sensors: the range checked as Show history
// checks it, rows of all sensors oldest first by instant, each row's time as
// the service wrote it, with its own offset and in UTC; the zone and units in
// the column names, the serials and range in the file name.
import { el, notify } from './api.js';
import { buildCsv, exportFileName, historyHeader } from './csv.js';
import { recordLimits } from './history.js';
import { $, handleError, historyQuery, notice, readRange, refuseRange, state } from './data_page.js';
import { historyInstants } from './instants.js';
import { hideProgress, loadAll, showProgress } from './history_view.js';

function csvRows(merged) {
  return merged.map(({ set, r, iso, utc }) => {
    const limits = recordLimits(r);
    return [
      set.sn, r.T_id, r.T_name, r.T_time, r.T_t, r.T_rh, r.T_Site,
      limits.t ? limits.t[0] : null, limits.t ? limits.t[1] : null,
      limits.rh ? limits.rh[0] : null, limits.rh ? limits.rh[1] : null, iso, utc,
    ];
  });
}

function download(text, name) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/csv;charset=utf-8' }));
  const link = el('a', { href: url, download: name, class: 'hidden' });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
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
    const query = historyQuery(range);
    const sets = await loadAll(query, 'Exporting', abort.signal);
    const rows = csvRows(historyInstants(sets, state.zone));
    showProgress(1, `Building the file of ${rows.length} rows…`);
    // Let the message paint before the build holds the main thread.
    await new Promise((resolve) => setTimeout(resolve, 0));
    download(buildCsv(historyHeader(state.zone), rows), exportFileName(query.sensors, query.start, query.end));
    notify(notice, 'ok', `Exported ${rows.length} measurements.`);
    hideProgress();
  } catch (e) {
    hideProgress();
    handleError(e);
  } finally {
    if (state.exportAbort === abort) state.exportAbort = null;
    button.disabled = state.selected.size === 0;
  }
});

