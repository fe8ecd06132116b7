import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fetchRetrying, retryDelay } from '../../../static/js/api.js';

function answer(status, retryAfter) {
  return { status, headers: { get: (name) => (name === 'Retry-After' ? retryAfter ?? null : null) } };
}

test('a store outage (503) is waited out as Retry-After says, then the answer is used', async () => {
  const answers = [answer(503, '1'), answer(503, '2'), answer(200)];
  const waits = [];
  const shown = [];
  const response = await fetchRetrying(async () => answers.shift(), {
    onWait: (on) => shown.push(on),
    sleep: async (ms) => { waits.push(ms); },
  });
  assert.equal(response.status, 200);
  assert.deepEqual(waits, [1000, 2000]);
  assert.deepEqual(shown, [true, true, false], 'the notice shows while waiting and goes after');
});

test('other statuses are not retried', async () => {
  for (const status of [200, 404, 500]) {
    let calls = 0;
    const response = await fetchRetrying(async () => { calls++; return answer(status); },
      { onWait: () => {}, sleep: async () => assert.fail('no wait') });
    assert.equal(response.status, status);
    assert.equal(calls, 1);
  }
});

test('Retry-After: seconds, 1 when missing or odd, never more than 30', () => {
  const cases = [['1', 1], ['5', 5], [null, 1], ['', 1], ['soon', 1], ['-3', 1], ['600', 30]];
  for (const [header, want] of cases) assert.equal(retryDelay(header), want, String(header));
});

test('waiting ends when the request is aborted', async () => {
  const abort = new AbortController();
  const pending = fetchRetrying(async () => answer(503, '30'), { signal: abort.signal, onWait: () => {} });
  setTimeout(() => abort.abort(), 10);
  await assert.rejects(pending, { name: 'AbortError' });
});

test('withRetry: doubling waits up to a bound, only failed calls retried, the last failure passed on', async () => {
  const { NetworkError, SignedOutError, backoffMs, withRetry } = await import('../../../static/js/api.js');
  assert.deepEqual([1, 2, 3, 4, 5, 6, 7, 20].map(backoffMs), [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  const run = async (failures, attempts = 6) => {
    const waits = [];
    let calls = 0;
    const result = await withRetry(async () => {
      calls++;
      if (calls <= failures.length) throw failures[calls - 1];
      return 'ok';
    }, { attempts, sleep: async (ms) => waits.push(ms), onRetry: () => {} }).catch((e) => e);
    return { result, calls, waits };
  };
  const down = () => new NetworkError('down');
  assert.deepEqual(await run([down(), down()]), { result: 'ok', calls: 3, waits: [1000, 2000] });
  const gaveUp = await run([down(), down(), down()], 3);
  assert.equal(gaveUp.result.message, 'down');
  assert.deepEqual(gaveUp.waits, [1000, 2000], 'three tries, two waits');
  const out = await run([new SignedOutError()]);
  assert.ok(out.result instanceof SignedOutError);
  assert.equal(out.calls, 1, 'a sign-out is not retried');
  assert.equal((await run([new TypeError('bug')])).calls, 1, 'a fault of the page is not retried');
});
