// The sensor directory of the data page: one page of sensors with their
// limits, each with its last reading and the excursions of the last 24 h
// (one summary call a page, renewed every 10 s) or how long it has been
// silent, the filters for sensors out of limits in the chosen period and for
// offline ones, and the selection for the history.
import { SignedOutError, clearNotice, el, notify, post, withRetry } from './api.js';
import { isEmptyLimitSet } from './history.js';
import { renderPager } from './pager.js';
import { excursionsOf, formatValue, isOffline, loadSummary, sensorKey, silenceText, stateText } from './summary.js';
import { presetRange } from './zone.js';
import { $, fmt, handleError, labelCells, learnZone, notice, readRange, saveState, state } from './data_page.js';

const DIRECTORY_ALL_PAGE_Z = 50;
const STATUS_REFRESH_MS = 10000;

const sensorBody = $('sensor-table').querySelector('tbody');

// The limits are secondary: they sit in a row of their own under the
// sensor's, opened by its toggle, so the status columns fit the screen.
function limitText(p) {
  if (isEmptyLimitSet(p)) return 'No limit set in force.';
  const since = p.T_time && !p.T_time.startsWith('0001-') ? `, in force since ${p.T_time}` : '';
  return `Limits: temperature ${fmt(p.T_Tlower)} to ${fmt(p.T_Tupper)} °C, humidity ${fmt(p.T_RHlower)} to ` +
    `${fmt(p.T_RHupper)} %RH${since}.`;
}

function detailRow(s, id) {
  const p = s.T_DeviceSensorParameter;
  return el('tr', { class: 'sensor-detail', id },
    el('td', { colspan: String(COLUMNS), class: 'wrap detail-limits', text: limitText(p) }));
}

function toggleDetail(row, button, s) {
  const open = button.getAttribute('aria-expanded') !== 'true';
  button.setAttribute('aria-expanded', String(open));
  button.textContent = open ? '▾' : '▸';
  const id = button.getAttribute('aria-controls');
  const next = row.nextElementSibling;
  if (open && !(next && next.id === id)) row.after(detailRow(s, id));
  if (!open && next && next.id === id) next.remove();
}

const COLUMNS = 10;

function renderSensors(items) {
  if (statusRun) statusRun.abort();
  sensorBody.replaceChildren();
  items.forEach((s, n) => {
    const key = sensorKey(s.T_sn, s.T_id);
    const box = el('input', {
      type: 'checkbox',
      checked: state.selected.has(key),
      'aria-label': `Select ${s.T_sn} sensor ${s.T_id}`,
    });
    const more = el('button', {
      type: 'button', class: 'row-toggle', text: '▸', 'aria-expanded': 'false', 'aria-controls': `sensor-detail-${n}`,
      'aria-label': `Limits of ${s.T_sn} sensor ${s.T_id}`, title: 'Limits',
    });
    const row = el('tr', { class: state.selected.has(key) ? 'selected' : '' },
      el('td', { class: 'pick' }, box, more),
      el('td', { text: s.T_sn }),
      el('td', { class: 'num', text: fmt(s.T_id) }),
      el('td', { class: 'wrap', text: s.T_name }),
      el('td', { class: 'wrap', text: s.T_Site }),
      el('td', { class: 'status-state muted', text: '…' }),
      el('td', { class: 'status-time muted', text: '…' }),
      el('td', { class: 'num status-t' }),
      el('td', { class: 'num status-rh' }),
      el('td', { class: 'num status-exc' }));
    row.dataset.key = key;
    more.addEventListener('click', () => toggleDetail(row, more, s));
    box.addEventListener('change', () => {
      if (box.checked) state.selected.set(key, { sn: s.T_sn, id: s.T_id, name: s.T_name });
      else state.selected.delete(key);
      row.classList.toggle('selected', box.checked);
      renderSelection();
    });
    sensorBody.append(row);
  });
  labelCells($('sensor-table'));
}

const STATE_CLASS = { above: 'hi', below: 'lo', unguarded: 'muted' };

function valueStatus(cell, base, value, st) {
  cell.textContent = formatValue(value);
  cell.className = `num ${base} ${STATE_CLASS[st] || ''}`.trim();
  cell.title = stateText(st);
}

// What the newest reading says, in words: out of limits, within, without
// limits, or that the sensor fell silent.
function statusOf(s) {
  const latest = s && s.Latest;
  const status = s && s.Status;
  if (isOffline(s)) {
    return { text: `offline · no reading for ${silenceText(status.Silent_s)}`, kind: 'hi offline', title: `Newest reading ${status.Newest}` };
  }
  if (!latest) return { text: status && status.State === 'none' ? 'no reading yet' : '—', kind: 'muted', title: '' };
  const states = [latest.T_state, latest.RH_state];
  if (states.some((st) => st === 'above' || st === 'below')) return { text: 'out of limits', kind: 'hi', title: '' };
  if (states.every((st) => st === 'unguarded')) return { text: 'no limits', kind: 'muted', title: '' };
  return { text: 'within limits', kind: 'ok', title: '' };
}

function sensorRowsShown() {
  return [...sensorBody.rows].filter((row) => row.dataset.key);
}

function renderStatus(bySensor) {
  let offline = 0;
  for (const row of sensorRowsShown()) {
    const s = bySensor.get(row.dataset.key);
    const latest = s && s.Latest;
    const status = s && s.Status;
    const silent = isOffline(s);
    const said = statusOf(s);
    const cell = row.querySelector('.status-state');
    cell.textContent = said.text;
    cell.title = said.title;
    cell.className = `status-state ${said.kind}`;
    const time = row.querySelector('.status-time');
    // The newest reading stands for a silent sensor too, marked by its status.
    const newest = latest ? latest.Time : silent ? status.Newest : '';
    time.textContent = newest || '—';
    time.className = newest ? 'status-time' : 'status-time muted';
    if (silent) offline++;
    const shown = latest || (silent ? { T: status.T, RH: status.RH, T_state: 'unguarded', RH_state: 'unguarded' } : null);
    valueStatus(row.querySelector('.status-t'), 'status-t', shown ? shown.T : null, shown ? shown.T_state : '');
    valueStatus(row.querySelector('.status-rh'), 'status-rh', shown ? shown.RH : null, shown ? shown.RH_state : '');
    const n = s ? excursionsOf(s).length : null;
    const exc = row.querySelector('.status-exc');
    exc.textContent = n === null ? '—' : String(n);
    exc.className = n > 0 ? 'num status-exc hi' : 'num status-exc';
    row.classList.toggle('out', n > 0);
    row.classList.toggle('offline', silent);
  }
  const count = $('offline-count');
  count.hidden = offline === 0;
  count.textContent = offline === 1 ? '1 sensor shown is offline.' : `${offline} sensors shown are offline.`;
}

let statusRun = null;

function waitText(ms) {
  return `${Math.round(ms / 1000)} s`;
}

/**
 * Last reading and excursions of the last 24 h for the rows on screen: one
 * call, tried again with growing waits while it fails. A new page of sensors
 * replaces a call still trying; the timer's refresh waits for it.
 */
export async function refreshStatus({ quiet = false } = {}) {
  const d = state.directory;
  if (state.shown.length === 0 || d.outOnly || d.offlineOnly || d.unreviewedOnly) return;
  if (quiet && statusRun) return;
  if (statusRun) statusRun.abort();
  const run = new AbortController();
  statusRun = run;
  const seq = ++state.statusSeq;
  const range = presetRange(1, state.zone);
  const sensors = state.shown.map((s) => ({ sn: s.T_sn, id: s.T_id }));
  const box = $('status-notice');
  try {
    const summary = await withRetry(() => loadSummary(sensors, range.start, range.end, { signal: run.signal }), {
      signal: run.signal,
      onRetry: (e, ms) => notify(box, 'error', `The status of the sensors could not be loaded: ${e.message} ` +
        `Trying again in ${waitText(ms)}.`),
    });
    if (seq !== state.statusSeq) return;
    clearNotice(box);
    learnZone(summary.zone);
    renderStatus(summary.bySensor);
  } catch (e) {
    handleError(e, { quiet: true });
    if (e instanceof SignedOutError || e.name === 'AbortError' || seq !== state.statusSeq) return;
    notify(box, 'error', `The status of the sensors is not available: ${e.message} ` +
      `It is asked for again every ${waitText(STATUS_REFRESH_MS)}.`);
    if (!quiet) {
      for (const cell of sensorBody.querySelectorAll('.status-state, .status-time')) {
        if (cell.textContent === '…') cell.textContent = 'not available';
      }
    }
  } finally {
    if (statusRun === run) statusRun = null;
  }
}

export async function loadSensors() {
  const d = state.directory;
  const table = $('sensor-table');
  table.setAttribute('aria-busy', 'true');
  $('excursion-head').textContent = d.outOnly || d.unreviewedOnly ? 'Excursions in period' : 'Excursions 24 h';
  try {
    if (d.outOnly || d.offlineOnly || d.unreviewedOnly) await loadFiltered();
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

// Sensors with an excursion in the range of the history form, or offline
// now, or both when both filters are on.
async function loadFiltered() {
  const d = state.directory;
  const range = d.outOnly || d.unreviewedOnly ? readRange() : presetRange(1, state.zone);
  if (range.error) {
    notify(notice, 'error', `Out-of-limits filter: ${range.error}`);
    return;
  }
  const all = await allMatchingSensors();
  const summary = all.length > 0
    ? await loadSummary(all.map((s) => ({ sn: s.T_sn, id: s.T_id })), range.start, range.end)
    : { zone: '', bySensor: new Map() };
  learnZone(summary.zone);
  const out = all.filter((s) => {
    const m = summary.bySensor.get(sensorKey(s.T_sn, s.T_id));
    return (!d.outOnly || excursionsOf(m).length > 0) && (!d.offlineOnly || isOffline(m)) &&
      (!d.unreviewedOnly || (m && m.Unreviewed > 0));
  });
  state.shown = out;
  state.statusSeq++;
  renderSensors(out);
  renderStatus(summary.bySensor);
  $('sensor-empty').hidden = out.length > 0;
  const period = range.start ? `from ${range.start} to ${range.end}` : 'in the whole history';
  const what = [d.outOnly ? `out of limits ${period}` : '', d.offlineOnly ? 'offline' : '',
    d.unreviewedOnly ? `with unreviewed excursions ${period}` : ''].filter(Boolean).join(' and ');
  $('sensor-empty').textContent = d.outOnly && !d.offlineOnly
    ? 'No sensor was out of its limits in this period.' : `No sensor is ${what}.`;
  $('sensor-pager').replaceChildren(el('span', {
    class: 'summary', text: `${out.length} of ${all.length} sensors ${what}`,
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
    offlineOnly: $('filter-offline').checked,
    unreviewedOnly: $('filter-unreviewed').checked,
  };
  saveState();
  loadSensors();
});

$('sensor-filter').addEventListener('reset', () => {
  // The form clears its inputs after this event.
  setTimeout(() => $('sensor-filter').requestSubmit(), 0);
});

export function renderSelection() {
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

setInterval(() => {
  if (!document.hidden && !state.signedOut) refreshStatus({ quiet: true });
}, STATUS_REFRESH_MS);

