import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildCsv, csvCell, exportFileName, historyHeader } from '../../../static/js/csv.js';

test('cells: numbers stay numbers, formula starts are defused, quoting as needed', () => {
  const cases = [
    { value: -20.5, want: '-20.5', why: 'negative temperature is a number, not a formula' },
    { value: 0, want: '0' },
    { value: 4.3, want: '4.3' },
    { value: Number.NaN, want: '' },
    { value: null, want: '' },
    { value: undefined, want: '' },
    { value: 'Bay 1', want: 'Bay 1' },
    { value: '', want: '' },
    { value: '=1+2', want: "'=1+2" },
    { value: '+1', want: "'+1" },
    { value: '-B2 rack', want: "'-B2 rack" },
    { value: '@SUM(A1)', want: "'@SUM(A1)" },
    { value: '\tx', want: "'\tx" },
    { value: '\rx', want: `"'\rx"`, why: 'guarded, then quoted for the CR' },
    { value: 'a-b', want: 'a-b', why: 'only the first character counts' },
    { value: '=HYPERLINK("x")', want: `"'=HYPERLINK(""x"")"` },
    { value: 'a,b', want: '"a,b"' },
    { value: 'line\nbreak', want: '"line\nbreak"' },
    { value: '<script>alert(1)</script> & "quotes"', want: '"<script>alert(1)</script> & ""quotes"""' },
    { value: '冷库', want: '冷库' },
  ];
  for (const c of cases) assert.equal(csvCell(c.value), c.want, c.why || JSON.stringify(c.value));
});

test('document: BOM, CRLF after every line, one line per row', () => {
  const text = buildCsv(['a', 'b'], [[1, 'x'], [-2, '=y']]);
  assert.equal(text, "\uFEFFa,b\r\n1,x\r\n-2,'=y\r\n");
  assert.equal(buildCsv(['a'], []), '\uFEFFa\r\n');
});

test('file name: the serials and the range, nothing a file system minds', () => {
  const a = { sn: 'VMCR240001', id: 3 };
  const b = { sn: 'VMFZ240001', id: 1 };
  const cases = [
    { sensors: [a], start: '2026-12-01 08:00:00', end: '2026-12-02 08:00:00',
      want: 'velmora_VMCR240001-3_20261201T080000_20261202T080000.csv' },
    { sensors: [a, b], start: '', end: '', want: 'velmora_VMCR240001-3_VMFZ240001-1_all.csv' },
    { sensors: Array.from({ length: 10 }, (_, i) => ({ sn: 'S', id: i })), start: '', end: '',
      want: 'velmora_S-0_S-1_S-2_S-3_S-4_S-5_S-6_S-7_and2more_all.csv', why: 'long selections are cut' },
    { sensors: [{ sn: 'A/../B', id: 1 }], start: '', end: '', want: 'velmora_A..B-1_all.csv', why: 'no path separators' },
  ];
  for (const c of cases) assert.equal(exportFileName(c.sensors, c.start, c.end), c.want, c.why);
});

test('header: the zone on the time column, units on values and limits, the instant columns last', () => {
  const header = historyHeader('Europe/Berlin');
  assert.equal(header[3], 'Time (Europe/Berlin)');
  assert.deepEqual(header.slice(4, 6), ['Temperature (°C)', 'Humidity (%RH)']);
  assert.deepEqual(header.slice(7), ['T lower (°C)', 'T upper (°C)', 'RH lower (%RH)', 'RH upper (%RH)',
    'Time (ISO 8601, own offset)', 'Time (UTC)']);
});
