// The history of the selected sensors: the readings table (several sensors
// merged by time), the summary and excursions, one chart of them all, the
// printable report and the live watch of the devices shown.
import { SignedOutError, clearNotice, el, formatBytes, post, postStreamed } from './api.js';
import { chartColumns, drawChart, sensorColor } from './chart.js';
import { buildSnid, classify, mergeByTime, recordLimits } from './history.js';
import { pageWindow, renderPager } from './pager.js';
import { buildReport, excursionRows, operator, stampReport } from './report.js';
import { describeSummary, excursionsOf, formatDuration, formatPercent, formatValue, loadSummary, sensorKey } from './summary.js';
import {
  $, fmt, handleError, historyQuery, labelCells, learnZone, notice, periodText, readRange, refuseRange, saveState,
  state, zoneText,
} from './data_page.js';

const EXPORT_PAGE_Z = 9999;
const WATCH_MS = 60000;

export function showProgress(fraction, text) {
  $('progress').hidden = false;
  const bar = $('progress-bar');
  if (fraction === null) bar.removeAttribute('value');
  else bar.value = fraction;
  $('progress-text').textContent = text;
}

export function hideProgress() {
  $('progress').hidden = true;
}

/**
 * Every record of each sensor of `query`, one export-sized request per sensor
 * so that each record is known with its serial. Returns
 * [{sn, id, records, num}] in the order of the sensors.
 */
export async function loadAll(query, verb, signal) {
  const out = [];
  const n = query.sensors.length;
  let total = 0;
  for (let i = 0; i < n; i++) {
    const s = query.sensors[i];
    const label = `${verb} ${s.sn} #${s.id} (${i + 1} of ${n})`;
    const answer = await postStreamed('/Data/Device_Sensor_Data_More', {
      T_snid: buildSnid([s]), Time_start: query.start, Time_end: query.end, page: 1, page_z: EXPORT_PAGE_Z,
    }, (received, expected) => {
      const part = expected > 0 ? Math.min(received / expected, 1) : 0;
      const size = expected > 0 ? `${formatBytes(received)} of ${formatBytes(expected)}` : formatBytes(received);
      showProgress((i + part) / n, `${label}: ${size} received`);
    }, { signal });
    const data = answer.Data;
    const records = data && Array.isArray(data.DeviceSensor_data) ? data.DeviceSensor_data : [];
    const num = data && typeof data.Num === 'number' ? data.Num : 0;
    total += records.length;
    out.push({ sn: s.sn, id: s.id, name: s.name, records, num });
  }
  showProgress(1, `${total} measurements loaded.`);
  return out;
}

const historyBody = $('history-table').querySelector('tbody');

function valueCell(value, pair) {
  const kind = classify(value, pair);
  const cell = el('td', { class: kind ? `num ${kind}` : 'num', text: fmt(value) });
  if (kind === 'hi') cell.title = `Above the upper limit ${pair[1]}`;
  if (kind === 'lo') cell.title = `Below the lower limit ${pair[0]}`;
  return cell;
}

function limitCell(pair, i) {
  return pair ? el('td', { class: 'num', text: fmt(pair[i]) }) : el('td', { class: 'num muted', text: '—' });
}

/** Rows [{sn, r}]; `sn` null while the sensor of a row is not known yet. */
function renderHistoryRows(rows) {
  historyBody.replaceChildren();
  for (const { sn, r } of rows) {
    const limits = recordLimits(r);
    historyBody.append(el('tr', {},
      el('td', { text: sn ?? '…' }),
      el('td', { class: 'num', text: fmt(r.T_id) }),
      el('td', { class: 'clip', text: r.T_name, title: r.T_name || null }),
      el('td', { text: r.T_time }),
      valueCell(r.T_t, limits.t),
      valueCell(r.T_rh, limits.rh),
      el('td', { class: 'clip', text: r.T_Site, title: r.T_Site || null }),
      limitCell(limits.t, 0), limitCell(limits.t, 1), limitCell(limits.rh, 0), limitCell(limits.rh, 1)));
  }
  labelCells($('history-table'));
  $('history-table').hidden = rows.length === 0;
  $('history-empty').hidden = rows.length > 0;
}

function historyNoun(n) {
  return n === 1 ? 'measurement' : 'measurements';
}

// Several sensors: the page shows their readings merged by time, paged here.
function showMergedPage(h, page) {
  const n = h.merged.length;
  const pages = Math.ceil(n / h.query.page_z);
  const p = Math.min(Math.max(page, 1), Math.max(pages, 1));
  h.page = p;
  const from = (p - 1) * h.query.page_z;
  renderHistoryRows(h.merged.slice(from, from + h.query.page_z).map(({ set, r }) => ({ sn: set.sn, r })));
  $('history-empty').textContent = 'No measurement in this range.';
  renderPager($('history-pager'), { Num: n, Page: p, Page_size: pages, Pages: pageWindow(p, pages) },
    historyNoun(n), (v) => showMergedPage(h, v));
}

async function loadHistoryPage(page) {
  const h = state.history;
  if (h.merged) {
    showMergedPage(h, page);
    return;
  }
  const table = $('history-table');
  table.setAttribute('aria-busy', 'true');
  try {
    const answer = await post('/Data/Device_Sensor_Data_More', {
      T_snid: buildSnid(h.query.sensors), Time_start: h.query.start, Time_end: h.query.end,
      page, page_z: h.query.page_z,
    }, { signal: h.abort.signal });
    if (state.history !== h || h.merged) return;
    const data = answer.Data;
    const records = data && Array.isArray(data.DeviceSensor_data) ? data.DeviceSensor_data : [];
    h.page = data ? data.Page : 1;
    const one = h.query.sensors.length === 1 ? h.query.sensors[0].sn : null;
    renderHistoryRows(records.map((r) => ({ sn: one, r })));
    $('history-empty').textContent = data && data.Num > 0 ? 'This page is beyond the last one.' : 'No measurement in this range.';
    renderPager($('history-pager'), data, historyNoun(data ? data.Num : 0), loadHistoryPage);
  } catch (e) {
    handleError(e);
  } finally {
    if (state.history === h) table.removeAttribute('aria-busy');
  }
}

function sensorLabel(s) {
  return `${s.sn} #${s.id}`;
}

function renderSummary(h) {
  const body = $('summary-table').querySelector('tbody');
  body.replaceChildren();
  $('summary-card').hidden = false;
  $('summary-period').textContent = `Period: ${periodText(h.query)}.`;
  if (!h.summary) {
    $('summary-period').textContent += ' The summary is not available right now.';
    return;
  }
  const changes = new Set();
  for (const m of h.summary.bySensor.values()) {
    for (const c of Array.isArray(m.Zone_changes) ? m.Zone_changes : []) changes.add(`${c.At} (UTC${c.From} to UTC${c.To})`);
  }
  if (changes.size > 0) $('summary-period').textContent += ` Clock changed at ${[...changes].join(', ')}; durations are elapsed time.`;
  for (const s of h.query.sensors) {
    const m = h.summary.bySensor.get(sensorKey(s.sn, s.id)) || {};
    const t = m.T || {};
    const rh = m.RH || {};
    const gaps = Array.isArray(m.Gaps) ? m.Gaps.length : 0;
    const num = (v) => el('td', { class: 'num', text: formatValue(v) || '—' });
    const dur = (v) => el('td', { class: 'num', text: formatDuration(v) || '—' });
    body.append(el('tr', {},
      el('td', { text: sensorLabel(s) }),
      el('td', { class: 'num', text: String(m.Count ?? 0) }),
      el('td', { text: m.First || '—' }),
      el('td', { text: m.Last || '—' }),
      num(t.Min), num(t.Max), num(t.Mean), num(t.MKT),
      dur(t.InRange_s), dur(t.Above_s), dur(t.Below_s), dur(t.Unguarded_s),
      num(rh.Min), num(rh.Max), num(rh.Mean), dur(rh.Above_s), dur(rh.Below_s),
      el('td', { class: 'num', text: gaps ? `${gaps} · ${formatDuration(m.Gap_s)}` : '0' }),
      el('td', { class: 'num', text: String(excursionsOf(m).length) }),
      el('td', { class: 'num', text: formatPercent(t.InRange_pct) || '—' })));
  }
  labelCells($('summary-table'));
}

function renderExcursions(h) {
  const body = $('excursion-table').querySelector('tbody');
  body.replaceChildren();
  $('excursion-box').hidden = !h.summary;
  if (!h.summary) return;
  for (const s of h.query.sensors) {
    body.append(...excursionRows(sensorLabel(s), h.summary.bySensor.get(sensorKey(s.sn, s.id))));
  }
  labelCells($('excursion-table'));
  $('excursion-table').hidden = body.rows.length === 0;
  $('excursion-empty').hidden = body.rows.length > 0;
}

function clearChart() {
  if (state.chart) state.chart.destroy();
  state.chart = null;
  $('charts').replaceChildren();
  $('chart-text').textContent = '';
  $('chart-tools').hidden = true;
}

function chartSize() {
  const width = Math.max($('charts').clientWidth, 240);
  return { width, height: width < 600 ? 240 : 320 };
}

function chartSets(h) {
  return h.sets.map((set, i) => ({ label: sensorLabel(set), columns: h.columns[i] }));
}

function drawOverlay(h, keepZoom) {
  const xRange = keepZoom && state.chart ? [state.chart.scales.x.min, state.chart.scales.x.max] : null;
  clearChart();
  const sets = chartSets(h);
  const readings = sets.reduce((n, s) => n + s.columns.readings, 0);
  const lines = h.sets.map((set, i) => {
    const summary = h.summary ? h.summary.bySensor.get(sensorKey(set.sn, set.id)) : null;
    const c = h.columns[i];
    return summary
      ? describeSummary(sensorLabel(set), summary)
      : `${sensorLabel(set)}: ${c.readings} readings, ${c.outCount} outside their limits.`;
  });
  $('chart-text').replaceChildren(...lines.map((text, i) => el('p', { class: 'chart-line' },
    el('span', { class: 'swatch', style: `background:${sensorColor(i)}`, 'aria-hidden': 'true' }), text)));
  if (readings === 0) {
    $('chart-note').textContent = 'No measurement to chart in this range.';
    return;
  }
  const select = $('band-sensor');
  select.replaceChildren(...sets.map((s, i) => el('option', { value: String(i), text: s.label, selected: i === h.chartSel })));
  $('chart-tools').hidden = false;
  const runs = h.columns[h.chartSel].unguarded;
  const chosen = h.sets[h.chartSel];
  const chosenSummary = h.summary?.bySensor.get(sensorKey(chosen.sn, chosen.id));
  const unguardedSeconds = chosenSummary?.T?.Unguarded_s;
  // The history shows no limits under a set no longer in force; the summary
  // still holds those readings to the limits they name.
  const withdrawn = (Array.isArray(chosenSummary?.Limit_sets) ? chosenSummary.Limit_sets : []).filter((l) => !l.In_force);
  if (runs.length === 0) {
    $('unguarded-note').textContent = 'No unguarded period.';
  } else if (withdrawn.length > 0 && unguardedSeconds === 0) {
    $('unguarded-note').textContent = `${runs.length === 1 ? '1 period' : `${runs.length} periods`} under a limit set ` +
      'not in force now (grey); the summary holds its readings to that set\'s limits.';
  } else {
    $('unguarded-note').textContent = `${runs.length === 1 ? '1 unguarded period' : `${runs.length} unguarded periods`}` +
      (typeof unguardedSeconds === 'number' ? `, ${formatDuration(unguardedSeconds)} in all` : '') + ' (grey).';
  }
  const { width, height } = chartSize();
  state.chart = drawChart($('charts'), sets, { selected: h.chartSel, zone: state.zone, width, height, xRange });
  $('chart-note').textContent = 'Drag across the chart to zoom in, double-click to zoom out; the cursor reads every sensor at once. ' +
    'Shaded bands are the alarm limits of the sensor chosen below; red dots are its readings outside them; grey spans had no limits in force.';
}

$('band-sensor').addEventListener('change', () => {
  const h = state.history;
  if (!h || !h.sets) return;
  h.chartSel = Number($('band-sensor').value) || 0;
  drawOverlay(h, true);
});

let resizeTimer = 0;
new ResizeObserver(() => {
  clearTimeout(resizeTimer);
  resizeTimer = setTimeout(() => {
    if (state.chart) state.chart.setSize(chartSize());
  }, 100);
}).observe($('charts'));

function clearReport() {
  for (const plot of state.reportPlots) plot.destroy();
  state.reportPlots = [];
  $('report').replaceChildren();
  $('history-print').disabled = true;
}

async function prepareReport(h) {
  const by = await operator();
  if (state.history !== h) return;
  clearReport();
  const sets = h.sets.map((set, i) => ({
    label: set.name ? `${sensorLabel(set)} · ${set.name}` : sensorLabel(set),
    columns: h.columns[i],
    summary: h.summary ? h.summary.bySensor.get(sensorKey(set.sn, set.id)) : null,
  }));
  state.reportPlots = buildReport($('report'), sets, {
    period: periodText(h.query), zone: state.zone, zoneText: zoneText(), by, activation: h.summary?.activation,
  });
  $('history-print').disabled = false;
}

// The service records each print in its audit trail first; a print it cannot
// record is not made.
$('history-print').addEventListener('click', async () => {
  const q = state.history?.query;
  try {
    if (q) await post('/Data/Device_Sensor_Report', { T_snid: buildSnid(q.sensors), Time_start: q.start, Time_end: q.end });
    window.print();
  } catch (e) {
    handleError(e);
  }
});
window.addEventListener('beforeprint', () => stampReport($('report'), state.zone));

// The devices shown are asked for live readings; a watch lasts five minutes
// from its last call, so a call a minute keeps it while the page shows them.
function startWatch(h) {
  const serials = [...new Set(h.query.sensors.map((s) => s.sn))].join('|');
  const call = () => {
    if (state.history !== h) return;
    post('/Data/Device_Watch', { T_sn: serials }).catch((e) => handleError(e, { quiet: true }));
  };
  call();
  h.watch = setInterval(call, WATCH_MS);
}

$('history-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  if (state.selected.size === 0) return;
  const range = readRange();
  if (range.error) {
    refuseRange(range.error);
    return;
  }
  clearNotice(notice);
  if (state.history) {
    state.history.abort.abort();
    clearInterval(state.history.watch);
  }
  const h = {
    query: historyQuery(range), abort: new AbortController(), page: 1,
    sets: null, columns: null, merged: null, summary: null, chartSel: 0,
  };
  state.history = h;
  saveState();
  clearChart();
  clearReport();
  $('chart-note').textContent = 'Loading the chart data…';
  startWatch(h);
  await loadHistoryPage(1);
  if (state.history !== h) return;
  try {
    const summaryCall = loadSummary(h.query.sensors, h.query.start, h.query.end, { signal: h.abort.signal })
      .catch((e) => {
        if (e instanceof SignedOutError || e.name === 'AbortError') throw e;
        return null;
      });
    // Awaited only after the rows: a rejection while they load is handled
    // there, not reported as unhandled.
    summaryCall.catch(() => {});
    const sets = await loadAll(h.query, 'Charting', h.abort.signal);
    const summary = await summaryCall;
    if (state.history !== h) return;
    if (summary) learnZone(summary.zone);
    h.summary = summary;
    h.sets = sets;
    h.columns = sets.map((set) => {
      const m = summary ? summary.bySensor.get(sensorKey(set.sn, set.id)) : null;
      return chartColumns(set.records, state.zone, m && Array.isArray(m.Gaps) ? m.Gaps : []);
    });
    if (sets.length > 1) {
      h.merged = mergeByTime(sets, true);
      showMergedPage(h, h.page);
    }
    renderSummary(h);
    renderExcursions(h);
    drawOverlay(h, false);
    hideProgress();
    await prepareReport(h);
  } catch (e) {
    if (state.history === h) hideProgress();
    handleError(e);
  }
});

