// Reviews under signature in the data page's excursion list, the filter of
// sensors with unreviewed excursions, and the audit page with its check.
import assert from 'node:assert/strict';

export async function auditSteps({ page, step, base, password, sql, shot }) {
  await step('an excursion is reviewed under signature; a wrong password is refused', async () => {
    await page.click('[data-range="0"]');
    // The list on screen is the earlier history's until the new one is drawn.
    await page.evaluate(() => document.querySelector('#excursion-table tbody').replaceChildren());
    await page.click('#history-load');
    await page.waitForSelector('#excursion-table tbody tr .review-open', { timeout: 60000 });
    const first = page.locator('#excursion-table tbody tr').first();
    assert.equal(await first.locator('.review-cell .muted').textContent(), 'Not reviewed');
    await first.locator('.review-open').click();
    assert.ok(await page.locator('#review-dialog').isVisible());
    await page.selectOption('#review-reason', 'door_open');
    await page.selectOption('#review-impact', 'product_assessed');
    await page.fill('#review-comment', 'Door left open during loading; product checked.');
    await page.fill('#review-password', `${password}-not`);
    await page.click('#review-sign');
    await page.waitForFunction(() => !document.getElementById('review-error').hidden);
    assert.match(await page.textContent('#review-error'), /password is wrong/);
    await page.fill('#review-password', password);
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/Data/Excursion_Review')),
      page.click('#review-sign'),
    ]);
    const signed = await answer.json();
    assert.equal(signed.Code, 200, JSON.stringify(signed));
    await page.waitForFunction(() => !document.getElementById('review-dialog').open);
    await page.waitForFunction(() => /Door open, Product assessed/.test(
      document.querySelector('#excursion-table tbody tr .review-cell')?.textContent || ''));
    assert.equal(await first.locator('.review-open').textContent(), 'Review again');
    await shot('reviewed');
  });

  await step('the sensor filter finds sensors with unreviewed excursions in the period', async () => {
    await page.check('#filter-unreviewed');
    await page.click('#sensor-filter button[type=submit]');
    await page.waitForFunction(() => /with unreviewed excursions/.test(
      document.querySelector('#sensor-pager .summary')?.textContent || ''));
    for (const n of await page.locator('#sensor-table .status-exc').allTextContents()) assert.ok(Number(n) > 0);
    await page.uncheck('#filter-unreviewed');
    await page.click('#sensor-filter button[type=submit]');
  });

  await step('the audit page lists the trail newest first and checks its chain', async () => {
    await page.goto(`${base}/Data/Audit_html`);
    await page.waitForFunction(() => /intact/.test(document.getElementById('audit-verify').textContent));
    const events = await page.locator('#audit-table tbody tr td:nth-child(3)').allTextContents();
    assert.equal(events[0], 'review');
    assert.equal(events[1], 'review_refused');
    assert.ok(events.includes('sign_in'), 'sign-ins are in the trail');
    const seqs = (await page.locator('#audit-table tbody tr td:first-child').allTextContents()).map(Number);
    assert.deepEqual(seqs, [...seqs].sort((a, b) => b - a), 'newest first');
    await page.selectOption('#audit-event', 'review_refused');
    await page.click('#audit-filter button[type=submit]');
    await page.waitForFunction(() => document.querySelectorAll('#audit-table tbody tr').length === 1);
    assert.match(await page.textContent('#audit-table tbody tr'), /password/);
    await shot('audit');
    await sql("UPDATE velmora_audit SET t_addr = '10.9.9.9' WHERE t_seq = 1");
    await page.reload();
    await page.waitForFunction(() => /broken at row 1\b/.test(document.getElementById('audit-verify').textContent));
    await page.goto(`${base}/Data/DataList_html`);
  });
}
