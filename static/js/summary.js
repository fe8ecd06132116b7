// The per-sensor summary of a period (counts, extremes, mean kinetic
// temperature, time in and out of limits, gaps, excursions) as the service
// computes it, and the texts the pages make of it.
import { post } from './api.js';
import { buildSnid } from './history.js';

/** The key a sensor has in maps: "serial,number". */
export function sensorKey(sn, id) {
  return `${sn},${id}`;
}

/**
 * The summaries of `sensors` ([{sn, id}]) between the request bounds `start`
 * and `end`, as {zone, activation, bySensor: Map key -> summary}. Throws like post().
 */
export async function loadSummary(sensors, start, end, { signal } = {}) {
  const answer = await post('/Data/Device_Sensor_Summary', {
    T_snid: buildSnid(sensors), Time_start: start, Time_end: end,
  }, { signal });
  return summaryFrom(answer.Data);
}

/** The summary answer's `Data` as the pages use it: its zone, activation energy and sensors by key. */
export function summaryFrom(answerData) {
  const data = answerData && typeof answerData === 'object' ? answerData : {};
  const bySensor = new Map();
  for (const s of Array.isArray(data.Sensors) ? data.Sensors : []) bySensor.set(sensorKey(s.T_sn, s.T_id), s);
  return {
    zone: typeof data.Zone === 'string' ? data.Zone : '',
    activation: typeof data.ActivationEnergy_kJmol === 'number' ? data.ActivationEnergy_kJmol : null,
    bySensor,
  };
}

/** "2 h 05 min" style text of a number of seconds, minutes kept at every size; '' for none. */
export function formatDuration(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const s = Math.max(0, Math.round(seconds));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  if (d > 0) return `${d} d ${h} h ${String(m).padStart(2, '0')} min`;
  if (h > 0) return `${h} h ${String(m).padStart(2, '0')} min`;
  if (m > 0) return sec === 0 ? `${m} min` : `${m} min ${sec} s`;
  return `${sec} s`;
}

/** "no reading for 26 h" style length of a silence: hours up to two days, then days and hours. */
export function silenceText(seconds) {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  if (h === 0) return `${Math.floor(s / 60)} min`;
  if (h < 48) return `${h} h`;
  return `${Math.floor(h / 24)} d ${h % 24} h`;
}

/** A share with one decimal and a percent sign, '' for null. */
export function formatPercent(v) {
  return typeof v === 'number' && Number.isFinite(v) ? `${(Math.round(v * 10) / 10).toFixed(1)} %` : '';
}

/** Whether a summary's sensor has stopped reporting. */
export function isOffline(summary) {
  return Boolean(summary && summary.Status && summary.Status.State === 'offline');
}

/** What cuts an excursion short in the record: the period's edges and gaps. */
export function excursionNote(e) {
  const notes = [];
  if (e.Open_start) notes.push('began before the period');
  if (e.After_gap) notes.push('after a gap');
  if (e.Before_gap) notes.push('ends at a gap');
  if (e.Open_end) notes.push('goes on after the period');
  return notes.join('; ');
}

/** The wall-clock text of a moment, with its offset when the period has a clock change. */
export function momentText(summary, wall, iso) {
  const changes = summary && Array.isArray(summary.Zone_changes) ? summary.Zone_changes : [];
  if (changes.length === 0 || typeof iso !== 'string' || iso.length < 20) return wall || '';
  return `${wall} ${iso.slice(19)}`;
}

/** A temperature with one decimal always, as the limit sets print theirs ("5.0"); '' for null. */
export function formatTemperature(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '';
  const text = (Math.round(v * 10) / 10).toFixed(1);
  return text === '-0.0' ? '0.0' : text;
}

/** A measured value with one decimal, '' for null. */
export function formatValue(v) {
  return typeof v === 'number' && Number.isFinite(v) ? String(Math.round(v * 10) / 10) : '';
}

const STATE_TEXT = { in: 'within limits', above: 'above the upper limit', below: 'below the lower limit', unguarded: 'no limits in force' };

/** What a reading state means, for titles and screen readers. */
export function stateText(state) {
  return STATE_TEXT[state] || '';
}

/** The excursions of a summary of the given quantity ('T' or 'RH'), or all. */
export function excursionsOf(summary, quantity) {
  const list = summary && Array.isArray(summary.Excursions) ? summary.Excursions : [];
  return quantity ? list.filter((e) => e.Quantity === quantity) : list;
}

/** One sentence per sensor that says what its chart shows. */
export function describeSummary(label, s) {
  if (!s || !s.Count) return `${label}: no reading in this period.`;
  const t = s.T || {};
  const rh = s.RH || {};
  const parts = [`${label}: ${s.Count} readings from ${s.First} to ${s.Last}`];
  if (typeof t.Min === 'number') {
    parts.push(`temperature ${formatTemperature(t.Min)} to ${formatTemperature(t.Max)} °C, mean ${formatTemperature(t.Mean)} °C` +
      (typeof t.MKT === 'number' ? `, MKT ${formatTemperature(t.MKT)} °C` : ''));
  }
  if (typeof rh.Min === 'number') parts.push(`humidity ${formatValue(rh.Min)} to ${formatValue(rh.Max)} %RH`);
  if (typeof t.InRange_pct === 'number') parts.push(`temperature in range ${formatPercent(t.InRange_pct)} of the guarded time`);
  const n = excursionsOf(s).length;
  parts.push(n === 1 ? '1 excursion' : `${n} excursions`);
  if (Array.isArray(s.Zone_changes) && s.Zone_changes.length > 0) {
    parts.push(`clock changed ${s.Zone_changes.map((c) => `at ${c.At} (UTC${c.From} to UTC${c.To})`).join(', ')}`);
  }
  if (s.Unguarded_s || t.Unguarded_s) parts.push(`unguarded for ${formatDuration(t.Unguarded_s || s.Unguarded_s)}`);
  if (Array.isArray(s.Gaps) && s.Gaps.length > 0) {
    parts.push(`${s.Gaps.length === 1 ? '1 gap' : `${s.Gaps.length} gaps`} of ${formatDuration(s.Gap_s)} in all`);
  }
  return `${parts.join('; ')}.`;
}
