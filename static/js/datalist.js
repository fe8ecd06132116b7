import {
  NetworkError, SignedOutError, clearNotice, el, formatBytes, notify, post, postStreamed,
  showSignedOut, wireTopbar,
} from './api.js';
import { buildCsv, exportFileName, historyHeader } from './csv.js';
import { chartColumns, drawChart, sensorColor } from './chart.js';
import { buildSnid, checkRange, classify, isEmptyLimitSet, mergeByTime, recordLimits } from './history.js';
import { pageWindow, renderPager } from './pager.js';
import { buildReport, excursionRows, operator, stampReport } from './report.js';
import {
  describeSummary, excursionsOf, formatDuration, formatValue, loadSummary, sensorKey, stateText,
} from './summary.js';
import { browserZone, isZone, presetRange, zoneLabel } from './zone.js';

const EXPORT_PAGE_Z = 9999;
const DIRECTORY_ALL_PAGE_Z = 50;
const STATUS_REFRESH_MS = 10000;
const WATCH_MS = 60000;
const STATE_KEY = 'velmora.data';

const $ = (id) => document.getElementById(id);
const notice = $('page-notice');

const templateZone = document.body.dataset.zone;
const state = {
  // The service's zone; the template names it, else the first summary does.
  zone: isZone(templateZone) ? templateZone : browserZone(),
  zoneKnown: isZone(templateZone),
  // Directory request values of the page on screen.
  directory: { page: 1, page_z: 10, T_class_id: 0, T_sn: '', T_name: '', outOnly: false },
  // The directory rows on screen, [{T_sn, T_id, ...}].
  shown: [],
  statusSeq: 0,
  // Ticked sensors in the order they were ticked: "sn,id" -> {sn, id, name}.
  selected: new Map(),
  // The history on screen: the sensors and bounds it was asked for, what was
  // fetched for it and how it is shown.
  history: null,
  exportAbort: null,
  signedOut: false,
  chart: null,
  reportPlots: [],
};

wireTopbar();

function handleError(e, { quiet = false } = {}) {
  if (e.name === 'AbortError') return;
  if (e instanceof SignedOutError) {
    if (!state.signedOut) {
      state.signedOut = true;
      saveState();
      showSignedOut(notice);
    }
    return;
  }
  if (quiet) return;
  if (!(e instanceof NetworkError)) console.error(e);
  notify(notice, 'error', e instanceof NetworkError ? e.message : `Something went wrong: ${e.message}`);
}

function fmt(n) {
  return typeof n === 'number' ? String(n) : '';
}

// Table rows turn into cards on narrow screens; each cell then shows its
// column's name beside the value.
function labelCells(table) {
  const heads = [...table.tHead.rows[0].cells].map((th) => th.textContent.trim());
  for (const row of table.tBodies[0].rows) {
    [...row.cells].forEach((td, i) => {
      if (heads[i]) td.dataset.label = heads[i];
    });
  }
}

// --- zone ------------------------------------------------------------------

function zoneText() {
  return zoneLabel(state.zone);
}

function renderZone() {
  for (const span of document.querySelectorAll('.zone-label')) span.textContent = zoneText();
}

function learnZone(zone) {
  if (!isZone(zone)) return;
  state.zoneKnown = true;
  if (zone === state.zone) return;
  state.zone = zone;
  renderZone();
}

// --- kept state ----------------------------------------------------------------

// The selection and range survive a forced sign-in in this tab.
function saveState() {
  sessionStorage.setItem(STATE_KEY, JSON.stringify({
    directory: state.directory,
    selected: [...state.selected.entries()],
    start: $('time-start').value,
    end: $('time-end').value,
    page_z: $('history-page-z').value,
    shown: state.history !== null,
  }));
}

function restoreState() {
  let kept;
  try {
    kept = JSON.parse(sessionStorage.getItem(STATE_KEY) || 'null');
  } catch {
    kept = null;
  }
  if (!kept || typeof kept !== 'object') return false;
  if (kept.directory && typeof kept.directory === 'object') {
    state.directory = { ...state.directory, ...kept.directory };
    $('filter-class').value = state.directory.T_class_id > 0 ? String(state.directory.T_class_id) : '';
    $('filter-sn').value = state.directory.T_sn || '';
    $('filter-name').value = state.directory.T_name || '';
    $('filter-page-z').value = String(state.directory.page_z);
    $('filter-out').checked = Boolean(state.directory.outOnly);
  }
  if (Array.isArray(kept.selected)) {
    for (const [key, s] of kept.selected) {
      if (s && typeof s.sn === 'string') state.selected.set(key, { sn: s.sn, id: s.id, name: s.name || '' });
    }
  }
  $('time-start').value = kept.start || '';
  $('time-end').value = kept.end || '';
  if (kept.page_z) $('history-page-z').value = kept.page_z;
  return Boolean(kept.shown);
}

// --- sensor directory ------------------------------------------------------

const sensorBody = $('sensor-table').querySelector('tbody');

function limitCells(p) {
  if (isEmptyLimitSet(p)) {
    return [
      el('td', { class: 'num muted', text: '—' }), el('td', { class: 'num muted', text: '—' }),
      el('td', { class: 'num muted', text: '—' }), el('td', { class: 'num muted', text: '—' }),
      el('td', { class: 'muted', text: 'none in force' }),
    ];
  }
  const since = p.T_time && !p.T_time.startsWith('0001-') ? p.T_time : '—';
  return [
    el('td', { class: 'num', text: fmt(p.T_Tlower) }), el('td', { class: 'num', text: fmt(p.T_Tupper) }),
    el('td', { class: 'num', text: fmt(p.T_RHlower) }), el('td', { class: 'num', text: fmt(p.T_RHupper) }),
    el('td', { text: since }),
  ];
}

function renderSensors(items) {
  sensorBody.replaceChildren();
  for (const s of items) {
    const key = sensorKey(s.T_sn, s.T_id);
    const box = el('input', {
      type: 'checkbox',
      checked: state.selected.has(key),
      'aria-label': `Select ${s.T_sn} sensor ${s.T_id}`,
    });
    const row = el('tr', { class: state.selected.has(key) ? 'selected' : '' },
      el('td', {}, box),
      el('td', { text: s.T_sn }),
      el('td', { class: 'num', text: fmt(s.T_id) }),
      el('td', { class: 'wrap', text: s.T_name }),
      el('td', { class: 'wrap', text: s.T_Site }),
      ...limitCells(s.T_DeviceSensorParameter),
      el('td', { class: 'status-time muted', text: '…' }),
      el('td', { class: 'num status-t' }),
      el('td', { class: 'num status-rh' }),
      el('td', { class: 'num status-exc' }));
    row.dataset.key = key;
    box.addEventListener('change', () => {
      if (box.checked) state.selected.set(key, { sn: s.T_sn, id: s.T_id, name: s.T_name });
      else state.selected.delete(key);
      row.classList.toggle('selected', box.checked);
      renderSelection();
    });
    sensorBody.append(row);
  }
  labelCells($('sensor-table'));
}

const STATE_CLASS = { above: 'hi', below: 'lo', unguarded: 'muted' };

function valueStatus(cell, base, value, st) {
  cell.textContent = formatValue(value);
  cell.className = `num ${base} ${STATE_CLASS[st] || ''}`.trim();
  cell.title = stateText(st);
}

function renderStatus(bySensor) {
  for (const row of sensorBody.rows) {
    const s = bySensor.get(row.dataset.key);
    const latest = s && s.Latest;
    const time = row.querySelector('.status-time');
    time.textContent = latest ? latest.Time : '—';
    time.className = latest ? 'status-time' : 'status-time muted';
    valueStatus(row.querySelector('.status-t'), 'status-t', latest ? latest.T : null, latest ? latest.T_state : '');
    valueStatus(row.querySelector('.status-rh'), 'status-rh', latest ? latest.RH : null, latest ? latest.RH_state : '');
    const n = s ? excursionsOf(s).length : null;
    const exc = row.querySelector('.status-exc');
    exc.textContent = n === null ? '—' : String(n);
    exc.className = n > 0 ? 'num status-exc hi' : 'num status-exc';
    row.classList.toggle('out', n > 0);
  }
}

/** Last reading and excursions of the last 24 h for the rows on screen: one call. */
async function refreshStatus({ quiet = false } = {}) {
  if (state.shown.length === 0 || state.directory.outOnly) return;
  const seq = ++state.statusSeq;
  const range = presetRange(1, state.zone);
  try {
    const summary = await loadSummary(state.shown.map((s) => ({ sn: s.T_sn, id: s.T_id })), range.start, range.end);
    if (seq !== state.statusSeq) return;
    learnZone(summary.zone);
    renderStatus(summary.bySensor);
  } catch (e) {
    handleError(e, { quiet: true });
    if (!quiet && !(e instanceof SignedOutError)) {
      for (const cell of sensorBody.querySelectorAll('.status-time')) cell.textContent = 'not available';
    }
  }
}

async function loadSensors() {
  const d = state.directory;
  const table = $('sensor-table');
  table.setAttribute('aria-busy', 'true');
  $('excursion-head').textContent = d.outOnly ? 'Excursions in period' : 'Excursions 24 h';
  try {
    if (d.outOnly) await loadOutOfLimits();
    else await loadDirectoryPage();
    if (!state.signedOut) clearNotice(notice);
  } catch (e) {
    handleError(e);
  } finally {
    table.removeAttribute('aria-busy');
  }
}

async function loadDirectoryPage() {
  const d = state.directory;
  const answer = await post('/Data/Device_Sensor_List', {
    page: d.page, page_z: d.page_z, T_class_id: d.T_class_id, T_sn: d.T_sn, T_name: d.T_name,
  });
  const data = answer.Data || { DeviceSensor_lite: null, Num: 0, Page: 1, Page_size: 0, Pages: [] };
  const items = Array.isArray(data.DeviceSensor_lite) ? data.DeviceSensor_lite : [];
  state.shown = items;
  state.statusSeq++;
  renderSensors(items);
  $('sensor-empty').hidden = items.length > 0;
  $('sensor-empty').textContent = data.Num > 0 ? 'This page is beyond the last one.' : 'No sensor matches.';
  renderPager($('sensor-pager'), data, data.Num === 1 ? 'sensor' : 'sensors', (page) => {
    state.directory.page = page;
    saveState();
    loadSensors();
  });
  refreshStatus();
}

/** Every sensor that matches the filters, page after page. */
async function allMatchingSensors() {
  const d = state.directory;
  const out = [];
  for (let page = 1; ; page++) {
    const answer = await post('/Data/Device_Sensor_List', {
      page, page_z: DIRECTORY_ALL_PAGE_Z, T_class_id: d.T_class_id, T_sn: d.T_sn, T_name: d.T_name,
    });
    const data = answer.Data;
    const items = data && Array.isArray(data.DeviceSensor_lite) ? data.DeviceSensor_lite : [];
    out.push(...items);
    if (items.length === 0 || !data || page >= data.Page_size) return out;
  }
}

// Sensors with an excursion in the range of the history form.
async function loadOutOfLimits() {
  const range = readRange();
  if (range.error) {
    notify(notice, 'error', `Out-of-limits filter: ${range.error}`);
    return;
  }
  const all = await allMatchingSensors();
  const summary = all.length > 0
    ? await loadSummary(all.map((s) => ({ sn: s.T_sn, id: s.T_id })), range.start, range.end)
    : { zone: '', bySensor: new Map() };
  learnZone(summary.zone);
  const out = all.filter((s) => excursionsOf(summary.bySensor.get(sensorKey(s.T_sn, s.T_id))).length > 0);
  state.shown = out;
  state.statusSeq++;
  renderSensors(out);
  renderStatus(summary.bySensor);
  $('sensor-empty').hidden = out.length > 0;
  $('sensor-empty').textContent = 'No sensor was out of its limits in this period.';
  const period = range.start ? `from ${range.start} to ${range.end}` : 'in the whole history';
  $('sensor-pager').replaceChildren(el('span', {
    class: 'summary', text: `${out.length} of ${all.length} sensors out of limits ${period}`,
  }));
}

$('sensor-filter').addEventListener('submit', (event) => {
  event.preventDefault();
  const cls = Number.parseInt($('filter-class').value, 10);
  state.directory = {
    page: 1,
    page_z: Number($('filter-page-z').value) || 10,
    T_class_id: Number.isFinite(cls) && cls > 0 ? cls : 0,
    T_sn: $('filter-sn').value.trim(),
    T_name: $('filter-name').value.trim(),
    outOnly: $('filter-out').checked,
  };
  saveState();
  loadSensors();
});

$('sensor-filter').addEventListener('reset', () => {
  // The form clears its inputs after this event.
  setTimeout(() => $('sensor-filter').requestSubmit(), 0);
});

// --- selection -------------------------------------------------------------

function renderSelection() {
  const box = $('selection');
  box.replaceChildren();
  if (state.selected.size === 0) {
    box.append(el('span', { class: 'muted', id: 'selection-empty', text: 'none — tick sensors above' }));
  }
  for (const [key, s] of state.selected) {
    const label = s.name ? `${s.sn} #${s.id} · ${s.name}` : `${s.sn} #${s.id}`;
    box.append(el('span', { class: 'chip' }, label,
      el('button', {
        type: 'button', text: '×', 'aria-label': `Remove ${s.sn} sensor ${s.id}`,
        onclick: () => {
          state.selected.delete(key);
          const row = sensorBody.querySelector(`tr[data-key="${CSS.escape(key)}"]`);
          if (row) {
            row.classList.remove('selected');
            row.querySelector('input').checked = false;
          }
          renderSelection();
        },
      })));
  }
  if (state.selected.size > 1) {
    box.append(el('button', {
      type: 'button', text: 'Clear', onclick: () => {
        state.selected.clear();
        for (const input of sensorBody.querySelectorAll('input[type=checkbox]')) input.checked = false;
        for (const row of sensorBody.querySelectorAll('tr.selected')) row.classList.remove('selected');
        renderSelection();
      },
    }));
  }
  $('history-load').disabled = state.selected.size === 0;
  $('history-export').disabled = state.selected.size === 0;
  saveState();
}

// --- time range ------------------------------------------------------------

for (const button of document.querySelectorAll('[data-range]')) {
  button.addEventListener('click', () => {
    const days = Number(button.dataset.range);
    if (days === 0) {
      $('time-start').value = '';
      $('time-end').value = '';
    } else {
      const range = presetRange(days, state.zone);
      $('time-start').value = range.start;
      $('time-end').value = range.end;
    }
    saveState();
  });
}
for (const id of ['time-start', 'time-end', 'history-page-z']) $(id).addEventListener('change', saveState);

function readRange() {
  return checkRange($('time-start').value, $('time-end').value);
}

function historyQuery(range) {
  return {
    sensors: [...state.selected.values()].map((s) => ({ sn: s.sn, id: s.id, name: s.name })),
    start: range.start,
    end: range.end,
    page_z: Number($('history-page-z').value) || 20,
  };
}

function periodText(query) {
  return query.start ? `${query.start} to ${query.end}` : 'the whole history';
}

// --- progress --------------------------------------------------------------

function showProgress(fraction, text) {
  $('progress').hidden = false;
  const bar = $('progress-bar');
  if (fraction === null) bar.removeAttribute('value');
  else bar.value = fraction;
  $('progress-text').textContent = text;
}

function hideProgress() {
  $('progress').hidden = true;
}

/**
 * Every record of each sensor of `query`, one export-sized request per sensor
 * so that each record is known with its serial. Returns
 * [{sn, id, records, num}] in the order of the sensors.
 */
async function loadAll(query, verb, signal) {
  const out = [];
  const n = query.sensors.length;
  let total = 0;
  for (let i = 0; i < n; i++) {
    const s = query.sensors[i];
    const label = `${verb} ${s.sn} #${s.id} (${i + 1} of ${n})`;
    const answer = await postStreamed('/Data/Device_Sensor_Data_More', {
      T_snid: buildSnid([s]), Time_start: query.start, Time_end: query.end, page: 1, page_z: EXPORT_PAGE_Z,
    }, (received, expected) => {
      const part = expected > 0 ? Math.min(received / expected, 1) : 0;
      const size = expected > 0 ? `${formatBytes(received)} of ${formatBytes(expected)}` : formatBytes(received);
      showProgress((i + part) / n, `${label}: ${size} received`);
    }, { signal });
    const data = answer.Data;
    const records = data && Array.isArray(data.DeviceSensor_data) ? data.DeviceSensor_data : [];
    const num = data && typeof data.Num === 'number' ? data.Num : 0;
    total += records.length;
    out.push({ sn: s.sn, id: s.id, name: s.name, records, num });
  }
  showProgress(1, `${total} measurements loaded.`);
  return out;
}

// --- history table -----------------------------------------------------------

const historyBody = $('history-table').querySelector('tbody');

function valueCell(value, pair) {
  const kind = classify(value, pair);
  const cell = el('td', { class: kind ? `num ${kind}` : 'num', text: fmt(value) });
  if (kind === 'hi') cell.title = `Above the upper limit ${pair[1]}`;
  if (kind === 'lo') cell.title = `Below the lower limit ${pair[0]}`;
  return cell;
}

function limitCell(pair, i) {
  return pair ? el('td', { class: 'num', text: fmt(pair[i]) }) : el('td', { class: 'num muted', text: '—' });
}

/** Rows [{sn, r}]; `sn` null while the sensor of a row is not known yet. */
function renderHistoryRows(rows) {
  historyBody.replaceChildren();
  for (const { sn, r } of rows) {
    const limits = recordLimits(r);
    historyBody.append(el('tr', {},
      el('td', { text: sn ?? '…' }),
      el('td', { class: 'num', text: fmt(r.T_id) }),
      el('td', { class: 'clip', text: r.T_name, title: r.T_name || null }),
      el('td', { text: r.T_time }),
      valueCell(r.T_t, limits.t),
      valueCell(r.T_rh, limits.rh),
      el('td', { class: 'clip', text: r.T_Site, title: r.T_Site || null }),
      limitCell(limits.t, 0), limitCell(limits.t, 1), limitCell(limits.rh, 0), limitCell(limits.rh, 1)));
  }
  labelCells($('history-table'));
  $('history-table').hidden = rows.length === 0;
  $('history-empty').hidden = rows.length > 0;
}

function historyNoun(n) {
  return n === 1 ? 'measurement' : 'measurements';
}

// Several sensors: the page shows their readings merged by time, paged here.
function showMergedPage(h, page) {
  const n = h.merged.length;
  const pages = Math.ceil(n / h.query.page_z);
  const p = Math.min(Math.max(page, 1), Math.max(pages, 1));
  h.page = p;
  const from = (p - 1) * h.query.page_z;
  renderHistoryRows(h.merged.slice(from, from + h.query.page_z).map(({ set, r }) => ({ sn: set.sn, r })));
  $('history-empty').textContent = 'No measurement in this range.';
  renderPager($('history-pager'), { Num: n, Page: p, Page_size: pages, Pages: pageWindow(p, pages) },
    historyNoun(n), (v) => showMergedPage(h, v));
}

async function loadHistoryPage(page) {
  const h = state.history;
  if (h.merged) {
    showMergedPage(h, page);
    return;
  }
  const table = $('history-table');
  table.setAttribute('aria-busy', 'true');
  try {
    const answer = await post('/Data/Device_Sensor_Data_More', {
      T_snid: buildSnid(h.query.sensors), Time_start: h.query.start, Time_end: h.query.end,
      page, page_z: h.query.page_z,
    }, { signal: h.abort.signal });
    if (state.history !== h || h.merged) return;
    const data = answer.Data;
    const records = data && Array.isArray(data.DeviceSensor_data) ? data.DeviceSensor_data : [];
    h.page = data ? data.Page : 1;
    const one = h.query.sensors.length === 1 ? h.query.sensors[0].sn : null;
    renderHistoryRows(records.map((r) => ({ sn: one, r })));
    $('history-empty').textContent = data && data.Num > 0 ? 'This page is beyond the last one.' : 'No measurement in this range.';
    renderPager($('history-pager'), data, historyNoun(data ? data.Num : 0), loadHistoryPage);
  } catch (e) {
    handleError(e);
  } finally {
    if (state.history === h) table.removeAttribute('aria-busy');
  }
}

// --- summary and excursions ----------------------------------------------------

function sensorLabel(s) {
  return `${s.sn} #${s.id}`;
}

function renderSummary(h) {
  const body = $('summary-table').querySelector('tbody');
  body.replaceChildren();
  $('summary-card').hidden = false;
  $('summary-period').textContent = `Period: ${periodText(h.query)}.`;
  if (!h.summary) {
    $('summary-period').textContent += ' The summary is not available right now.';
    return;
  }
  for (const s of h.query.sensors) {
    const m = h.summary.bySensor.get(sensorKey(s.sn, s.id)) || {};
    const t = m.T || {};
    const rh = m.RH || {};
    const gaps = Array.isArray(m.Gaps) ? m.Gaps.length : 0;
    const num = (v) => el('td', { class: 'num', text: formatValue(v) || '—' });
    const dur = (v) => el('td', { class: 'num', text: formatDuration(v) || '—' });
    body.append(el('tr', {},
      el('td', { text: sensorLabel(s) }),
      el('td', { class: 'num', text: String(m.Count ?? 0) }),
      el('td', { text: m.First || '—' }),
      el('td', { text: m.Last || '—' }),
      num(t.Min), num(t.Max), num(t.Mean), num(t.MKT),
      dur(t.InRange_s), dur(t.Above_s), dur(t.Below_s), dur(t.Unguarded_s),
      num(rh.Min), num(rh.Max), num(rh.Mean), dur(rh.Above_s), dur(rh.Below_s),
      el('td', { class: 'num', text: gaps ? `${gaps} · ${formatDuration(m.Gap_s)}` : '0' }),
      el('td', { class: 'num', text: String(excursionsOf(m).length) })));
  }
  labelCells($('summary-table'));
}

function renderExcursions(h) {
  const body = $('excursion-table').querySelector('tbody');
  body.replaceChildren();
  $('excursion-box').hidden = !h.summary;
  if (!h.summary) return;
  for (const s of h.query.sensors) {
    body.append(...excursionRows(sensorLabel(s), h.summary.bySensor.get(sensorKey(s.sn, s.id))));
  }
  labelCells($('excursion-table'));
  $('excursion-table').hidden = body.rows.length === 0;
  $('excursion-empty').hidden = body.rows.length > 0;
}

// --- chart -----------------------------------------------------------------

function clearChart() {
  if (state.chart) state.chart.destroy();
  state.chart = null;
  $('charts').replaceChildren();
  $('chart-text').textContent = '';
  $('chart-tools').hidden = true;
}

function chartSize() {
  const width = Math.max($('charts').clientWidth, 240);
  return { width, height: width < 600 ? 240 : 320 };
}

function chartSets(h) {
  return h.sets.map((set, i) => ({ label: sensorLabel(set), columns: h.columns[i] }));
}

function drawOverlay(h, keepZoom) {
  const xRange = keepZoom && state.chart ? [state.chart.scales.x.min, state.chart.scales.x.max] : null;
  clearChart();
  const sets = chartSets(h);
  const readings = sets.reduce((n, s) => n + s.columns.readings, 0);
  const lines = h.sets.map((set, i) => {
    const summary = h.summary ? h.summary.bySensor.get(sensorKey(set.sn, set.id)) : null;
    const c = h.columns[i];
    return summary
      ? describeSummary(sensorLabel(set), summary)
      : `${sensorLabel(set)}: ${c.readings} readings, ${c.outCount} outside their limits.`;
  });
  $('chart-text').replaceChildren(...lines.map((text, i) => el('p', { class: 'chart-line' },
    el('span', { class: 'swatch', style: `background:${sensorColor(i)}`, 'aria-hidden': 'true' }), text)));
  if (readings === 0) {
    $('chart-note').textContent = 'No measurement to chart in this range.';
    return;
  }
  const select = $('band-sensor');
  select.replaceChildren(...sets.map((s, i) => el('option', { value: String(i), text: s.label, selected: i === h.chartSel })));
  $('chart-tools').hidden = false;
  const runs = h.columns[h.chartSel].unguarded;
  const chosen = h.sets[h.chartSel];
  const unguardedSeconds = h.summary?.bySensor.get(sensorKey(chosen.sn, chosen.id))?.T?.Unguarded_s;
  $('unguarded-note').textContent = runs.length === 0
    ? 'No unguarded period.'
    : `${runs.length === 1 ? '1 unguarded period' : `${runs.length} unguarded periods`}` +
      (typeof unguardedSeconds === 'number' ? `, ${formatDuration(unguardedSeconds)} in all` : '') + ' (grey).';
  const { width, height } = chartSize();
  state.chart = drawChart($('charts'), sets, { selected: h.chartSel, zone: state.zone, width, height, xRange });
  $('chart-note').textContent = 'Drag across the chart to zoom in, double-click to zoom out; the cursor reads every sensor at once. ' +
    'Shaded bands are the alarm limits of the sensor chosen below; red dots are its readings outside them; grey spans had no limits in force.';
}

$('band-sensor').addEventListener('change', () => {
  const h = state.history;
  if (!h || !h.sets) return;
  h.chartSel = Number($('band-sensor').value) || 0;
  drawOverlay(h, true);
});

let resizeTimer = 0;
new ResizeObserver(() => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    if (state.chart) state.chart.setSize(chartSize());
  }, 100);
}).observe($('charts'));

// --- printable report ------------------------------------------------------------

function clearReport() {
  for (const plot of state.reportPlots) plot.destroy();
  state.reportPlots = [];
  $('report').replaceChildren();
  $('history-print').disabled = true;
}

async function prepareReport(h) {
  const by = await operator();
  if (state.history !== h) return;
  clearReport();
  const sets = h.sets.map((set, i) => ({
    label: set.name ? `${sensorLabel(set)} · ${set.name}` : sensorLabel(set),
    columns: h.columns[i],
    summary: h.summary ? h.summary.bySensor.get(sensorKey(set.sn, set.id)) : null,
  }));
  state.reportPlots = buildReport($('report'), sets, {
    period: periodText(h.query), zone: state.zone, zoneText: zoneText(), by,
  });
  $('history-print').disabled = false;
}

$('history-print').addEventListener('click', () => window.print());
window.addEventListener('beforeprint', () => stampReport($('report'), state.zone));

// --- live view ---------------------------------------------------------------

// The devices shown are asked for live readings; a watch lasts five minutes
// from its last call, so a call a minute keeps it while the page shows them.
function startWatch(h) {
  const serials = [...new Set(h.query.sensors.map((s) => s.sn))].join('|');
  const call = () => {
    if (state.history !== h) return;
    post('/Data/Device_Watch', { T_sn: serials }).catch((e) => handleError(e, { quiet: true }));
  };
  call();
  h.watch = setInterval(call, WATCH_MS);
}

setInterval(() => {
  if (!document.hidden && !state.signedOut) refreshStatus({ quiet: true });
}, STATUS_REFRESH_MS);

// --- history, chart and export actions --------------------------------------

function refuseRange(error) {
  notify(notice, 'error', error);
  $('time-start').focus();
}

$('history-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (state.selected.size === 0) return;
  const range = readRange();
  if (range.error) {
    refuseRange(range.error);
    return;
  }
  clearNotice(notice);
  if (state.history) {
    state.history.abort.abort();
    clearInterval(state.history.watch);
  }
  const h = {
    query: historyQuery(range), abort: new AbortController(), page: 1,
    sets: null, columns: null, merged: null, summary: null, chartSel: 0,
  };
  state.history = h;
  saveState();
  clearChart();
  clearReport();
  $('chart-note').textContent = 'Loading the chart data…';
  startWatch(h);
  await loadHistoryPage(1);
  if (state.history !== h) return;
  try {
    const summaryCall = loadSummary(h.query.sensors, h.query.start, h.query.end, { signal: h.abort.signal })
      .catch((e) => {
        if (e instanceof SignedOutError || e.name === 'AbortError') throw e;
        return null;
      });
    const sets = await loadAll(h.query, 'Charting', h.abort.signal);
    const summary = await summaryCall;
    if (state.history !== h) return;
    if (summary) learnZone(summary.zone);
    h.summary = summary;
    h.sets = sets;
    h.columns = sets.map((set) => {
      const m = summary ? summary.bySensor.get(sensorKey(set.sn, set.id)) : null;
      return chartColumns(set.records, state.zone, m && Array.isArray(m.Gaps) ? m.Gaps : []);
    });
    if (sets.length > 1) {
      h.merged = mergeByTime(sets, true);
      showMergedPage(h, h.page);
    }
    renderSummary(h);
    renderExcursions(h);
    drawOverlay(h, false);
    hideProgress();
    await prepareReport(h);
  } catch (e) {
    if (state.history === h) hideProgress();
    handleError(e);
  }
});

function csvRows(merged) {
  return merged.map(({ set, r }) => {
    const limits = recordLimits(r);
    return [
      set.sn, r.T_id, r.T_name, r.T_time, r.T_t, r.T_rh, r.T_Site,
      limits.t ? limits.t[0] : null, limits.t ? limits.t[1] : null,
      limits.rh ? limits.rh[0] : null, limits.rh ? limits.rh[1] : null,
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
    const rows = csvRows(mergeByTime(sets, false));
    showProgress(1, `Building the file of ${rows.length} rows…`);
    // Let the message paint before the build holds the main thread.
    await new Promise((resolve) => setTimeout(resolve, 0));
    download(buildCsv(historyHeader(zoneText()), rows), exportFileName(query.sensors, query.start, query.end));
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

renderZone();
const reopen = restoreState();
renderSelection();
loadSensors().then(() => {
  if (reopen && state.selected.size > 0) $('history-form').requestSubmit();
});
