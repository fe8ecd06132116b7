// Wall-clock times of the service's time zone. The service reads and writes
// "YYYY-MM-DD hh:mm:ss" in its own zone, whatever zone the browser is in, so
// every time the pages show, send or compute goes through here.

const WALL = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2})(?::(\d{2}))?$/;
const formatters = new Map();

function formatter(zone) {
  let f = formatters.get(zone);
  if (!f) {
    f = new Intl.DateTimeFormat('en-US', {
      timeZone: zone, hourCycle: 'h23', year: 'numeric', month: '2-digit', day: '2-digit',
      hour: '2-digit', minute: '2-digit', second: '2-digit',
    });
    formatters.set(zone, f);
  }
  return f;
}

/** Whether the browser knows the IANA zone name. */
export function isZone(zone) {
  if (typeof zone !== 'string' || zone === '') return false;
  try {
    formatter(zone);
    return true;
  } catch {
    return false;
  }
}

/** The browser's own zone, the fallback while the service's is not known. */
export function browserZone() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
}

function parts(ms, zone) {
  const out = {};
  for (const p of formatter(zone).formatToParts(new Date(ms))) out[p.type] = p.value;
  return out;
}

/** "YYYY-MM-DD hh:mm:ss" of the instant `ms` (epoch milliseconds) in `zone`. */
export function wallText(ms, zone) {
  const p = parts(ms, zone);
  return `${p.year}-${p.month}-${p.day} ${p.hour}:${p.minute}:${p.second}`;
}

/** Seconds east of UTC in `zone` at the instant `ms`. */
export function offsetAt(ms, zone) {
  const p = parts(ms, zone);
  const asUtc = Date.UTC(+p.year, +p.month - 1, +p.day, +p.hour, +p.minute, +p.second);
  return Math.round((asUtc - Math.floor(ms / 1000) * 1000) / 1000);
}

// A wall time is read with the offset of the day before or the day after
// (a clock changes at most once in between), whichever gives that wall time
// back; the earlier when both do, the one before when neither does.
function exactWallToEpoch(asUtc, zone) {
  const before = asUtc - offsetAt((asUtc - DAY) * 1000, zone);
  const after = asUtc - offsetAt((asUtc + DAY) * 1000, zone);
  const fits = (t) => offsetAt(t * 1000, zone) === asUtc - t;
  if (fits(before) && (!fits(after) || before <= after)) return before;
  return fits(after) ? after : before;
}

// Clocks change at most once a day and only on the hour or half hour, so a
// day whose first and last half hour share an offset has that offset
// throughout; only the days of a change are looked at half hour by half
// hour. Asking Intl for every reading of an export would take seconds.
const DAY = 86400;
const HALF_HOUR = 1800;
const offsetCache = new Map();

function wallOffset(asUtc, zone) {
  let cache = offsetCache.get(zone);
  if (!cache) {
    cache = { days: new Map(), halves: new Map() };
    offsetCache.set(zone, cache);
  }
  const day = Math.floor(asUtc / DAY) * DAY;
  let offset = cache.days.get(day);
  if (offset === undefined) {
    const first = day - exactWallToEpoch(day, zone);
    const last = day + DAY - HALF_HOUR - exactWallToEpoch(day + DAY - HALF_HOUR, zone);
    offset = first === last ? first : null;
    cache.days.set(day, offset);
  }
  if (offset !== null) return offset;
  const half = Math.floor(asUtc / HALF_HOUR) * HALF_HOUR;
  offset = cache.halves.get(half);
  if (offset === undefined) {
    offset = half - exactWallToEpoch(half, zone);
    cache.halves.set(half, offset);
  }
  return offset;
}

/**
 * Epoch seconds of a wall-clock text of `zone`; NaN when malformed. A time
 * that a clock change skips or repeats takes the offset in force just before.
 */
export function wallToEpoch(text, zone) {
  const m = WALL.exec(text || '');
  if (!m || +m[1] < 1000) return NaN;
  const asUtc = Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] || 0)) / 1000;
  return asUtc - wallOffset(asUtc, zone);
}

/** "UTC+08:00" for an offset in seconds. */
export function offsetLabel(seconds) {
  const sign = seconds < 0 ? '-' : '+';
  const a = Math.abs(seconds);
  const h = String(Math.floor(a / 3600)).padStart(2, '0');
  const min = String(Math.floor((a % 3600) / 60)).padStart(2, '0');
  return `UTC${sign}${h}:${min}`;
}

/** "Asia/Shanghai, UTC+08:00": the zone as every table, chart and file names it. */
export function zoneLabel(zone, atMs = Date.now()) {
  return `${zone}, ${offsetLabel(offsetAt(atMs, zone))}`;
}

const TYPED = /^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}):(\d{2})(?::(\d{2}))?)?$/;

/**
 * The request form "YYYY-MM-DD hh:mm:ss" of a typed time (seconds or the
 * whole time of day may be left out), or '' for an empty, malformed or
 * impossible one such as the 31st of April.
 */
export function requestTime(value) {
  const m = TYPED.exec((value || '').trim());
  if (!m) return '';
  const [y, mo, d, h = '00', mi = '00', s = '00'] = m.slice(1);
  const check = new Date(Date.UTC(+y, +mo - 1, +d, +h, +mi, +s));
  if (check.getUTCFullYear() !== +y || check.getUTCMonth() !== +mo - 1 || check.getUTCDate() !== +d ||
      check.getUTCHours() !== +h || check.getUTCMinutes() !== +mi || check.getUTCSeconds() !== +s) return '';
  return `${y}-${mo}-${d} ${h}:${mi}:${s}`;
}

/** The bounds of the preset "the last `days` days" ending now, in `zone`. */
export function presetRange(days, zone, nowMs = Date.now()) {
  return { start: wallText(nowMs - days * 86400 * 1000, zone), end: wallText(nowMs, zone) };
}
