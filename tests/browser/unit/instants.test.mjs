import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  historyInstants, isoAt, isoOffset, mergeByInstant, placeHistory, placeInStorageOrder, placeWall, utcAt,
} from '../../../static/js/instants.js';

const utc = (y, mo, d, h, mi) => Date.UTC(y, mo - 1, d, h, mi) / 1000;

test('wall texts around both clock changes of Berlin and New York', () => {
  const cases = [
    // Berlin falls back at 03:00 on 2026-10-25 (+02:00 to +01:00); 02:xx happens twice.
    { zone: 'Europe/Berlin', wall: '2026-10-25 01:30:00', kind: 'unique', earlier: utc(2026, 10, 24, 23, 30) },
    { zone: 'Europe/Berlin', wall: '2026-10-25 02:30:00', kind: 'repeated',
      earlier: utc(2026, 10, 25, 0, 30), later: utc(2026, 10, 25, 1, 30) },
    { zone: 'Europe/Berlin', wall: '2026-10-25 03:00:00', kind: 'unique', earlier: utc(2026, 10, 25, 2, 0) },
    // And springs forward at 02:00 on 2026-03-29: 02:30 never happens, read under +01:00.
    { zone: 'Europe/Berlin', wall: '2026-03-29 02:30:00', kind: 'skipped', earlier: utc(2026, 3, 29, 1, 30) },
    { zone: 'Europe/Berlin', wall: '2026-03-29 03:30:00', kind: 'unique', earlier: utc(2026, 3, 29, 1, 30) },
    // New York falls back at 02:00 on 2026-11-01 (-04:00 to -05:00).
    { zone: 'America/New_York', wall: '2026-11-01 01:30:00', kind: 'repeated',
      earlier: utc(2026, 11, 1, 5, 30), later: utc(2026, 11, 1, 6, 30) },
    { zone: 'America/New_York', wall: '2026-11-01 02:00:00', kind: 'unique', earlier: utc(2026, 11, 1, 7, 0) },
    // And springs forward at 02:00 on 2026-03-08.
    { zone: 'America/New_York', wall: '2026-03-08 02:30:00', kind: 'skipped', earlier: utc(2026, 3, 8, 7, 30) },
    { zone: 'America/New_York', wall: '2026-03-08 01:59:59', kind: 'unique', earlier: utc(2026, 3, 8, 6, 59) + 59 },
    { zone: 'Asia/Shanghai', wall: '2026-12-01 08:30:00', kind: 'unique', earlier: utc(2026, 12, 1, 0, 30) },
  ];
  for (const c of cases) {
    const p = placeWall(c.wall, c.zone);
    assert.equal(p.kind, c.kind, `${c.zone} ${c.wall}`);
    assert.equal(p.earlier, c.earlier, `${c.zone} ${c.wall}`);
    assert.equal(p.later, c.later ?? c.earlier, `${c.zone} ${c.wall}`);
  }
  assert.equal(placeWall('0001-01-01 00:00:00', 'Europe/Berlin'), null);
  assert.equal(placeWall('junk', 'Europe/Berlin'), null);
});

// One reading every 20 minutes across Berlin's fall-back, in storage order,
// with the offset each was taken under.
const BERLIN_FALL = [
  ['2026-10-25 01:50:00', 7200], ['2026-10-25 02:10:00', 7200], ['2026-10-25 02:30:00', 7200],
  ['2026-10-25 02:50:00', 7200], ['2026-10-25 02:10:00', 3600], ['2026-10-25 02:30:00', 3600],
  ['2026-10-25 02:50:00', 3600], ['2026-10-25 03:10:00', 3600],
];
const expected = (rows) => rows.map(([wall, offset]) => {
  const [d, t] = wall.split(' ');
  const [y, mo, day] = d.split('-').map(Number);
  const [h, mi] = t.split(':').map(Number);
  return { at: utc(y, mo, day, h, mi) - offset, offset };
});

test('storage order: the pass after wall time steps back takes the later offset', () => {
  const cases = [
    { zone: 'Europe/Berlin', rows: BERLIN_FALL },
    { zone: 'America/New_York', rows: [
      ['2026-11-01 00:45:00', -14400], ['2026-11-01 01:15:00', -14400], ['2026-11-01 01:45:00', -14400],
      ['2026-11-01 01:15:00', -18000], ['2026-11-01 01:45:00', -18000], ['2026-11-01 02:15:00', -18000],
    ] },
    { zone: 'Europe/Berlin', why: 'a gap reads under the offset before', rows: [
      ['2026-03-29 01:50:00', 3600], ['2026-03-29 02:10:00', 3600], ['2026-03-29 03:10:00', 7200],
    ] },
  ];
  for (const c of cases) {
    const placed = placeInStorageOrder(c.rows.map((r) => r[0]), c.zone);
    assert.deepEqual(placed, expected(c.rows), c.why || c.zone);
  }
});

test('history answer (newest first, equal times newest stored first): the same instants', () => {
  // As the history endpoint sends BERLIN_FALL: by wall time descending.
  const answer = [7, 6, 3, 5, 2, 4, 1, 0].map((i) => BERLIN_FALL[i]);
  const placed = placeHistory(answer.map(([T_time]) => ({ T_time })), 'Europe/Berlin');
  assert.deepEqual(placed, expected(answer));
  const ats = placed.map((p) => p.at);
  assert.equal(new Set(ats).size, ats.length, 'the two passes get distinct instants');

  const cases = [
    { why: 'a text seen once in the repeated hour is taken as the first pass', rows: [
      ['2026-10-25 03:10:00', 3600], ['2026-10-25 02:30:00', 3600], ['2026-10-25 02:30:00', 7200],
      ['2026-10-25 02:10:00', 7200],
    ] },
    { why: 'fall-backs a year apart are folds of their own', rows: [
      ['2026-10-25 02:30:00', 3600], ['2026-10-25 02:30:00', 7200],
      ['2025-10-26 02:30:00', 3600], ['2025-10-26 02:30:00', 7200],
    ] },
  ];
  for (const c of cases) {
    assert.deepEqual(placeHistory(c.rows.map(([T_time]) => ({ T_time })), 'Europe/Berlin'), expected(c.rows), c.why);
  }
  assert.deepEqual(placeHistory([{ T_time: '0001-01-01 00:00:00' }], 'Europe/Berlin'), [null]);
});

test('texts: each instant with its own offset and in UTC', () => {
  const [first, second] = [utc(2026, 10, 25, 0, 30), utc(2026, 10, 25, 1, 30)];
  assert.equal(isoAt(first, 7200), '2026-10-25T02:30:00+02:00');
  assert.equal(isoAt(second, 3600), '2026-10-25T02:30:00+01:00');
  assert.equal(utcAt(first), '2026-10-25T00:30:00Z');
  assert.equal(utcAt(second), '2026-10-25T01:30:00Z');
  const offsets = [[-18000, '-05:00'], [0, '+00:00'], [20700, '+05:45'], [-9000, '-02:30'], [3601, '+01:00:01']];
  for (const [seconds, text] of offsets) assert.equal(isoOffset(seconds), text);
});

test('several sensors: one list oldest first by instant, each row with both texts', () => {
  const answer = [7, 6, 3, 5, 2, 4, 1, 0].map((i) => ({ T_time: BERLIN_FALL[i][0], pass: i }));
  const other = [{ T_time: '2026-10-25 02:20:00', pass: 'b2' }, { T_time: '2026-10-25 02:20:00', pass: 'b1' },
    { T_time: '0001-01-01 00:00:00', pass: 'b0' }];
  const rows = historyInstants([{ records: answer }, { records: other }], 'Europe/Berlin');
  assert.deepEqual(rows.map((x) => x.r.pass), ['b0', 0, 1, 'b1', 2, 3, 4, 'b2', 5, 6, 7]);
  assert.deepEqual(rows.slice(3, 5).map((x) => [x.iso, x.utc]), [
    ['2026-10-25T02:20:00+02:00', '2026-10-25T00:20:00Z'], ['2026-10-25T02:30:00+02:00', '2026-10-25T00:30:00Z']]);
  assert.deepEqual([rows[6].iso, rows[6].utc], ['2026-10-25T02:10:00+01:00', '2026-10-25T01:10:00Z']);
  assert.deepEqual([rows[0].iso, rows[0].utc], ['', ''], 'no time, no instant');
});

test('several sensors for the table: newest instant first, equal instants in the order of the sensors', () => {
  const answer = [7, 6, 3, 5, 2, 4, 1, 0].map((i) => ({ T_time: BERLIN_FALL[i][0], pass: i }));
  const other = [{ T_time: '2026-10-25 02:20:00', pass: 'b2' }, { T_time: '2026-10-25 02:20:00', pass: 'b1' },
    { T_time: '0001-01-01 00:00:00', pass: 'b0' }];
  const rows = mergeByInstant([{ records: answer }, { records: other }], 'Europe/Berlin');
  assert.deepEqual(rows.map((x) => x.r.pass), [7, 6, 5, 'b2', 4, 3, 2, 'b1', 1, 0, 'b0']);
  // The offsets tell the two 02:20 of the other sensor apart in the table.
  assert.deepEqual([rows[3].offset, rows[7].offset, rows[10].offset], [3600, 7200, null]);
  const a = { records: [{ T_time: '2026-01-01 00:10:00', pass: 'a2' }, { T_time: '2026-01-01 00:00:00', pass: 'a1' }] };
  const b = { records: [{ T_time: '2026-01-01 00:10:00', pass: 'b2' }, { T_time: '2026-01-01 00:05:00', pass: 'b1' }] };
  const merged = mergeByInstant([a, b, { records: [] }], 'Europe/Berlin');
  assert.deepEqual(merged.map((x) => x.r.pass), ['a2', 'b2', 'b1', 'a1']);
  assert.equal(merged[1].set, b);
});
