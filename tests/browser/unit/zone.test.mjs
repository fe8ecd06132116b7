import assert from 'node:assert/strict';
import { test } from 'node:test';

import { offsetLabel, presetRange, wallText, wallToEpoch, zoneLabel } from '../../../static/js/zone.js';

// 2026-12-01 00:30:00 UTC
const AT = Date.UTC(2026, 11, 1, 0, 30, 0);

test('wall times of a zone, whatever zone this process runs in', () => {
  const cases = [
    { zone: 'Asia/Shanghai', wall: '2026-12-01 08:30:00', label: 'Asia/Shanghai, UTC+08:00' },
    { zone: 'America/Los_Angeles', wall: '2026-11-30 16:30:00', label: 'America/Los_Angeles, UTC-08:00' },
    { zone: 'Asia/Kolkata', wall: '2026-12-01 06:00:00', label: 'Asia/Kolkata, UTC+05:30' },
    { zone: 'UTC', wall: '2026-12-01 00:30:00', label: 'UTC, UTC+00:00' },
  ];
  for (const c of cases) {
    assert.equal(wallText(AT, c.zone), c.wall, c.zone);
    assert.equal(wallToEpoch(c.wall, c.zone), AT / 1000, c.zone);
    assert.equal(zoneLabel(c.zone, AT), c.label);
  }
  assert.equal(offsetLabel(-9000), 'UTC-02:30');
});

test('wall texts: seconds optional, the zero time and junk are no time', () => {
  assert.equal(wallToEpoch('2026-12-01T08:30', 'Asia/Shanghai'), AT / 1000);
  assert.ok(Number.isNaN(wallToEpoch('0001-01-01 00:00:00', 'Asia/Shanghai')));
  assert.ok(Number.isNaN(wallToEpoch('yesterday', 'Asia/Shanghai')));
});

test('around clock changes each wall time gets the offset in force at it', () => {
  // New York leaves daylight time at 02:00 on 2026-11-01; 01:30 happens twice.
  const cases = [
    { wall: '2026-10-31 23:30:00', utc: Date.UTC(2026, 10, 1, 3, 30), why: 'the day before' },
    { wall: '2026-11-01 00:30:00', utc: Date.UTC(2026, 10, 1, 4, 30) },
    { wall: '2026-11-01 01:30:00', utc: Date.UTC(2026, 10, 1, 5, 30), why: 'repeated: the first one' },
    { wall: '2026-11-01 02:30:00', utc: Date.UTC(2026, 10, 1, 7, 30) },
    { wall: '2026-11-01 23:30:00', utc: Date.UTC(2026, 10, 2, 4, 30) },
    { wall: '2026-11-02 00:30:00', utc: Date.UTC(2026, 10, 2, 5, 30), why: 'the day after' },
    // And enters it at 02:00 on 2026-03-08: 02:30 never happens.
    { wall: '2026-03-08 01:30:00', utc: Date.UTC(2026, 2, 8, 6, 30) },
    { wall: '2026-03-08 02:30:00', utc: Date.UTC(2026, 2, 8, 7, 30), why: 'skipped: the offset before' },
    { wall: '2026-03-08 03:30:00', utc: Date.UTC(2026, 2, 8, 7, 30) },
  ];
  for (const c of cases) assert.equal(wallToEpoch(c.wall, 'America/New_York'), c.utc / 1000, c.why || c.wall);
});

test('presets end now in the service zone, not the browser one', () => {
  assert.deepEqual(presetRange(1, 'Asia/Shanghai', AT), { start: '2026-11-30 08:30:00', end: '2026-12-01 08:30:00' });
  assert.deepEqual(presetRange(7, 'UTC', AT), { start: '2026-11-24 00:30:00', end: '2026-12-01 00:30:00' });
});
