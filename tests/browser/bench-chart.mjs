// Prints how long the data page's code takes with an export-sized answer in
// headless Chromium: parsing, chart columns, drawing, CSV. Not a test; run by
// hand:  node tests/browser/bench-chart.mjs [records]
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const records = Number(process.argv[2]) || 100000;
const origin = 'http://velmora.bench';
const types = { '.js': 'text/javascript', '.css': 'text/css', '.html': 'text/html' };

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
// Everything is served from the working tree; nothing leaves the machine.
await page.route(`${origin}/**`, async (route) => {
  const url = new URL(route.request().url());
  if (url.pathname === '/') {
    return route.fulfill({
      contentType: 'text/html',
      body: '<!doctype html><script src="/static/vendor/uplot/uPlot.iife.min.js"></script><div id="host" style="width:1200px"></div>',
    });
  }
  const file = path.join(root, url.pathname);
  if (!file.startsWith(path.join(root, 'static'))) return route.fulfill({ status: 404 });
  return route.fulfill({ contentType: types[path.extname(file)] || 'application/octet-stream', body: await readFile(file) });
});
await page.goto(`${origin}/`);

const figures = await page.evaluate(async (n) => {
  const { chartColumns, drawChart } = await import('/static/js/chart.js');
  const { buildCsv } = await import('/static/js/csv.js');
  const longest = [];
  new PerformanceObserver((list) => list.getEntries().forEach((e) => longest.push(e.duration)))
    .observe({ type: 'longtask', buffered: true });
  const pad = (v) => String(v).padStart(2, '0');
  const start = Date.UTC(2026, 0, 1) / 1000;
  const data = [];
  for (let i = 0; i < n; i++) {
    const d = new Date((start + (n - i) * 300) * 1000);
    const t = Math.round((5 + 2 * Math.sin(i / 40)) * 10) / 10 + (i % 997 === 0 ? 6 : 0);
    data.push({
      T_id: 1, T_name: 'Cold room A door', T_t: t, T_rh: 60 + (i % 20), T_Site: 'Bay 1',
      T_tl: 2, T_tu: 8, T_rhl: 40, T_rhu: 85,
      T_time: `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:00`,
    });
  }
  // The service answers indented JSON.
  const text = JSON.stringify({ Code: 200, Msg: 'ok!', Data: { DeviceSensor_data: data, Num: n } }, null, 2);
  const bytes = new TextEncoder().encode(text).length;
  await new Promise((r) => setTimeout(r, 50));
  longest.length = 0;

  const t0 = performance.now();
  const parsed = JSON.parse(text).Data.DeviceSensor_data;
  const t1 = performance.now();
  const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
  const columns = chartColumns(parsed, zone);
  const t2 = performance.now();
  drawChart(document.getElementById('host'), [{ label: 'SN #1', columns }], { zone, width: 1200 });
  await new Promise((r) => requestAnimationFrame(() => r()));
  const t3 = performance.now();
  const rows = parsed.map((r) => ['SN', r.T_id, r.T_name, r.T_time, r.T_t, r.T_rh, r.T_Site, r.T_tl, r.T_tu, r.T_rhl, r.T_rhu]);
  const csv = buildCsv(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'], rows);
  const t4 = performance.now();
  await new Promise((r) => setTimeout(r, 50));
  return {
    records: n, answerMiB: bytes / 1048576, parseMs: t1 - t0, columnsMs: t2 - t1, drawMs: t3 - t2,
    csvMs: t4 - t3, csvMiB: csv.length / 1048576, longestTaskMs: Math.max(0, ...longest),
  };
}, records);

await browser.close();
const f = (v) => v.toFixed(1);
console.log(`records ${figures.records}, answer ${f(figures.answerMiB)} MiB`);
console.log(`JSON.parse ${f(figures.parseMs)} ms | chart columns ${f(figures.columnsMs)} ms | ` +
  `draw ${f(figures.drawMs)} ms | CSV ${f(figures.csvMs)} ms (${f(figures.csvMiB)} MiB)`);
console.log(`longest main-thread task ${f(figures.longestTaskMs)} ms`);
