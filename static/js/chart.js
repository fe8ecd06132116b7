// Temperature and humidity over time for one sensor, drawn on a canvas by the
// vendored uPlot so that an export-sized series stays responsive.
import { classify, parseLocalTime, recordLimits } from './history.js';

const T_COLOR = '#d35400';
const RH_COLOR = '#2471a3';
const OUT_COLOR = '#c0392b';

/**
 * Column arrays for the chart from history records (newest first, as the
 * service sends them): x ascending, limits null where none was in force,
 * out-of-limit values only where a reading lies outside its limits.
 */
export function chartColumns(records) {
  const n = records.length;
  const x = new Array(n);
  const t = new Array(n);
  const tl = new Array(n);
  const tu = new Array(n);
  const rh = new Array(n);
  const rhl = new Array(n);
  const rhu = new Array(n);
  const tOut = new Array(n);
  const rhOut = new Array(n);
  let outCount = 0;
  let j = 0;
  for (let i = n - 1; i >= 0; i--) {
    const r = records[i];
    const at = parseLocalTime(r.T_time);
    if (Number.isNaN(at)) continue;
    const limits = recordLimits(r);
    x[j] = at;
    t[j] = r.T_t;
    rh[j] = r.T_rh;
    tl[j] = limits.t ? limits.t[0] : null;
    tu[j] = limits.t ? limits.t[1] : null;
    rhl[j] = limits.rh ? limits.rh[0] : null;
    rhu[j] = limits.rh ? limits.rh[1] : null;
    const tBad = classify(r.T_t, limits.t) !== '';
    const rhBad = classify(r.T_rh, limits.rh) !== '';
    tOut[j] = tBad ? r.T_t : null;
    rhOut[j] = rhBad ? r.T_rh : null;
    if (tBad || rhBad) outCount++;
    j++;
  }
  for (const column of [x, t, tl, tu, rh, rhl, rhu, tOut, rhOut]) column.length = j;
  return { data: [x, t, tl, tu, rh, rhl, rhu, tOut, rhOut], outCount };
}

function limitSeries(label, color, scale) {
  return { label, scale, stroke: color, width: 1, dash: [4, 4], spanGaps: false, points: { show: false } };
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

/**
 * Draws one chart into `host` and returns the uPlot instance; throws when the
 * chart library did not load.
 */
export function drawChart(host, columns, width) {
  const uPlot = window.uPlot;
  if (!uPlot) throw new Error('The chart library did not load.');
  const opts = {
    width,
    height: 320,
    cursor: { drag: { x: true, y: false } },
    scales: { x: { time: true }, '°C': { auto: true }, '%': { auto: true } },
    series: [
      {},
      { label: 'Temperature °C', scale: '°C', stroke: T_COLOR, width: 1.5, points: { show: false } },
      limitSeries('T lower', T_COLOR, '°C'),
      limitSeries('T upper', T_COLOR, '°C'),
      { label: 'Humidity %', scale: '%', stroke: RH_COLOR, width: 1.5, points: { show: false } },
      limitSeries('RH lower', RH_COLOR, '%'),
      limitSeries('RH upper', RH_COLOR, '%'),
      outSeries('T out of limits', '°C'),
      outSeries('RH out of limits', '%'),
    ],
    bands: [
      { series: [3, 2], fill: 'rgba(211, 84, 0, 0.10)' },
      { series: [6, 5], fill: 'rgba(36, 113, 163, 0.06)' },
    ],
    axes: [
      {},
      { scale: '°C', label: '°C', stroke: T_COLOR },
      { scale: '%', label: '%', side: 1, stroke: RH_COLOR, grid: { show: false } },
    ],
  };
  return new uPlot(opts, columns.data, host);
}
