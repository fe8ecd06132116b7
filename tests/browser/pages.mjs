// The operator's path through the pages in headless Chromium, against a
// running service seeded by velmora_demo. Steps depend on each other, so the
// first failure ends the run (with a screenshot of where it stopped).
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import { chromium } from 'playwright-core';

const base = process.env.BASE_URL;
const user = process.env.DEMO_USER;
const password = process.env.DEMO_PASSWORD;
const artifacts = process.env.ARTIFACTS;
const SCRIPT_NAME = '<script>alert(1)</script> & "quotes"';
// The demo company: 20 sensors, three of them in class 12.
const DEMO_SENSORS = 20;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
const page = await context.newPage();
const pageErrors = [];
page.on('pageerror', (e) => pageErrors.push(e.message));
page.on('dialog', async (d) => {
  pageErrors.push(`unexpected dialog: ${d.message()}`);
  await d.dismiss();
});

let passed = 0;
let failed = 0;

async function step(name, body) {
  try {
    await body();
    assert.deepEqual(pageErrors, [], 'no script errors in the page');
    passed++;
    console.log(`ok - ${name}`);
  } catch (e) {
    failed++;
    console.log(`not ok - ${name}\n${e.stack || e}`);
    await page.screenshot({ path: path.join(artifacts, 'failure.png'), fullPage: true }).catch(() => {});
    throw e;
  }
}

async function shot(name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), fullPage: true });
}

async function cookie() {
  return (await context.cookies()).find((c) => c.name === 'User_tokey');
}

const sensorRows = () => page.locator('#sensor-table tbody tr');
const rowOf = (sn, id) => page.locator(`#sensor-table tbody tr[data-key="${sn},${id}"]`);

async function filterDirectory(fields) {
  await page.fill('#filter-class', fields.cls ?? '');
  await page.fill('#filter-sn', fields.sn ?? '');
  await page.fill('#filter-name', fields.name ?? '');
  await page.click('#sensor-filter button[type=submit]');
  await page.waitForSelector('#sensor-table:not([aria-busy])', { state: 'attached' });
}

// RFC 4180 records of a CSV text.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') {
      row.push(cell);
      cell = '';
    } else if (c === '\r' && text[i + 1] === '\n') {
      row.push(cell);
      rows.push(row);
      row = [];
      cell = '';
      i++;
    } else cell += c;
  }
  if (cell !== '' || row.length > 0) rows.push([...row, cell]);
  return rows;
}

try {
  await step('a wrong password is refused in the page and sets no cookie', async () => {
    await page.goto(`${base}/Login`);
    await shot('login');
    await page.fill('#username', user);
    await page.fill('#password', `${password}-wrong`);
    await page.click('#login-submit');
    const notice = page.locator('#login-notice');
    await notice.waitFor({ state: 'visible' });
    assert.match(await notice.textContent(), /Wrong user name or password/);
    assert.equal(await cookie(), undefined);
    assert.ok(page.url().endsWith('/Login'));
    await shot('login-refused');
  });

  await step('sign-in reports a broken connection', async () => {
    await page.route('**/Login_verification', (route) => route.abort('connectionrefused'));
    await page.click('#login-submit');
    await page.waitForFunction(() => document.getElementById('login-notice').textContent.includes('cannot be reached'));
    await page.unroute('**/Login_verification');
    assert.equal(await cookie(), undefined);
  });

  await step('the right password signs in and lands on the start page', async () => {
    await page.fill('#password', password);
    await Promise.all([page.waitForURL('**/Index'), page.click('#login-submit')]);
    const c = await cookie();
    assert.ok(c && /^[0-9a-f-]{36}$/.test(c.value), 'User_tokey cookie holds a token');
    assert.equal(await page.textContent('#admin-name'), 'Demo Operator');
    assert.match(await page.textContent('#admin-root'), /^\d+$/);
    await shot('index');
  });

  await step('home counts the company\'s sensors only', async () => {
    await page.click('a[href="/Home"]');
    await page.waitForFunction(() => document.getElementById('sensor-count').textContent !== '…');
    assert.equal(await page.textContent('#sensor-count'), String(DEMO_SENSORS));
    assert.equal(await page.textContent('#user-name'), 'Demo Operator');
    await shot('home');
  });

  await step('the data page lists the first page of sensors with their limits', async () => {
    await page.click('a[href="/Data/DataList_html"]');
    await sensorRows().first().waitFor();
    assert.equal(await sensorRows().count(), 10);
    assert.match(await page.textContent('#sensor-pager .summary'), /^20 sensors · page 1 of 2$/);
    const cells = await rowOf('VMFZ240001', 1).locator('td').allTextContents();
    assert.deepEqual(cells.slice(1, 9), ['VMFZ240001', '1', 'Freezer 1 top', '-B2 rack', '-25', '-15', '30', '85']);
  });

  await step('names and sites from the service appear as text, never as markup', async () => {
    const name = rowOf('VMCR240001', 3).locator('td').nth(3);
    assert.equal(await name.textContent(), SCRIPT_NAME);
    assert.equal(await page.locator('main script').count(), 0);
    assert.equal(await rowOf('VMCR240002', 2).locator('td').nth(4).textContent(), '=HYPERLINK("x")');
  });

  await step('filters narrow the directory: class, serial and name', async () => {
    const cases = [
      { fields: { cls: '12' }, keys: ['VMFZ240002,2', 'VMPH240001,1', 'VMPH240001,2'] },
      { fields: { sn: 'VMAM' }, keys: ['VMAM240001,1', 'VMAM240001,2', 'VMAM240001,3', 'VMAM240002,1', 'VMAM240002,2'] },
      { fields: { name: 'Freezer 2' }, keys: ['VMFZ240002,1', 'VMFZ240002,2'] },
      { fields: { cls: '1', name: 'door' }, keys: ['VMCR240001,1', 'VMCR240002,1'] },
      { fields: { name: 'no such sensor' }, keys: [] },
    ];
    for (const c of cases) {
      await filterDirectory(c.fields);
      const keys = await sensorRows().evaluateAll((rows) => rows.map((r) => r.dataset.key));
      assert.deepEqual(keys, c.keys, JSON.stringify(c.fields));
    }
    assert.equal(await page.isVisible('#sensor-empty'), true);
    await filterDirectory({});
  });

  await step('the page window moves through the directory', async () => {
    await page.click('#sensor-pager button[data-page="2"]');
    await page.waitForSelector('#sensor-pager button[aria-current="page"][data-page="2"]');
    assert.equal(await sensorRows().count(), 10);
    assert.equal(await page.locator('#sensor-pager button[data-kind="1"]').count(), 1, 'a previous link');
    assert.equal(await page.locator('#sensor-pager button[data-kind="5"]').count(), 0, 'no next link');
    assert.equal(await rowOf('VMPH240001', 2).count(), 1);
    await page.click('#sensor-pager button[data-kind="1"]');
    await page.waitForSelector('#sensor-pager button[aria-current="page"][data-page="1"]');
  });

  const chosen = [['VMCR240001', 3], ['VMCR240002', 2], ['VMFZ240001', 1]];
  const snid = chosen.map(([sn, id]) => `${sn},${id}`).join('|');

  await step('selected sensors show their history, paged by the service', async () => {
    for (const [sn, id] of chosen) await rowOf(sn, id).locator('input[type=checkbox]').check();
    assert.equal(await page.locator('#selection .chip').count(), 3);
    await page.click('#history-load');
    await page.locator('#history-table tbody tr').first().waitFor();
    assert.equal(await page.locator('#history-table tbody tr').count(), 20);
    const firstPage = await page.locator('#history-table tbody tr').first().locator('td').allTextContents();
    assert.equal(firstPage[2], SCRIPT_NAME);
    await page.click('#history-pager button[data-page="2"]');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="2"]');
    const times = await page.locator('#history-table tbody tr td:nth-child(4)').allTextContents();
    assert.equal(times.length, 20);
    assert.ok(times[0] < firstPage[3], 'page 2 holds older readings than page 1');
    const sorted = [...times].sort().reverse();
    assert.deepEqual(times, sorted, 'newest first');
  });

  await step('the chart draws every reading with limits and excursions', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#charts canvas').length === 3, null,
      { timeout: 60000 });
    const painted = await page.evaluate(() => [...document.querySelectorAll('#charts canvas')].map((c) => {
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
      return n;
    }));
    for (const n of painted) assert.ok(n > 1000, `canvas has drawn pixels (${n})`);
    const notes = await page.locator('#charts .legend-note').allTextContents();
    for (const note of notes) {
      const m = /^(\d+) readings, (\d+) outside their limits\.$/.exec(note);
      assert.ok(m, note);
      assert.equal(Number(m[1]), 8640);
      assert.ok(Number(m[2]) > 0, 'the demo has excursions');
    }
    assert.equal(await page.isVisible('#progress'), false);
    await shot('data');
  });

  await step('export downloads every record as CSV, text guarded, numbers kept', async () => {
    const num = await page.evaluate(async (snid) => {
      const r = await fetch('/Data/Device_Sensor_Data_More', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({ T_snid: snid, page: '1', page_z: '1' }).toString(),
      });
      return (await r.json()).Data.Num;
    }, snid);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#history-export')]);
    const text = await readFile(await download.path(), 'utf8');
    assert.ok(text.startsWith('\uFEFF'), 'UTF-8 BOM');
    const rows = parseCsv(text.slice(1));
    assert.deepEqual(rows[0], ['Serial', 'Sensor', 'Name', 'Time', 'Temperature (°C)', 'Humidity (%)', 'Site',
      'T lower', 'T upper', 'RH lower', 'RH upper']);
    assert.equal(rows.length - 1, num, 'one line per record of the answer');
    const bySerial = (sn) => rows.filter((r) => r[0] === sn);
    assert.equal(bySerial('VMCR240001')[0][2], SCRIPT_NAME);
    assert.equal(bySerial('VMCR240002')[0][6], '\'=HYPERLINK("x")');
    const freezer = bySerial('VMFZ240001')[0];
    assert.equal(freezer[6], "'-B2 rack");
    assert.match(freezer[4], /^-\d+(\.\d)?$/, 'negative temperatures stay numbers');
    assert.deepEqual(freezer.slice(7), ['-25', '-15', '30', '85']);
    await page.waitForFunction((n) => document.getElementById('page-notice').textContent === `Exported ${n} measurements.`, num);
  });

  await step('time bounds limit the history, both ends included', async () => {
    const latest = await page.locator('#history-table tbody tr').first().locator('td').nth(3).textContent();
    await page.click('#history-pager button[data-page="1"]');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="1"]');
    const newest = await page.locator('#history-table tbody tr').first().locator('td').nth(3).textContent();
    assert.ok(newest > latest);
    // One hour back from the newest reading: 13 readings per sensor at 5-minute steps.
    const end = new Date(newest.replace(' ', 'T'));
    const start = new Date(end.getTime() - 3600 * 1000);
    const local = (d) => new Date(d.getTime() - d.getTimezoneOffset() * 60000).toISOString().slice(0, 19);
    await page.fill('#time-start', local(start));
    await page.fill('#time-end', local(end));
    await page.click('#history-load');
    await page.waitForFunction(() => /^39 measurements · page 1 of 2$/.test(
      document.querySelector('#history-pager .summary')?.textContent || ''));
    const times = await page.locator('#history-table tbody tr td:nth-child(4)').allTextContents();
    assert.equal(times[0], newest);
    await page.waitForFunction(() => [...document.querySelectorAll('#charts .legend-note')]
      .map((n) => n.textContent.split(' ')[0]).join(',') === '13,13,13');
  });

  await step('a broken connection is reported in the page', async () => {
    await page.route('**/Data/Device_Sensor_List', (route) => route.abort('connectionrefused'));
    await page.click('#sensor-filter button[type=submit]');
    await page.waitForFunction(() => document.getElementById('page-notice').textContent.includes('cannot be reached'));
    await page.unroute('**/Data/Device_Sensor_List');
  });

  await step('without the cookie the page says signed out and returns to sign-in', async () => {
    await context.clearCookies();
    await page.click('#sensor-filter button[type=submit]');
    await page.waitForFunction(() => document.getElementById('page-notice').textContent.includes('signed out'));
    assert.equal(await page.locator('#page-notice a[href="/Login"]').count(), 1);
    await shot('signed-out');
    await page.waitForURL('**/Login', { timeout: 10000 });
    await page.goto(`${base}/Index`);
    assert.ok(page.url().endsWith('/Login'), 'the start page redirects to sign-in');
  });
} catch {
  // Reported by step().
} finally {
  await browser.close();
  console.log(`${passed} passed, ${failed} failed`);
}
process.exit(failed === 0 ? 0 : 1);
