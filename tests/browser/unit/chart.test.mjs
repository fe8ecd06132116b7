import assert from 'node:assert/strict';
import { test } from 'node:test';

import { chartColumns, timeTickLabels } from '../../../static/js/chart.js';

const ZONE = 'Asia/Shanghai';
const at = (hhmm) => Date.UTC(2026, 11, 1, ...hhmm.split(':').map(Number)) / 1000 - 8 * 3600;
const rec = (hhmm, t, limits = [2, 8]) => ({
  T_time: `2026-12-01 ${hhmm}:00`, T_t: t, T_rh: 50, T_tl: limits[0], T_tu: limits[1], T_rhl: 0, T_rhu: 0,
});

test('columns: oldest first in the zone, a hole in every gap, values outside marked', () => {
  // Newest first, as the service sends them.
  const records = [rec('01:05', 5), rec('01:00', 9), rec('00:10', 5), rec('00:05', 1), rec('00:00', 5)];
  const { cols, outCount, readings } = chartColumns(records, ZONE,
    [{ Start: '2026-12-01 00:10:00', End: '2026-12-01 01:00:00' }]);
  assert.deepEqual(cols.x, [at('00:00'), at('00:05'), at('00:10'), at('00:35'), at('01:00'), at('01:05')]);
  assert.deepEqual(cols.t, [5, 1, 5, null, 9, 5], 'the line breaks in the gap');
  assert.deepEqual(cols.tOut, [null, 1, null, null, 9, null]);
  assert.deepEqual(cols.tl, [2, 2, 2, null, 2, 2]);
  assert.equal(outCount, 2);
  assert.equal(readings, 5);
});

test('columns: gaps outside the readings and unreadable times add nothing', () => {
  const records = [rec('00:05', 5), { ...rec('00:03', 5), T_time: '0001-01-01 00:00:00' }, rec('00:00', 5)];
  const { cols } = chartColumns(records, ZONE, [
    { Start: '2026-11-30 10:00:00', End: '2026-11-30 11:00:00' },
    { Start: '2026-12-01 02:00:00', End: '2026-12-01 03:00:00' },
  ]);
  assert.deepEqual(cols.x, [at('00:00'), at('00:05')]);
});

test('columns: unguarded periods as epoch spans for the shading', () => {
  const records = [rec('00:15', 5), rec('00:10', 5, [0, 0]), rec('00:05', 5, [0, 0]), rec('00:00', 5)];
  assert.deepEqual(chartColumns(records, ZONE).unguarded, [{ start: at('00:05'), end: at('00:15') }]);
});

test('columns: a repeated hour is drawn once after the other, not interleaved', () => {
  // Berlin's fall-back as the service sends it: by wall time descending, so
  // both passes through 02:xx are interleaved.
  const walls = ['03:10', '02:50', '02:50', '02:10', '02:10', '01:50'];
  const temps = [16, 15, 12, 14, 11, 10];
  const records = walls.map((w, i) => ({ ...rec(w, temps[i]), T_time: `2026-10-25 ${w}:00` }));
  const { cols } = chartColumns(records, 'Europe/Berlin');
  const x = (h, m) => Date.UTC(2026, 9, 25, h, m) / 1000;
  assert.deepEqual(cols.x, [x(-1, 50), x(0, 10), x(0, 50), x(1, 10), x(1, 50), x(2, 10)]);
  assert.deepEqual(cols.t, [10, 11, 12, 14, 15, 16], 'no sawtooth');
});

test('time axis: the date under the first label and where it changes, the offset beside a repeated hour', () => {
  const at = (iso) => Date.parse(iso) / 1000;
  const cases = [
    { why: 'the autumn fall-back in Berlin', zone: 'Europe/Berlin', incr: 3600,
      splits: ['2026-10-24T23:00:00Z', '2026-10-25T00:00:00Z', '2026-10-25T01:00:00Z', '2026-10-25T02:00:00Z'],
      want: ['01:00\n2026-10-25', '02:00 +02:00', '02:00 +01:00', '03:00'] },
    { why: 'the spring gap needs no offset', zone: 'Europe/Berlin', incr: 3600,
      splits: ['2026-03-29T00:00:00Z', '2026-03-29T01:00:00Z'], want: ['01:00\n2026-03-29', '03:00'] },
    { why: 'midnight and a new year', zone: 'Asia/Shanghai', incr: 3600 * 12,
      splits: ['2026-12-31T04:00:00Z', '2026-12-31T16:00:00Z'], want: ['12:00\n2026-12-31', '00:00\n2027-01-01'] },
    { why: 'days', zone: 'Asia/Shanghai', incr: 86400,
      splits: ['2026-12-30T16:00:00Z', '2026-12-31T16:00:00Z', '2027-01-01T16:00:00Z'], want: ['12-31\n2026', '01-01\n2027', '01-02'] },
    { why: 'months', zone: 'UTC', incr: 30 * 86400, splits: ['2026-11-01T00:00:00Z'], want: ['2026-11'] },
  ];
  for (const c of cases) assert.deepEqual(timeTickLabels(c.splits.map(at), c.incr, c.zone), c.want, c.why);
});
