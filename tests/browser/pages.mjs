// The operator's path through the pages in headless Chromium, against a
// running service seeded by velmora_demo. Steps depend on each other, so the
// first failure ends the run (with a screenshot of where it stopped).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { promisify } from 'node:util';
import path from 'node:path';

import { chromium } from 'playwright-core';

import { serverExportSteps } from './steps/export.mjs';
import { auditSteps } from './steps/audit.mjs';
import { overlaySteps } from './steps/overlay.mjs';
import { reportSteps } from './steps/report.mjs';
import { reviewPrintSteps } from './steps/review_print.mjs';
import { summaryFigure, summaryTableSteps } from './steps/summary_table.mjs';
import { withdrawnLimitSteps } from './steps/withdrawn_limits.mjs';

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
// Live view: what the page asked the service to watch, and what it accepted.
const watched = [];
page.on('response', async (r) => {
  if (!r.url().endsWith('/Data/Device_Watch')) return;
  watched.push({ asked: new URLSearchParams(r.request().postData() || '').get('T_sn'), answer: await r.json().catch(() => null) });
});
page.on('pageerror', (e) => pageErrors.push(e.message));
page.on('dialog', async (d) => {
  pageErrors.push(`unexpected dialog: ${d.message()}`);
  await d.dismiss();
});

// A statement on the service's own database, as the device services write it.
async function sql(statement) {
  const env = process.env;
  await promisify(execFile)('mariadb', ['--no-defaults', '--protocol=tcp', '-h', env.VELMORA_MYSQL_HOST,
    '-P', env.VELMORA_MYSQL_PORT, '-u', env.VELMORA_MYSQL_USER, `-p${env.VELMORA_MYSQL_PASSWORD}`,
    env.DATABASE, '-e', statement]);
}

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
    const text = await notice.textContent();
    assert.match(text, /Wrong user name or password/);
    assert.doesNotMatch(text, /账号密码错误|\(/, 'our own words, not the raw server text');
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
    const left = (await cookie()).expires - Date.now() / 1000;
    assert.ok(left > 7000 && left <= 7200, `the cookie lasts as long as the renewed session (${left} s)`);
    assert.equal(await page.textContent('#user-name'), 'Demo Operator');
    await shot('home');
  });

  await step('the data page lists the first page of sensors with their limits', async () => {
    await page.click('a[href="/Data/DataList_html"]');
    await sensorRows().first().waitFor();
    assert.equal(await sensorRows().count(), 10);
    assert.match(await page.textContent('#sensor-pager .summary'), /^20 sensors · page 1 of 2$/);
    const cells = await rowOf('VMFZ240001', 1).locator('td').allTextContents();
    assert.deepEqual(cells.slice(1, 5), ['VMFZ240001', '1', 'Freezer 1 top', '-B2 rack']);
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

  await step('one chart overlays the sensors; summary and excursions beside it', async () => {
    await page.waitForFunction(() => document.querySelectorAll('#summary-table tbody tr').length === 3 &&
      document.querySelectorAll('#charts canvas').length === 1, null, { timeout: 60000 });
    const painted = await page.evaluate(() => {
      const c = document.querySelector('#charts canvas');
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      let n = 0;
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) n++;
      return n;
    });
    assert.ok(painted > 5000, `canvas has drawn pixels (${painted})`);
    const rows = await page.locator('#summary-table tbody tr').evaluateAll((trs) => trs.map((tr) =>
      [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(rows.map((r) => r[1]), chosen.map(([sn, id]) => `${sn} #${id}`));
    for (const r of rows) {
      assert.equal(r[2], '8640', 'every reading of 30 days');
      assert.match(r[3], /^-?\d+(\.\d)?$/, 'MKT is shown');
      assert.ok(Number(r[5]) > 0, 'the demo has excursions');
    }
    const excursions = await page.locator('#excursion-table tbody tr').count();
    assert.equal(excursions, rows.reduce((n, r) => n + Number(r[5]), 0), 'one list row per excursion');
    const text = await page.locator('#chart-text p').allTextContents();
    assert.equal(text.length, 3);
    assert.match(text[0], /^VMCR240001 #3: 8640 readings from \d{4}-\d\d-\d\d \d\d:\d\d:\d\d to .*MKT/);
    assert.match(await page.textContent('#unguarded-note'), /under a limit set not in force now \(grey\)/);
    // Bands follow the chosen sensor; the chart keeps one canvas.
    await page.check('#band-sensor input[value="2"]');
    await page.waitForFunction(() => document.querySelectorAll('#charts canvas').length === 1 &&
      document.querySelectorAll('#band-sensor input:checked').length === 2);
    await page.waitForSelector('#progress', { state: 'hidden' });
    const watch = watched.at(-1);
    assert.equal(watch?.asked, 'VMCR240001|VMCR240002|VMFZ240001', 'the devices shown are watched');
    assert.deepEqual(watch.answer, { Code: 200, Msg: 'ok!', Data: ['VMCR240001', 'VMCR240002', 'VMFZ240001'] });
    await shot('data');
  });

  await summaryTableSteps({ page, step });
  await withdrawnLimitSteps({ page, step });

  await step('several sensors are listed by time across sensors, with first, last and a page field', async () => {
    // The service's page is shown first; the merged one replaces it once every reading is in.
    await page.waitForFunction(() => document.querySelector('#history-table tbody tr td')?.textContent !== '…',
      null, { timeout: 60000 });
    await page.click('#history-pager button[data-kind="first"]');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="1"]');
    const times = await page.locator('#history-table tbody tr td:nth-child(4)').allTextContents();
    const serials = await page.locator('#history-table tbody tr td:nth-child(1)').allTextContents();
    assert.deepEqual(times, [...times].sort().reverse(), 'newest first across sensors');
    assert.deepEqual(serials.slice(0, 3), ['VMCR240001', 'VMCR240002', 'VMFZ240001'], 'equal times in selection order');
    await page.click('#history-pager button[data-kind="last"]');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="1296"]');
    assert.equal(await page.locator('#history-table tbody tr').count(), 20, '25920 readings, 20 a page');
    await page.fill('#history-pager .page-field', '7');
    await page.press('#history-pager .page-field', 'Enter');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="7"]');
    await page.click('#history-pager button[data-page="6"]');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="6"]');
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
    assert.equal(download.suggestedFilename(), 'velmora_VMCR240001-3_VMCR240002-2_VMFZ240001-1_all.csv');
    const bytes = await readFile(await download.path());
    const text = bytes.toString('utf8');
    assert.ok(text.startsWith('\uFEFF'), 'UTF-8 BOM');
    const all = parseCsv(text.slice(1));
    // The header block names who exported what; the columns follow an empty line.
    const at = all.findIndex((r) => r[0] === 'Serial');
    assert.deepEqual(all.slice(0, at).map((r) => r[0]), ['Measurement history', 'Company', 'Sensor', 'Sensor',
      'Sensor', 'From', 'To', 'Zone', 'Exported by', 'Exported at', '']);
    assert.equal(all[at - 3][1], 'Demo Operator');
    const rows = all.slice(at);
    assert.deepEqual(rows[0], ['Serial', 'Sensor', 'Name', 'Time (Asia/Shanghai)', 'Temperature (°C)',
      'Humidity (%RH)', 'Site', 'T lower (°C)', 'T upper (°C)', 'RH lower (%RH)', 'RH upper (%RH)',
      'Time (ISO 8601, own offset)', 'Time (UTC)', 'T state', 'RH state']);
    const [wall, iso, utc] = [rows[1][3], rows[1][11], rows[1][12]];
    assert.equal(iso, `${wall.replace(' ', 'T')}+08:00`, 'the row\'s own offset');
    assert.equal(Date.parse(utc), Date.parse(iso), 'the UTC column names the same instant');
    assert.equal(rows.length - 1, num, 'one line per record of the answer');
    const times = rows.slice(1).map((r) => r[3]);
    assert.deepEqual(times, [...times].sort(), 'oldest first');
    const bySerial = (sn) => rows.filter((r) => r[0] === sn);
    assert.equal(bySerial('VMCR240001').at(-1)[2], SCRIPT_NAME);
    assert.equal(bySerial('VMCR240002').at(-1)[6], '\'=HYPERLINK("x")');
    const freezer = bySerial('VMFZ240001').at(-1);
    assert.equal(freezer[6], "'-B2 rack");
    assert.match(freezer[4], /^-\d+(\.\d)?$/, 'negative temperatures stay numbers');
    assert.deepEqual(freezer.slice(7, 11), ['-25', '-15', '30', '85']);
    // The notice names the digest the service sent, which is the file's.
    const digest = `sha-256=:${createHash('sha256').update(bytes).digest('base64')}:`;
    await page.waitForFunction((d) => document.getElementById('page-notice').textContent.includes(d), digest);
  });

  await serverExportSteps({ step, page, sql, parseCsv });

  await step('time bounds limit the history, both ends included', async () => {
    const latest = await page.locator('#history-table tbody tr').first().locator('td').nth(3).textContent();
    await page.click('#history-pager button[data-page="1"]');
    await page.waitForSelector('#history-pager button[aria-current="page"][data-page="1"]');
    const newest = await page.locator('#history-table tbody tr').first().locator('td').nth(3).textContent();
    assert.ok(newest > latest);
    // One hour back from the newest reading: 13 readings per sensor at 5-minute steps.
    const wall = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
    const end = Date.parse(`${newest.replace(' ', 'T')}Z`);
    await page.fill('#time-start', wall(end - 3600 * 1000));
    await page.fill('#time-end', wall(end));
    await page.click('#history-load');
    await page.waitForFunction(() => /^39 measurements · page 1 of 2$/.test(
      document.querySelector('#history-pager .summary')?.textContent || ''));
    const times = await page.locator('#history-table tbody tr td:nth-child(4)').allTextContents();
    assert.equal(times[0], newest);
    await page.waitForFunction(() => [...document.querySelectorAll('#summary-table tbody tr td:nth-child(3)')]
      .map((n) => n.textContent).join(',') === '13,13,13');
  });

  await reportSteps({ page, step, artifacts, chosen });

  await step('a half-filled range is refused by export and show history alike', async () => {
    const cases = [
      { why: 'From only', start: '2026-01-01 00:00:00', end: '' },
      { why: 'To only', start: '', end: '2026-01-01 00:00:00' },
      { why: 'a field typed half-way', start: '2026-01-01 00:00:00', end: '2026-01-0' },
    ];
    let downloads = 0;
    const count = () => downloads++;
    page.on('download', count);
    for (const c of cases) {
      for (const button of ['#history-export', '#history-load']) {
        await page.fill('#time-start', c.start);
        await page.fill('#time-end', c.end);
        await page.evaluate(() => { document.getElementById('page-notice').hidden = true; });
        await page.click(button);
        await page.waitForSelector('#page-notice.error:not([hidden])');
        assert.match(await page.textContent('#page-notice'), /both|partly/, `${c.why}, ${button}`);
      }
    }
    await page.waitForTimeout(500);
    page.off('download', count);
    assert.equal(downloads, 0, 'no file for a refused range');
    await page.click('[data-range="0"]');
  });

  await step('the out-of-limits filter finds the sensors that left their limits in the period', async () => {
    await page.click('[data-range="1"]');
    // The demo's excursions come every few days at varying hours, so the last
    // 24 h may hold none: step back a day at a time to one that holds some.
    const wall = (ms) => new Date(ms).toISOString().slice(0, 19).replace('T', ' ');
    const shift = (text, days) => wall(Date.parse(`${text.replace(' ', 'T')}Z`) - days * 86400 * 1000);
    const first = { start: await page.inputValue('#time-start'), end: await page.inputValue('#time-end') };
    let expected = [];
    for (let back = 0; back < 6; ++back) {
      const start = shift(first.start, back);
      const end = shift(first.end, back);
      await page.fill('#time-start', start);
      await page.fill('#time-end', end);
      // What the readings themselves say, sensor by sensor.
      expected = await page.evaluate(async ({ start, end }) => {
        const post = async (path, values) => (await (await fetch(path, {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams(values).toString(),
        })).json()).Data;
        const list = await post('/Data/Device_Sensor_List', { page: '1', page_z: '50' });
        const out = [];
        for (const s of list.DeviceSensor_lite) {
          const data = await post('/Data/Device_Sensor_Data_More',
            { T_snid: `${s.T_sn},${s.T_id}||||||||`, Time_start: start, Time_end: end, page: '1', page_z: '9999' });
          const outside = (v, lo, hi) => !(lo === 0 && hi === 0) && (v < lo || v > hi);
          if ((data.DeviceSensor_data || []).some((r) => outside(r.T_t, r.T_tl, r.T_tu) || outside(r.T_rh, r.T_rhl, r.T_rhu))) {
            out.push(`${s.T_sn},${s.T_id}`);
          }
        }
        return out;
      }, { start, end });
      if (expected.length > 0 && expected.length < DEMO_SENSORS) break;
    }
    assert.ok(expected.length > 0 && expected.length < DEMO_SENSORS, `a demo day has some excursions (${expected})`);
    await page.check('#filter-out');
    await filterDirectory({});
    await page.waitForFunction(() => /out of limits/.test(document.querySelector('#sensor-pager .summary')?.textContent || ''));
    const keys = await sensorRows().evaluateAll((rows) => rows.map((r) => r.dataset.key));
    assert.deepEqual(keys, expected);
    for (const n of await page.locator('#sensor-table .status-exc').allTextContents()) assert.ok(Number(n) > 0);
    await page.uncheck('#filter-out');
    await filterDirectory({});
    await page.click('[data-range="0"]');
  });

  await step('the sensor list shows each sensor\'s last reading and its excursions of 24 h', async () => {
    await page.waitForFunction(() => [...document.querySelectorAll('#sensor-table .status-time')]
      .every((td) => /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/.test(td.textContent)));
    const t = await rowOf('VMFZ240001', 1).locator('.status-t').textContent();
    assert.match(t, /^-\d+(\.\d)?$/);
    for (const n of await page.locator('#sensor-table .status-exc').allTextContents()) assert.match(n, /^\d+$/);
  });

  await step('presets are computed in the service zone when the browser is elsewhere', async () => {
    const zone = await page.getAttribute('body', 'data-zone');
    assert.equal(zone, 'Asia/Shanghai');
    const far = await browser.newContext({ timezoneId: 'America/Los_Angeles', viewport: { width: 1280, height: 900 } });
    try {
      await far.addCookies(await context.cookies());
      const other = await far.newPage();
      other.on('pageerror', (e) => pageErrors.push(e.message));
      await other.goto(`${base}/Data/DataList_html`);
      assert.equal(await other.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), 'America/Los_Angeles');
      await other.locator('#sensor-table tbody tr[data-key="VMCR240001,1"] input').check();
      const before = Date.now();
      await other.click('[data-range="1"]');
      const wall = (ms) => new Intl.DateTimeFormat('sv-SE', {
        timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
      }).format(new Date(ms));
      const end = await other.inputValue('#time-end');
      assert.ok(end >= wall(before - 1000) && end <= wall(Date.now() + 1000), `To is now in ${zone}: ${end}`);
      await other.click('#history-load');
      await other.waitForFunction(() => /measurements · page 1 of/.test(document.querySelector('#history-pager .summary')?.textContent || ''));
      await other.waitForSelector('#summary-table tbody tr');
      const last = await summaryFigure(other, 'Last');
      const start = await other.inputValue('#time-start');
      const at = (wallText) => Date.parse(`${wallText.replace(' ', 'T')}Z`);
      assert.equal(at(end) - at(start), 86400 * 1000, 'the preset spans 24 h');
      // The demo's readings end when it was seeded, a minute or two ago.
      assert.ok(last <= end && at(last) > at(wall(before)) - 1800 * 1000, `the newest reading (${last}) is the latest one`);
      assert.equal(await other.textContent('#history-table tbody tr td:nth-child(4)'), last);
      // Readings every 5 minutes up to the newest one.
      const expected = Math.floor((at(last) - at(start)) / 300000) + 1;
      assert.equal(await other.textContent('#history-pager .summary'), `${expected} measurements · page 1 of ${Math.ceil(expected / 20)}`);
      assert.match(await other.textContent('.zone-label'), /^Asia\/Shanghai, UTC\+08:00$/);
      await other.close();
    } finally {
      await far.close();
    }
  });

  await step('at 390 px the page fits the screen: cards, a chart in its box, no sideways scrolling', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    try {
      await page.waitForTimeout(300);
      const fit = await page.evaluate(() => ({
        scroll: document.documentElement.scrollWidth,
        width: document.documentElement.clientWidth,
        chart: document.querySelector('#charts canvas').getBoundingClientRect().right,
        rows: getComputedStyle(document.querySelector('#history-table tbody tr')).display,
        head: getComputedStyle(document.querySelector('#history-table thead')).display,
        label: getComputedStyle(document.querySelector('#history-table tbody td'), '::before').content,
      }));
      assert.ok(fit.scroll <= fit.width, `no horizontal scrolling (${fit.scroll} > ${fit.width})`);
      assert.ok(fit.chart <= fit.width, 'the chart fits');
      assert.equal(fit.rows, 'block');
      assert.equal(fit.head, 'none');
      assert.equal(fit.label, '"Serial"');
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({ path: path.join(artifacts, 'phone-top.png') });
      await page.locator('#chart-title').scrollIntoViewIfNeeded();
      await page.screenshot({ path: path.join(artifacts, 'phone-chart.png') });
    } finally {
      await page.setViewportSize({ width: 1280, height: 900 });
    }
  });

  await step('keyboard: a skip link leads to the time range in a few stops', async () => {
    await page.reload();
    await sensorRows().first().waitFor();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to content');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'time-start');
  });

  await overlaySteps({ page, step, rowOf, sensorRows, user, password });

  await step('readings under a set not in force are shaded yet held to its limits', async () => {
    const chips = await page.locator('#selection .chip button').count();
    assert.ok(chips > 0);
    await page.click('#selection button:text("Clear")');
    // Its middle limit set was never sent to the device, so it was never in force.
    await rowOf('VMCR240002', 1).locator('input[type=checkbox]').check();
    await page.click('[data-range="0"]');
    await page.click('#history-load');
    await page.waitForFunction(() => document.querySelectorAll('#summary-table tbody tr').length === 1 &&
      document.querySelector('#charts canvas'), null, { timeout: 60000 });
    const cells = await page.locator('#summary-table tbody tr td').allTextContents();
    assert.equal(await summaryFigure(page, 'T unguarded'), '0 s', 'the summary applies the limits the readings name');
    assert.equal(await page.textContent('#unguarded-note'),
      "1 period under a limit set not in force now (grey); the summary holds its readings to that set's limits.");
    assert.match(cells[4], /^\d+\.\d %$/, 'the share in range is shown');
    const grey = await page.evaluate(() => {
      const c = document.querySelector('#charts canvas');
      const { data } = c.getContext('2d').getImageData(0, 0, c.width, c.height);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i] - 95) < 6 && Math.abs(data[i + 2] - 118) < 6 && data[i + 3] > 20 && data[i + 3] < 45) n++;
      }
      return n;
    });
    assert.ok(grey > 1000, `the unguarded period is shaded (${grey} px)`);
  });

  await step('a gap in the recording is counted in the summary and told in the chart text', async () => {
    const last = await summaryFigure(page, 'Last');
    const shift = (text, seconds) => new Date(Date.parse(`${text.replace(' ', 'T')}Z`) + seconds * 1000)
      .toISOString().slice(0, 19).replace('T', ' ');
    const from = shift(last, -2 * 86400);
    const to = shift(from, 3 * 3600);
    // 3 hours at 5-minute steps, both ends kept: 35 readings go.
    await sql(`DELETE FROM z_device_data_VMCR240002 WHERE t_id = 1 AND t_time > '${from}' AND t_time < '${to}'`);
    await page.click('#history-load');
    await page.waitForFunction(() => document.querySelector('#summary-table tbody tr td:nth-child(3)')?.textContent === '8605',
      null, { timeout: 60000 });
    assert.match(await summaryFigure(page, 'Gaps'), /^1 · /);
    await page.waitForFunction(() => /; 1 gap of /.test(document.getElementById('chart-text').textContent));
  });

  await step('the newest readings of the listed sensors refresh by themselves', async () => {
    const zone = await page.getAttribute('body', 'data-zone');
    const now = new Intl.DateTimeFormat('sv-SE', {
      timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    }).format(new Date(Date.now() - 2000));
    const cell = rowOf('VMCR240001', 1).locator('.status-time');
    assert.notEqual(await cell.textContent(), now);
    await sql('INSERT INTO z_device_data_VMCR240001 (t_id, t_sp, t_t, t_rh, t_site, t_time) ' +
      `SELECT t_id, t_sp, 7.5, 66.6, t_site, '${now}' FROM z_device_data_VMCR240001 WHERE t_id = 1 ` +
      'ORDER BY t_time DESC LIMIT 1');
    await page.waitForFunction((want) => document.querySelector('#sensor-table tr[data-key="VMCR240001,1"] .status-time')
      .textContent === want, now, { timeout: 15000 });
    assert.equal(await rowOf('VMCR240001', 1).locator('.status-t').textContent(), '7.5');
    assert.equal(await rowOf('VMCR240001', 1).locator('.status-rh').textContent(), '66.6');
  });

  await step('a silent sensor is shown offline, counted and found by its filter', async () => {
    const zone = await page.getAttribute('body', 'data-zone');
    const wall = (ms) => new Intl.DateTimeFormat('sv-SE', {
      timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
    }).format(new Date(ms));
    const last = Date.now() - (26 * 3600 + 600) * 1000;
    await sql('INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_sort, t_give, t__site) ' +
      "VALUES ('VMOFF00001', 1, 'Silent logger', 1, '', 1, 0, 1, 'Bay 9')");
    await sql('CREATE TABLE z_device_data_VMOFF00001 LIKE z_device_data_VMCR240001');
    await sql('INSERT INTO z_device_data_VMOFF00001 (t_id, t_sp, t_t, t_rh, t_site, t_time) VALUES ' +
      [0, 1, 2, 3].map((i) => `(1, 0, 4.5, 60, 'Bay 9', '${wall(last - i * 600000)}')`).join(', '));
    try {
      await filterDirectory({ sn: 'VMOFF' });
      const cell = rowOf('VMOFF00001', 1).locator('.status-state');
      await page.waitForFunction(() => /^offline · no reading for 26 h$/.test(
        document.querySelector('#sensor-table tr[data-key="VMOFF00001,1"] .status-state')?.textContent || ''));
      assert.equal(await cell.getAttribute('title'), `Newest reading ${wall(last)}`);
      assert.equal(await rowOf('VMOFF00001', 1).locator('.status-t').textContent(), '4.5');
      assert.equal(await page.textContent('#offline-count'), '1 sensor shown is offline.');
      await page.check('#filter-offline');
      await filterDirectory({});
      await page.waitForFunction(() => /offline$/.test(document.querySelector('#sensor-pager .summary')?.textContent || ''));
      const keys = await sensorRows().evaluateAll((rows) => rows.map((r) => r.dataset.key));
      assert.ok(keys.includes('VMOFF00001,1'), `the silent sensor is listed (${keys})`);
      for (const t of await page.locator('#sensor-table .status-state').allTextContents()) assert.match(t, /^offline · /);
      await page.uncheck('#filter-offline');
    } finally {
      await sql("DELETE FROM device_sensor WHERE t_sn = 'VMOFF00001'");
      await sql('DROP TABLE z_device_data_VMOFF00001');
    }
    await filterDirectory({});
  });

  await step('a broken connection is reported in the page', async () => {
    await page.route('**/Data/Device_Sensor_List', (route) => route.abort('connectionrefused'));
    await page.click('#sensor-filter button[type=submit]');
    await page.waitForFunction(() => document.getElementById('page-notice').textContent.includes('cannot be reached'));
    await page.unroute('**/Data/Device_Sensor_List');
  });

  await step('without the cookie the page says signed out; signing in returns to it as it was', async () => {
    const chips = await page.locator('#selection .chip').allTextContents();
    await context.clearCookies();
    await page.click('#sensor-filter button[type=submit]');
    await page.waitForFunction(() => document.getElementById('page-notice').textContent.includes('signed out'));
    assert.equal(await page.locator('#page-notice a[href="/Login"]').count(), 1);
    await shot('signed-out');
    await page.waitForURL('**/Login', { timeout: 10000 });
    await page.goto(`${base}/Index`);
    assert.ok(page.url().endsWith('/Login'), 'the start page redirects to sign-in');
    await page.fill('#username', user);
    await page.fill('#password', password);
    await Promise.all([page.waitForURL('**/Data/DataList_html'), page.click('#login-submit')]);
    await page.waitForFunction((n) => document.querySelectorAll('#summary-table tbody tr').length === n, chips.length,
      { timeout: 60000 });
    assert.deepEqual(await page.locator('#selection .chip').allTextContents(), chips);
  });

  await auditSteps({ page, step, base, password, sql, shot });
  await reviewPrintSteps({ page, step, base, artifacts, chosen });

  await step('sign-out ends the token at the service, not just in this browser', async () => {
    const token = (await cookie()).value;
    await Promise.all([page.waitForURL('**/Login'), page.click('[data-sign-out]')]);
    assert.equal(await cookie(), undefined);
    const code = await page.evaluate(async (t) => (await (await fetch('/Data/Device_Sensor_List', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ User_tokey: t }).toString(),
    })).json()).Code, token);
    assert.equal(code, 201, 'the old token is refused');
  });
} catch {
  // Reported by step().
} finally {
  await browser.close();
  console.log(`${passed} passed, ${failed} failed`);
}
process.exit(failed === 0 ? 0 : 1);
