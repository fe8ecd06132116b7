import assert from 'node:assert/strict';
import { test } from 'node:test';

import { buildCsv, csvCell } from '../../../static/js/csv.js';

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
