// The sensor list at a desktop width, its status retried after a failure,
// and the overlay of ten sensors with every excursion marked in its
// sensor's colour.
import assert from 'node:assert/strict';

// What the chart drew, read from the page's own state: each sensor's colour
// and where each of its excursion markers sits on the canvas.
async function chartMarks(page) {
  return page.evaluate(async () => {
    const { state } = await import('/static/js/data_page.js');
    const { sensorColor } = await import('/static/js/chart.js');
    const u = state.chart;
    const h = state.history;
    const { left, top, width, height } = u.bbox;
    return h.columns.map((c, i) => ({
      color: sensorColor(i),
      marks: c.marks.map((m) => ({ x: u.valToPos(m.at, 'x', true), y: u.valToPos(m.v, m.q === 'RH' ? '%' : '°C', true) }))
        .filter((p) => p.x >= left && p.x <= left + width && p.y >= top && p.y <= top + height),
    }));
  });
}

// The colours of canvas pixels, '#rrggbb' or '' where not opaque.
async function pixels(page, points) {
  return page.evaluate((pts) => {
    const c = document.querySelector('#charts canvas');
    const ctx = c.getContext('2d');
    return pts.map(([x, y]) => {
      const [r, g, b, a] = ctx.getImageData(Math.round(x), Math.round(y), 1, 1).data;
      return a === 255 ? `#${[r, g, b].map((v) => v.toString(16).padStart(2, '0')).join('')}` : '';
    });
  }, points);
}

export async function overlaySteps({ page, step, rowOf, sensorRows, user, password }) {
  await step('at 1280 px the sensor list shows status, last reading and excursions without scrolling', async () => {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.waitForFunction(() => [...document.querySelectorAll('#sensor-table .status-time')]
      .every((td) => /^\d{4}-/.test(td.textContent)));
    const fit = await page.evaluate(() => {
      const wrap = document.querySelector('#sensor-table').closest('.table-wrap');
      const heads = [...document.querySelectorAll('#sensor-table thead th')];
      const right = (text) => heads.find((th) => th.textContent.trim() === text).getBoundingClientRect().right;
      return {
        scroll: wrap.scrollWidth, width: wrap.clientWidth, edge: wrap.getBoundingClientRect().right,
        heads: ['Status', 'Last reading', 'Excursions 24 h'].map(right),
      };
    });
    await page.locator('section[aria-labelledby="sensors-title"]').screenshot({ path: `${process.env.ARTIFACTS}/sensors-1280.png` });
    assert.ok(fit.scroll <= fit.width, `the table needs no sideways scrolling (${fit.scroll} > ${fit.width})`);
    for (const r of fit.heads) assert.ok(r <= fit.edge && r <= 1280, `column in view (${r} > ${fit.edge})`);
    const states = await page.locator('#sensor-table .status-state').allTextContents();
    for (const s of states) assert.match(s, /^(within limits|out of limits|no limits|offline · .+)$/);
    // The limits are one click away, in a row of their own.
    const row = rowOf('VMFZ240001', 1);
    const toggle = row.locator('.row-toggle');
    await toggle.click();
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    const detail = page.locator(`#${await toggle.getAttribute('aria-controls')}`);
    assert.match(await detail.textContent(),
      /^Limits: temperature -25 to -15 °C, humidity 30 to 85 %RH, in force since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.$/);
    assert.equal(await sensorRows().count(), 11);
    await toggle.click();
    assert.equal(await detail.count(), 0);
    assert.match(await page.innerText('#sensor-legend'), /red bar: the sensor had an excursion in the last 24 h/);
    const bar = async (sel) => page.locator(sel).evaluate((m) => getComputedStyle(m).backgroundColor);
    assert.equal(await bar('#sensor-legend .marker.out'), 'rgb(192, 57, 43)', 'the legend shows the red of the row marker');
  });

  await step('a failed status call says so, tries again and recovers', async () => {
    let failures = 2;
    await page.route('**/Data/Device_Sensor_Summary', (route) => (failures-- > 0 ? route.abort('connectionrefused') : route.continue()));
    try {
      await page.click('#sensor-filter button[type=submit]');
      await page.waitForFunction(() => /could not be loaded: The service cannot be reached.* Trying again in [12] s\./
        .test(document.getElementById('status-notice').textContent));
      await page.waitForFunction(() => document.getElementById('status-notice').hidden &&
        [...document.querySelectorAll('#sensor-table .status-time')].every((td) => /^\d{4}-/.test(td.textContent)),
      null, { timeout: 15000 });
      assert.ok(failures < 0, 'the third call went through');
    } finally {
      await page.unroute('**/Data/Device_Sensor_Summary');
    }
  });

  await step('signed out while the status is being retried: the sign-in page, then back', async () => {
    let calls = 0;
    await page.route('**/Data/Device_Sensor_Summary', (route) => (calls++ === 0 ? route.abort('connectionrefused')
      : route.fulfill({ contentType: 'application/json', body: JSON.stringify({ Code: 201, Msg: 'signed out', Data: null }) })));
    try {
      await page.click('#sensor-filter button[type=submit]');
      await page.waitForURL('**/Login', { timeout: 15000 });
      assert.equal(calls, 2, 'the retry met the sign-out and stopped');
    } finally {
      await page.unroute('**/Data/Device_Sensor_Summary');
    }
    await page.fill('#username', user);
    await page.fill('#password', password);
    await Promise.all([page.waitForURL('**/Data/DataList_html'), page.click('#login-submit')]);
    await sensorRows().first().waitFor();
  });

  await step('ten sensors in one chart: each one\'s excursions marked in its own colour, bands for any', async () => {
    if (await page.locator('#selection button:text("Clear")').count()) await page.click('#selection button:text("Clear")');
    for (const box of await sensorRows().locator('input[type=checkbox]').all()) await box.check();
    assert.equal(await page.locator('#selection .chip').count(), 10);
    await page.click('[data-range="0"]');
    await page.click('#history-load');
    await page.waitForFunction(() => document.querySelectorAll('#summary-table tbody tr').length === 10 &&
      document.querySelectorAll('#charts canvas').length === 1 && document.getElementById('progress').hidden,
    null, { timeout: 60000 });
    const swatches = await page.locator('#chart-text .swatch').evaluateAll((s) => s.map((x) => x.style.background));
    assert.equal(new Set(swatches).size, 10, 'ten colours');
    const sets = await chartMarks(page);
    const excursions = await page.locator('#summary-table tbody tr td:nth-child(6)').allTextContents();
    // In drawing order; a marker one drawn after it may cover is not read.
    const all = sets.flatMap((s, i) => s.marks.map((m) => ({ ...m, i })));
    const clear = all.filter((m, k) => all.slice(k + 1).every((o) => Math.hypot(o.x - m.x, o.y - m.y) > 12));
    const seen = await pixels(page, clear.map((m) => [m.x, m.y]));
    let marked = 0;
    clear.forEach((m, k) => {
      assert.equal(seen[k], sets[m.i].color, `sensor ${m.i + 1}'s excursion at ${Math.round(m.x)},${Math.round(m.y)}`);
      marked++;
    });
    const withExcursions = excursions.filter((n) => Number(n) > 0).length;
    assert.ok(withExcursions >= 3, `the demo has excursions on several sensors (${excursions})`);
    for (let i = 0; i < 10; i++) {
      if (Number(excursions[i]) > 0) assert.ok(sets[i].marks.length > 0, `sensor ${i + 1} has its excursions marked`);
    }
    assert.ok(marked >= withExcursions, `markers read (${marked})`);
    // Any sensor's bands: the dashed upper temperature limit of the fourth
    // sensor is drawn once it is ticked.
    const upperRow = async () => page.evaluate(async () => {
      const { state } = await import('/static/js/data_page.js');
      const { sensorColor } = await import('/static/js/chart.js');
      const u = state.chart;
      const run = state.history.columns[3].limits.filter((l) => l.t).sort((a, b) => (b.end - b.start) - (a.end - a.start))[0];
      const y = Math.round(u.valToPos(run.t[1], '°C', true));
      const x0 = Math.ceil(Math.max(u.valToPos(run.start, 'x', true), u.bbox.left));
      const x1 = Math.floor(Math.min(u.valToPos(run.end, 'x', true), u.bbox.left + u.bbox.width));
      const { data } = document.querySelector('#charts canvas').getContext('2d').getImageData(x0, y, x1 - x0, 1);
      const want = sensorColor(3);
      let n = 0;
      for (let i = 0; i < data.length; i += 4) {
        const hex = `#${[data[i], data[i + 1], data[i + 2]].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
        if (hex === want) n++;
      }
      return n / (x1 - x0);
    });
    const before = await upperRow();
    await page.check('#band-sensor input[value="3"]');
    await page.waitForFunction(() => document.querySelectorAll('#charts canvas').length === 1);
    const after = await upperRow();
    assert.ok(after > 0.3 && after > before + 0.2, `the limit line is drawn (${before.toFixed(2)} → ${after.toFixed(2)})`);
    await page.screenshot({ path: `${process.env.ARTIFACTS}/overlay-10.png`, fullPage: true });
  });
}
