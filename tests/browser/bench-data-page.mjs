// Drives headless Chromium through the data page of a running service (run by
// bench/data_page.sh): first paint after sign-in, then the ten sensors of the
// first directory page over their whole year, drawn from the series. Each
// figure is the median of a few runs, printed beside its floor; the exit
// status says whether every floor held.
import { chromium } from 'playwright-core';

const base = process.env.BASE_URL;
const RUNS = 5;
const FLOORS = { firstPaintMs: 200, drawMs: 500 };

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
let ok = true;
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(`${base}/Login`);
  await page.fill('#username', 'demo');
  await page.fill('#password', process.env.DEMO_PASSWORD);
  await Promise.all([page.waitForURL('**/Index'), page.click('#login-submit')]);

  const paints = [];
  for (let i = 0; i < RUNS; i++) {
    await page.goto(`${base}/Data/DataList_html`);
    await page.locator('#sensor-table tbody tr').first().waitFor();
    // The entry may come after the rows: wait for it, a few seconds at most.
    paints.push(await page.evaluate(() => new Promise((resolve) => {
      const timer = setTimeout(() => resolve(Infinity), 5000);
      new PerformanceObserver((list) => {
        const fcp = list.getEntries().find((e) => e.name === 'first-contentful-paint');
        if (fcp) {
          clearTimeout(timer);
          resolve(fcp.startTime);
        }
      }).observe({ type: 'paint', buffered: true });
    })));
  }

  // The page's own modules: the same call, columns and drawing as Show history.
  const draws = await page.evaluate(async (runs) => {
    const { loadSeries } = await import('/static/js/series.js');
    const { loadSummary } = await import('/static/js/summary.js');
    const { drawChart, seriesColumns } = await import('/static/js/chart.js');
    const { state } = await import('/static/js/data_page.js');
    const sensors = state.shown.map((s) => ({ sn: s.T_sn, id: s.T_id }));
    const host = document.getElementById('charts');
    const summary = await loadSummary(sensors, '', '');
    const out = [];
    for (let i = 0; i < runs; i++) {
      const t0 = performance.now();
      const series = await loadSeries(sensors, '', '');
      const t1 = performance.now();
      const sets = sensors.map((s, k) => {
        const key = `${s.sn},${s.id}`;
        return { label: key, columns: seriesColumns(series.bySensor.get(key), summary.bySensor.get(key)?.Limit_sets) };
      });
      const plot = drawChart(host, sets, { bands: sets.map((_, k) => k), zone: state.zone, width: 1200, height: 320 });
      await new Promise((r) => requestAnimationFrame(() => r()));
      const t2 = performance.now();
      const readings = sets.reduce((n, s) => n + s.columns.readings, 0);
      const marks = sets.reduce((n, s) => n + s.columns.marks.length, 0);
      plot.destroy();
      out.push({ answerMs: t1 - t0, drawMs: t2 - t1, readings, marks });
    }
    return out;
  }, RUNS);

  const firstPaint = median(paints);
  const drawMs = median(draws.map((d) => d.drawMs));
  const answerMs = median(draws.map((d) => d.answerMs));
  const { readings, marks } = draws[0];
  const line = (name, value, floor) => {
    const held = value <= floor;
    ok &&= held;
    console.log(`${name.padEnd(52)} ${value.toFixed(1).padStart(8)} ms   floor ${floor} ms   ${held ? 'ok' : 'MISSED'}`);
  };
  line('data page first paint (demo, median)', firstPaint, FLOORS.firstPaintMs);
  line(`chart of ${readings} readings from the series: columns + draw`, drawMs, FLOORS.drawMs);
  console.log(`${'  (series answer over loopback, for reference)'.padEnd(52)} ${answerMs.toFixed(1).padStart(8)} ms   ${marks} excursion markers`);
  if (readings < 1000000) {
    console.log(`bench: expected ten sensors × a year of readings, the series counts ${readings}`);
    ok = false;
  }
} finally {
  await browser.close();
}
process.exit(ok ? 0 : 1);
