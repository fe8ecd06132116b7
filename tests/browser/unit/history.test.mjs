import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  buildSnid, classify, isEmptyLimitSet, limitPair, parseLocalTime, requestTime, sensorAt,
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

test('times: datetime-local values become request bounds; record times parse as local', () => {
  const cases = [
    { input: '2026-12-01T08:30', want: '2026-12-01 08:30:00' },
    { input: '2026-12-01T08:30:15', want: '2026-12-01 08:30:15' },
    { input: '', want: '' },
    { input: 'yesterday', want: '' },
  ];
  for (const c of cases) assert.equal(requestTime(c.input), c.want, c.input);
  const at = parseLocalTime('2026-12-01 08:30:15');
  assert.equal(at, new Date(2026, 11, 1, 8, 30, 15).getTime() / 1000);
  assert.ok(Number.isNaN(parseLocalTime('0001-01-01')));
});

test('sensor list: pairs joined in order; short lists padded with empty pieces', () => {
  assert.equal(buildSnid([{ sn: 'VMCR240001', id: 1 }, { sn: 'VMFZ240001', id: 2 }]),
    'VMCR240001,1|VMFZ240001,2');
  const short = buildSnid([{ sn: 'AB', id: 1 }]);
  assert.equal(short, 'AB,1||||||');
  assert.equal(new TextEncoder().encode(short).length, 10);
  assert.equal(buildSnid([]), '');
});

test('joined history positions map to the sensor that holds them', () => {
  const counts = [3, 0, 2];
  assert.deepEqual([0, 1, 2, 3, 4, 5].map((i) => sensorAt(counts, i)), [0, 0, 0, 2, 2, -1]);
});
