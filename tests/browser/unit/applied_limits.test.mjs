import assert from 'node:assert/strict';
import { test } from 'node:test';

import { withdrawnSetAt } from '../../../static/js/applied_limits.js';

test('a record the history gives no limits takes those of the withdrawn set spanning it', () => {
  const set = (ID, In_force, first, last) => ({ ID, In_force, First_at: `2026-12-${first}+08:00`, Last_at: `2026-12-${last}+08:00` });
  const summary = (sets, unguarded = 0) => ({ T: { Unguarded_s: unguarded }, RH: { Unguarded_s: 0 }, Limit_sets: sets });
  const at = (text) => Date.parse(`2026-12-${text}+08:00`) / 1000;
  const old = set(7, false, '05T06:50:00', '15T06:45:00');
  const now = set(8, true, '15T06:50:00', '25T06:45:00');
  const cases = [
    { why: 'within the withdrawn set', s: summary([old, now]), at: at('10T00:00:00'), want: 7 },
    { why: 'its first reading', s: summary([old, now]), at: at('05T06:50:00'), want: 7 },
    { why: 'a set in force spans it: nothing to fill in', s: summary([old, now]), at: at('20T00:00:00'), want: null },
    { why: 'between the spans', s: summary([old, now]), at: at('15T06:47:00'), want: null },
    { why: 'unguarded time in the period: it may be unguarded', s: summary([old, now], 300), at: at('10T00:00:00'), want: null },
    { why: 'two withdrawn sets alternate', s: summary([old, set(9, false, '08T00:00:00', '09T00:00:00')]), at: at('08T12:00:00'), want: null },
    { why: 'no summary', s: null, at: at('10T00:00:00'), want: null },
  ];
  for (const c of cases) assert.equal(withdrawnSetAt(c.s, c.at)?.ID ?? null, c.want, c.why);
});
