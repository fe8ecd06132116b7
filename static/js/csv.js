// CSV text for spreadsheets: RFC 4180 quoting, CRLF lines, a UTF-8 byte-order
// mark so spreadsheet programs pick the right encoding.

// Cells starting with these are run as formulas by spreadsheet programs.
const FORMULA_START = /^[=+\-@\t\r]/;
const NEEDS_QUOTES = /[",\r\n]/;

/** One cell: numbers as written, text guarded against formulas and quoted when needed. */
export function csvCell(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'number') return Number.isFinite(value) ? String(value) : '';
  let text = String(value);
  if (FORMULA_START.test(text)) text = `'${text}`;
  if (NEEDS_QUOTES.test(text)) text = `"${text.replaceAll('"', '""')}"`;
  return text;
}

/** One line of cells, without the line end. */
export function csvLine(cells) {
  return cells.map(csvCell).join(',');
}

/** The whole document: BOM, header line, one line per row, each ended by CRLF. */
export function buildCsv(header, rows) {
  const lines = new Array(rows.length + 1);
  lines[0] = csvLine(header);
  for (let i = 0; i < rows.length; i++) lines[i + 1] = csvLine(rows[i]);
  return `\uFEFF${lines.join('\r\n')}\r\n`;
}

/**
 * The header of the history export: the zone (not one offset, which clock
 * changes make wrong for some rows) on the wall-time column, units on values
 * and limits, then each row's time with its own offset and in UTC.
 */
export function historyHeader(zone) {
  return [
    'Serial', 'Sensor', 'Name', `Time (${zone})`, 'Temperature (°C)', 'Humidity (%RH)', 'Site',
    'T lower (°C)', 'T upper (°C)', 'RH lower (%RH)', 'RH upper (%RH)', 'Time (ISO 8601, own offset)', 'Time (UTC)',
  ];
}

function compactTime(text) {
  return text.replaceAll('-', '').replaceAll(':', '').replace(' ', 'T');
}

/**
 * The export's file name: the sensors ("SN-id", joined by "_", the first
 * eight and a count of the rest) and the range, or "all" for the whole
 * history. Only letters, digits, "-", "_" and "." remain.
 */
export function exportFileName(sensors, start, end) {
  const shown = sensors.slice(0, 8).map((s) => `${s.sn}-${s.id}`);
  if (sensors.length > 8) shown.push(`and${sensors.length - 8}more`);
  const range = start && end ? `${compactTime(start)}_${compactTime(end)}` : 'all';
  return `velmora_${shown.join('_')}_${range}.csv`.replaceAll(/[^A-Za-z0-9._-]/g, '');
}
