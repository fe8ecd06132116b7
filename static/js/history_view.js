// The history of the selected sensors: the readings table (several sensors
// merged by time), the summary and excursions, one chart of them all, the
// printable report and the live watch of the devices shown.
import {
  NetworkError, SignedOutError, clearNotice, el, formatBytes, notify, post, postStreamed, withRetry,
} from './api.js';
import { PALETTE, chartColumns, drawChart, sensorColor, seriesColumns } from './chart.js';
import { buildSnid, classify, limitPair, recordLimits } from './history.js';
import { withdrawnSetAt } from './applied_limits.js';
import { civilSeconds, isoOffset, mergeByInstant, placeHistory } from './instants.js';
import { pageWindow, renderPager } from './pager.js';
import { loadSeries } from './series.js';
import { buildReport, excursionRows, operator, setReportDigest, stampReport } from './report.js';
import { summaryRow } from './summary_table.js';
import { periodZoneText, readingsSpanText } from './report_text.js';
import {
  describeSummary, excursionsOf, formatDuration, formatPercent, formatValue, loadSummary, sensorKey, summaryFrom,
} from './summary.js';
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

function limitCell(pair, i, withdrawn) {
  if (!pair) return el('td', { class: 'num muted', text: '—' });
  if (!withdrawn) return el('td', { class: 'num', text: fmt(pair[i]) });
  return el('td', { class: 'num withdrawn', text: fmt(pair[i]), title: `Limit set ${withdrawn.ID}, no longer in force` });
}

// The limits of a record: its own, or those of the withdrawn set the summary
// held it to (the history leaves those out).
function limitsOf(h, sn, r, offset) {
  const own = recordLimits(r);
  if (own.t || own.rh || !h?.summary || sn === null || typeof offset !== 'number') return { ...own, withdrawn: null };
  const withdrawn = withdrawnSetAt(h.summary.bySensor.get(sensorKey(sn, r.T_id)), civilSeconds(r.T_time) - offset);
  if (!withdrawn) return { ...own, withdrawn: null };
  return {
    t: limitPair(withdrawn.T_Tlower, withdrawn.T_Tupper), rh: limitPair(withdrawn.T_RHlower, withdrawn.T_RHupper), withdrawn,
  };
}

// Whether the times of the history carry their offsets: the period has a
// clock change, so a wall time may stand for two instants.
function withOffsets(h, rows) {
  if (h?.summary && [...h.summary.bySensor.values()].some((m) => Array.isArray(m.Zone_changes) && m.Zone_changes.length > 0)) return true;
  return new Set(rows.map((x) => x.offset).filter((o) => typeof o === 'number')).size > 1;
}

/**
 * Rows [{sn, r, offset}]; `sn` null while the sensor of a row is not known
 * yet, `offset` that of the row's instant (null when not placed).
 */
function renderHistoryRows(rows) {
  const h = state.history;
  if (h) h.shownRows = rows;
  const offsets = withOffsets(h, rows);
  historyBody.replaceChildren();
  for (const { sn, r, offset } of rows) {
    const limits = limitsOf(h, sn, r, offset);
    const time = offsets && typeof offset === 'number' ? `${r.T_time} ${isoOffset(offset)}` : r.T_time;
    historyBody.append(el('tr', {},
      el('td', { text: sn ?? '…' }),
      el('td', { class: 'num', text: fmt(r.T_id) }),
      el('td', { class: 'clip', text: r.T_name, title: r.T_name || null }),
      el('td', { text: time }),
      valueCell(r.T_t, limits.t),
      valueCell(r.T_rh, limits.rh),
      el('td', { class: 'clip', text: r.T_Site, title: r.T_Site || null }),
      limitCell(limits.t, 0, limits.withdrawn), limitCell(limits.t, 1, limits.withdrawn),
      limitCell(limits.rh, 0, limits.withdrawn), limitCell(limits.rh, 1, limits.withdrawn)));
  }
  labelCells($('history-table'));
  $('history-table').hidden = rows.length === 0;
  $('history-empty').hidden = rows.length > 0;
}

function historyNoun(n) {
  return n === 1 ? 'measurement' : 'measurements';
}

// Several sensors: the page shows their readings merged by instant, paged here.
function showMergedPage(h, page) {
  const n = h.merged.length;
  const pages = Math.ceil(n / h.query.page_z);
  const p = Math.min(Math.max(page, 1), Math.max(pages, 1));
  h.page = p;
  const from = (p - 1) * h.query.page_z;
  renderHistoryRows(h.merged.slice(from, from + h.query.page_z).map(({ set, r, offset }) => ({ sn: set.sn, r, offset })));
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
    const placed = placeHistory(records, state.zone);
    renderHistoryRows(records.map((r, i) => ({ sn: one, r, offset: placed[i] ? placed[i].offset : null })));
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
  const zoneLine = h.summary ? periodZoneText(state.zone, [...h.summary.bySensor.values()], '') : '';
  for (const span of document.querySelectorAll('.period-zone')) {
    span.dataset.period = zoneLine;
    span.textContent = zoneLine || zoneText();
  }
  if (!h.summary) {
    $('summary-period').textContent += ' The summary is not available right now.';
    return;
  }
  const changes = new Set();
  for (const m of h.summary.bySensor.values()) {
    for (const c of Array.isArray(m.Zone_changes) ? m.Zone_changes : []) changes.add(`${c.At} (UTC${c.From} to UTC${c.To})`);
  }
  if (changes.size > 0) $('summary-period').textContent += ` Clock changed at ${[...changes].join(', ')}; durations are elapsed time.`;
  // The rows shown before the summary came learn whether to carry offsets.
  if (h.shownRows) renderHistoryRows(h.shownRows);
  h.query.sensors.forEach((s, n) => body.append(summaryRow(sensorLabel(s), h.summary.bySensor.get(sensorKey(s.sn, s.id)) || {}, n)));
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

const PATTERN_TEXT = ['', ' (dashed line, ■ markers)', ' (dotted line, ◆ markers)', ' (dash-dot line, ● markers)'];

function patternText(i) {
  return PATTERN_TEXT[Math.floor(i / PALETTE.length) % PATTERN_TEXT.length];
}

// One box per sensor: whose limit bands and unguarded spans the chart shows.
function renderBandPick(h, sets) {
  const box = $('band-sensor');
  box.replaceChildren(el('legend', { text: 'Limits shown for' }), ...sets.map((s, i) => {
    const input = el('input', { type: 'checkbox', name: 'band', value: String(i), checked: h.bands.includes(i) });
    input.addEventListener('change', () => {
      h.bands = [...box.querySelectorAll('input[name=band]:checked')].map((x) => Number(x.value));
      drawOverlay(h, true);
    });
    return el('label', { class: 'check' }, input,
      el('span', { class: 'swatch', style: `background:${sensorColor(i)}`, 'aria-hidden': 'true' }), s.label);
  }));
}

function unguardedNote(h) {
  let runs = 0;
  let seconds = null;
  let withdrawn = 0;
  for (const i of h.bands) {
    const set = h.sets[i];
    runs += h.columns[i].unguarded.length;
    const m = h.summary?.bySensor.get(sensorKey(set.sn, set.id));
    if (typeof m?.T?.Unguarded_s === 'number') seconds = (seconds ?? 0) + m.T.Unguarded_s;
    // The history shows no limits under a set no longer in force; the
    // summary still holds those readings to the limits they name.
    withdrawn += (Array.isArray(m?.Limit_sets) ? m.Limit_sets : []).filter((l) => !l.In_force).length;
  }
  if (h.bands.length === 0) return 'No limits shown: tick a sensor.';
  if (runs === 0) return 'No unguarded period.';
  if (withdrawn > 0 && seconds === 0) {
    return `${runs === 1 ? '1 period' : `${runs} periods`} under a limit set ` +
      'not in force now (grey); the summary holds its readings to that set\'s limits.';
  }
  return `${runs === 1 ? '1 unguarded period' : `${runs} unguarded periods`}` +
    (seconds !== null ? `, ${formatDuration(seconds)} in all` : '') + ' (grey).';
}

function drawOverlay(h, keepZoom) {
  const xRange = keepZoom && state.chart ? [state.chart.scales.x.min, state.chart.scales.x.max] : null;
  clearChart();
  const sets = chartSets(h);
  const readings = sets.reduce((n, s) => n + s.columns.readings, 0);
  const lines = h.sets.map((set, i) => {
    const summary = h.summary ? h.summary.bySensor.get(sensorKey(set.sn, set.id)) : null;
    const c = h.columns[i];
    const text = summary
      ? describeSummary(sensorLabel(set), summary)
      : `${sensorLabel(set)}: ${c.readings} readings, ${c.outCount} outside their limits.`;
    return el('p', { class: 'chart-line' },
      el('span', { class: 'swatch', style: `background:${sensorColor(i)}`, 'aria-hidden': 'true' }), text + patternText(i));
  });
  $('chart-text').replaceChildren(...lines);
  if (readings === 0) {
    $('chart-note').textContent = 'No measurement to chart in this range.';
    return;
  }
  renderBandPick(h, sets);
  $('chart-tools').hidden = false;
  $('unguarded-note').textContent = unguardedNote(h);
  const { width, height } = chartSize();
  state.chart = drawChart($('charts'), sets, { bands: h.bands, zone: state.zone, width, height, xRange });
  const bucketed = sets.some((s) => s.columns.bucketed);
  $('chart-note').textContent = 'Drag across the chart to zoom in, double-click to zoom out; the cursor reads every sensor at once. ' +
    (bucketed ? 'Over a long period each sensor is drawn as the band from its lowest to its highest reading. ' : '') +
    'Every excursion is marked in its sensor\'s colour (▲ above the upper limit, ▼ below the lower one, at its extreme); ' +
    'strips at the foot are gaps in the recording. Shaded bands are the alarm limits of the sensors ticked below ' +
    '(temperature dashed, humidity dotted); grey spans had no limits in force.';
}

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

// `summary`: the one to print, the history's own unless the service answered a newer one.
async function prepareReport(h, summary = h.summary) {
  const by = await operator();
  if (state.history !== h) return false;
  clearReport();
  const sets = h.sets.map((set, i) => ({
    label: set.name ? `${sensorLabel(set)} · ${set.name}` : sensorLabel(set),
    columns: h.columns[i],
    summary: summary ? summary.bySensor.get(sensorKey(set.sn, set.id)) : null,
  }));
  const span = h.query.start ? '' : readingsSpanText(sets.map((set) => set.summary));
  state.reportPlots = buildReport($('report'), sets, {
    period: span ? `${periodText(h.query)}, readings from ${span}` : periodText(h.query), zone: state.zone, zoneText: zoneText(), by, activation: summary?.activation,
  });
  $('history-print').disabled = false;
  return true;
}

// The service records each print in its audit trail first; a print it cannot
// record is not made. It answers the summary it recorded with its digest, and
// the report is printed from that summary, so the digest is of what it shows.
$('history-print').addEventListener('click', async () => {
  const h = state.history;
  const q = h?.query;
  try {
    if (q) {
      const answer = await post('/Data/Device_Sensor_Report', { T_snid: buildSnid(q.sensors), Time_start: q.start, Time_end: q.end });
      const data = answer.Data && typeof answer.Data === 'object' ? answer.Data : {};
      if (!(await prepareReport(h, summaryFrom(data.Summary)))) return;
      setReportDigest($('report'), typeof data.Digest === 'string' ? data.Digest : null);
    }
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

// The summary of the history on screen, tried again with growing waits while
// it fails; null when it stays out of reach (the page then goes without it).
async function loadSummaryRetrying(h) {
  const q = h.query;
  try {
    return await withRetry(() => loadSummary(q.sensors, q.start, q.end, { signal: h.abort.signal }), {
      signal: h.abort.signal,
      onRetry: (e, ms) => {
        if (state.history !== h) return;
        notify(notice, 'error', `The summary could not be loaded: ${e.message} Trying again in ${Math.round(ms / 1000)} s.`);
      },
    });
  } catch (e) {
    if (e instanceof SignedOutError || e.name === 'AbortError') throw e;
    if (state.history === h) notify(notice, 'error', `The summary is not available: ${e.message}`);
    return null;
  } finally {
    if (state.history === h && notice.textContent.startsWith('The summary could not be loaded')) clearNotice(notice);
  }
}

// The chart's series; null from a service that has none to offer (an older
// instance during an upgrade), whose readings are charted instead.
async function loadChartSeries(h) {
  try {
    return await loadSeries(h.query.sensors, h.query.start, h.query.end, { signal: h.abort.signal });
  } catch (e) {
    if (e instanceof NetworkError && e.status === 404) return null;
    throw e;
  }
}

function columnsOf(h, series) {
  return h.sets.map((set, i) => {
    const key = sensorKey(set.sn, set.id);
    const m = h.summary ? h.summary.bySensor.get(key) : null;
    if (series) return seriesColumns(series.bySensor.get(key), m && Array.isArray(m.Limit_sets) ? m.Limit_sets : null);
    return chartColumns(h.records[i].records, state.zone, m && Array.isArray(m.Gaps) ? m.Gaps : []);
  });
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
  const query = historyQuery(range);
  const h = {
    query, abort: new AbortController(), page: 1,
    sets: query.sensors, records: null, columns: null, merged: null, summary: null, bands: [0],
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
    showProgress(null, 'Loading the summary and the chart…');
    const [summary, series] = await Promise.all([loadSummaryRetrying(h), loadChartSeries(h)]);
    if (state.history !== h) return;
    if (summary) learnZone(summary.zone);
    if (series) learnZone(series.zone);
    h.summary = summary;
    // Without the series the chart is drawn from the readings themselves.
    if (!series) {
      h.records = await loadAll(h.query, 'Charting', h.abort.signal);
      if (state.history !== h) return;
    }
    h.columns = columnsOf(h, series);
    renderSummary(h);
    renderExcursions(h);
    drawOverlay(h, false);
    await prepareReport(h);
    if (state.history !== h) return;
    // Several sensors are listed merged by instant, so their readings come
    // to the page; one sensor's are paged by the service, unless a clock
    // change makes wall-clock order interleave the passes of a repeated hour.
    if (h.sets.length > 1 || withOffsets(h, [])) {
      if (!h.records) h.records = await loadAll(h.query, 'Listing', h.abort.signal);
      if (state.history !== h) return;
      h.merged = mergeByInstant(h.records, state.zone);
      showMergedPage(h, h.page);
    }
    hideProgress();
  } catch (e) {
    if (state.history === h) hideProgress();
    handleError(e);
  }
});
