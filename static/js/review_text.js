// The words of a signed excursion review, for the data page and the printed
// report alike (no page state here, so the report can print them).

export const REASONS = {
  door_open: 'Door open', defrost: 'Defrost', power: 'Power failure', equipment: 'Equipment fault',
  loading: 'Loading', sensor_fault: 'Sensor fault', other: 'Other',
};
export const IMPACTS = { none: 'No impact', product_assessed: 'Product assessed', product_rejected: 'Product rejected' };

/** One line for an excursion's latest review, '' when it has none. */
export function reviewText(e) {
  const r = e && e.Review;
  if (!r) return '';
  return `${REASONS[r.Reason] || r.Reason}, ${IMPACTS[r.Impact] || r.Impact}: ${r.Comment} ` +
    `(${r.By}, ${r.At}${r.Supersedes ? `, replaces review ${r.Supersedes}` : ''})`;
}

/**
 * The report's line of an excursion's latest review: who signed it when, the
 * reason, the impact and the comment, and the review it supersedes.
 */
export function reviewRecordText(e) {
  const r = e && e.Review;
  if (!r) return 'Not reviewed';
  const replaces = r.Supersedes ? `; supersedes review ${r.Supersedes}` : '';
  return `Reviewed by ${r.By} at ${r.At}${replaces}. Reason: ${REASONS[r.Reason] || r.Reason}. ` +
    `Impact: ${IMPACTS[r.Impact] || r.Impact}. Comment: ${r.Comment}`;
}

/** The excursions of `list` without a review. */
export function unreviewedOf(list) {
  return list.filter((e) => !e.Review);
}
