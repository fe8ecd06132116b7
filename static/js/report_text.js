// The texts of the printed report: limit sets, the logging interval, the
// cover sheet's line per sensor, gaps and clock changes, and the footer line
// every printed page carries.
import { isoOffset } from './instants.js';
import { excursionsOf, formatDuration, formatPercent, formatTemperature, formatValue, isOffline, silenceText } from './summary.js';
import { offsetAt, wallText } from './zone.js';

// A range of two values: "2.0–8.0", or "-25.0 to -15.0" where a dash
// between minus signs would misread.
function range(lower, upper, digits) {
  const v = (x) => (digits > 0 ? x.toFixed(digits) : formatValue(x));
  if (lower < 0 || upper < 0) return `${v(lower)} to ${v(upper)}`;
  return `${v(lower)}–${v(upper)}`;
}

/**
 * "2.0–8.0 °C, 30–80 %RH, set 1234 (Fridge), from … to …" of a summary's
 * limit set, "; no longer in force" when withdrawn since. A quantity whose
 * limits are both 0 has none.
 */
export function limitSetText(l) {
  const num = (x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  const [tl, tu, rl, ru] = [num(l.T_Tlower), num(l.T_Tupper), num(l.T_RHlower), num(l.T_RHupper)];
  const t = tl === 0 && tu === 0 ? 'no temperature limits' : `${range(tl, tu, 1)} °C`;
  const rh = rl === 0 && ru === 0 ? 'no humidity limits' : `${range(rl, ru, 0)} %RH`;
  const name = l.T_name ? ` (${l.T_name})` : '';
  const text = `${t}, ${rh}, set ${l.ID}${name}, from ${l.First} to ${l.Last}`;
  return l.In_force ? text : `${text}; no longer in force`;
}

/** The median logging interval of a summary, '' when it has none. */
export function intervalText(s) {
  return formatDuration(s?.Interval_s);
}

/** The longest of a summary's excursions, in seconds; null without any. */
export function longestExcursion(s) {
  const list = excursionsOf(s);
  if (list.length === 0) return null;
  return Math.max(...list.map((e) => (typeof e.Duration_s === 'number' ? e.Duration_s : 0)));
}

/**
 * The cover sheet's cells of one sensor: MKT, temperature in range, the
 * excursions' count and the longest, the time without readings (gaps, the
 * silence up to the period's end among them) and whether it is offline now;
 * dashes without a summary, which is not the same as none.
 */
export function coverCells(s) {
  if (!s) return { readings: '—', mkt: '—', inRange: '—', excursions: '—', longest: '—', unreviewed: '—', offline: '—' };
  const t = s.T || {};
  const longest = longestExcursion(s);
  const silent = s.Gap_s > 0 ? formatDuration(s.Gap_s) : 'none';
  const offline = isOffline(s) ? `${silent}; offline, no reading for ${silenceText(s.Status.Silent_s)}` : silent;
  return {
    readings: String(s.Count ?? 0),
    mkt: formatTemperature(t.MKT) === '' ? '—' : `${formatTemperature(t.MKT)} °C`,
    inRange: formatPercent(t.InRange_pct) || '—',
    excursions: String(excursionsOf(s).length),
    unreviewed: String(excursionsOf(s).filter((e) => !e.Review).length),
    longest: longest === null ? '—' : formatDuration(longest),
    offline,
  };
}

/** What a gap is: its silence ran into the period or up to its end, or lay between readings. */
export function gapNote(g) {
  if (g.Open_start && g.Open_end) return 'no reading in the period';
  if (g.Open_start) return 'no reading since before the period';
  return g.Open_end ? 'no reading up to the end of the period' : '';
}

// Seconds east of UTC of "+02:00" / "-04:00".
function offsetSeconds(text) {
  const m = /^([+-])(\d\d):(\d\d)$/.exec(text || '');
  if (!m) return null;
  return (m[1] === '-' ? -1 : 1) * (Number(m[2]) * 3600 + Number(m[3]) * 60);
}

/** "2026-10-25T02:00:00+01:00: clocks went back from UTC+02:00 to UTC+01:00". */
export function zoneChangeText(c) {
  const from = offsetSeconds(c.From);
  const to = offsetSeconds(c.To);
  const way = from !== null && to !== null && to < from ? 'went back' : 'went forward';
  return `${c.At}: clocks ${way} from UTC${c.From} to UTC${c.To}`;
}

// "+02:00" of an ISO 8601 time with its offset; '' for none.
function offsetOf(iso) {
  const m = /([+-]\d\d:\d\d|Z)$/.exec(typeof iso === 'string' ? iso : '');
  if (!m) return '';
  return m[1] === 'Z' ? '+00:00' : m[1];
}

/**
 * "2026-12-05 06:50:00 to 2027-01-04 06:45:00": from the earliest first
 * reading of the summaries to the latest last one, so that a report of the
 * whole history names its dates; '' without readings.
 */
export function readingsSpanText(summaries) {
  let first = null;
  let last = null;
  for (const s of summaries) {
    if (!s || !s.Count) continue;
    if (!first || Date.parse(s.First_at) < Date.parse(first.First_at)) first = s;
    if (!last || Date.parse(s.Last_at) > Date.parse(last.Last_at)) last = s;
  }
  return first ? `${first.First} to ${last.Last}` : '';
}

/**
 * "Europe/Berlin, UTC+02:00": the zone with the offsets the readings of the
 * period were taken under (first and last readings, clock changes between),
 * not the offset of the day it is printed; `fallback` when no summary has a
 * reading.
 */
export function periodZoneText(zone, summaries, fallback) {
  const offsets = [];
  const add = (o) => {
    if (o && !offsets.includes(o)) offsets.push(o);
  };
  for (const s of summaries) {
    if (!s || !s.Count) continue;
    add(offsetOf(s.First_at));
    for (const c of Array.isArray(s.Zone_changes) ? s.Zone_changes : []) {
      add(c.From);
      add(c.To);
    }
    add(offsetOf(s.Last_at));
  }
  if (offsets.length === 0) return fallback;
  if (offsets.length === 1) return `${zone}, UTC${offsets[0]}`;
  return `${zone}, UTC${offsets.join(' then UTC')} (the clock changed in the period)`;
}

/** "Printed 2027-01-04 06:13:25 UTC+08:00 (Asia/Shanghai) by Demo Operator". */
export function printedText(ms, zone, by) {
  const when = `${wallText(ms, zone)} UTC${isoOffset(offsetAt(ms, zone))} (${zone})`;
  return by ? `Printed ${when} by ${by}` : `Printed ${when}`;
}

/**
 * The report's digest line as [label, digest]: the SHA-256 the service took
 * of the summary data this report prints (written as Repr-Digest writes one),
 * recorded with the print; no digest for a copy printed otherwise.
 */
export function digestText(digest) {
  if (!digest) return ['Data digest: none, this copy was not printed with the report button and is not in the audit trail.', ''];
  return ['Data digest (SHA-256 of the summary data printed, in the audit trail): ', digest];
}

/** `text` as a CSS string literal, so that no name can end the rule it sits in. */
export function cssString(text) {
  let out = '"';
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += `\\${ch}`;
    else if (code < 0x20 || code === 0x7f) out += `\\${code.toString(16)} `;
    else out += ch;
  }
  return `${out}"`;
}
