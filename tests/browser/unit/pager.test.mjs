import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pageFromField, pageWindow } from '../../../static/js/pager.js';

test('window: previous, five pages around the current one, next', () => {
  const show = (w) => w.map((e) => `${e.A}:${e.V}`).join(' ');
  const cases = [
    { page: 1, pages: 0, want: '3:1', why: 'an empty list still names its page' },
    { page: 1, pages: 1, want: '3:1' },
    { page: 1, pages: 9, want: '3:1 2:2 2:3 2:4 2:5 5:2' },
    { page: 5, pages: 9, want: '1:4 2:3 2:4 3:5 2:6 2:7 5:6' },
    { page: 9, pages: 9, want: '1:8 2:5 2:6 2:7 2:8 3:9' },
    { page: 2, pages: 3, want: '1:1 2:1 3:2 2:3 5:3' },
  ];
  for (const c of cases) assert.equal(show(pageWindow(c.page, c.pages)), c.want, c.why || `${c.page}/${c.pages}`);
});

test('page field: whole numbers from 1, past the end means the last page', () => {
  const cases = [
    { text: '3', pages: 9, want: 3 },
    { text: ' 12 ', pages: 9, want: 9 },
    { text: '0', pages: 9, want: null },
    { text: '-2', pages: 9, want: null },
    { text: '2.5', pages: 9, want: null },
    { text: '', pages: 9, want: null },
    { text: 'x', pages: 9, want: null },
    { text: '1', pages: 0, want: null },
  ];
  for (const c of cases) assert.equal(pageFromField(c.text, c.pages), c.want, JSON.stringify(c.text));
});
