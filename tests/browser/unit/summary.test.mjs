import assert from 'node:assert/strict';
import { test } from 'node:test';

import { excursionNote, formatDuration, formatPercent, isOffline, momentText, silenceText } from '../../../static/js/summary.js';

test('durations keep their minutes at every size', () => {
  const cases = [
    { s: 45, want: '45 s' },
    { s: 150, want: '2 min 30 s' },
    { s: 55 * 60, want: '55 min' },
    { s: 2 * 3600 + 5 * 60, want: '2 h 05 min' },
    { s: 6 * 86400 + 22 * 3600 + 40 * 60, want: '6 d 22 h 40 min' },
    { s: 86400, want: '1 d 0 h 00 min' },
    { s: null, want: '' },
  ];
  for (const c of cases) assert.equal(formatDuration(c.s), c.want, String(c.s));
});

test('silence, shares and the marks of a cut excursion', () => {
  assert.equal(silenceText(26 * 3600 + 50), '26 h');
  assert.equal(silenceText(50 * 60), '50 min');
  assert.equal(silenceText(3 * 86400 + 5 * 3600), '3 d 5 h');
  assert.equal(formatPercent(93.75), '93.8 %');
  assert.equal(formatPercent(100), '100.0 %');
  assert.equal(formatPercent(null), '');
  assert.equal(isOffline({ Status: { State: 'offline' } }), true);
  assert.equal(isOffline({ Status: { State: 'online' } }), false);
  assert.equal(isOffline(undefined), false);
  assert.equal(excursionNote({ Open_start: true, Before_gap: true }), 'began before the period; ends at a gap');
  assert.equal(excursionNote({}), '');
});

test('a moment names its offset only when the period has a clock change', () => {
  const changed = { Zone_changes: [{ At: '2026-10-25T02:00:00+01:00', From: '+02:00', To: '+01:00' }] };
  assert.equal(momentText(changed, '2026-10-25 02:30:00', '2026-10-25T02:30:00+02:00'), '2026-10-25 02:30:00 +02:00');
  assert.equal(momentText({ Zone_changes: [] }, '2026-10-25 02:30:00', '2026-10-25T02:30:00+02:00'), '2026-10-25 02:30:00');
});
