// One quantity of one sensor on its own chart for the printed report, so
// that humidity limits never sit on the temperature axis: the values, the
// limits in the quantity's own style, the readings outside them, the
// excursions as the summary found them and the unguarded periods. The key
// beside each chart is made from the same list of marks the chart draws.
import { el } from './api.js';
import { TIME_TICKS } from './chart.js';

const OUT_COLOR = '#c0392b';
const UNGUARDED_FILL = 'rgba(95, 107, 118, 0.16)';
const EXCURSION_FILL = 'rgba(192, 57, 43, 0.12)';

/** How each quantity is drawn: its columns (from chartColumns) and styles. */
export const QUANTITIES = {
  T: {
    title: 'Temperature',
    unit: '°C',
    value: 't', lower: 'tl', upper: 'tu', out: 'tOut',
    stroke: '#1b2631',
    limit: '#d35400', dash: [6, 4], keyDash: 'dashed',
    band: 'rgba(211, 84, 0, 0.08)',
  },
  RH: {
    title: 'Relative humidity',
    unit: '%RH',
    value: 'rh', lower: 'rhl', upper: 'rhu', out: 'rhOut',
    stroke: '#2471a3',
    limit: '#1f618d', dash: [1.5, 3], keyDash: 'dotted',
    band: 'rgba(36, 113, 163, 0.08)',
  },
};

/** The marks of quantity `q`'s chart, in drawing order, each with its key text. */
export function quantityMarks(q) {
  const d = QUANTITIES[q];
  const what = d.title.toLowerCase();
  return [
    { kind: 'line', column: d.value, text: `${d.title} (${d.unit})`, color: d.stroke, width: 1.5 },
    { kind: 'limit', column: d.lower, text: `Lower ${what} limit`, color: d.limit, dash: d.dash, keyDash: d.keyDash },
    { kind: 'limit', column: d.upper, text: `Upper ${what} limit`, color: d.limit, dash: d.dash, keyDash: d.keyDash },
    { kind: 'dots', column: d.out, text: `Readings outside the ${what} limits`, color: OUT_COLOR },
    { kind: 'span', span: 'excursion', text: `${d.title} excursion`, fill: EXCURSION_FILL },
    { kind: 'span', span: 'unguarded', text: 'No limits drawn (see the limit sets above)', fill: UNGUARDED_FILL },
  ];
}

const outside = (v, lo, hi) => (v !== null && lo !== null && (v < lo || v > hi) ? v : null);

/**
 * `columns` (from chartColumns, limits as the history gives them: none for a
 * set no longer in force) with the limits of such sets put back where the
 * summary makes them certain: it found no unguarded time, so every reading
 * without limits here named a set withdrawn since, and only one of those
 * sets was used at that instant. Anything less certain stays unguarded.
 */
export function withAppliedLimits(columns, summary) {
  const sets = (summary && Array.isArray(summary.Limit_sets) ? summary.Limit_sets : [])
    .filter((l) => !l.In_force)
    .map((l) => ({ l, from: Date.parse(l.First_at) / 1000, to: Date.parse(l.Last_at) / 1000 }));
  const unguarded = (summary?.T?.Unguarded_s || 0) + (summary?.RH?.Unguarded_s || 0);
  if (sets.length === 0 || unguarded > 0) return columns;
  const c = columns.cols;
  const cols = Object.fromEntries(Object.entries(c).map(([k, v]) => [k, [...v]]));
  const pair = (lo, hi) => (lo === 0 && hi === 0 ? [null, null] : [lo, hi]);
  for (let i = 0; i < cols.x.length; i++) {
    if (c.t[i] === null || c.tl[i] !== null || c.rhl[i] !== null) continue;
    const at = cols.x[i];
    const using = sets.filter((s) => s.from <= at && at <= s.to);
    if (using.length !== 1) continue;
    const { l } = using[0];
    [cols.tl[i], cols.tu[i]] = pair(l.T_Tlower, l.T_Tupper);
    [cols.rhl[i], cols.rhu[i]] = pair(l.T_RHlower, l.T_RHupper);
    cols.tOut[i] = outside(cols.t[i], cols.tl[i], cols.tu[i]);
    cols.rhOut[i] = outside(cols.rh[i], cols.rhl[i], cols.rhu[i]);
  }
  // The periods still without limits: from such a reading to the next with them.
  const runs = [];
  let open = null;
  for (let i = 0; i < cols.x.length; i++) {
    if (cols.t[i] === null) continue;
    const none = cols.tl[i] === null && cols.rhl[i] === null;
    if (none && open === null) open = { start: cols.x[i], end: cols.x[i] };
    else if (none) open.end = cols.x[i];
    else if (open !== null) {
      open.end = cols.x[i];
      runs.push(open);
      open = null;
    }
  }
  if (open !== null) runs.push(open);
  return { ...columns, cols, unguarded: runs };
}

/** Elapsed [start, end] epoch seconds of the summary's excursions of `q`. */
export function excursionSpans(summary, q) {
  const list = summary && Array.isArray(summary.Excursions) ? summary.Excursions : [];
  return list
    .filter((e) => e.Quantity === q)
    .map((e) => [Date.parse(e.Start_at) / 1000, Date.parse(e.End_at) / 1000])
    .filter(([a, b]) => Number.isFinite(a) && Number.isFinite(b));
}

function shade(spans) {
  return (u) => {
    const { ctx } = u;
    const { top, height } = u.bbox;
    ctx.save();
    for (const { fill, runs } of spans) {
      ctx.fillStyle = fill;
      for (const [a, b] of runs) {
        const x0 = u.valToPos(a, 'x', true);
        const x1 = u.valToPos(b, 'x', true);
        ctx.fillRect(x0, top, Math.max(x1 - x0, 2), height);
      }
    }
    ctx.restore();
  };
}

function keyItem(mark) {
  let swatch;
  if (mark.kind === 'span') swatch = el('span', { class: 'key-swatch key-span', style: `background:${mark.fill}` });
  else if (mark.kind === 'dots') swatch = el('span', { class: 'key-swatch key-dot', style: `background:${mark.color}` });
  else {
    const style = mark.kind === 'limit' ? mark.keyDash : 'solid';
    swatch = el('span', { class: 'key-swatch key-line', style: `border-top:2px ${style} ${mark.color}` });
  }
  return el('li', {}, swatch, mark.text);
}

/**
 * A figure with the chart of quantity `q` ('T' or 'RH') of one sensor
 * (`history` from chartColumns; `summary` for its excursions and the limit
 * sets no longer in force) and its key. Returns {figure, draw}: draw() makes
 * the uPlot instance once the figure is in the document, or says in the
 * figure why there is none and returns null.
 */
export function quantityFigure(q, history, summary, { zone, width, height }) {
  const d = QUANTITIES[q];
  const columns = withAppliedLimits(history, summary);
  const runs = { excursion: excursionSpans(summary, q), unguarded: columns.unguarded.map((r) => [r.start, r.end]) };
  // Lines are always keyed; shaded spans only where the chart has some.
  const marks = quantityMarks(q).filter((m) => m.kind !== 'span' || runs[m.span].length > 0);
  const host = el('div', { class: 'report-chart' });
  const figure = el('figure', { class: 'report-figure', 'data-quantity': q },
    el('figcaption', { text: `${d.title} (${d.unit})` }),
    host,
    el('ul', { class: 'report-key' }, marks.map(keyItem)));
  const draw = () => {
    const uPlot = window.uPlot;
    if (columns.readings === 0) host.append(el('p', { text: 'No reading in this period.' }));
    else if (!uPlot) host.append(el('p', { text: 'The chart library did not load.' }));
    if (!uPlot || columns.readings === 0) return null;
    const c = columns.cols;
    const lines = marks.filter((m) => m.kind !== 'span');
    const series = [{}];
    for (const m of lines) {
      if (m.kind === 'dots') {
        series.push({
          label: m.text, scale: d.unit, stroke: m.color, fill: m.color, paths: () => null,
          points: { show: true, size: 5, stroke: m.color, fill: m.color, width: 1 },
        });
      } else {
        series.push({
          label: m.text, scale: d.unit, stroke: m.color, width: m.width || 1, dash: m.dash, points: { show: false },
        });
      }
    }
    return new uPlot({
      width,
      height,
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), zone),
      legend: { show: false },
      cursor: { show: false },
      scales: { x: { time: true }, [d.unit]: { auto: true } },
      series,
      // The limits' band: upper (series 3) over lower (series 2).
      bands: [{ series: [3, 2], fill: d.band }],
      axes: [{ values: TIME_TICKS }, { scale: d.unit, label: d.unit, size: 48, labelSize: 18 }],
      hooks: { drawClear: [shade(marks.filter((m) => m.kind === 'span').map((m) => ({ fill: m.fill, runs: runs[m.span] })))] },
    }, [c.x, ...lines.map((m) => c[m.column])], host);
  };
  return { figure, draw };
}
