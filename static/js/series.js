// The service's downsampled series of a period for the chart: each sensor's
// readings when they are few, else buckets of min/max with the peak of every
// excursion and every gap, so a year of readings costs a few thousand points.
import { post } from './api.js';
import { buildSnid } from './history.js';
import { sensorKey } from './summary.js';

/** Points asked for: about two per pixel of a wide chart. */
export const SERIES_POINTS = 2000;

/**
 * The series of `sensors` ([{sn, id}]) between the request bounds `start`
 * and `end`, as {zone, bySensor: Map key -> {Count, Readings, Buckets, Peaks, Gaps}}.
 * Throws like post().
 */
export async function loadSeries(sensors, start, end, { points = SERIES_POINTS, signal } = {}) {
  const answer = await post('/Data/Device_Sensor_Series', {
    T_snid: buildSnid(sensors), Time_start: start, Time_end: end, Points: points,
  }, { signal });
  const data = answer.Data && typeof answer.Data === 'object' ? answer.Data : {};
  const bySensor = new Map();
  for (const s of Array.isArray(data.Sensors) ? data.Sensors : []) bySensor.set(sensorKey(s.T_sn, s.T_id), s);
  return { zone: typeof data.Zone === 'string' ? data.Zone : '', bySensor };
}
