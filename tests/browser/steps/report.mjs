// The printed report as a signer gets it: printed to PDF in print media and
// read back as text, page by page.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

const PRINTED = /Printed \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\+08:00 \(Asia\/Shanghai\) by Demo Operator/;

// The text of each page of a PDF, whitespace runs made single spaces.
async function pdfPages(file) {
  const { stdout } = await promisify(execFile)('pdftotext', ['-enc', 'UTF-8', file, '-'], { maxBuffer: 1 << 26 });
  const pages = stdout.split('\f').map((p) => p.replace(/\s+/g, ' ').trim());
  while (pages.length > 0 && pages.at(-1) === '') pages.pop();
  return pages;
}

const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** `chosen`: the [serial, number] pairs selected on the data page. */
export async function reportSteps({ page, step, artifacts, chosen }) {
  const snid = chosen.map(([sn, id]) => `${sn},${id}`).join('|');

  await step('the report of several sensors: cover sheet, limit sets as text, separate charts, page x of y, review block', async () => {
    await page.click('[data-range="0"]');
    await page.click('#history-load');
    await page.waitForSelector('#history-print:not([disabled])', { timeout: 60000 });
    const screen = await page.locator('#summary-table tbody tr').evaluateAll((trs) => trs.map((tr) =>
      [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(screen.map((r) => r[2]), ['8640', '8640', '8640'], 'the whole history of each sensor');
    const summaries = await page.evaluate(async (snid) => {
      const r = await fetch('/Data/Device_Sensor_Summary', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ T_snid: snid }).toString(),
      });
      return (await r.json()).Data.Sensors;
    }, snid);
    await page.emulateMedia({ media: 'print' });
    try {
      assert.equal(await page.isVisible('main'), false, 'the screen page is not printed');
      const cover = await page.locator('#report .report-cover tbody tr').evaluateAll((trs) => trs.map((tr) =>
        [...tr.cells].map((td) => td.textContent)));
      assert.deepEqual(cover.map((r) => [r[0].split(' · ')[0], r[1], r[2], r[4]]),
        screen.map((r) => [r[1], r[2], `${r[3]} °C`, r[5]]), 'one cover line per sensor, as the summary says');
      const sections = page.locator('#report section.report-sensor');
      assert.equal(await sections.count(), chosen.length);
      for (let i = 0; i < chosen.length; i++) {
        const section = sections.nth(i);
        assert.equal(await section.locator('.report-excursions tbody tr:not(.review-row)').count(), Number(screen[i][5]));
        // Two charts, each drawn, each keyed with its own quantity only.
        for (const [q, other] of [['T', /humidity/i], ['RH', /temperature/i]]) {
          const figure = section.locator(`figure[data-quantity="${q}"]`);
          assert.doesNotMatch(await figure.locator('.report-key').textContent(), other, `${q} chart marks only ${q}`);
          const painted = await figure.locator('canvas').evaluate((c) => {
            const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
            let n = 0;
            for (let k = 3; k < data.length; k += 4) if (data[k] !== 0) n++;
            return n;
          });
          assert.ok(painted > 2000, `${q} chart of ${chosen[i]} is drawn (${painted})`);
          const sharp = await figure.locator('canvas').evaluate((c) => c.width / c.getBoundingClientRect().width);
          assert.ok(sharp >= 2, `${q} chart prints at twice its box's pixels at least (${sharp})`);
        }
      }

      const file = path.join(artifacts, 'report.pdf');
      await writeFile(file, await page.pdf({ preferCSSPageSize: true }));
      const pages = await pdfPages(file);
      const n = pages.length;
      assert.ok(n >= 1 + chosen.length, `a cover sheet and a sheet per sensor (${n} pages)`);
      pages.forEach((text, i) => {
        assert.ok(text.includes(`Page ${i + 1} of ${n}`), `page ${i + 1} says "Page ${i + 1} of ${n}"`);
        assert.match(text, PRINTED, `page ${i + 1} names the print time and the operator`);
      });
      const span = [...summaries].sort((a, b) => a.First.localeCompare(b.First))[0].First;
      assert.match(pages[0], new RegExp('^Temperature and humidity report Period: the whole history, readings from ' +
        `${escape(span)} to \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d Times in Asia/Shanghai, UTC\\+08:00`));
      assert.match(pages[0], /3 sensors/);
      for (const [sn, id] of chosen) assert.ok(pages[0].includes(`${sn} #${id}`), 'the cover lists every sensor');

      // Each sensor starts a sheet; its pages run to the next one's start.
      const starts = chosen.map(([sn, id]) =>
        pages.findIndex((p) => p.startsWith(`Temperature and humidity report: ${sn} #${id}`)));
      assert.deepEqual([...starts].sort((a, b) => a - b), starts, 'the sensors in order, each on a new page');
      assert.ok(starts[0] > 0, 'after the cover sheet');
      const sheet = (i) => pages.slice(starts[i], starts[i + 1] ?? n).join(' ');
      chosen.forEach(([sn, id], i) => {
        const text = sheet(i);
        const s = summaries.find((x) => x.T_sn === sn && x.T_id === id);
        assert.ok(s.Limit_sets.some((l) => !l.In_force), 'the demo\'s oldest set is withdrawn');
        for (const l of s.Limit_sets) {
          const name = l.T_name ? ` (${l.T_name})` : '';
          const tail = `set ${l.ID}${name}, from ${l.First} to ${l.Last}${l.In_force ? '' : '; no longer in force'}`;
          assert.match(text, new RegExp(`[0-9.]+(–| to )-?[0-9.]+ °C, [0-9.]+–[0-9.]+ %RH, ${escape(tail)}`),
            `limit set ${l.ID} of ${sn} #${id} as text`);
        }
        assert.match(text, /Logging interval \(median\) 5 min/);
        assert.match(text, /Mean kinetic temperature -?\d+(\.\d)? °C, activation energy 83\.144 kJ\/mol/);
        assert.match(text, /Temperature \(°C\).*Relative humidity \(%RH\)/, 'a temperature chart, then a humidity chart');
      });
      assert.ok(sheet(2).includes('-25.0 to -15.0 °C, 30–85 %RH'), 'the freezer\'s limits');
      assert.match(pages.at(-1), /Review .*Reviewed by Date Signature/);
      assert.equal(pages.filter((p) => p.includes('Reviewed by')).length, 1, 'one review block, at the end');
    } finally {
      await page.emulateMedia({ media: 'screen' });
    }
  });

  await step('the report of one sensor has no cover sheet and ends with the review block', async () => {
    const box = ([sn, id]) => page.locator(`#sensor-table tbody tr[data-key="${sn},${id}"] input[type=checkbox]`);
    for (const s of chosen.slice(1)) await box(s).uncheck();
    try {
      await page.click('#history-load');
      await page.waitForSelector('#history-print:not([disabled])', { timeout: 60000 });
      const parts = await page.locator('#report > *').evaluateAll((list) => list.map((n) => n.className));
      assert.deepEqual(parts, ['report-sheet report-sensor', 'report-review']);
    } finally {
      for (const s of chosen.slice(1)) await box(s).check();
    }
  });
}

