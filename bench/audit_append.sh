#!/usr/bin/env bash
# Appending to the audit trail: the database round trips of one append (the
# server's own counts of prepared-statement commands), and 4 processes
# appending 10,000 rows each at once to one company's chain, which must come
# out as one unbroken chain of 40,000 rows without gaps in its sequence.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=${BENCH_BUILD:-build/bench-audit}
bench_build "$build" audit_append_bench
bench=$build/bench/audit_append_bench

stack=$(mktemp -d /tmp/velmora-bench-stack.XXXXXX)
cleanup() {
  bench_stack_stop "$stack"
}
trap cleanup EXIT
bench_stack_start "$stack"

db=bench_audit
bench_database "$db"
processes=4
each=10000
company=2
fail=0

read -r trips connections < <("$bench" "$db" trips 2000)
printf '%-44s %8s   floor %s\n' "round trips per append (alone)" "$trips" "<= 2"
printf '%-44s %8s   floor %s\n' "connections opened meanwhile" "$connections" "0"
awk -v t="$trips" 'BEGIN { exit !(t <= 2) }' || fail=1
[ "$connections" -eq 0 ] || fail=1

pids=()
started=$(date +%s.%N)
for i in $(seq 1 $processes); do
  "$bench" "$db" append $company $each >"$stack/append_$i.out" 2>&1 &
  pids+=($!)
done
failed_processes=0
for pid in "${pids[@]}"; do
  wait "$pid" || failed_processes=$((failed_processes + 1))
done
ended=$(date +%s.%N)
cat "$stack"/append_*.out | sed 's/^/  /'
wall=$(awk -v a="$started" -v b="$ended" 'BEGIN { printf "%.2f", b - a }')
rate=$(awk -v w="$wall" -v n=$((processes * each)) 'BEGIN { printf "%.0f", n / w }')
printf '%-44s %8s s (%s rows/s)\n' "$processes x $each appends at once" "$wall" "$rate"
printf '%-44s %8s   floor %s\n' "processes with a failed append" "$failed_processes" "0"
[ "$failed_processes" -eq 0 ] || fail=1

read -r rows state broken < <("$bench" "$db" verify $company)
last=$(sql "SELECT MAX(t_seq), COUNT(DISTINCT t_seq) FROM velmora_audit WHERE t_pid = $company" |
  tail -1)
read -r max_seq distinct <<<"$last"
printf '%-44s %8s   floor %s\n' "rows in the chain" "$rows" "$((processes * each))"
printf '%-44s %8s   floor %s\n' "chain" "$state" "intact (first broken: $broken)"
printf '%-44s %8s   floor %s\n' "largest seq / distinct seqs" "$max_seq/$distinct" \
  "$((processes * each))/$((processes * each))"
[ "$rows" -eq $((processes * each)) ] || fail=1
[ "$state" = intact ] || fail=1
[ "$max_seq" -eq $((processes * each)) ] && [ "$distinct" -eq $((processes * each)) ] || fail=1

if [ $fail -ne 0 ]; then
  echo "audit_append: a floor was missed"
  exit 1
fi
echo "audit_append: every floor held"
