// The printed report with the excursions' signed reviews, the unreviewed ones
// named and its data digest (the trail's), and the audit page telling an
// exported file from a changed one. Runs after an excursion was reviewed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { promisify } from 'node:util';

async function pdfText(file) {
  const { stdout } = await promisify(execFile)('pdftotext', ['-enc', 'UTF-8', file, '-'], { maxBuffer: 1 << 26 });
  return stdout.replace(/\s+/g, ' ');
}

const count = (text, part) => text.split(part).length - 1;

// A POST from the page, signed in as it is; the answer's body as bytes.
async function pagePost(page, url, params) {
  const { status, headers, bytes } = await page.evaluate(async ({ url, params }) => {
    const r = await fetch(url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(params).toString(),
    });
    return { status: r.status, headers: Object.fromEntries(r.headers), bytes: [...new Uint8Array(await r.arrayBuffer())] };
  }, { url, params });
  return { status, headers, body: Buffer.from(bytes) };
}

export async function reviewPrintSteps({ page, step, base, artifacts, chosen }) {
  await step('the printed report carries each review, names the unreviewed excursions and prints the trail\'s digest', async () => {
    // The selection the page kept (the reviewed excursion's sensor) and one
    // more, so that the report has its cover sheet.
    await page.waitForFunction(() => document.querySelectorAll('#selection .chip').length > 0);
    const [sn, id] = chosen[0];
    const extra = page.locator(`#sensor-table tbody tr[data-key="${sn},${id}"] input[type=checkbox]`);
    await extra.check();
    const shown = await page.locator('#selection .chip').count();
    assert.ok(shown > 1);
    await page.click('[data-range="0"]');
    await page.click('#history-load');
    await page.waitForSelector('#history-print:not([disabled])', { timeout: 60000 });
    await page.evaluate(() => {
      window.printed = 0;
      window.print = () => { window.printed += 1; };
    });
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/Data/Device_Sensor_Report')),
      page.click('#history-print'),
    ]);
    const raw = await answer.text();
    // The digest is of the summary's text exactly as the service wrote it.
    const m = /"Digest": "([^"]+)",\n {4}"Summary": (\{[^\n]*\})\n {2}\}\n\}$/.exec(raw);
    assert.ok(m, raw.slice(0, 300));
    const [, digest, summaryText] = m;
    assert.equal(digest, `sha-256=:${createHash('sha256').update(summaryText, 'utf8').digest('base64')}:`);
    await page.waitForFunction(() => window.printed === 1);
    const trail = JSON.parse((await pagePost(page, '/Data/Audit_List', { Event: 'report', page_z: '1' })).body);
    assert.equal(trail.Data.Events[0].Detail.Digest, digest, 'the trail\'s report row holds the printed digest');

    const sensors = JSON.parse(summaryText).Sensors;
    assert.equal(sensors.length, shown);
    const all = sensors.flatMap((s) => s.Excursions);
    const reviewed = all.filter((e) => e.Review);
    assert.equal(reviewed.length, 1, 'the excursion reviewed before');
    const open = all.length - reviewed.length;
    assert.ok(open > 0);
    const r = reviewed[0].Review;

    await page.emulateMedia({ media: 'print' });
    try {
      const sections = page.locator('#report section.report-sensor');
      for (let i = 0; i < sensors.length; i++) {
        const unreviewed = sensors[i].Excursions.filter((e) => !e.Review).length;
        assert.equal(await sections.nth(i).locator('.report-unreviewed li').count(), unreviewed);
      }
      const file = path.join(artifacts, 'report-reviewed.pdf');
      await writeFile(file, await page.pdf({ preferCSSPageSize: true }));
      const text = await pdfText(file);
      // Signed at a UTC instant, printed in the service's zone (Asia/Shanghai, +08:00 all year).
      const signed = `${new Date(Date.parse(r.At) + 8 * 3600e3).toISOString().slice(0, 19).replace('T', ' ')} UTC+08:00`;
      assert.ok(text.includes(`Reviewed by ${r.By} at ${signed}. Reason: Door open. Impact: Product assessed. ` +
        'Comment: Door left open during loading; product checked.'), 'the review as signed');
      assert.equal(count(text, 'Not reviewed'), open, 'every other excursion says it is not reviewed');
      assert.ok(text.includes(`Unreviewed excursions: ${open} of ${all.length} in all.`), 'the cover sheet counts them');
      for (const s of sensors) {
        const left = s.Excursions.filter((e) => !e.Review).length;
        const line = left === 0 ? `Unreviewed excursions: none of ${s.Excursions.length}.`
          : `Unreviewed excursions: ${left} of ${s.Excursions.length}.`;
        assert.ok(text.includes(line), `${s.T_sn} #${s.T_id}: ${line}`);
      }
      const first = sensors.flatMap((s) => s.Excursions).find((e) => !e.Review);
      assert.ok(text.includes(`${first.Quantity} ${first.Kind} from ${first.Start} to ${first.End}`), 'unreviewed ones listed');
      const line = `Data digest (SHA-256 of the summary data printed, in the audit trail): ${digest}`;
      assert.equal(count(text, line), 2, 'on the cover sheet and in the review block');
    } finally {
      await page.emulateMedia({ media: 'screen' });
      await extra.uncheck();
    }
  });

  await step('the audit page recognises an exported file and refuses a changed one', async () => {
    const [sn, id] = chosen[0];
    const exported = await pagePost(page, '/Data/Device_Sensor_Export', { T_snid: `${sn},${id}` });
    assert.equal(exported.status, 200);
    const digest = exported.headers['repr-digest'];
    assert.equal(digest, `sha-256=:${createHash('sha256').update(exported.body).digest('base64')}:`);
    const changed = Buffer.from(exported.body);
    changed[changed.length - 5] ^= 1;

    await page.goto(`${base}/Data/Audit_html`);
    const check = async (input, want) => {
      await page.evaluate(() => { document.getElementById('check-result').dataset.exported = ''; });
      if (input.file) await page.setInputFiles('#check-file', { name: 'export.csv', mimeType: 'text/csv', buffer: input.file });
      else await page.setInputFiles('#check-file', []);
      await page.fill('#check-digest', input.digest || '');
      await page.click('#check-submit');
      await page.waitForFunction(() => document.getElementById('check-result').dataset.exported !== '');
      const said = await page.textContent('#check-result');
      assert.match(said, want);
      return said;
    };
    const said = await check({ file: exported.body }, /exported by this service at .* by Demo Operator/);
    assert.ok(said.startsWith(`${digest}: exported`), said);
    await check({ file: changed }, /: not exported by this service\.$/);
    await check({ digest: createHash('sha256').update(exported.body).digest('hex') }, /exported by this service at /);
    await page.goto(`${base}/Data/DataList_html`);
  });
}
