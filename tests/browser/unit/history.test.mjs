import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildSnid, checkRange, classify, isEmptyLimitSet, limitPair, unguardedRuns,
} from '../../../static/js/history.js';

test('limits: both 0 means none in force; values outside are hi or lo', () => {
  assert.equal(limitPair(0, 0), null);
  assert.deepEqual(limitPair(-25, -15), [-25, -15]);
  assert.deepEqual(limitPair(0, 8), [0, 8]);
  const cases = [
    { v: 8.1, pair: [2, 8], want: 'hi' },
    { v: 8, pair: [2, 8], want: '' },
    { v: 2, pair: [2, 8], want: '' },
    { v: 1.9, pair: [2, 8], want: 'lo' },
    { v: -14.9, pair: [-25, -15], want: 'hi' },
    { v: 100, pair: null, want: '' },
  ];
  for (const c of cases) assert.equal(classify(c.v, c.pair), c.want, `${c.v} in ${c.pair}`);
});

test('directory limit sets: the empty record is recognised, a real one is not', () => {
  const empty = { T_Tlower: 0, T_Tupper: 0, T_RHlower: 0, T_RHupper: 0, T_time: '0001-01-01 00:00:00' };
  assert.equal(isEmptyLimitSet(empty), true);
  assert.equal(isEmptyLimitSet({ ...empty, T_Tupper: 8 }), false);
  assert.equal(isEmptyLimitSet({ ...empty, T_time: '2026-01-02 03:04:05' }), false);
});

test('range: both bounds or none, complete, in order', () => {
  const cases = [
    { start: '', end: ' ', want: { start: '', end: '' } },
    { start: '2026-12-01 08:30', end: '2026-12-02 08:30:15',
      want: { start: '2026-12-01 08:30:00', end: '2026-12-02 08:30:15' } },
    { start: '2026-12-01', end: '2026-12-01T08:30:00', want: { start: '2026-12-01 00:00:00', end: '2026-12-01 08:30:00' },
      why: 'a date alone is its midnight' },
    { start: '2026-12-01 08:30', end: '2026-12-01 08:30',
      want: { start: '2026-12-01 08:30:00', end: '2026-12-01 08:30:00' }, why: 'one instant' },
    { start: '2026-12-01 08:30', end: '', error: /both/, why: 'From only' },
    { start: '', end: '2026-12-01 08:30', error: /both/, why: 'To only' },
    { start: '2026-12-0', end: '', error: /partly/, why: 'half-typed' },
    { start: '2026-12-01 8:30', end: '2026-12-02', error: /partly/, why: 'one-digit hour' },
    { start: '2026-04-31', end: '2026-05-01', error: /real/, why: 'no such day' },
    { start: '2026-12-01 24:00', end: '2026-12-02', error: /real/, why: 'no such hour' },
    { start: '2026-12-02 00:00', end: '2026-12-01 00:00', error: /after/ },
  ];
  for (const c of cases) {
    const got = checkRange(c.start, c.end);
    if (c.error) assert.match(got.error || '', c.error, c.why);
    else assert.deepEqual(got, c.want, c.why);
  }
});

test('sensor list: pairs joined in order; short lists padded with empty pieces', () => {
  assert.equal(buildSnid([{ sn: 'VMCR240001', id: 1 }, { sn: 'VMFZ240001', id: 2 }]),
    'VMCR240001,1|VMFZ240001,2');
  const short = buildSnid([{ sn: 'AB', id: 1 }]);
  assert.equal(short, 'AB,1||||||');
  assert.equal(new TextEncoder().encode(short).length, 10);
  assert.equal(buildSnid([]), '');
});

test('unguarded periods: from the first reading without limits to the next guarded one', () => {
  const g = (at) => ({ at, T_tl: 2, T_tu: 8, T_rhl: 0, T_rhu: 0 });
  const u = (at) => ({ at, T_tl: 0, T_tu: 0, T_rhl: 0, T_rhu: 0 });
  const cases = [
    { records: [g(1), g(2)], want: [] },
    { records: [g(1), u(2), u(3), g(4), g(5)], want: [{ start: 2, end: 4 }] },
    { records: [u(1), g(2), u(3)], want: [{ start: 1, end: 2 }, { start: 3, end: 3 }], why: 'open at both ends' },
    { records: [{ at: 1, T_tl: 0, T_tu: 0, T_rhl: 30, T_rhu: 80 }], want: [], why: 'humidity limits alone guard' },
  ];
  for (const c of cases) assert.deepEqual(unguardedRuns(c.records, (r) => r.at), c.want, c.why);
});
