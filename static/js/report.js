// The printable report of the history on screen: one section per sensor with
// its period, zone, who printed it and when, its chart, summary and
// excursions. The print stylesheet shows only this and breaks pages between
// sensors; the browser's print-to-PDF makes the PDF.
import { el } from './api.js';
import { drawChart } from './chart.js';
import { excursionNote, excursionsOf, formatDuration, formatPercent, formatValue, momentText } from './summary.js';
import { wallText } from './zone.js';

// A4 portrait within 15 mm margins at 96 px per inch.
const CHART_WIDTH = 680;
const CHART_HEIGHT = 260;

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

function pairRow(th, td) {
  return el('tr', {}, el('th', { scope: 'row', text: th }), el('td', { text: td }));
}

function limitSetText(l) {
  const name = l.T_name ? `${l.T_name} (#${l.ID})` : `#${l.ID}`;
  const v = (x) => formatValue(x) || '0';
  return `${name}: T ${v(l.T_Tlower)} to ${v(l.T_Tupper)} °C, RH ${v(l.T_RHlower)} to ${v(l.T_RHupper)} %, ` +
    `${l.In_force ? 'in force' : 'no longer in force'}, used ${l.First} to ${l.Last}`;
}

function summaryTable(s, activation) {
  const t = s?.T || {};
  const rh = s?.RH || {};
  const v = (x, unit) => (formatValue(x) === '' ? '—' : `${formatValue(x)} ${unit}`);
  const d = (x) => formatDuration(x) || '—';
  return el('table', { class: 'report-summary' }, el('tbody', {},
    pairRow('Readings', String(s?.Count ?? 0)),
    pairRow('First / last', s?.First ? `${s.First} / ${s.Last}` : '—'),
    pairRow('Temperature min / max / mean', `${v(t.Min, '°C')} / ${v(t.Max, '°C')} / ${v(t.Mean, '°C')}`),
    pairRow('Mean of the readings alike', v(t.Mean_readings, '°C')),
    pairRow('Mean kinetic temperature', v(t.MKT, '°C') +
      (typeof activation === 'number' ? ` (activation energy ${activation} kJ/mol, weighted by time like the mean)` : '')),
    pairRow('T in range / above / below', `${d(t.InRange_s)} / ${d(t.Above_s)} / ${d(t.Below_s)}`),
    pairRow('T in range, of the guarded time', formatPercent(t.InRange_pct) || '—'),
    pairRow('Unguarded (no limits)', d(t.Unguarded_s)),
    pairRow('Humidity min / max / mean', `${v(rh.Min, '%')} / ${v(rh.Max, '%')} / ${v(rh.Mean, '%')}`),
    pairRow('RH in range / above / below', `${d(rh.InRange_s)} / ${d(rh.Above_s)} / ${d(rh.Below_s)}`),
    pairRow('Gaps', Array.isArray(s?.Gaps) && s.Gaps.length ? `${s.Gaps.length}, ${d(s.Gap_s)}` : 'none'),
    pairRow('Clock changes', Array.isArray(s?.Zone_changes) && s.Zone_changes.length
      ? s.Zone_changes.map((c) => `${c.At} (UTC${c.From} to UTC${c.To})`).join('; ') : 'none'),
    pairRow('Limit sets', Array.isArray(s?.Limit_sets) && s.Limit_sets.length
      ? s.Limit_sets.map(limitSetText).join('; ') : 'none')));
}

/** The excursion rows of a summary, for the screen and the report alike. */
export function excursionRows(label, s) {
  return excursionsOf(s).map((e) => {
    const unit = e.Quantity === 'T' ? '°C' : '%';
    return el('tr', {},
      el('td', { text: label }),
      el('td', { text: `${e.Quantity} ${e.Kind}` }),
      el('td', { text: momentText(s, e.Start, e.Start_at), title: e.Start_at || '' }),
      el('td', { text: momentText(s, e.End, e.End_at), title: e.End_at || '' }),
      el('td', { class: 'num', text: formatDuration(e.Duration_s) }),
      el('td', { class: 'num', text: `${formatValue(e.Peak)} ${unit}` }),
      el('td', { class: 'num', text: `${formatValue(e.Limit)} ${unit}` }),
      el('td', { text: excursionNote(e) }));
  });
}

function excursionTable(label, s) {
  const rows = excursionRows(label, s);
  if (rows.length === 0) return el('p', { text: 'No excursion in this period.' });
  return el('table', { class: 'report-excursions' },
    el('thead', {}, el('tr', {}, ...['Sensor', 'What', 'Start', 'End', 'Duration', 'Peak', 'Limit', 'Note']
      .map((h) => el('th', { text: h })))),
    el('tbody', {}, rows));
}

/**
 * Rebuilds `host` for the sensors `sets` ([{label, columns, summary}]) of
 * the period text `period`; returns the chart instances so the caller can
 * free them with the next report.
 */
export function buildReport(host, sets, { period, zone, zoneText, by, activation }) {
  host.replaceChildren();
  const plots = [];
  const printed = wallText(Date.now(), zone);
  for (const set of sets) {
    const chart = el('div', { class: 'report-chart' });
    const section = el('section', { class: 'report-sensor' },
      el('h1', { text: `Temperature and humidity report: ${set.label}` }),
      el('p', { text: `Period: ${period}` }),
      el('p', { text: `Times in ${zoneText}, 24-hour clock` }),
      el('p', { class: 'report-printed' }, 'Printed ', el('span', { class: 'printed-at', text: printed }),
        by ? ` by ${by}` : ''),
      chart,
      el('p', { class: 'report-key', text: 'Solid line: temperature (left axis). Dotted: humidity (right axis). ' +
        'Dashed lines and shading: the alarm limits. Red dots: readings outside them. Grey: no limits in force.' }),
      el('h2', { text: 'Summary' }),
      summaryTable(set.summary, activation),
      el('h2', { text: 'Excursions' }),
      excursionTable(set.label, set.summary));
    host.append(section);
    if (set.columns.readings > 0 && window.uPlot) {
      plots.push(drawChart(chart, [set], { zone, width: CHART_WIDTH, height: CHART_HEIGHT }));
    }
  }
  return plots;
}

/** Puts the current time on the report just before it prints. */
export function stampReport(host, zone) {
  const now = wallText(Date.now(), zone);
  for (const span of host.querySelectorAll('.printed-at')) span.textContent = now;
}
