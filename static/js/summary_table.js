// The rows of the data page's summary table: the key figures of a sensor in
// its row, the rest in a row under it that its toggle opens, so the table
// fits a 1280 px screen.
import { el } from './api.js';
import {
  excursionsOf, formatDuration, formatPercent, formatTemperature, formatValue, isOffline, momentText, silenceText,
} from './summary.js';

/** The columns of a sensor's row, the toggle's included. */
export const SUMMARY_COLUMNS = 7;

// Whether the sensor reports now, whatever the period.
function statusCell(m) {
  const st = m.Status;
  if (isOffline(m)) {
    return el('td', { class: 'hi offline', text: `offline · no reading for ${silenceText(st.Silent_s)}`, title: `Newest reading ${st.Newest}` });
  }
  if (!st) return el('td', { class: 'muted', text: '—' });
  if (st.State === 'none') return el('td', { class: 'muted', text: 'no reading yet' });
  return el('td', { class: 'ok', text: 'reporting', title: `Newest reading ${st.Newest}` });
}

/** [label, text] of the figures the detail row holds. */
export function detailFigures(m) {
  const t = m.T || {};
  const rh = m.RH || {};
  const num = (v, unit) => {
    const text = unit === '°C' ? formatTemperature(v) : formatValue(v);
    return text ? `${text} ${unit}` : '—';
  };
  const dur = (v) => formatDuration(v) || '—';
  const gaps = Array.isArray(m.Gaps) ? m.Gaps.length : 0;
  return [
    // With their offsets when the period has a clock change.
    ['First', momentText(m, m.First, m.First_at) || '—'],
    ['Last', momentText(m, m.Last, m.Last_at) || '—'],
    ['T min', num(t.Min, '°C')],
    ['T max', num(t.Max, '°C')],
    ['T mean (time-weighted)', num(t.Mean, '°C')],
    ['T mean of readings', num(t.Mean_readings, '°C')],
    ['T in range (time)', dur(t.InRange_s)],
    ['T above', dur(t.Above_s)],
    ['T below', dur(t.Below_s)],
    ['T unguarded', dur(t.Unguarded_s)],
    ['RH min', num(rh.Min, '%RH')],
    ['RH max', num(rh.Max, '%RH')],
    ['RH mean (time-weighted)', num(rh.Mean, '%RH')],
    ['RH in range', formatPercent(rh.InRange_pct) || '—'],
    ['RH above', dur(rh.Above_s)],
    ['RH below', dur(rh.Below_s)],
    ['RH unguarded', dur(rh.Unguarded_s)],
    ['Gaps', gaps ? `${gaps} · ${formatDuration(m.Gap_s)}` : '0'],
  ];
}

function detailRow(m, id) {
  return el('tr', { class: 'summary-detail', id },
    el('td', { colspan: String(SUMMARY_COLUMNS) },
      el('dl', { class: 'figures' }, detailFigures(m).map(([label, text]) =>
        el('div', {}, el('dt', { text: label }), el('dd', { 'data-figure': label, text }))))));
}

/** The row of sensor `label` with summary `m` (may be empty); `n` tells its detail row apart. */
export function summaryRow(label, m, n) {
  const t = m.T || {};
  const id = `summary-detail-${n}`;
  const more = el('button', {
    type: 'button', class: 'row-toggle', text: '▸', 'aria-expanded': 'false', 'aria-controls': id,
    'aria-label': `All figures of ${label}`, title: 'All figures',
  });
  const row = el('tr', {},
    el('td', { class: 'pick' }, more),
    el('td', { text: label }),
    el('td', { class: 'num', text: String(m.Count ?? 0) }),
    el('td', { class: 'num', text: formatTemperature(t.MKT) || '—' }),
    el('td', { class: 'num', text: formatPercent(t.InRange_pct) || '—' }),
    el('td', { class: 'num', text: String(excursionsOf(m).length) }),
    statusCell(m));
  more.addEventListener('click', () => {
    const open = more.getAttribute('aria-expanded') !== 'true';
    more.setAttribute('aria-expanded', String(open));
    more.textContent = open ? '▾' : '▸';
    const next = row.nextElementSibling;
    if (open && !(next && next.id === id)) row.after(detailRow(m, id));
    if (!open && next && next.id === id) next.remove();
  });
  return row;
}
