#!/usr/bin/env bash
# Three instances behind nginx under wrk -c64 on GET /Login: throughput
# against one instance direct, a rolling restart (SIGTERM, wait for the exit,
# start, wait for /readyz) and kill -9 of one instance, each figure beside
# its floor.
#
#   bench/rolling_restart.sh [BINARY]     (default: a release build)
#
# Each instance is pinned to VELMORA_BENCH_CORES cores (default 2) so that
# one machine stands in for one host per instance; nginx and wrk get cores
# of their own. VELMORA_BENCH_SECONDS (default 10) per throughput run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

binary=${1:-}
if [ -z "$binary" ]; then
  build=build/release
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF >/dev/null
  cmake --build "$build" -j8 --target velmora >/dev/null
  binary=$build/velmora
fi
binary=$(realpath "$binary")
seconds=${VELMORA_BENCH_SECONDS:-10}
cores=${VELMORA_BENCH_CORES:-2}
n=3
for tool in wrk nginx curl taskset; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
total=$(nproc)
need=$((n * cores + 4 + 4))
[ "$total" -ge "$need" ] || echo "bench: $total cores, $need wanted: figures share cores" >&2

work=$(mktemp -d /tmp/velmora-rolling.XXXXXX)
chmod 755 "$work"
# shellcheck source=tools/instances.sh
. tools/instances.sh
cleanup() {
  instances_stop_all
  bench_stack_stop "$work/stack"
  rm -rf "$work"
}
trap cleanup EXIT
tools/stack.sh start "$work/stack" >/dev/null

# A public port with the n ports after it and n operations ports all free.
read -r public ops < <(python3 - "$n" <<'PY'
import random, socket, sys
n = int(sys.argv[1])
def free(p):
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(500):
    # Below the ephemeral range, so that no outgoing connection holds one.
    base = random.randint(20000, 31000)
    if all(free(p) for p in range(base, base + n + 1)) and all(free(p) for p in range(base + 100, base + 100 + n)):
        print(base, base + 100); sys.exit(0)
sys.exit("no free ports")
PY
)
instances_setup "$work/instances" "$binary" "$work/stack/app.conf" "$public" "$n" "$ops"
for ((i = 1; i <= n; i++)); do
  first=$(((i - 1) * cores % total))
  inst_cpus[i]="taskset -c $first-$((first + cores - 1))"
done
nginx_first=$((n * cores % total))
inst_nginx_cpus="taskset -c $nginx_first-$((nginx_first + 3))"
wrk_first=$(((n * cores + 4) % total))
wrk_cpus="taskset -c $wrk_first-$(((wrk_first + 3) % total))"
[ "$wrk_first" -le $(((wrk_first + 3) % total)) ] || wrk_cpus=""

# Prints "requests/s failed" of one wrk run: failed counts non-2xx/3xx
# answers and socket errors.
measure() {
  $wrk_cpus wrk -t4 -c64 -d"$1" "$2" | awk '
    /Requests\/sec:/ { rps = $2 }
    /Non-2xx or 3xx responses:/ { failed += $5 }
    /Socket errors:/ { gsub(",", ""); failed += $4 + $6 + $8 + $10 }
    END { printf "%d %d\n", rps, failed + 0 }'
}

for ((i = 1; i <= n; i++)); do instance_start "$i"; done
for ((i = 1; i <= n; i++)); do instance_wait_ready "$i"; done
nginx_start
url=http://127.0.0.1:$public/Login
measure 2s "$url" >/dev/null  # warm-up: templates, pools, nginx keep-alive

read -r direct _ < <(measure "${seconds}s" "http://127.0.0.1:$(inst_port 1)/Login")
read -r through through_failed < <(measure "${seconds}s" "$url")
# The same load on the instances directly, all at once: what this host gives
# without the proxy, the ceiling for the ratio.
load_pids=()
for ((i = 1; i <= n; i++)); do
  $wrk_cpus wrk -t2 -c$((64 / n)) -d"${seconds}s" "http://127.0.0.1:$(inst_port "$i")/Login" |
    awk '/Requests\/sec:/ { printf "%d\n", $2 }' >"$work/parallel.$i" &
  load_pids+=($!)
done
wait "${load_pids[@]}"
parallel=$(cat "$work"/parallel.* | awk '{ s += $1 } END { print s + 0 }')

# Rolling restart under load; each instance rejoins nginx before the next.
roll_seconds=$((n * (inst_fail_timeout + 3) + 6))
measure "${roll_seconds}s" "$url" >"$work/roll" &
load=$!
sleep 2
roll_start=$(date +%s.%N)
for ((i = 1; i <= n; i++)); do instance_restart "$i"; done
roll_end=$(date +%s.%N)
wait "$load"
read -r _ roll_failed <"$work/roll"

# kill -9 of one instance under load; it comes back afterwards.
measure "${seconds}s" "$url" >"$work/kill" &
load=$!
sleep 3
kill -KILL "${inst_pids[2]}"
wait "${inst_pids[2]}" 2>/dev/null || true
instance_start 2
wait "$load"
read -r _ kill_failed <"$work/kill"
instance_wait_ready 2

ratio=$(awk -v a="$through" -v b="$direct" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
verdict() { if awk -v v="$1" -v f="$2" "BEGIN { exit !(v $3 f) }"; then echo ok; else echo BELOW; fi; }
printf '%-44s %12s   %s\n' "figure" "value" "floor"
printf '%-44s %12s   %s\n' "GET /Login, 1 instance direct (req/s)" "$direct" "-"
printf '%-44s %12s   %s\n' "GET /Login, $n instances via nginx (req/s)" "$through" "-"
printf '%-44s %12s   %s %s\n' "  ratio" "$ratio" ">= 2.5" "$(verdict "$ratio" 2.5 '>=')"
printf '%-44s %12s   %s %s\n' "  failed requests" "$through_failed" "0" "$(verdict "$through_failed" 0 '<=')"
printf '%-44s %12s   %s\n' "GET /Login, $n instances direct at once (req/s)" "$parallel" "-"
printf '%-44s %12s   %s\n' "  ratio without the proxy (host ceiling)" \
  "$(awk -v a="$parallel" -v b="$direct" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "-"
printf '%-44s %12s   %s %s\n' "rolling restart, failed requests" "$roll_failed" "0" "$(verdict "$roll_failed" 0 '<=')"
printf '%-44s %12s   %s\n' "  restart of all $n, with rejoin waits (s)" "$(awk -v a="$roll_start" -v b="$roll_end" 'BEGIN { printf "%.1f", b - a }')" "-"
printf '%-44s %12s   %s %s\n' "kill -9 of one, failed requests" "$kill_failed" "<= 64" "$(verdict "$kill_failed" 64 '<=')"
