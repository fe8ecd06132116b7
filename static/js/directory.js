// The sensor directory of the data page: one page of sensors with their
// limits, each with its last reading and the excursions of the last 24 h
// (one summary call a page, renewed every 10 s) or how long it has been
// silent, the filters for sensors out of limits in the chosen period and for
// offline ones, and the selection for the history.
import { SignedOutError, clearNotice, el, notify, post } from './api.js';
import { isEmptyLimitSet } from './history.js';
import { renderPager } from './pager.js';
import { excursionsOf, formatValue, isOffline, loadSummary, sensorKey, silenceText, stateText } from './summary.js';
import { presetRange } from './zone.js';
import { $, fmt, handleError, labelCells, learnZone, notice, readRange, saveState, state } from './data_page.js';

const DIRECTORY_ALL_PAGE_Z = 50;
const STATUS_REFRESH_MS = 10000;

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
  let offline = 0;
  for (const row of sensorBody.rows) {
    const s = bySensor.get(row.dataset.key);
    const latest = s && s.Latest;
    const status = s && s.Status;
    const silent = isOffline(s);
    const time = row.querySelector('.status-time');
    if (silent) {
      // The newest reading stands, marked: a silent sensor is no healthy one.
      offline++;
      time.textContent = `offline · no reading for ${silenceText(status.Silent_s)}`;
      time.title = `Newest reading ${status.Newest}`;
      time.className = 'status-time hi offline';
    } else if (!latest && status && status.State === 'none') {
      time.textContent = 'no reading yet';
      time.title = '';
      time.className = 'status-time muted';
    } else {
      time.textContent = latest ? latest.Time : '—';
      time.title = '';
      time.className = latest ? 'status-time' : 'status-time muted';
    }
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

/** Last reading and excursions of the last 24 h for the rows on screen: one call. */
export async function refreshStatus({ quiet = false } = {}) {
  const d = state.directory;
  if (state.shown.length === 0 || d.outOnly || d.offlineOnly || d.unreviewedOnly) return;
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

