import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  coverCells, cssString, limitSetText, periodZoneText, printedText, readingsSpanText, zoneChangeText,
} from '../../../static/js/report_text.js';
import { reviewRecordText } from '../../../static/js/review_text.js';

test('limit sets read as the values that applied', () => {
  const span = { First: '2026-10-01 00:00:00', Last: '2026-10-08 12:00:00' };
  const cases = [
    { l: { ID: 1234, T_name: '', T_Tlower: 2, T_Tupper: 8, T_RHlower: 30, T_RHupper: 80, In_force: true },
      want: '2.0–8.0 °C, 30–80 %RH, set 1234, from 2026-10-01 00:00:00 to 2026-10-08 12:00:00' },
    { l: { ID: 7, T_name: 'Summer', T_Tlower: 15, T_Tupper: 25.25, T_RHlower: 32.5, T_RHupper: 80, In_force: false },
      want: '15.0–25.3 °C, 32.5–80 %RH, set 7 (Summer), from 2026-10-01 00:00:00 to 2026-10-08 12:00:00; no longer in force' },
    // Minus signs and a dash between them would misread.
    { l: { ID: 3, T_name: '', T_Tlower: -25, T_Tupper: -15, T_RHlower: 30, T_RHupper: 85, In_force: true },
      want: '-25.0 to -15.0 °C, 30–85 %RH, set 3, from 2026-10-01 00:00:00 to 2026-10-08 12:00:00' },
    { l: { ID: 4, T_name: '', T_Tlower: 2, T_Tupper: 8, T_RHlower: 0, T_RHupper: 0, In_force: true },
      want: '2.0–8.0 °C, no humidity limits, set 4, from 2026-10-01 00:00:00 to 2026-10-08 12:00:00' },
  ];
  for (const c of cases) assert.equal(limitSetText({ ...c.l, ...span }), c.want);
});

test('the cover line of a sensor: longest excursion, time without readings, offline now', () => {
  const s = {
    Count: 2016, Gap_s: 6 * 86400 + 22 * 3600 + 40 * 60,
    T: { MKT: 5.125, InRange_pct: 99.25 },
    Excursions: [{ Duration_s: 300 }, { Duration_s: 9000, Review: { By: 'Ann' } }, { Duration_s: 600, Review: null }],
    Status: { State: 'offline', Silent_s: 26 * 3600 + 10 },
  };
  assert.deepEqual(coverCells(s), {
    readings: '2016', mkt: '5.1 °C', inRange: '99.3 %', excursions: '3', longest: '2 h 30 min', unreviewed: '2',
    offline: '6 d 22 h 40 min; offline, no reading for 26 h',
  });
  assert.deepEqual(coverCells({ Count: 0, T: {}, Gap_s: 0, Excursions: [] }), {
    readings: '0', mkt: '—', inRange: '—', excursions: '0', longest: '—', unreviewed: '0', offline: 'none',
  });
  assert.equal(coverCells(null).excursions, '—', 'no summary is not "0 excursions"');
});

test('an excursion\'s review as printed: who, when, reason, impact, comment, what it supersedes', () => {
  const r = { Id: 12, By: 'Ann', At: '2027-01-03T10:00:00Z', Reason: 'door_open', Impact: 'product_assessed', Comment: 'Checked.' };
  const cases = [
    { e: { Review: { ...r, Supersedes: null } },
      want: 'Reviewed by Ann at 2027-01-03T10:00:00Z. Reason: Door open. Impact: Product assessed. Comment: Checked.' },
    { e: { Review: { ...r, Reason: 'new_reason', Supersedes: 9 } },
      want: 'Reviewed by Ann at 2027-01-03T10:00:00Z; supersedes review 9. Reason: new_reason. Impact: Product assessed. Comment: Checked.' },
    { e: { Review: null }, want: 'Not reviewed' },
  ];
  for (const c of cases) assert.equal(reviewRecordText(c.e), c.want);
  assert.equal(reviewRecordText({ Review: { ...r, Supersedes: null } }, 'Asia/Shanghai'),
    'Reviewed by Ann at 2027-01-03 18:00:00 UTC+08:00. Reason: Door open. Impact: Product assessed. Comment: Checked.',
    'in the zone the rest of the report is in');
});

test('clock changes say which way the clock went', () => {
  assert.equal(zoneChangeText({ At: '2026-10-25T02:00:00+01:00', From: '+02:00', To: '+01:00' }),
    '2026-10-25T02:00:00+01:00: clocks went back from UTC+02:00 to UTC+01:00');
  assert.equal(zoneChangeText({ At: '2026-03-08T03:00:00-04:00', From: '-05:00', To: '-04:00' }),
    '2026-03-08T03:00:00-04:00: clocks went forward from UTC-05:00 to UTC-04:00');
});

test('the footer names the print time with its offset and zone, and the operator', () => {
  const summer = Date.UTC(2026, 6, 1, 10, 0, 0);
  assert.equal(printedText(summer, 'Europe/Berlin', 'Ann'), 'Printed 2026-07-01 12:00:00 UTC+02:00 (Europe/Berlin) by Ann');
  assert.equal(printedText(summer, 'Europe/Berlin', ''), 'Printed 2026-07-01 12:00:00 UTC+02:00 (Europe/Berlin)');
});

test('a name cannot end the CSS string the page footer is', () => {
  assert.equal(cssString('Ann "A" \\ x'), '"Ann \\"A\\" \\\\ x"');
  assert.equal(cssString('a\nb; } body { x'), '"a\\a b; } body { x"');
});

test('report charts draw the limits that applied, each quantity on its own, unguarded where none did', async () => {
  const { quantityLimits } = await import('../../../static/js/report_chart.js');
  // Readings from 0 to 240 s: a withdrawn set (no humidity limits) used from
  // 0 to 120 s, the set in force from 180 to 240 s.
  const columns = {
    cols: { x: [0, 60, 120, 150, 180, 240] },
    limits: [
      { start: 180, end: 240, t: [2, 8], rh: [30, 80], inForce: true },
      { start: 0, end: 120, t: [3, 7], rh: null, inForce: false },
    ],
  };
  const summary = (tUnguarded) => ({ T: { Unguarded_s: tUnguarded }, RH: { Unguarded_s: 120 } });
  const t = quantityLimits(columns, summary(0), 'T');
  assert.deepEqual(t.spans, [{ start: 0, end: 180, lo: 3, hi: 7 }, { start: 180, end: 240, lo: 2, hi: 8 }],
    'the withdrawn set is drawn and reaches the next set when no time went unguarded');
  assert.deepEqual(t.unguarded, []);
  assert.deepEqual(quantityLimits(columns, summary(30), 'T').unguarded, [[120, 180]],
    'between the sets when the summary counted unguarded time');
  assert.deepEqual(quantityLimits(columns, summary(0), 'RH'),
    { spans: [{ start: 180, end: 240, lo: 30, hi: 80 }], unguarded: [[0, 180]] }, 'no humidity limits in the withdrawn set');
  assert.deepEqual(quantityLimits({ cols: { x: [] }, limits: [] }, null, 'T'), { spans: [], unguarded: [] });
});

test('the report names the offsets the period was read under, not the one of the day it prints', () => {
  const summer = { Count: 2, First_at: '2026-07-01T00:00:00+02:00', Last_at: '2026-07-02T00:00:00+02:00', Zone_changes: [] };
  const autumn = {
    Count: 85, First_at: '2026-10-25T00:00:00+02:00', Last_at: '2026-10-25T06:00:00+01:00',
    Zone_changes: [{ At: '2026-10-25T02:00:00+01:00', From: '+02:00', To: '+01:00' }],
  };
  const cases = [
    { why: 'a summer period printed in winter', list: [summer, { Count: 0 }], want: 'Europe/Berlin, UTC+02:00' },
    { why: 'a clock change', list: [autumn, autumn], want: 'Europe/Berlin, UTC+02:00 then UTC+01:00 (the clock changed in the period)' },
    { why: 'no reading at all', list: [{ Count: 0 }, null], want: 'Europe/Berlin, UTC+01:00' },
    { why: 'UTC written as Z', list: [{ Count: 1, First_at: '2026-07-01T00:00:00Z', Last_at: '2026-07-01T00:00:00Z' }], want: 'UTC, UTC+00:00', zone: 'UTC' },
  ];
  for (const c of cases) assert.equal(periodZoneText(c.zone || 'Europe/Berlin', c.list, 'Europe/Berlin, UTC+01:00'), c.want, c.why);
});

test('a report of the whole history names the span of its readings', () => {
  const s = (first, last) => ({ Count: 2, First: first.slice(0, 19).replace('T', ' '), First_at: first, Last: last.slice(0, 19).replace('T', ' '), Last_at: last });
  const a = s('2026-10-25T01:00:00+02:00', '2026-10-25T02:30:00+02:00');
  // Later by instant though its wall time is earlier.
  const b = s('2026-10-25T00:30:00+02:00', '2026-10-25T02:10:00+01:00');
  assert.equal(readingsSpanText([a, b, { Count: 0 }, null]), '2026-10-25 00:30:00 to 2026-10-25 02:10:00');
  assert.equal(readingsSpanText([{ Count: 0 }]), '');
});
