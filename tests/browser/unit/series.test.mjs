import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PALETTE, sensorStyle, seriesColumns } from '../../../static/js/chart.js';

// CIE L*a*b* of an sRGB colour, D65.
function lab(hex) {
  const lin = [1, 3, 5].map((i) => Number.parseInt(hex.slice(i, i + 2), 16) / 255)
    .map((v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4));
  const [r, g, b] = lin;
  const f = (t) => (t > 0.008856 ? Math.cbrt(t) : 7.787 * t + 16 / 116);
  const x = f((r * 0.4124 + g * 0.3576 + b * 0.1805) / 0.95047);
  const y = f(r * 0.2126 + g * 0.7152 + b * 0.0722);
  const z = f((r * 0.0193 + g * 0.1192 + b * 0.9505) / 1.08883);
  return { l: 116 * y - 16, a: 500 * (x - y), b: 200 * (y - z), lum: r * 0.2126 + g * 0.7152 + b * 0.0722 };
}

test('palette: twenty colours apart from each other and readable on white, then patterns', () => {
  assert.equal(PALETTE.length, 20);
  for (let i = 0; i < 20; i++) {
    const p = lab(PALETTE[i]);
    assert.ok(1.05 / (p.lum + 0.05) >= 3, `${PALETTE[i]} stands out on white`);
    for (let j = 0; j < i; j++) {
      const q = lab(PALETTE[j]);
      const d = Math.hypot(p.l - q.l, p.a - q.a, p.b - q.b);
      assert.ok(d >= 30, `${PALETTE[i]} and ${PALETTE[j]} are told apart (ΔE ${d.toFixed(1)})`);
    }
  }
  const styles = Array.from({ length: 80 }, (_, i) => sensorStyle(i));
  const keys = new Set(styles.map((s) => `${s.color} ${s.dash} ${s.marker}`));
  assert.equal(keys.size, 80, 'every one of 80 sensors is drawn its own way');
});

const iso = (m) => new Date(Date.UTC(2026, 0, 1, 0, m)).toISOString().replace('.000Z', '+00:00');
const at = (m) => Date.UTC(2026, 0, 1, 0, m) / 1000;

test('series: buckets as min/max, every excursion peak marked, lines broken in gaps', () => {
  const bucket = (m, tMin, tMax) => ({ Start_at: iso(m), End_at: iso(m + 10), Count: 10, T: { Min: tMin, Max: tMax }, RH: { Min: 40, Max: 50 } });
  const sensor = {
    Count: 40, Readings: null,
    // The gap 20..40 left the span between them empty.
    Buckets: [bucket(0, 4, 5), bucket(10, 4, 9.5), bucket(40, 1.5, 5), bucket(50, 4, 6)],
    Peaks: [{ At: iso(43), T: 1.5, RH: 45, Quantity: 'T', Kind: 'below' }, { At: iso(14), T: 9.5, RH: 45, Quantity: 'T', Kind: 'above' },
      { At: iso(55), T: 5, RH: 91, Quantity: 'RH', Kind: 'above' }],
    Gaps: [{ Start: '2026-01-01 08:20:00', End: '2026-01-01 08:40:00', Start_at: iso(20), End_at: iso(40), Duration_s: 1200 }],
  };
  const c = seriesColumns(sensor, [
    { T_Tlower: 2, T_Tupper: 8, T_RHlower: 0, T_RHupper: 0, In_force: true, First_at: iso(0), Last_at: iso(30) },
    { T_Tlower: 2, T_Tupper: 9, T_RHlower: 30, T_RHupper: 85, In_force: false, First_at: iso(40), Last_at: iso(60) },
  ]);
  assert.equal(c.bucketed, true);
  assert.deepEqual(c.cols.x, [at(5), at(15), at(30), at(45), at(55)], 'bucket middles, a hole in the gap');
  assert.deepEqual(c.cols.tMax, [5, 9.5, null, 5, 6]);
  assert.deepEqual(c.cols.tMin, [4, 4, null, 1.5, 4]);
  assert.deepEqual(c.marks.map((m) => [m.at, m.q, m.v, m.kind]),
    [[at(14), 'T', 9.5, 'above'], [at(43), 'T', 1.5, 'below'], [at(55), 'RH', 91, 'above']], 'at their instants, in order');
  assert.deepEqual(c.gaps, [{ start: at(20), end: at(40) }]);
  assert.deepEqual(c.limits.map((l) => [l.start, l.end, l.t, l.rh, l.inForce]),
    [[at(0), at(30), [2, 8], null, true], [at(40), at(60), [2, 9], [30, 85], false]]);
  assert.deepEqual(c.unguarded, [{ start: at(30), end: at(60) }], 'not covered by a set in force');
  assert.equal(c.readings, 40);
});

test('series: few readings drawn as they are, each one outside its limits marked', () => {
  const r = (m, t, tState, rh = 50, rhState = 'in') => ({ At: iso(m), T: t, RH: rh, T_state: tState, RH_state: rhState });
  const c = seriesColumns({
    Count: 4, Readings: [r(0, 5, 'in'), r(5, 9, 'above'), r(30, 1, 'below', 95, 'above'), r(35, 5, 'unguarded')],
    Buckets: [], Peaks: [], Gaps: [{ Start_at: iso(5), End_at: iso(30) }],
  });
  assert.equal(c.bucketed, false);
  assert.deepEqual(c.cols.x, [at(0), at(5), at(17) + 30, at(30), at(35)]);
  assert.deepEqual(c.cols.t, [5, 9, null, 1, 5]);
  assert.deepEqual(c.marks.map((m) => [m.at, m.q, m.kind]),
    [[at(5), 'T', 'above'], [at(30), 'T', 'below'], [at(30), 'RH', 'above']]);
  assert.equal(c.outCount, 2);
  assert.deepEqual(c.unguarded, [], 'without the summary nothing is called unguarded');
});

test('series: a sensor without readings in the period draws nothing', () => {
  const c = seriesColumns({ Count: 0, Readings: [], Buckets: [], Peaks: [], Gaps: [] }, []);
  assert.deepEqual(c.cols.x, []);
  assert.equal(c.readings, 0);
});
