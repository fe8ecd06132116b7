// The data page's summary table: key figures in view at 1280 px, the rest
// in a row that opens; the excursion list's humidity units; a page load
// without errors in the console.
import assert from 'node:assert/strict';

/** The text of figure `label` in the detail row of the summary's first sensor, opened if need be. */
export async function summaryFigure(page, label) {
  const toggle = page.locator('#summary-table tbody tr:first-child .row-toggle');
  if (await toggle.getAttribute('aria-expanded') !== 'true') await toggle.click();
  return page.textContent(`#summary-table tr.summary-detail [data-figure="${label}"]`);
}

export async function summaryTableSteps({ page, step }) {
  await step('at 1280 px the summary shows its key figures without scrolling; a row opens to the rest', async () => {
    const fit = await page.evaluate(() => {
      const table = document.getElementById('summary-table');
      const wrap = table.closest('.table-wrap');
      return {
        heads: [...table.tHead.rows[0].cells].map((th) => th.textContent.trim()),
        scroll: wrap.scrollWidth,
        width: wrap.clientWidth,
        right: Math.max(...[...table.tHead.rows[0].cells].map((th) => th.getBoundingClientRect().right)),
        view: document.documentElement.clientWidth,
        excursions: (() => {
          const w = document.getElementById('excursion-table').closest('.table-wrap');
          return { scroll: w.scrollWidth, width: w.clientWidth, shown: !document.getElementById('excursion-box').hidden };
        })(),
      };
    });
    assert.ok(fit.excursions.shown, 'the demo period has excursions');
    assert.ok(fit.excursions.scroll <= fit.excursions.width,
      `the excursion list does not scroll (${fit.excursions.scroll} > ${fit.excursions.width})`);
    assert.deepEqual(fit.heads, ['All figures', 'Sensor', 'Readings', 'MKT °C', 'T in range', 'Excursions', 'Status now']);
    assert.ok(fit.scroll <= fit.width, `the summary does not scroll (${fit.scroll} > ${fit.width})`);
    assert.ok(fit.right <= fit.view, 'every column is on screen');
    const rows = page.locator('#summary-table tbody tr');
    const n = await rows.count();
    assert.match(await rows.first().locator('td').nth(6).textContent(), /^(reporting|offline · no reading for .+)$/);
    assert.match(await summaryFigure(page, 'T mean (time-weighted)'), /^-?\d+\.\d °C$/);
    assert.match(await summaryFigure(page, 'RH max'), /^\d+(\.\d)? %RH$/);
    assert.equal(await page.locator('#summary-table tr.summary-detail dd').count(), 18);
    assert.equal(await rows.count(), n + 1, 'one detail row opened');
    await page.click('#summary-table tbody tr:first-child .row-toggle');
    assert.equal(await rows.count(), n, 'and closed again');
  });

  await step('humidity excursions read in %RH, temperature ones in °C with one decimal', async () => {
    const cells = await page.evaluate(async () => {
      const { excursionRows } = await import('/static/js/report.js');
      const at = { Start: '2026-10-01 10:00:00', End: '2026-10-01 11:00:00', Duration_s: 3600 };
      const rows = excursionRows(null, { Excursions: [
        { ...at, Quantity: 'RH', Kind: 'above', Peak: 86.5, Limit: 80 },
        { ...at, Quantity: 'T', Kind: 'below', Peak: 1.5, Limit: 2 },
      ] });
      return rows.map((tr) => [...tr.cells].map((td) => td.textContent));
    });
    assert.deepEqual(cells.map((r) => r.filter((c) => /^-?\d+(\.\d)? \S+$/.test(c))),
      [['86.5 %RH', '80 %RH'], ['1.5 °C', '2.0 °C']], 'temperatures with one decimal, as the limit sets print them');
  });

  await step('the data page loads with nothing in the console\'s errors, the icon included', async () => {
    const other = await page.context().newPage();
    const errors = [];
    other.on('console', (m) => {
      if (m.type() === 'error') errors.push(m.text());
    });
    try {
      await other.goto(new URL('/Data/DataList_html', page.url()).href);
      await other.waitForSelector('#sensor-table tbody tr .status-state:not(.muted)');
      await other.waitForLoadState('networkidle');
      assert.deepEqual(errors, []);
    } finally {
      await other.close();
    }
  });
}
