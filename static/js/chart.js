// Temperature and humidity over time for one or several sensors in one chart,
// drawn on a canvas by the vendored uPlot so that long periods stay
// responsive. The x axis is elapsed time: readings sit at their instants
// (so a repeated hour is drawn once after the other), labelled in the
// service's zone. A sensor's columns come either from its readings
// (chartColumns) or from the service's downsampled series (seriesColumns):
// readings as lines, buckets as min/max bands; either way every excursion is
// marked in the sensor's own style and every gap is marked.
import { classify, limitPair, recordLimits, unguardedRuns } from './history.js';
import { isoOffset, placeHistory } from './instants.js';
import { offsetAt, wallText, wallToEpoch } from './zone.js';

// Twenty colours that stay apart from each other (CIE Lab distance ≥ 30) and
// from the grey of unguarded spans, each at least 3:1 against white.
export const PALETTE = [
  '#1f77b4', '#f91f1f', '#f91ff9', '#169c16', '#9c7016', '#9c1659', '#03037c', '#000000', '#1f1ff9', '#169c86',
  '#7c1703', '#1f68f9', '#40631d', '#9c169c', '#f91f68', '#1d2863', '#869c16', '#e07306', '#f91fb1', '#63401d',
];
// Past twenty sensors the colours repeat with another line pattern and
// excursion marker.
const DASHES = [null, [8, 4], [3, 3], [10, 3, 2, 3]];
const RH_DASHES = [[2, 3], [6, 2, 1, 2], [1, 4], [12, 2, 1, 2]];
const MARKERS = ['triangle', 'square', 'diamond', 'circle'];
const UNGUARDED_FILL = 'rgba(95, 107, 118, 0.13)';

/** The colour the chart gives the sensor at position `i` of the selection. */
export function sensorColor(i) {
  return PALETTE[i % PALETTE.length];
}

/** Colour, line patterns and excursion marker of the sensor at position `i`. */
export function sensorStyle(i) {
  const round = Math.floor(i / PALETTE.length) % DASHES.length;
  return { color: sensorColor(i), dash: DASHES[round], rhDash: RH_DASHES[round], marker: MARKERS[round] };
}

function instant(iso) {
  const ms = typeof iso === 'string' ? Date.parse(iso) : NaN;
  return Number.isFinite(ms) ? ms / 1000 : NaN;
}

// A gap's instants: its ISO twins when the service sent them, else its wall
// texts read under the zone's rules.
function gapSpan(g, zone) {
  let start = instant(g.Start_at);
  let end = instant(g.End_at);
  if (!Number.isFinite(start)) start = wallToEpoch(g.Start, zone);
  if (!Number.isFinite(end)) end = wallToEpoch(g.End, zone);
  return Number.isFinite(start) && Number.isFinite(end) ? { start, end } : null;
}

function gapSpans(gaps, zone) {
  return (Array.isArray(gaps) ? gaps : []).map((g) => gapSpan(g, zone)).filter(Boolean).sort((a, b) => a.start - b.start);
}

function sameLimits(a, b) {
  return (a === null ? b === null : b !== null && a[0] === b[0] && a[1] === b[1]);
}

/**
 * The limit sets of a summary ([{T_Tlower, …, In_force, First_at, Last_at}])
 * as spans for the bands: [{start, end, t, rh, inForce}].
 */
export function limitSpans(limitSets) {
  const out = [];
  for (const l of Array.isArray(limitSets) ? limitSets : []) {
    const start = instant(l.First_at);
    const end = instant(l.Last_at);
    if (!Number.isFinite(start) || !Number.isFinite(end)) continue;
    const t = limitPair(l.T_Tlower, l.T_Tupper);
    const rh = limitPair(l.T_RHlower, l.T_RHupper);
    if (t || rh) out.push({ start, end, t, rh, inForce: l.In_force !== false });
  }
  return out;
}

// The parts of [first, last] that no span covers.
function uncovered(first, last, spans) {
  const sorted = [...spans].sort((a, b) => a.start - b.start);
  const out = [];
  let at = first;
  for (const s of sorted) {
    if (s.start > at) out.push({ start: at, end: Math.min(s.start, last) });
    at = Math.max(at, s.end);
    if (at >= last) break;
  }
  if (at < last) out.push({ start: at, end: last });
  return out.filter((r) => r.end > r.start);
}

function holeAt(cols, at) {
  cols.x.push(at);
  for (const key of Object.keys(cols)) if (key !== 'x') cols[key].push(null);
}

/**
 * Column arrays of one sensor from history records (newest first, as the
 * service sends them): x ascending in epoch seconds (each reading's instant
 * under the zone's rules), limits null where none was in force, out-of-limit
 * values only where a reading lies outside its limits. Every gap of `gaps`
 * (the summary's, [{Start, End, Start_at, End_at}]) gets a point without
 * values, so the lines break there instead of bridging it.
 */
export function chartColumns(records, zone, gaps = []) {
  const cols = { x: [], t: [], tl: [], tu: [], rh: [], rhl: [], rhu: [], tOut: [], rhOut: [] };
  const spans = gapSpans(gaps, zone);
  const breaks = spans.map((g) => (g.start + g.end) / 2);
  const marks = [];
  const limits = [];
  let outCount = 0;
  let b = 0;
  // The readings with a usable time, oldest first, and those times.
  const ordered = [];
  const times = [];
  const placed = placeHistory(records, zone);
  const byInstant = [];
  for (let i = records.length - 1; i >= 0; i--) if (placed[i]) byInstant.push(i);
  // Oldest first already except through a repeated hour; the sort is stable.
  byInstant.sort((a, b) => placed[a].at - placed[b].at);
  for (const i of byInstant) {
    const r = records[i];
    const { at } = placed[i];
    ordered.push(r);
    times.push(at);
    while (b < breaks.length && breaks[b] < at) {
      if (cols.x.length > 0 && breaks[b] > cols.x[cols.x.length - 1]) holeAt(cols, breaks[b]);
      b++;
    }
    const lim = recordLimits(r);
    const tKind = classify(r.T_t, lim.t);
    const rhKind = classify(r.T_rh, lim.rh);
    cols.x.push(at);
    cols.t.push(r.T_t);
    cols.rh.push(r.T_rh);
    cols.tl.push(lim.t ? lim.t[0] : null);
    cols.tu.push(lim.t ? lim.t[1] : null);
    cols.rhl.push(lim.rh ? lim.rh[0] : null);
    cols.rhu.push(lim.rh ? lim.rh[1] : null);
    cols.tOut.push(tKind ? r.T_t : null);
    cols.rhOut.push(rhKind ? r.T_rh : null);
    if (tKind) marks.push({ at, q: 'T', v: r.T_t, kind: tKind === 'hi' ? 'above' : 'below' });
    if (rhKind) marks.push({ at, q: 'RH', v: r.T_rh, kind: rhKind === 'hi' ? 'above' : 'below' });
    if (tKind || rhKind) outCount++;
    const run = limits[limits.length - 1];
    if (run && sameLimits(run.t, lim.t) && sameLimits(run.rh, lim.rh)) run.end = at;
    else {
      if (run) run.end = at;
      limits.push({ start: at, end: at, t: lim.t, rh: lim.rh, inForce: true });
    }
  }
  const unguarded = unguardedRuns(ordered, (r, i) => times[i]);
  return {
    cols, marks, limits: limits.filter((l) => l.t || l.rh), gaps: spans, unguarded, outCount,
    readings: ordered.length, bucketed: false,
  };
}

const OUT = { above: 'above', below: 'below' };

/**
 * Column arrays of one sensor from its part of the service's series
 * ({Readings, Buckets, Peaks, Gaps}) and, when known, its summary's limit
 * sets. Few readings are drawn as they are, with every reading outside its
 * limits marked; buckets as min/max bands, with the extreme reading of every
 * excursion marked. Lines break in every gap.
 */
export function seriesColumns(sensor, limitSets = null) {
  const spans = gapSpans(sensor?.Gaps, null);
  const breaks = spans.map((g) => (g.start + g.end) / 2);
  const marks = [];
  let b = 0;
  let outCount = 0;
  const readingsList = Array.isArray(sensor?.Readings) ? sensor.Readings : null;
  const bucketed = readingsList === null;
  const cols = bucketed ? { x: [], tMin: [], tMax: [], rhMin: [], rhMax: [] } : { x: [], t: [], rh: [] };
  const breakBefore = (at) => {
    while (b < breaks.length && breaks[b] < at) {
      if (cols.x.length > 0 && breaks[b] > cols.x[cols.x.length - 1]) holeAt(cols, breaks[b]);
      b++;
    }
  };
  let first = NaN;
  let last = NaN;
  if (!bucketed) {
    for (const r of readingsList) {
      const at = instant(r.At);
      if (!Number.isFinite(at)) continue;
      breakBefore(at);
      cols.x.push(at);
      cols.t.push(typeof r.T === 'number' ? r.T : null);
      cols.rh.push(typeof r.RH === 'number' ? r.RH : null);
      if (OUT[r.T_state]) marks.push({ at, q: 'T', v: r.T, kind: r.T_state });
      if (OUT[r.RH_state]) marks.push({ at, q: 'RH', v: r.RH, kind: r.RH_state });
      if (OUT[r.T_state] || OUT[r.RH_state]) outCount++;
    }
    first = cols.x.find((v, i) => cols.t[i] !== null || cols.rh[i] !== null);
    last = cols.x[cols.x.length - 1];
  } else {
    const buckets = Array.isArray(sensor?.Buckets) ? sensor.Buckets : [];
    for (const k of buckets) {
      const start = instant(k.Start_at);
      const end = instant(k.End_at);
      if (!Number.isFinite(start) || !Number.isFinite(end)) continue;
      if (!Number.isFinite(first)) first = start;
      last = end;
      const at = (start + end) / 2;
      breakBefore(at);
      cols.x.push(at);
      const num = (v) => (typeof v === 'number' ? v : null);
      cols.tMin.push(num(k.T?.Min));
      cols.tMax.push(num(k.T?.Max));
      cols.rhMin.push(num(k.RH?.Min));
      cols.rhMax.push(num(k.RH?.Max));
    }
    for (const p of Array.isArray(sensor?.Peaks) ? sensor.Peaks : []) {
      const at = instant(p.At);
      const v = p.Quantity === 'RH' ? p.RH : p.T;
      if (!Number.isFinite(at) || typeof v !== 'number' || !OUT[p.Kind]) continue;
      marks.push({ at, q: p.Quantity === 'RH' ? 'RH' : 'T', v, kind: p.Kind });
    }
    marks.sort((x, y) => x.at - y.at);
    outCount = marks.length;
  }
  const limits = limitSpans(limitSets);
  const count = typeof sensor?.Count === 'number' ? sensor.Count : bucketed ? 0 : cols.x.length - b;
  const unguarded = limitSets && Number.isFinite(first) && Number.isFinite(last)
    ? uncovered(first, last, limits.filter((l) => l.inForce)) : [];
  return { cols, marks, limits, gaps: spans, unguarded, outCount, readings: count, bucketed };
}

// Whether the wall time of `ms` comes twice in `zone`: it lies in the hour a
// fall-back repeats.
function repeatedWall(ms, zone) {
  const back = offsetAt(ms - 3 * 3600e3, zone) - offsetAt(ms + 3 * 3600e3, zone);
  if (back <= 0) return false;
  const w = wallText(ms, zone);
  return wallText(ms + back * 1000, zone) === w || wallText(ms - back * 1000, zone) === w;
}

/**
 * The time axis labels of `splits` (seconds) at step `incr` in `zone`: the
 * year, month, day or time of day, the date under the first label and where
 * it changes, and the offset beside a time a fall-back repeats so that its
 * two passes read apart.
 */
export function timeTickLabels(splits, incr, zone) {
  let prev = null;
  return splits.map((ts) => {
    const ms = ts * 1000;
    const [date, time] = wallText(ms, zone).split(' ');
    let label;
    if (incr >= 365 * 86400) label = date.slice(0, 4);
    else if (incr >= 28 * 86400) label = date.slice(0, 7);
    else if (incr >= 86400) label = prev === null || prev.slice(0, 4) !== date.slice(0, 4) ? `${date.slice(5)}\n${date.slice(0, 4)}` : date.slice(5);
    else {
      label = incr >= 60 ? time.slice(0, 5) : time;
      if (repeatedWall(ms, zone)) label += ` ${isoOffset(offsetAt(ms, zone))}`;
      if (prev === null || prev.slice(0, 4) !== date.slice(0, 4)) label += `\n${date}`;
      else if (prev !== date) label += `\n${date.slice(5)}`;
    }
    prev = date;
    return label;
  });
}

/** The time axis of a chart in `zone`, for uPlot. */
export function timeAxisValues(zone) {
  return (u, splits, axis, space, incr) => timeTickLabels(splits, incr, zone);
}

function alpha(hex, a) {
  const n = Number.parseInt(hex.slice(1), 16);
  return `rgba(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255}, ${a})`;
}

/** Draws one excursion marker of `shape` centred on (x, y), size `r` device pixels. */
export function drawMarker(ctx, shape, kind, x, y, r) {
  ctx.beginPath();
  if (shape === 'triangle') {
    const dir = kind === 'below' ? 1 : -1;
    ctx.moveTo(x, y + dir * r);
    ctx.lineTo(x - r, y - dir * r * 0.8);
    ctx.lineTo(x + r, y - dir * r * 0.8);
    ctx.closePath();
  } else if (shape === 'square') {
    ctx.rect(x - r * 0.8, y - r * 0.8, r * 1.6, r * 1.6);
  } else if (shape === 'diamond') {
    ctx.moveTo(x, y - r);
    ctx.lineTo(x + r, y);
    ctx.lineTo(x, y + r);
    ctx.lineTo(x - r, y);
    ctx.closePath();
  } else {
    ctx.arc(x, y, r * 0.85, 0, 2 * Math.PI);
  }
  ctx.fill();
  ctx.stroke();
}

// Behind the lines: the grey of unguarded spans and the limit bands of the
// sensors whose bands are shown.
function drawBehind(entries) {
  return (u) => {
    const { ctx } = u;
    const { left, top, width, height } = u.bbox;
    const xPos = (v) => Math.min(Math.max(u.valToPos(v, 'x', true), left), left + width);
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    for (const { set } of entries) {
      ctx.fillStyle = UNGUARDED_FILL;
      for (const run of set.columns.unguarded || []) {
        const x0 = xPos(run.start);
        ctx.fillRect(x0, top, Math.max(xPos(run.end) - x0, 1), height);
      }
    }
    for (const { set, style } of entries) {
      for (const run of set.columns.limits || []) {
        const x0 = xPos(run.start);
        const w = Math.max(xPos(run.end) - x0, 1);
        for (const [pair, scale, fill] of [[run.t, '°C', 0.1], [run.rh, '%', 0.05]]) {
          if (!pair) continue;
          const yLo = u.valToPos(pair[0], scale, true);
          const yHi = u.valToPos(pair[1], scale, true);
          ctx.fillStyle = alpha(style.color, fill);
          ctx.fillRect(x0, yHi, w, yLo - yHi);
        }
      }
    }
    ctx.restore();
  };
}

// The limit lines of the shown bands, temperature dashed, humidity dotted,
// over the lines so that min/max bands do not hide them.
function drawLimitLines(u, shown, px) {
  const { ctx } = u;
  const { left, width } = u.bbox;
  const xPos = (v) => Math.min(Math.max(u.valToPos(v, 'x', true), left), left + width);
  ctx.lineWidth = px;
  for (const { set, style } of shown) {
    ctx.strokeStyle = style.color;
    for (const run of set.columns.limits || []) {
      const x0 = xPos(run.start);
      const x1 = Math.max(xPos(run.end), x0 + 1);
      for (const [pair, scale, dash] of [[run.t, '°C', [6, 4]], [run.rh, '%', [1, 3]]]) {
        if (!pair) continue;
        ctx.setLineDash(dash.map((d) => d * px));
        ctx.beginPath();
        for (const v of pair) {
          // On a pixel row, so a limit line is drawn crisp.
          const y = Math.round(u.valToPos(v, scale, true)) + 0.5;
          ctx.moveTo(x0, y);
          ctx.lineTo(x1, y);
        }
        ctx.stroke();
      }
    }
  }
  ctx.setLineDash([]);
}

// On top of the lines: the limit lines, every excursion in its sensor's
// colour and marker, every gap as a strip at the foot of the plot.
function drawAbove(entries, shown) {
  return (u) => {
    const { ctx } = u;
    const { left, top, width, height } = u.bbox;
    const px = window.devicePixelRatio || 1;
    ctx.save();
    ctx.beginPath();
    ctx.rect(left, top, width, height);
    ctx.clip();
    drawLimitLines(u, shown, px);
    for (const { set, style } of entries) {
      ctx.fillStyle = alpha(style.color, 0.55);
      for (const g of set.columns.gaps || []) {
        const x0 = u.valToPos(g.start, 'x', true);
        const x1 = u.valToPos(g.end, 'x', true);
        ctx.fillRect(x0, top + height - 6 * px, Math.max(x1 - x0, 3 * px), 6 * px);
      }
    }
    ctx.lineWidth = px;
    ctx.strokeStyle = '#ffffff';
    for (const { set, style } of entries) {
      ctx.fillStyle = style.color;
      let lastX = -Infinity;
      let lastY = -Infinity;
      for (const m of set.columns.marks || []) {
        const x = u.valToPos(m.at, 'x', true);
        const y = u.valToPos(m.v, m.q === 'RH' ? '%' : '°C', true);
        if (x < left || x > left + width) continue;
        // Many marks on one spot are drawn once.
        if (Math.abs(x - lastX) < px && Math.abs(y - lastY) < px) continue;
        lastX = x;
        lastY = y;
        drawMarker(ctx, style.marker, m.kind, x, y, 5 * px);
      }
    }
    ctx.restore();
  };
}

// A y scale that keeps the shown limits in view.
function rangeWith(entries, key) {
  return (u, min, max) => {
    let lo = min;
    let hi = max;
    for (const { set } of entries) {
      for (const run of set.columns.limits || []) {
        const pair = run[key];
        if (!pair) continue;
        lo = lo == null ? pair[0] : Math.min(lo, pair[0]);
        hi = hi == null ? pair[1] : Math.max(hi, pair[1]);
      }
    }
    if (lo == null || hi == null) return [0, 1];
    if (lo === hi) return [lo - 1, hi + 1];
    const pad = (hi - lo) * 0.05;
    return [lo - pad, hi + pad];
  };
}

/**
 * Draws the sensors `sets` ([{label, columns}], columns from chartColumns or
 * seriesColumns) into `host` as one chart: every sensor's temperature and
 * humidity in its own style with its excursions marked and its gaps; the
 * limit bands and unguarded spans of the sensors at the positions `bands`
 * (default: the one at `selected`). Returns the uPlot instance; throws when
 * the chart library did not load.
 */
export function drawChart(host, sets, { selected = 0, bands = null, zone, width, height = 320, xRange = null }) {
  const uPlot = window.uPlot;
  if (!uPlot) throw new Error('The chart library did not load.');
  // The offset tells the two passes through a repeated hour apart.
  const instantText = (u, v) => (v == null ? '' : `${wallText(v * 1000, zone)} ${isoOffset(offsetAt(v * 1000, zone))}`);
  const series = [{ value: instantText }];
  const tables = [];
  const bandPairs = [];
  const lowerLines = [];
  const entries = sets.map((set, i) => ({ set, style: sensorStyle(i) }));
  for (const { set, style } of entries) {
    const c = set.columns.cols;
    const line = (label, scale, w, dash) => ({
      label: `${label} ${set.label}`, scale, stroke: style.color, width: w, points: { show: false },
      ...(dash ? { dash } : {}),
    });
    if (set.columns.bucketed) {
      const at = series.length;
      // One legend entry per band: the upper line reads "min–max", the
      // lower one's entry is hidden once the chart is built.
      const span = (u, v, si, idx) => {
        const lo = idx == null ? null : u.data[si + 1][idx];
        return v == null || lo == null ? '–' : `${lo}–${v}`;
      };
      series.push({ ...line('T °C', '°C', 1, style.dash), value: span }, line('T min °C', '°C', 1, style.dash));
      series.push({ ...line('RH %', '%', 1, style.rhDash), value: span }, line('RH min %', '%', 1, style.rhDash));
      lowerLines.push(at + 1, at + 3);
      bandPairs.push({ series: [at, at + 1], fill: alpha(style.color, 0.3) });
      bandPairs.push({ series: [at + 2, at + 3], fill: alpha(style.color, 0.12) });
      tables.push([c.x, c.tMax, c.tMin, c.rhMax, c.rhMin]);
    } else {
      series.push(line('T °C', '°C', 1.5, style.dash), line('RH %', '%', 1, style.rhDash));
      tables.push([c.x, c.t, c.rh]);
    }
  }
  const shown = (bands ?? [selected]).map((i) => entries[i]).filter(Boolean);
  const data = tables.length === 1 ? tables[0] : uPlot.join(tables);
  const opts = {
    width,
    height,
    tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), zone),
    cursor: { drag: { x: true, y: false } },
    scales: {
      x: xRange ? { time: true, min: xRange[0], max: xRange[1] } : { time: true },
      '°C': { auto: true, range: rangeWith(shown, 't') },
      '%': { auto: true, range: rangeWith(shown, 'rh') },
    },
    series,
    bands: bandPairs,
    axes: [
      { values: timeAxisValues(zone) },
      { scale: '°C', label: '°C' },
      { scale: '%', label: '%RH', side: 1, grid: { show: false } },
    ],
    hooks: { drawClear: [drawBehind(shown)], draw: [drawAbove(entries, shown)] },
  };
  const plot = new uPlot(opts, data, host);
  const rows = plot.root.querySelectorAll('.u-legend .u-series');
  for (const i of lowerLines) if (rows[i]) rows[i].hidden = true;
  return plot;
}
