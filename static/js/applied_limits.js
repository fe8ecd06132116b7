// The limits a reading of the history was held to when the history gives
// none: the history names only limit sets in force now, while the summary
// lists every set the period's readings named, withdrawn ones too.

/**
 * The set of `summary` that a record without limits, taken at instant `at`
 * (seconds), was held to: the one set no longer in force whose readings span
 * `at`. None (null) when the summary found unguarded time, since the record
 * may then be unguarded, or when no such set or more than one spans `at`.
 */
export function withdrawnSetAt(summary, at) {
  if (!summary || typeof at !== 'number' || !Number.isFinite(at)) return null;
  if ((summary.T?.Unguarded_s ?? 0) > 0 || (summary.RH?.Unguarded_s ?? 0) > 0) return null;
  const sets = Array.isArray(summary.Limit_sets) ? summary.Limit_sets : [];
  const covering = sets.filter((l) => Date.parse(l.First_at) / 1000 <= at && at <= Date.parse(l.Last_at) / 1000);
  if (covering.length !== 1 || covering[0].In_force) return null;
  return covering[0];
}
