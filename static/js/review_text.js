// The words of a signed excursion review, for the data page and the printed
// report alike (no page state here, so the report can print them).
import { offsetAt, offsetLabel, wallText } from './zone.js';

export const REASONS = {
  door_open: 'Door open', defrost: 'Defrost', power: 'Power failure', equipment: 'Equipment fault',
  loading: 'Loading', sensor_fault: 'Sensor fault', other: 'Other',
};
export const IMPACTS = { none: 'No impact', product_assessed: 'Product assessed', product_rejected: 'Product rejected' };

/**
 * When a review was signed, in the zone every other time of the page is in
 * ("2027-01-03 18:00:00 UTC+08:00"); the service's UTC text when the zone is
 * not known.
 */
export function reviewMoment(at, zone) {
  const ms = typeof at === 'string' ? Date.parse(at) : NaN;
  if (!zone || !Number.isFinite(ms)) return at;
  return `${wallText(ms, zone)} ${offsetLabel(offsetAt(ms, zone))}`;
}

/** One line for an excursion's latest review, '' when it has none. */
export function reviewText(e, zone = null) {
  const r = e && e.Review;
  if (!r) return '';
  return `${REASONS[r.Reason] || r.Reason}, ${IMPACTS[r.Impact] || r.Impact}: ${r.Comment} ` +
    `(${r.By}, ${reviewMoment(r.At, zone)}${r.Supersedes ? `, replaces review ${r.Supersedes}` : ''})`;
}

/**
 * The report's line of an excursion's latest review: who signed it when, the
 * reason, the impact and the comment, and the review it supersedes.
 */
export function reviewRecordText(e, zone = null) {
  const r = e && e.Review;
  if (!r) return 'Not reviewed';
  const replaces = r.Supersedes ? `; supersedes review ${r.Supersedes}` : '';
  return `Reviewed by ${r.By} at ${reviewMoment(r.At, zone)}${replaces}. Reason: ${REASONS[r.Reason] || r.Reason}. ` +
    `Impact: ${IMPACTS[r.Impact] || r.Impact}. Comment: ${r.Comment}`;
}

/** The excursions of `list` without a review. */
export function unreviewedOf(list) {
  return list.filter((e) => !e.Review);
}
