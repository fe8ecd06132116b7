import {
  NetworkError, SignedOutError, clearNotice, el, formatBytes, notify, post, postStreamed,
  showSignedOut, wireTopbar,
} from './api.js';
import { buildCsv } from './csv.js';
import { chartColumns, drawChart } from './chart.js';
import {
  buildSnid, classify, formatInputTime, formatLocalTime, isEmptyLimitSet, recordLimits,
  requestTime, sensorAt,
} from './history.js';

const EXPORT_PAGE_Z = 9999;

const $ = (id) => document.getElementById(id);
const notice = $('page-notice');

const state = {
  // Directory request values of the page on screen.
  directory: { page: 1, page_z: 10, T_class_id: 0, T_sn: '', T_name: '' },
  // Ticked sensors in the order they were ticked: "sn,id" -> {sn, id, name}.
  selected: new Map(),
  // The history on screen: the sensors and bounds it was asked for.
  history: null,
  exportAbort: null,
  signedOut: false,
  // The uPlot instances on screen, resized with the window.
  charts: [],
};

wireTopbar();

function handleError(e) {
  if (e.name === 'AbortError') return;
  if (e instanceof SignedOutError) {
    if (!state.signedOut) {
      state.signedOut = true;
      showSignedOut(notice);
    }
    return;
  }
  if (!(e instanceof NetworkError)) console.error(e);
  notify(notice, 'error', e instanceof NetworkError ? e.message : `Something went wrong: ${e.message}`);
}

function fmt(n) {
  return typeof n === 'number' ? String(n) : '';
}

// --- page window ---------------------------------------------------------

function renderPager(nav, data, noun, onPage) {
  nav.replaceChildren();
  if (!data || !Array.isArray(data.Pages)) return;
  for (const entry of data.Pages) {
    let button;
    switch (entry.A) {
      case 1:
        button = el('button', { type: 'button', text: '‹ Previous', 'aria-label': `Previous page, ${entry.V}` });
        break;
      case 5:
        button = el('button', { type: 'button', text: 'Next ›', 'aria-label': `Next page, ${entry.V}` });
        break;
      case 3:
        button = el('button', { type: 'button', text: String(entry.V), 'aria-current': 'page' });
        break;
      default:
        button = el('button', { type: 'button', text: String(entry.V) });
    }
    button.dataset.page = String(entry.V);
    button.dataset.kind = String(entry.A);
    if (entry.A !== 3) button.addEventListener('click', () => onPage(entry.V));
    nav.append(button);
  }
  const pages = Math.max(data.Page_size, 0);
  nav.append(el('span', { class: 'summary', text: `${data.Num} ${noun} · page ${data.Page} of ${pages || 1}` }));
}

// --- sensor directory ------------------------------------------------------

const sensorBody = $('sensor-table').querySelector('tbody');

function sensorKey(sn, id) {
  return `${sn},${id}`;
}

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
      ...limitCells(s.T_DeviceSensorParameter));
    row.dataset.key = key;
    box.addEventListener('change', () => {
      if (box.checked) state.selected.set(key, { sn: s.T_sn, id: s.T_id, name: s.T_name });
      else state.selected.delete(key);
      row.classList.toggle('selected', box.checked);
      renderSelection();
    });
    sensorBody.append(row);
  }
}

async function loadSensors() {
  const d = state.directory;
  const table = $('sensor-table');
  table.setAttribute('aria-busy', 'true');
  try {
    const answer = await post('/Data/Device_Sensor_List', {
      page: d.page, page_z: d.page_z, T_class_id: d.T_class_id, T_sn: d.T_sn, T_name: d.T_name,
    });
    const data = answer.Data || { DeviceSensor_lite: null, Num: 0, Page: 1, Page_size: 0, Pages: [] };
    const items = Array.isArray(data.DeviceSensor_lite) ? data.DeviceSensor_lite : [];
    renderSensors(items);
    $('sensor-empty').hidden = items.length > 0;
    $('sensor-empty').textContent = data.Num > 0 ? 'This page is beyond the last one.' : 'No sensor matches.';
    renderPager($('sensor-pager'), data, data.Num === 1 ? 'sensor' : 'sensors', (page) => {
      state.directory.page = page;
      loadSensors();
    });
    if (!state.signedOut) clearNotice(notice);
  } catch (e) {
    handleError(e);
  } finally {
    table.removeAttribute('aria-busy');
  }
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
  };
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
}

// --- time range ------------------------------------------------------------

for (const button of document.querySelectorAll('[data-range]')) {
  button.addEventListener('click', () => {
    const days = Number(button.dataset.range);
    if (days === 0) {
      $('time-start').value = '';
      $('time-end').value = '';
      return;
    }
    const end = new Date();
    const start = new Date(end.getTime() - days * 86400 * 1000);
    $('time-start').value = formatInputTime(start);
    $('time-end').value = formatInputTime(end);
  });
}

function historyQuery() {
  return {
    sensors: [...state.selected.values()].map((s) => ({ sn: s.sn, id: s.id })),
    start: requestTime($('time-start').value),
    end: requestTime($('time-end').value),
    page_z: Number($('history-page-z').value) || 20,
  };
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
    out.push({ sn: s.sn, id: s.id, records, num });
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

function serialOf(h, index) {
  const sensors = h.query.sensors;
  if (sensors.length === 1) return sensors[0];
  if (!h.counts) return null;
  const at = sensorAt(h.counts, index);
  return at < 0 ? null : sensors[at];
}

function renderHistoryRows() {
  const h = state.history;
  historyBody.replaceChildren();
  if (!h || !h.page) return;
  const first = (h.page.Page - 1) * h.query.page_z;
  h.page.records.forEach((r, i) => {
    const sensor = serialOf(h, first + i);
    const limits = recordLimits(r);
    historyBody.append(el('tr', {},
      el('td', { text: sensor ? sensor.sn : '…' }),
      el('td', { class: 'num', text: fmt(r.T_id) }),
      el('td', { class: 'clip', text: r.T_name, title: r.T_name || null }),
      el('td', { text: r.T_time }),
      valueCell(r.T_t, limits.t),
      valueCell(r.T_rh, limits.rh),
      el('td', { class: 'clip', text: r.T_Site, title: r.T_Site || null }),
      limitCell(limits.t, 0), limitCell(limits.t, 1), limitCell(limits.rh, 0), limitCell(limits.rh, 1)));
  });
}

async function loadHistoryPage(page) {
  const h = state.history;
  const table = $('history-table');
  table.setAttribute('aria-busy', 'true');
  try {
    const answer = await post('/Data/Device_Sensor_Data_More', {
      T_snid: buildSnid(h.query.sensors), Time_start: h.query.start, Time_end: h.query.end,
      page, page_z: h.query.page_z,
    }, { signal: h.abort.signal });
    if (state.history !== h) return;
    const data = answer.Data;
    const records = data && Array.isArray(data.DeviceSensor_data) ? data.DeviceSensor_data : [];
    h.page = { Page: data ? data.Page : 1, records };
    renderHistoryRows();
    $('history-table').hidden = records.length === 0;
    $('history-empty').hidden = records.length > 0;
    $('history-empty').textContent = data && data.Num > 0 ? 'This page is beyond the last one.' : 'No measurement in this range.';
    renderPager($('history-pager'), data, data && data.Num === 1 ? 'measurement' : 'measurements', loadHistoryPage);
  } catch (e) {
    handleError(e);
  } finally {
    if (state.history === h) table.removeAttribute('aria-busy');
  }
}

// --- chart -----------------------------------------------------------------

function clearCharts() {
  for (const chart of state.charts) chart.plot.destroy();
  state.charts = [];
  $('charts').replaceChildren();
}

// Yields between sensors so that a long selection keeps the tab responsive.
async function drawCharts(sets, isCurrent) {
  clearCharts();
  const host = $('charts');
  let drawn = 0;
  for (const set of sets) {
    const columns = chartColumns(set.records);
    const title = el('h3', {}, `${set.sn} #${set.id}`);
    const name = set.records.find((r) => r.T_name)?.T_name;
    if (name) title.append(` · ${name}`);
    const note = el('div', { class: 'legend-note' },
      `${columns.data[0].length} readings, ${columns.outCount} outside their limits.`);
    const box = el('div', { class: 'chart' }, title, note);
    host.append(box);
    if (columns.data[0].length === 0) continue;
    await new Promise((resolve) => setTimeout(resolve, 0));
    if (!isCurrent()) return;
    const plot = drawChart(box, columns, Math.max(host.clientWidth - 8, 320));
    state.charts.push({ plot, box });
    drawn++;
  }
  $('chart-note').textContent = drawn > 0
    ? 'Drag across a chart to zoom in, double-click to zoom out. Shaded bands are the alarm limits; red dots are readings outside them.'
    : 'No measurement to chart in this range.';
}

let resizeTimer = 0;
window.addEventListener('resize', () => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    const width = Math.max($('charts').clientWidth - 8, 320);
    for (const chart of state.charts) chart.plot.setSize({ width, height: 320 });
  }, 150);
});

// --- history, chart and export actions --------------------------------------

$('history-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (state.selected.size === 0) return;
  if (state.history) state.history.abort.abort();
  const h = { query: historyQuery(), counts: null, page: null, abort: new AbortController() };
  state.history = h;
  clearCharts();
  $('chart-note').textContent = 'Loading the chart data…';
  await loadHistoryPage(1);
  if (state.history !== h) return;
  try {
    const sets = await loadAll(h.query, 'Charting', h.abort.signal);
    if (state.history !== h) return;
    h.counts = sets.map((s) => s.records.length);
    renderHistoryRows();
    await drawCharts(sets, () => state.history === h);
    hideProgress();
  } catch (e) {
    if (state.history === h) hideProgress();
    handleError(e);
  }
});

function csvRows(sets) {
  const rows = [];
  for (const set of sets) {
    for (const r of set.records) {
      const limits = recordLimits(r);
      rows.push([
        set.sn, r.T_id, r.T_name, r.T_time, r.T_t, r.T_rh, r.T_Site,
        limits.t ? limits.t[0] : null, limits.t ? limits.t[1] : null,
        limits.rh ? limits.rh[0] : null, limits.rh ? limits.rh[1] : null,
      ]);
    }
  }
  return rows;
}

const CSV_HEADER = [
  'Serial', 'Sensor', 'Name', 'Time', 'Temperature (°C)', 'Humidity (%)', 'Site',
  'T lower', 'T upper', 'RH lower', 'RH upper',
];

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
  if (state.exportAbort) state.exportAbort.abort();
  const abort = new AbortController();
  state.exportAbort = abort;
  const button = $('history-export');
  button.disabled = true;
  try {
    const sets = await loadAll(historyQuery(), 'Exporting', abort.signal);
    const rows = csvRows(sets);
    showProgress(1, `Building the file of ${rows.length} rows…`);
    // Let the message paint before the build holds the main thread.
    await new Promise((resolve) => setTimeout(resolve, 0));
    const text = buildCsv(CSV_HEADER, rows);
    const stamp = formatLocalTime(new Date()).replaceAll(/[-: ]/g, '');
    download(text, `velmora-history-${stamp}.csv`);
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

renderSelection();
loadSensors();
