// Instants of the service's wall-clock texts under its zone's rules, placed
// as the service's summary places them: a time repeated by a fall-back takes
// the earlier offset on the first pass and the later one once wall time has
// stepped back; a time skipped by a spring-forward is read under the offset
// before the change.
import { offsetAt } from './zone.js';

const WALL = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?$/;
const DAY = 86400;

/** Civil seconds (the wall time read as if UTC) of a wall text; NaN when malformed or the zero time. */
export function civilSeconds(text) {
  const m = WALL.exec(text || '');
  if (!m || +m[1] < 1000) return NaN;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) / 1000;
}

// Per zone and civil day: null when one offset holds throughout the day and
// two days around it, else {before, after}. Intl is slow; most days are plain.
const dayCache = new Map();

function dayOffsets(day, zone) {
  let cache = dayCache.get(zone);
  if (!cache) {
    cache = new Map();
    dayCache.set(zone, cache);
  }
  let entry = cache.get(day);
  if (entry === undefined) {
    // Offsets change at most once within a few days in every zone in use.
    const noon = day * DAY + DAY / 2;
    const before = offsetAt((noon - 2 * DAY) * 1000, zone);
    const after = offsetAt((noon + 2 * DAY) * 1000, zone);
    const plain = before === after && offsetAt(noon * 1000, zone) === before;
    entry = { plain, before, after };
    cache.set(day, entry);
  }
  return entry;
}

/**
 * Where a wall text lies: {kind: 'unique'|'repeated'|'skipped', earlier,
 * later, wall} in epoch seconds (`later` equals `earlier` unless repeated), or
 * null when the text is no time.
 */
export function placeWall(text, zone) {
  const wall = civilSeconds(text);
  if (Number.isNaN(wall)) return null;
  const { plain, before, after } = dayOffsets(Math.floor(wall / DAY), zone);
  if (plain) return { kind: 'unique', earlier: wall - before, later: wall - before, wall };
  const a = wall - before;
  const b = wall - after;
  const aOk = offsetAt(a * 1000, zone) === before;
  const bOk = offsetAt(b * 1000, zone) === after;
  if (aOk && bOk && a !== b) return { kind: 'repeated', earlier: Math.min(a, b), later: Math.max(a, b), wall };
  if (!aOk && !bOk) return { kind: 'skipped', earlier: a, later: a, wall };
  const at = aOk ? a : b;
  return { kind: 'unique', earlier: at, later: at, wall };
}

/**
 * The instants of one sensor's wall texts given oldest first in storage
 * order: [{at, offset}] (offset in seconds east of UTC) or null per text.
 * Within a run of repeated times, the first step back in wall time starts the
 * second pass.
 */
export function placeInStorageOrder(texts, zone) {
  const out = new Array(texts.length).fill(null);
  let foldStart = null;
  let previous = -Infinity;
  let second = false;
  for (let i = 0; i < texts.length; i++) {
    const p = placeWall(texts[i], zone);
    if (!p) continue;
    if (p.kind !== 'repeated') {
      foldStart = null;
      out[i] = { at: p.earlier, offset: p.wall - p.earlier };
      continue;
    }
    // A later fall-back is a fold of its own.
    if (foldStart === null || p.wall - foldStart > DAY) {
      foldStart = p.wall;
      previous = -Infinity;
      second = false;
    }
    if (p.wall < previous) second = true;
    previous = p.wall;
    const at = second ? p.later : p.earlier;
    out[i] = { at, offset: p.wall - at };
  }
  return out;
}

/**
 * The instants of one sensor's history records as the history endpoint sends
 * them (newest wall time first, equal times newest stored first), aligned
 * with `records`. The answer has lost storage order between different times
 * of a repeated hour, so there the first record of each wall text is taken
 * as the first pass and any further one as the pass after the step back (a
 * lone text as the first pass).
 */
export function placeHistory(records, zone) {
  const out = new Array(records.length).fill(null);
  let seen = new Map();  // wall text to its count so far in the current fold
  let foldStart = null;
  for (let i = records.length - 1; i >= 0; i--) {
    const text = records[i].T_time;
    const p = placeWall(text, zone);
    if (!p) continue;
    if (p.kind !== 'repeated') {
      foldStart = null;
      out[i] = { at: p.earlier, offset: p.wall - p.earlier };
      continue;
    }
    if (foldStart === null || p.wall - foldStart > DAY) {
      foldStart = p.wall;
      seen = new Map();
    }
    const k = seen.get(text) || 0;
    seen.set(text, k + 1);
    const at = k > 0 ? p.later : p.earlier;
    out[i] = { at, offset: p.wall - at };
  }
  return out;
}

function pad(n, width = 2) {
  return String(n).padStart(width, '0');
}

function civilText(seconds, sep) {
  const d = new Date(seconds * 1000);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}${sep}` +
    `${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
}

/** "+02:00" for an offset in seconds (seconds added when not whole minutes). */
export function isoOffset(seconds) {
  const sign = seconds < 0 ? '-' : '+';
  const a = Math.abs(seconds);
  const text = `${sign}${pad(Math.floor(a / 3600))}:${pad(Math.floor(a / 60) % 60)}`;
  return a % 60 === 0 ? text : `${text}:${pad(a % 60)}`;
}

/** "2026-10-25T02:30:00+02:00": the instant `at` written with its own `offset`. */
export function isoAt(at, offset) {
  return civilText(at + offset, 'T') + isoOffset(offset);
}

/** "2026-10-25T00:30:00Z": the instant `at` in UTC. */
export function utcAt(at) {
  return `${civilText(at, 'T')}Z`;
}

/**
 * The records of several sensors' histories (`sets` [{records}], newest
 * first as the service sends them) in one list oldest first by instant, each
 * as {set, r, iso, utc} with the two time texts ('' for a record without a
 * time, which sorts first). Equal instants keep the order of the sets.
 */
export function historyInstants(sets, zone) {
  const all = [];
  sets.forEach((set, s) => {
    const placed = placeHistory(set.records, zone);
    for (let i = set.records.length - 1; i >= 0; i--) {
      const p = placed[i];
      all.push({ set, r: set.records[i], p, s, at: p ? p.at : -Infinity });
    }
  });
  // Stable: within one sensor the oldest first as placed.
  all.sort((a, b) => a.at - b.at || a.s - b.s);
  return all.map(({ set, r, p }) => ({
    set, r, iso: p ? isoAt(p.at, p.offset) : '', utc: p ? utcAt(p.at) : '',
  }));
}

/**
 * The records of several sensors ([{records}], each newest first) in one
 * list, newest instant first under the zone's rules (a repeated hour in the
 * order it was recorded), each as {set, r, offset} with the offset of its
 * instant (null for a record without a time); equal instants keep the order
 * of the sensors.
 */
export function mergeByInstant(sets, zone) {
  const all = [];
  sets.forEach((set, s) => {
    const placed = placeHistory(set.records, zone);
    set.records.forEach((r, i) => all.push({ set, r, s, i, p: placed[i], at: placed[i] ? placed[i].at : -Infinity }));
  });
  all.sort((a, b) => b.at - a.at || a.s - b.s || a.i - b.i);
  return all.map(({ set, r, p }) => ({ set, r, offset: p ? p.offset : null }));
}
