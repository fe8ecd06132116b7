// The readings table of a period under a limit set since withdrawn: the
// history leaves its limits out, the table shows those the summary applied.
import assert from 'node:assert/strict';

export async function withdrawnLimitSteps({ page, step }) {
  await step('readings under a withdrawn limit set show the limits the summary held them to', async () => {
    await page.waitForFunction(() => /^25920 measurements/.test(document.querySelector('#history-pager .summary')?.textContent || ''),
      null, { timeout: 60000 });
    // The merged table names every row's sensor; the service's page does not.
    await page.waitForFunction(() => document.querySelector('#history-table tbody tr td')?.textContent !== '…',
      null, { timeout: 60000 });
    const was = await page.getAttribute('#history-pager button[aria-current="page"]', 'data-page');
    const last = await page.getAttribute('#history-pager button[data-kind="last"]', 'data-page');
    await page.click('#history-pager button[data-kind="last"]');
    await page.waitForSelector(`#history-pager button[aria-current="page"][data-page="${last}"]`);
    const rows = await page.locator('#history-table tbody tr').evaluateAll((trs) => trs.map((tr) =>
      [...tr.cells].slice(7, 11).map((td) => ({ text: td.textContent, withdrawn: td.classList.contains('withdrawn'), title: td.title }))));
    assert.ok(rows.length > 0);
    for (const cells of rows) {
      for (const c of cells) {
        assert.match(c.text, /^-?\d+(\.\d+)?$/, 'the oldest readings keep their limits');
        assert.ok(c.withdrawn, 'marked as a set no longer in force');
        assert.match(c.title, /^Limit set \d+, no longer in force$/);
      }
    }
    // Back where the steps after this one expect the table.
    await page.fill('#history-pager .page-field', was);
    await page.press('#history-pager .page-field', 'Enter');
    await page.waitForSelector(`#history-pager button[aria-current="page"][data-page="${was}"]`);
  });
}
