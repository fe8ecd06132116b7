// What every part of the data page shares: its elements, its state, the
// service's zone, the range fields and how failures reach the operator.
import { NetworkError, SignedOutError, notify, showSignedOut } from './api.js';
import { checkRange } from './history.js';
import { browserZone, isZone, zoneLabel } from './zone.js';

const STATE_KEY = 'velmora.data';

export const $ = (id) => document.getElementById(id);
export const notice = $('page-notice');

const templateZone = document.body.dataset.zone;
export const state = {
  // The service's zone; the template names it, else the first summary does.
  zone: isZone(templateZone) ? templateZone : browserZone(),
  // Directory request values of the page on screen.
  directory: {
    page: 1, page_z: 10, T_class_id: 0, T_sn: '', T_name: '', outOnly: false, offlineOnly: false, unreviewedOnly: false,
  },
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

export function handleError(e, { quiet = false } = {}) {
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

export function fmt(n) {
  return typeof n === 'number' ? String(n) : '';
}

// Table rows turn into cards on narrow screens; each cell then shows its
// column's name beside the value.
export function labelCells(table) {
  const heads = [...table.tHead.rows[0].cells].map((th) => th.textContent.trim());
  for (const row of table.tBodies[0].rows) {
    [...row.cells].forEach((td, i) => {
      if (heads[i]) td.dataset.label = heads[i];
    });
  }
}

export function zoneText() {
  return zoneLabel(state.zone);
}

export function renderZone() {
  // The history's own lines name the offsets of the period shown.
  for (const span of document.querySelectorAll('.zone-label')) span.textContent = span.dataset.period || zoneText();
}

export function learnZone(zone) {
  if (!isZone(zone) || zone === state.zone) return;
  state.zone = zone;
  renderZone();
}

// The selection and range survive a forced sign-in in this tab.
export function saveState() {
  sessionStorage.setItem(STATE_KEY, JSON.stringify({
    directory: state.directory,
    selected: [...state.selected.entries()],
    start: $('time-start').value,
    end: $('time-end').value,
    page_z: $('history-page-z').value,
    shown: state.history !== null,
  }));
}

export function restoreState() {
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
    $('filter-offline').checked = Boolean(state.directory.offlineOnly);
    $('filter-unreviewed').checked = Boolean(state.directory.unreviewedOnly);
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

export function readRange() {
  return checkRange($('time-start').value, $('time-end').value);
}

export function historyQuery(range) {
  return {
    sensors: [...state.selected.values()].map((s) => ({ sn: s.sn, id: s.id, name: s.name })),
    start: range.start,
    end: range.end,
    page_z: Number($('history-page-z').value) || 20,
  };
}

export function periodText(query) {
  return query.start ? `${query.start} to ${query.end}` : 'the whole history';
}

export function refuseRange(error) {
  notify(notice, 'error', error);
  $('time-start').focus();
}

