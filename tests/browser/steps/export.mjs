// The service's CSV export beside the file the data page used to build from
// the history answer (the same placement, limits and cells), through the
// hour Asia/Shanghai repeated on 15 September 1991.
import assert from 'node:assert/strict';

const FOLD = [
  // sensor, wall time, temperature: storage order, the second pass after the step back
  ['VMCR240001', 3, '1991-09-15 00:50:00', 4.5],
  ['VMCR240001', 3, '1991-09-15 01:10:00', 9.25],
  ['VMCR240001', 3, '1991-09-15 01:40:00', -1],
  ['VMCR240002', 2, '1991-09-15 01:15:00', 5],
  ['VMCR240001', 3, '1991-09-15 01:10:00', 4],
  ['VMCR240001', 3, '1991-09-15 01:40:00', 3.5],
  ['VMCR240001', 3, '1991-09-15 02:10:00', 6],
];

export async function serverExportSteps({ step, page, sql, parseCsv }) {
  await step('the server\'s export holds the rows the page\'s own CSV held, through a repeated hour', async () => {
    for (const [sn, id, time, t] of FOLD) {
      // The limit set of the sensor's newest reading, so the row carries limits.
      await sql(`INSERT INTO z_device_data_${sn} (t_id, t_sp, t_t, t_rh, t_site, t_time)
        SELECT ${id}, t_sp, ${t}, 55, 'fold', '${time}' FROM z_device_data_${sn}
        WHERE t_id = ${id} ORDER BY t_time DESC LIMIT 1`);
    }
    try {
      const { server, browser } = await page.evaluate(async () => {
        const { historyInstants } = await import('/static/js/instants.js');
        const { buildCsv, historyHeader } = await import('/static/js/csv.js');
        const { buildSnid, recordLimits } = await import('/static/js/history.js');
        const sensors = [{ sn: 'VMCR240001', id: 3 }, { sn: 'VMCR240002', id: 2 }];
        const range = { Time_start: '1991-09-15 00:00:00', Time_end: '1991-09-15 23:59:59' };
        const post = (path, fields) => fetch(path, {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams(fields).toString(),
        });
        const sets = [];
        for (const s of sensors) {
          const answer = await (await post('/Data/Device_Sensor_Data_More',
            { T_snid: buildSnid([s]), ...range, page: '1', page_z: '9999' })).json();
          sets.push({ sn: s.sn, id: s.id, records: answer.Data.DeviceSensor_data || [] });
        }
        // As the export button built its file before the service made it.
        const rows = historyInstants(sets, 'Asia/Shanghai').map(({ set, r, iso, utc }) => {
          const limits = recordLimits(r);
          return [set.sn, r.T_id, r.T_name, r.T_time, r.T_t, r.T_rh, r.T_Site,
            limits.t ? limits.t[0] : null, limits.t ? limits.t[1] : null,
            limits.rh ? limits.rh[0] : null, limits.rh ? limits.rh[1] : null, iso, utc];
        });
        const file = await post('/Data/Device_Sensor_Export', { T_snid: buildSnid(sensors), ...range, Format: 'csv' });
        return { server: await file.text(), browser: buildCsv(historyHeader('Asia/Shanghai'), rows) };
      });
      const ours = parseCsv(browser.slice(1));
      const theirs = parseCsv(server.slice(1));
      const rows = theirs.slice(theirs.findIndex((r) => r[0] === 'Serial'));
      assert.equal(rows.length, FOLD.length + 1);
      assert.deepEqual(rows.map((r) => r.slice(0, 13)), ours, 'the same columns and cells, row by row');
      assert.deepEqual(rows.slice(1).map((r) => r[11].slice(-6)),
        ['+09:00', '+09:00', '+09:00', '+09:00', '+08:00', '+08:00', '+08:00'], 'the repeated hour in order');
      const state = (v, lo, hi) => (lo === '' ? 'unguarded' : v > +hi ? 'above' : v < +lo ? 'below' : 'in');
      assert.deepEqual(rows.slice(1).map((r) => r[13]), rows.slice(1).map((r) => state(+r[4], r[7], r[8])));
    } finally {
      for (const sn of ['VMCR240001', 'VMCR240002']) await sql(`DELETE FROM z_device_data_${sn} WHERE t_site = 'fold'`);
    }
  });
}
