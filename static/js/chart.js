// Temperature and humidity over time for one or several sensors in one chart,
// drawn on a canvas by the vendored uPlot so that export-sized series stay
// responsive. The x axis is elapsed time: readings sit at their instants
// (so a repeated hour is drawn once after the other), labelled in the
// service's zone.
import { classify, recordLimits, unguardedRuns } from './history.js';
import { isoOffset, placeHistory } from './instants.js';
import { offsetAt, wallText, wallToEpoch } from './zone.js';

const COLORS = ['#d35400', '#2471a3', '#1e8449', '#7d3c98', '#b7950b', '#17a589', '#a93226', '#5d6d7e'];
const OUT_COLOR = '#c0392b';
const UNGUARDED_FILL = 'rgba(95, 107, 118, 0.13)';

/** The colour the chart gives the sensor at position `i` of the selection. */
export function sensorColor(i) {
  return COLORS[i % COLORS.length];
}

/**
 * Column arrays of one sensor from history records (newest first, as the
 * service sends them): x ascending in epoch seconds (each reading's instant
 * under the zone's rules), limits null where none
 * was in force, out-of-limit values only where a reading lies outside its
 * limits. Every gap of `gaps` ([{Start, End}] in the zone's wall time) gets a
 * point without values, so the lines break there instead of bridging it.
 */
export function chartColumns(records, zone, gaps = []) {
  const cols = { x: [], t: [], tl: [], tu: [], rh: [], rhl: [], rhu: [], tOut: [], rhOut: [] };
  const breaks = gaps
    .map((g) => (wallToEpoch(g.Start, zone) + wallToEpoch(g.End, zone)) / 2)
    .filter((at) => Number.isFinite(at))
    .sort((a, b) => a - b);
  let outCount = 0;
  let b = 0;
  // The readings with a usable time, oldest first, and those times.
  const ordered = [];
  const times = [];
  const hole = (at) => {
    cols.x.push(at);
    for (const key of ['t', 'tl', 'tu', 'rh', 'rhl', 'rhu', 'tOut', 'rhOut']) cols[key].push(null);
  };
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
      if (cols.x.length > 0 && breaks[b] > cols.x[cols.x.length - 1]) hole(breaks[b]);
      b++;
    }
    const limits = recordLimits(r);
    const tBad = classify(r.T_t, limits.t) !== '';
    const rhBad = classify(r.T_rh, limits.rh) !== '';
    cols.x.push(at);
    cols.t.push(r.T_t);
    cols.rh.push(r.T_rh);
    cols.tl.push(limits.t ? limits.t[0] : null);
    cols.tu.push(limits.t ? limits.t[1] : null);
    cols.rhl.push(limits.rh ? limits.rh[0] : null);
    cols.rhu.push(limits.rh ? limits.rh[1] : null);
    cols.tOut.push(tBad ? r.T_t : null);
    cols.rhOut.push(rhBad ? r.T_rh : null);
    if (tBad || rhBad) outCount++;
  }
  const unguarded = unguardedRuns(ordered, (r, i) => times[i]);
  return { cols, outCount, readings: ordered.length, unguarded };
}

// 24-hour ISO labels at every zoom: tick step, label, then the label where
// the year, month, day, hour, minute or second rolls over, and the mode.
export const TIME_TICKS = [
  [3600 * 24 * 365, '{YYYY}', null, null, null, null, null, null, 1],
  [3600 * 24 * 28, '{YYYY}-{MM}', null, null, null, null, null, null, 1],
  [3600 * 24, '{MM}-{DD}', '\n{YYYY}', null, null, null, null, null, 1],
  [3600, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [60, '{HH}:{mm}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
  [1, '{HH}:{mm}:{ss}', '\n{YYYY}-{MM}-{DD}', null, '\n{MM}-{DD}', null, null, null, 1],
];

function limitSeries(label, color, scale) {
  return { label, scale, stroke: color, width: 1, dash: [4, 4], points: { show: false } };
}

function outSeries(label, scale) {
  return {
    label,
    scale,
    stroke: OUT_COLOR,
    fill: OUT_COLOR,
    paths: () => null,
    points: { show: true, size: 5, stroke: OUT_COLOR, fill: OUT_COLOR, width: 1 },
  };
}

function shadeUnguarded(runs) {
  return (u) => {
    const { ctx } = u;
    const { top, height } = u.bbox;
    ctx.save();
    ctx.fillStyle = UNGUARDED_FILL;
    for (const run of runs) {
      const x0 = u.valToPos(run.start, 'x', true);
      const x1 = u.valToPos(run.end, 'x', true);
      ctx.fillRect(x0, top, Math.max(x1 - x0, 1), height);
    }
    ctx.restore();
  };
}

/**
 * Draws the sensors `sets` ([{label, columns}], columns from chartColumns)
 * into `host` as one chart: every sensor's temperature and humidity, the
 * limits as bands, the readings outside them and the unguarded periods of
 * the sensor at `selected`. Returns the uPlot instance; throws when the chart
 * library did not load.
 */
export function drawChart(host, sets, { selected = 0, zone, width, height = 320, xRange = null }) {
  const uPlot = window.uPlot;
  if (!uPlot) throw new Error('The chart library did not load.');
  // The offset tells the two passes through a repeated hour apart.
  const instantText = (u, v) => (v == null ? '' : `${wallText(v * 1000, zone)} ${isoOffset(offsetAt(v * 1000, zone))}`);
  const series = [{ value: instantText }];
  const tables = [];
  sets.forEach((set, i) => {
    const c = set.columns.cols;
    const color = sensorColor(i);
    series.push({ label: `T °C ${set.label}`, scale: '°C', stroke: color, width: 1.5, points: { show: false } });
    series.push({
      label: `RH % ${set.label}`, scale: '%', stroke: color, width: 1, dash: [2, 3], points: { show: false },
    });
    tables.push([c.x, c.t, c.rh]);
  });
  const chosen = sets[selected] || sets[0];
  const base = series.length;
  if (chosen) {
    const c = chosen.columns.cols;
    const color = sensorColor(sets.indexOf(chosen));
    series.push(limitSeries('T lower', color, '°C'), limitSeries('T upper', color, '°C'));
    series.push(limitSeries('RH lower', color, '%'), limitSeries('RH upper', color, '%'));
    series.push(outSeries('T out of limits', '°C'), outSeries('RH out of limits', '%'));
    tables.push([c.x, c.tl, c.tu, c.rhl, c.rhu, c.tOut, c.rhOut]);
  }
  const data = tables.length === 1 ? tables[0] : uPlot.join(tables);
  const opts = {
    width,
    height,
    tzDate: (ts) => uPlot.tzDate(new Date(ts * 1000), zone),
    cursor: { drag: { x: true, y: false } },
    scales: {
      x: xRange ? { time: true, min: xRange[0], max: xRange[1] } : { time: true },
      '°C': { auto: true },
      '%': { auto: true },
    },
    series,
    bands: chosen ? [
      { series: [base + 1, base], fill: 'rgba(211, 84, 0, 0.10)' },
      { series: [base + 3, base + 2], fill: 'rgba(36, 113, 163, 0.07)' },
    ] : [],
    axes: [
      { values: TIME_TICKS },
      { scale: '°C', label: '°C' },
      { scale: '%', label: '%', side: 1, grid: { show: false } },
    ],
    hooks: chosen ? { drawClear: [shadeUnguarded(chosen.columns.unguarded)] } : {},
  };
  return new uPlot(opts, data, host);
}
