// One quantity of one sensor on its own chart for the printed report, so
// that humidity limits never sit on the temperature axis: the values, the
// limits in the quantity's own style, the readings outside them, the
// excursions as the summary found them and the unguarded periods. The key
// beside each chart is made from the same list of marks the chart draws.
import { el } from './api.js';
import { timeAxisValues } from './chart.js';

const OUT_COLOR = '#c0392b';
const UNGUARDED_FILL = 'rgba(95, 107, 118, 0.16)';
const EXCURSION_FILL = 'rgba(192, 57, 43, 0.12)';
// Paper shows what a screen's pixel hides: the chart is drawn this many times
// larger than its box (uPlot draws at the window's pixel ratio, which the
// report cannot set) and shown at its box's size.
export const PRINT_SCALE = 2;
const FONT = 'system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif';

/** How each quantity is drawn: its columns (from chartColumns or seriesColumns) and styles. */
export const QUANTITIES = {
  T: {
    title: 'Temperature',
    unit: '°C',
    value: 't', min: 'tMin', max: 'tMax', limits: 't',
    stroke: '#1b2631',
    limit: '#d35400', dash: [6, 4], keyDash: 'dashed',
    band: 'rgba(27, 38, 49, 0.18)',
  },
  RH: {
    title: 'Relative humidity',
    unit: '%RH',
    value: 'rh', min: 'rhMin', max: 'rhMax', limits: 'rh',
    stroke: '#2471a3',
    limit: '#1f618d', dash: [1.5, 3], keyDash: 'dotted',
    band: 'rgba(36, 113, 163, 0.22)',
  },
};

/** The marks of quantity `q`'s chart, in drawing order, each with its key text. */
export function quantityMarks(q, bucketed = false) {
  const d = QUANTITIES[q];
  const what = d.title.toLowerCase();
  const values = bucketed
    ? { kind: 'range', text: `${d.title} (${d.unit}), lowest to highest in each span`, color: d.stroke, fill: d.band }
    : { kind: 'line', text: `${d.title} (${d.unit})`, color: d.stroke, width: 1.5 };
  return [
    values,
    { kind: 'limit', text: `Lower ${what} limit`, color: d.limit, keyDash: d.keyDash },
    { kind: 'limit', text: `Upper ${what} limit`, color: d.limit, keyDash: d.keyDash },
    { kind: 'dots', text: `Readings outside the ${what} limits`, color: OUT_COLOR },
    { kind: 'span', span: 'excursion', text: `${d.title} excursion`, fill: EXCURSION_FILL },
    { kind: 'span', span: 'unguarded', text: 'No limits drawn (see the limit sets above)', fill: UNGUARDED_FILL },
  ];
}

/**
 * The limits of quantity `q` as drawn on its chart, [{start, end, lo, hi}],
 * and the unguarded runs, [[start, end]], from the columns' limit spans (the
 * summary's limit sets, in force or not, when the chart came from the
 * series). A span runs from the first to the last reading under its set; when
 * the summary found no unguarded time of `q`, each span also covers the
 * interval up to the next one, so a change of set leaves no sliver.
 */
export function quantityLimits(columns, summary, q) {
  const pairOf = QUANTITIES[q].limits;
  const spans = (columns.limits || [])
    .filter((l) => l[pairOf])
    .map((l) => ({ start: l.start, end: l.end, lo: l[pairOf][0], hi: l[pairOf][1] }))
    .sort((a, b) => a.start - b.start);
  if ((summary?.[q]?.Unguarded_s ?? 1) === 0) {
    for (let i = 0; i + 1 < spans.length; i++) spans[i].end = Math.max(spans[i].end, spans[i + 1].start);
  }
  const xs = columns.cols.x;
  const unguarded = [];
  if (xs.length > 0) {
    const first = xs[0];
    const last = xs[xs.length - 1];
    let at = first;
    for (const s of spans) {
      if (s.start > at) unguarded.push([at, Math.min(s.start, last)]);
      at = Math.max(at, s.end);
      if (at >= last) break;
    }
    if (at < last) unguarded.push([at, last]);
  }
  return { spans, unguarded: unguarded.filter(([a, b]) => b > a) };
}

/** Elapsed [start, end] epoch seconds of the summary's excursions of `q`. */
export function excursionSpans(summary, q) {
  const list = summary && Array.isArray(summary.Excursions) ? summary.Excursions : [];
  return list
    .filter((e) => e.Quantity === q)
    .map((e) => [Date.parse(e.Start_at) / 1000, Date.parse(e.End_at) / 1000])
    .filter(([a, b]) => Number.isFinite(a) && Number.isFinite(b));
}

// Canvas pixels of one CSS pixel of the chart's box.
function pixels(k) {
  return (window.devicePixelRatio || 1) * k;
}

function shade(spans, k) {
  return (u) => {
    const { ctx } = u;
    const { top, height } = u.bbox;
    ctx.save();
    for (const { fill, runs } of spans) {
      ctx.fillStyle = fill;
      for (const [a, b] of runs) {
        const x0 = u.valToPos(a, 'x', true);
        const x1 = u.valToPos(b, 'x', true);
        ctx.fillRect(x0, top, Math.max(x1 - x0, 2 * pixels(k)), height);
      }
    }
    ctx.restore();
  };
}

function drawLimits(spans, d, k) {
  return (u) => {
    const { ctx } = u;
    const { left, width } = u.bbox;
    const px = pixels(k);
    const xPos = (v) => Math.min(Math.max(u.valToPos(v, 'x', true), left), left + width);
    ctx.save();
    ctx.strokeStyle = d.limit;
    ctx.lineWidth = 1.5 * px;
    ctx.setLineDash(d.dash.map((x) => x * px));
    ctx.beginPath();
    for (const s of spans) {
      const x0 = xPos(s.start);
      const x1 = Math.max(xPos(s.end), x0 + 1);
      for (const v of [s.lo, s.hi]) {
        const y = Math.round(u.valToPos(v, d.unit, true)) + 0.5;
        ctx.moveTo(x0, y);
        ctx.lineTo(x1, y);
      }
    }
    ctx.stroke();
    ctx.restore();
  };
}

function drawDots(dots, scale, k) {
  return (u) => {
    const { ctx } = u;
    const r = 2.5 * pixels(k);
    ctx.save();
    ctx.fillStyle = OUT_COLOR;
    for (const m of dots) {
      ctx.beginPath();
      ctx.arc(u.valToPos(m.at, 'x', true), u.valToPos(m.v, scale, true), r, 0, 2 * Math.PI);
      ctx.fill();
    }
    ctx.restore();
  };
}

function keyItem(mark) {
  let swatch;
  if (mark.kind === 'range') swatch = el('span', { class: 'key-swatch key-span', style: `background:${mark.fill};border:1px solid ${mark.color}` });
  else if (mark.kind === 'span') swatch = el('span', { class: 'key-swatch key-span', style: `background:${mark.fill}` });
  else if (mark.kind === 'dots') swatch = el('span', { class: 'key-swatch key-dot', style: `background:${mark.color}` });
  else {
    const style = mark.kind === 'limit' ? mark.keyDash : 'solid';
    swatch = el('span', { class: 'key-swatch key-line', style: `border-top:2px ${style} ${mark.color}` });
  }
  return el('li', {}, swatch, mark.text);
}

/**
 * A figure with the chart of quantity `q` ('T' or 'RH') of one sensor
 * (`columns` from chartColumns or seriesColumns; `summary` for its
 * excursions) and its key. Returns {figure, draw}: draw() makes the uPlot
 * instance once the figure is in the document, or says in the figure why
 * there is none and returns null.
 */
export function quantityFigure(q, columns, summary, { zone, width, height }) {
  const d = QUANTITIES[q];
  const bucketed = Boolean(columns.bucketed);
  const limits = quantityLimits(columns, summary, q);
  const runs = { excursion: excursionSpans(summary, q), unguarded: limits.unguarded };
  const dots = (columns.marks || []).filter((m) => m.q === q);
  // Lines are always keyed; shaded spans only where the chart has some.
  const marks = quantityMarks(q, bucketed).filter((m) => m.kind !== 'span' || runs[m.span].length > 0);
  const k = PRINT_SCALE;
  const host = el('div', { class: 'report-chart', style: `zoom: ${1 / k}` });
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
    const line = (label, w) => ({ label, scale: d.unit, stroke: d.stroke, width: w * k, points: { show: false } });
    const series = bucketed ? [{}, line('lowest', 1), line('highest', 1)] : [{}, line(d.title, 1.5)];
    const data = bucketed ? [c.x, c[d.min], c[d.max]] : [c.x, c[d.value]];
    // Limits and out-of-limit readings are not series: the limits hold over
    // spans of time and the readings outside them may fall inside a bucket.
    const values = [...data.slice(1).flat(), ...limits.spans.flatMap((s) => [s.lo, s.hi]), ...dots.map((m) => m.v)]
      .filter((v) => typeof v === 'number');
    const lo = Math.min(...values);
    const hi = Math.max(...values);
    const pad = Math.max((hi - lo) * 0.05, 0.5);
    const axis = {
      font: `${11 * k}px ${FONT}`, labelFont: `${12 * k}px ${FONT}`, gap: 5 * k,
      grid: { width: 1 * k }, ticks: { width: 1 * k, size: 8 * k },
    };
    return new uPlot({
      width: width * k,
      height: height * k,
      // Room on the right for the last time label, which is centred on its tick.
      padding: [8 * k, 22 * k, 0, 0],
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), zone),
      legend: { show: false },
      cursor: { show: false },
      scales: { x: { time: true }, [d.unit]: { range: () => [lo - pad, hi + pad] } },
      series,
      bands: bucketed ? [{ series: [2, 1], fill: d.band }] : [],
      axes: [
        { ...axis, values: timeAxisValues(zone), size: 50 * k, space: 50 * k },
        { ...axis, scale: d.unit, label: d.unit, size: 48 * k, labelSize: 18 * k, space: 30 * k },
      ],
      hooks: {
        drawClear: [shade(marks.filter((m) => m.kind === 'span').map((m) => ({ fill: m.fill, runs: runs[m.span] })), k)],
        draw: [drawLimits(limits.spans, d, k), drawDots(dots, d.unit, k)],
      },
    }, data, host);
  };
  return { figure, draw };
}
