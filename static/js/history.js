// Helpers for measurement records: limits, out-of-limit tests, the range
// check and the sensor list the history endpoint reads.
import { requestTime } from './zone.js';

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

/**
 * Checks the texts of the range fields as both Show history and Export read
 * them. Returns {start, end} in request form or {error} with the message for
 * the operator.
 */
export function checkRange(startText, endText) {
  const from = requestTime(startText);
  const to = requestTime(endText);
  if ((from === '' && startText.trim() !== '') || (to === '' && endText.trim() !== '')) {
    return { error: 'A date or time is only partly filled in or not a real one. Write it as YYYY-MM-DD hh:mm:ss, or clear it.' };
  }
  if ((from === '') !== (to === '')) {
    return { error: 'Fill in both From and To, or leave both empty for the whole history.' };
  }
  if (from !== '' && from > to) return { error: 'From lies after To.' };
  return { start: from, end: to };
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
 * The periods without limits in force among records ordered oldest first,
 * as [{start, end}] of their times (`timeOf(record, index)`): a period runs
 * from its first unguarded reading to the next guarded one (or its last
 * reading).
 */
export function unguardedRuns(records, timeOf) {
  const runs = [];
  let open = null;
  for (let i = 0; i < records.length; i++) {
    const r = records[i];
    const limits = recordLimits(r);
    const guarded = limits.t !== null || limits.rh !== null;
    const at = timeOf(r, i);
    if (!guarded && open === null) open = { start: at, end: at };
    else if (!guarded) open.end = at;
    else if (open !== null) {
      open.end = at;
      runs.push(open);
      open = null;
    }
  }
  if (open !== null) runs.push(open);
  return runs;
}
