// The printable report of the history on screen: a cover sheet with one line
// per sensor when there are several, then one section per sensor with its
// period, the limit sets that applied, its figures, a temperature and a
// humidity chart, its excursions, gaps and clock changes, and a review block
// at the end. Each excursion carries its latest signed review, and each
// sensor (and the cover sheet) names the excursions nobody reviewed yet. The
// report prints its data digest: the SHA-256 the service took of the summary
// it answered when the print was recorded, the summary this report shows.
// Every printed page names its number, who printed it and when
// (the page's margin boxes); the browser's print-to-PDF makes the PDF.
import { el } from './api.js';
import { quantityFigure } from './report_chart.js';
import {
  coverCells, cssString, digestText, gapNote, intervalText, limitSetText, periodZoneText, printedText, zoneChangeText,
} from './report_text.js';
import { reviewRecordText, unreviewedOf } from './review_text.js';
import {
  excursionNote, excursionsOf, formatDuration, formatPercent, formatTemperature, formatValue, momentText, silenceText, isOffline,
} from './summary.js';

// A4 portrait within 15 mm margins at 96 px per inch.
const CHART_WIDTH = 680;
const CHART_HEIGHT = 190;
const PAGE_STYLE_ID = 'report-page-style';

let operatorName = null;

/** The signed-in operator's display name, read once from the start page. */
export async function operator() {
  if (operatorName !== null) return operatorName;
  const kept = sessionStorage.getItem('velmora.operator');
  if (kept) return (operatorName = kept);
  try {
    const response = await fetch('/Index', { credentials: 'same-origin' });
    const doc = new DOMParser().parseFromString(await response.text(), 'text/html');
    operatorName = doc.getElementById('admin-name')?.textContent.trim() || '';
    if (operatorName) sessionStorage.setItem('velmora.operator', operatorName);
  } catch {
    operatorName = '';
  }
  return operatorName;
}

// Text with its date-times kept whole: a line may not break at their hyphens.
const DATE_TIME = /(\d{4}-\d\d-\d\d[ T]\d\d:\d\d:\d\d(?:[+-]\d\d:\d\d)?)/;
function unbroken(text) {
  return text.split(DATE_TIME).map((part, i) => (i % 2 === 1 ? el('span', { class: 'when', text: part }) : part));
}

function pairRow(th, td) {
  return el('tr', {}, el('th', { scope: 'row', text: th }), el('td', {}, unbroken(td)));
}

function table(cls, heads, rows) {
  return el('table', { class: cls },
    el('thead', {}, el('tr', {}, heads.map((h) => el('th', { text: h })))),
    el('tbody', {}, rows));
}

function summaryTable(s, activation) {
  const t = s?.T || {};
  const rh = s?.RH || {};
  const v = (x, unit) => {
    const text = unit === '°C' ? formatTemperature(x) : formatValue(x);
    return text === '' ? '—' : `${text} ${unit}`;
  };
  const d = (x) => formatDuration(x) || '—';
  const gaps = Array.isArray(s?.Gaps) ? s.Gaps : [];
  const changes = Array.isArray(s?.Zone_changes) ? s.Zone_changes : [];
  return el('table', { class: 'report-summary' }, el('tbody', {},
    pairRow('Readings', s ? String(s.Count ?? 0) : '—'),
    pairRow('First / last reading', s?.First ? `${momentText(s, s.First, s.First_at)} / ${momentText(s, s.Last, s.Last_at)}` : '—'),
    pairRow('Logging interval (median)', intervalText(s) || '—'),
    pairRow('Mean kinetic temperature', v(t.MKT, '°C') +
      (typeof activation === 'number' ? `, activation energy ${activation} kJ/mol, weighted by time like the mean` : '')),
    pairRow('Temperature min / max / mean', `${v(t.Min, '°C')} / ${v(t.Max, '°C')} / ${v(t.Mean, '°C')}`),
    pairRow('Mean of the readings alike', v(t.Mean_readings, '°C')),
    pairRow('Temperature in range, of the guarded time', formatPercent(t.InRange_pct) || '—'),
    pairRow('Temperature in range / above / below', `${d(t.InRange_s)} / ${d(t.Above_s)} / ${d(t.Below_s)}`),
    pairRow('Temperature unguarded (no limits)', d(t.Unguarded_s)),
    pairRow('Humidity min / max / mean', `${v(rh.Min, '%RH')} / ${v(rh.Max, '%RH')} / ${v(rh.Mean, '%RH')}`),
    pairRow('Humidity in range, of the guarded time', formatPercent(rh.InRange_pct) || '—'),
    pairRow('Humidity in range / above / below', `${d(rh.InRange_s)} / ${d(rh.Above_s)} / ${d(rh.Below_s)}`),
    pairRow('Gaps in the recording', !s ? '—' : gaps.length ? `${gaps.length}, ${d(s.Gap_s)} in all` : 'none'),
    pairRow('Clock changes', !s ? '—' : changes.length ? String(changes.length) : 'none')));
}

/** The excursion rows of a summary, for the screen and the report alike; no sensor cell for a null `label`. */
export function excursionRows(label, s) {
  return excursionsOf(s).map((e) => {
    const unit = e.Quantity === 'T' ? '°C' : '%RH';
    const value = e.Quantity === 'T' ? formatTemperature : formatValue;
    return el('tr', {},
      label === null ? null : el('td', { text: label }),
      el('td', { text: `${e.Quantity} ${e.Kind}` }),
      el('td', { class: 'when', text: momentText(s, e.Start, e.Start_at), title: e.Start_at || '' }),
      el('td', { class: 'when', text: momentText(s, e.End, e.End_at), title: e.End_at || '' }),
      el('td', { class: 'num', text: formatDuration(e.Duration_s) }),
      el('td', { class: 'num', text: `${value(e.Peak)} ${unit}` }),
      el('td', { class: 'num', text: `${value(e.Limit)} ${unit}` }),
      el('td', { text: excursionNote(e) }));
  });
}

// Each excursion's row, then the line of its latest review under it.
function excursionTable(s, zone) {
  if (!s) return el('p', { text: '—' });
  const rows = excursionRows(null, s);
  if (rows.length === 0) return el('p', { text: 'No excursion in this period.' });
  const list = excursionsOf(s);
  const paired = rows.flatMap((row, i) => [row, el('tr', { class: list[i].Review ? 'review-row' : 'review-row unreviewed' },
    el('td', { colspan: 7 }, unbroken(reviewRecordText(list[i], zone))))]);
  return table('report-excursions', ['What', 'Start', 'End', 'Duration', 'Peak', 'Limit', 'Note'], paired);
}

function unreviewedList(s) {
  if (!s) return el('p', { text: '—' });
  const list = excursionsOf(s);
  const open = unreviewedOf(list);
  if (list.length === 0) return el('p', { text: 'No excursion to review.' });
  if (open.length === 0) return el('p', { class: 'report-unreviewed', text: `Unreviewed excursions: none of ${list.length}.` });
  return el('div', { class: 'report-unreviewed' },
    el('p', { text: `Unreviewed excursions: ${open.length} of ${list.length}.` }),
    el('ul', {}, open.map((e) => el('li', {},
      unbroken(`${e.Quantity} ${e.Kind} from ${momentText(s, e.Start, e.Start_at)} to ${momentText(s, e.End, e.End_at)}, ` +
        `${formatDuration(e.Duration_s)}`)))));
}

// Filled in when the service records the print and answers the digest.
function digestLine() {
  const line = el('p', { class: 'report-digest' });
  fillDigest(line, null);
  return line;
}

function fillDigest(line, digest) {
  const [label, value] = digestText(digest);
  line.replaceChildren(label, value ? el('code', { class: 'digest', text: value }) : '');
}

function gapTable(s) {
  if (!s) return el('p', { text: '—' });
  const gaps = Array.isArray(s.Gaps) ? s.Gaps : [];
  if (gaps.length === 0) return el('p', { text: 'No gap in the recording.' });
  return table('report-gaps', ['Start', 'End', 'Duration', 'Note'], gaps.map((g) => el('tr', {},
    el('td', { class: 'when', text: momentText(s, g.Start, g.Start_at) }),
    el('td', { class: 'when', text: momentText(s, g.End, g.End_at) }),
    el('td', { class: 'num', text: formatDuration(g.Duration_s) }),
    el('td', { text: gapNote(g) }))));
}

function limitList(s) {
  const sets = Array.isArray(s?.Limit_sets) ? s.Limit_sets : [];
  if (!s) return el('p', { text: '—' });
  if (sets.length === 0) {
    return el('p', { text: s.Count ? 'No limit set applied: every reading was unguarded.' : 'No reading in this period.' });
  }
  // Across a clock change the span's ends carry their offsets like every other time.
  const span = (l) => ({ ...l, First: momentText(s, l.First, l.First_at), Last: momentText(s, l.Last, l.Last_at) });
  return el('ul', { class: 'report-limits' }, sets.map((l) => el('li', {}, unbroken(limitSetText(span(l))))));
}

function heading(title, { period, zoneText }, printed) {
  return [
    el('h1', { text: title }),
    el('p', { text: `Period: ${period}` }),
    el('p', { text: `Times in ${zoneText}, 24-hour clock` }),
    el('p', { class: 'report-printed printed-at', text: printed }),
  ];
}

function coverSheet(sets, info, printed) {
  const rows = sets.map((set) => {
    const c = coverCells(set.summary);
    return el('tr', {},
      el('td', { text: set.label }),
      el('td', { class: 'num', text: c.readings }),
      el('td', { class: 'num', text: c.mkt }),
      el('td', { class: 'num', text: c.inRange }),
      el('td', { class: 'num', text: c.excursions }),
      el('td', { class: 'num', text: c.longest }),
      el('td', { class: 'num', text: c.unreviewed }),
      el('td', { text: c.offline }));
  });
  return el('section', { class: 'report-sheet report-cover' },
    ...heading('Temperature and humidity report', info, printed),
    el('p', { text: `${sets.length} sensors, one section each after this sheet.` }),
    table('report-cover-table', ['Sensor', 'Readings', 'MKT', 'T in range', 'Excursions', 'Longest', 'Unreviewed', 'Without readings'], rows),
    coverUnreviewed(sets),
    digestLine(),
    el('p', { class: 'report-note', text: 'T in range: share of the time under temperature limits spent within them. ' +
      'Without readings: the gaps in the recording, the silence up to the end of the period among them.' }));
}

// The cover sheet's count of excursions nobody reviewed, over every sensor.
function coverUnreviewed(sets) {
  const known = sets.filter((set) => set.summary);
  const open = known.reduce((n, set) => n + unreviewedOf(excursionsOf(set.summary)).length, 0);
  const all = known.reduce((n, set) => n + excursionsOf(set.summary).length, 0);
  return el('p', { class: 'report-unreviewed', text: `Unreviewed excursions: ${open} of ${all} in all` +
    (known.length < sets.length ? ' (some summaries missing)' : '') + '.' });
}

function reviewBlock() {
  const line = (label) => el('div', { class: 'review-line' }, el('span', { text: label }), el('span', { class: 'review-fill' }));
  return el('section', { class: 'report-review' },
    el('h2', { text: 'Review' }),
    el('p', { text: 'I have reviewed this record and its excursions.' }),
    digestLine(),
    line('Reviewed by'),
    line('Date'),
    line('Signature'));
}

// The footer of every printed page, in the page's margin boxes.
function pageStyle(printed) {
  let style = document.getElementById(PAGE_STYLE_ID);
  if (!style) {
    style = el('style', { id: PAGE_STYLE_ID, media: 'print' });
    document.head.append(style);
  }
  style.textContent = `@page { @bottom-left { content: ${cssString(printed)}; } }`;
}

/**
 * Rebuilds `host` for the sensors `sets` ([{label, columns, summary}]) of
 * the period text `period`; returns the chart instances so the caller can
 * free them with the next report.
 */
export function buildReport(host, sets, { period, zone, zoneText, by, activation }) {
  host.replaceChildren();
  host.dataset.by = by || '';
  const info = { period, zoneText: periodZoneText(zone, sets.map((set) => set.summary), zoneText) };
  const printed = printedText(Date.now(), zone, by);
  pageStyle(printed);
  const draws = [];
  if (sets.length > 1) host.append(coverSheet(sets, info, printed));
  for (const set of sets) {
    const s = set.summary;
    const size = { zone, width: CHART_WIDTH, height: CHART_HEIGHT };
    const figures = ['T', 'RH'].map((q) => quantityFigure(q, set.columns, s, size));
    const changes = Array.isArray(s?.Zone_changes) ? s.Zone_changes : [];
    const section = el('section', { class: 'report-sheet report-sensor' },
      ...heading(`Temperature and humidity report: ${set.label}`, info, printed),
      s ? null : el('p', { class: 'report-offline', text: 'The summary of this sensor could not be loaded: ' +
        'its figures, limit sets, excursions and gaps are missing from this report. Print it again.' }),
      isOffline(s) ? el('p', { class: 'report-offline' },
        unbroken(`Offline: no reading for ${silenceText(s.Status.Silent_s)}, the newest at ${s.Status.Newest}.`)) : null,
      el('h2', { text: 'Limit sets that applied' }),
      limitList(s),
      el('h2', { text: 'Summary' }),
      summaryTable(s, activation),
      ...figures.map((f) => f.figure),
      el('h2', { text: 'Excursions' }),
      excursionTable(s, zone),
      unreviewedList(s),
      el('h2', { text: 'Gaps in the recording' }),
      gapTable(s),
      changes.length ? el('h2', { text: 'Clock changes' }) : null,
      changes.length ? el('ul', {}, changes.map((c) => el('li', {}, unbroken(zoneChangeText(c))))) : null);
    host.append(section);
    draws.push(...figures.map((f) => f.draw));
  }
  host.append(reviewBlock());
  return draws.map((draw) => draw()).filter(Boolean);
}

/** Prints `digest` (the service's, as recorded with the print) on the report; null for none. */
export function setReportDigest(host, digest) {
  for (const line of host.querySelectorAll('.report-digest')) fillDigest(line, digest);
}

/** Puts the current time on the report just before it prints. */
export function stampReport(host, zone) {
  const printed = printedText(Date.now(), zone, host.dataset.by);
  for (const node of host.querySelectorAll('.printed-at')) node.textContent = printed;
  pageStyle(printed);
}
