// Helpers for measurement records: limits, out-of-limit tests, times and the
// sensor list the history endpoint reads.

const ZERO_TIME = '0001-01-01 00:00:00';

/**
 * The [lower, upper] pair, or null when no limit set was in force: the service
 * reports both limits as 0 then.
 */
export function limitPair(lower, upper) {
  if (typeof lower !== 'number' || typeof upper !== 'number') return null;
  if (lower === 0 && upper === 0) return null;
  return [lower, upper];
}

/** 'hi' above the upper limit, 'lo' below the lower one, '' inside or without limits. */
export function classify(value, pair) {
  if (!pair || typeof value !== 'number') return '';
  if (value > pair[1]) return 'hi';
  if (value < pair[0]) return 'lo';
  return '';
}

/** The temperature and humidity limits of one measurement record. */
export function recordLimits(r) {
  return { t: limitPair(r.T_tl, r.T_tu), rh: limitPair(r.T_rhl, r.T_rhu) };
}

/** Whether a limit set from the sensor directory is the empty record. */
export function isEmptyLimitSet(p) {
  if (!p) return true;
  return p.T_Tlower === 0 && p.T_Tupper === 0 && p.T_RHlower === 0 && p.T_RHupper === 0 &&
    (!p.T_time || p.T_time === ZERO_TIME);
}

const TIME_TEXT = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?$/;

/** Seconds since the epoch of a local "YYYY-MM-DD hh:mm:ss" text; NaN when malformed. */
export function parseLocalTime(text) {
  const m = TIME_TEXT.exec(text || '');
  if (!m) return NaN;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0));
  return d.getTime() / 1000;
}

function pad(n) {
  return String(n).padStart(2, '0');
}

/** "YYYY-MM-DD hh:mm:ss" of a Date in local time. */
export function formatLocalTime(d) {
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
    `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

/** The value a datetime-local input expects for a Date. */
export function formatInputTime(d) {
  return formatLocalTime(d).replace(' ', 'T');
}

/**
 * The request form of a datetime-local value ("YYYY-MM-DDThh:mm[:ss]"), or ''
 * for an empty or malformed one, which the service takes as no bound.
 */
export function requestTime(inputValue) {
  const m = TIME_TEXT.exec(inputValue || '');
  if (!m) return '';
  return `${m[1]}-${m[2]}-${m[3]} ${m[4]}:${m[5]}:${m[6] || '00'}`;
}

const SNID_MIN_BYTES = 10;

/**
 * T_snid for the sensors [{sn, id}], in order. The service ignores lists
 * shorter than 10 bytes, so a short one is padded with empty pieces, which it
 * skips.
 */
export function buildSnid(sensors) {
  const text = sensors.map((s) => `${s.sn},${s.id}`).join('|');
  const bytes = new TextEncoder().encode(text).length;
  if (sensors.length === 0 || bytes >= SNID_MIN_BYTES) return text;
  return text + '|'.repeat(SNID_MIN_BYTES - bytes);
}

/**
 * The index into `counts` of the sensor that holds position `index` of the
 * joined history list, or -1 beyond its end.
 */
export function sensorAt(counts, index) {
  let end = 0;
  for (let i = 0; i < counts.length; i++) {
    end += counts[i];
    if (index < end) return i;
  }
  return -1;
}
