#!/usr/bin/env bash
# Three instances behind the project's nginx (tools/instances.sh): throughput
# of GET /Login against one instance direct and through nginx, then, under a
# load of signed-in POST /Data/Device_Sensor_List and GET /Login (wrk -c64),
# a rolling restart (SIGTERM, wait for the exit, start, wait for /readyz) and
# kill -9 of one instance. Answers are counted by kind for each phase and
# printed beside the phase's floor; exits non-zero when a floor is missed.
#
#   bench/rolling_restart.sh [BINARY]     (default: a release build; the demo
#                                          tool is taken from beside BINARY)
#
# Each instance is pinned to VELMORA_BENCH_CORES cores (default 2) so that
# one machine stands in for one host per instance; nginx and wrk get cores
# of their own. VELMORA_BENCH_SECONDS (default 10) per throughput run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

bench_binary "${1:-}" velmora velmora_demo
bench_demo
seconds=${VELMORA_BENCH_SECONDS:-10}
cores=${VELMORA_BENCH_CORES:-2}
n=3
connections=64
bench_need wrk nginx curl taskset python3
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
public=$(free_port_block $((n + 1)) "$n")
ops=$((public + 100))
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

# The demo company and its operator, in the stores all instances share.
password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
(cd "$inst_dir/i1" && VELMORA_DEMO_PASSWORD=$password VELMORA_DEMO_PASSWORD_FILE="$work/demo-password" \
  "$demo" >"$work/demo.log" 2>&1) || { cat "$work/demo.log" >&2; exit 1; }

# Prints "requests/s" of one plain wrk run.
measure() {
  $wrk_cpus wrk -t4 -c$connections -d"$1" "$2" | awk '/Requests\/sec:/ { printf "%d\n", $2 }'
}

# The mixed load: a signed-in POST and GET /Login in turn on every
# connection; done() prints "2xx 502 other connection-errors requests/s".
cat >"$work/mixed.lua" <<'LUA'
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args)
  local headers = {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Cookie"] = "User_tokey=" .. args[1],
  }
  requests = {
    wrk.format("POST", "/Data/Device_Sensor_List", headers, "page=1&page_z=10"),
    wrk.format("GET", "/Login"),
  }
  turn, ok, bad_gateway, other = 0, 0, 0, 0
end
function request()
  turn = turn % 2 + 1
  return requests[turn]
end
function response(status)
  if status >= 200 and status < 300 then ok = ok + 1
  elseif status == 502 then bad_gateway = bad_gateway + 1
  else other = other + 1 end
end
function done(summary)
  local o, b, x = 0, 0, 0
  for _, t in ipairs(threads) do
    o, b, x = o + t:get("ok"), b + t:get("bad_gateway"), x + t:get("other")
  end
  local e = summary.errors
  io.write(string.format("kinds %d %d %d %d %d\n", o, b, x, e.connect + e.read + e.write + e.timeout,
    math.floor(summary.requests / (summary.duration / 1e6))))
end
LUA
# Starts the mixed load for up to $1 seconds into file $2; stop_load ends it early.
start_load() {
  $wrk_cpus wrk -t4 -c$connections -d"$1s" -s "$work/mixed.lua" "http://127.0.0.1:$public/" -- "$token" \
    >"$2" 2>&1 &
  load=$!
}
# wrk prints its summary on SIGINT.
stop_load() {
  kill -INT "$load" 2>/dev/null || true
  wait "$load" || true
}

for ((i = 1; i <= n; i++)); do instance_start "$i"; done
for ((i = 1; i <= n; i++)); do instance_wait_ready "$i"; done
nginx_start

token=$(curl -s --data-urlencode vorn_username=demo --data-urlencode "vorn_password=$password" \
  "http://127.0.0.1:$public/Login_verification" |
  python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["Data"] if d.get("Code") == 200 else "")')
[ -n "$token" ] || { echo "bench: the demo operator could not sign in" >&2; exit 1; }
listed=$(curl -s -b "User_tokey=$token" -d 'page=1&page_z=10' "http://127.0.0.1:$public/Data/Device_Sensor_List" |
  python3 -c 'import json, sys; d = json.load(sys.stdin); print(d.get("Code"))')
[ "$listed" = 200 ] || { echo "bench: Device_Sensor_List answers Code $listed signed in" >&2; exit 1; }

url=http://127.0.0.1:$public/Login
measure 2s "$url" >/dev/null  # warm-up: templates, pools, nginx keep-alive
direct=$(measure "${seconds}s" "http://127.0.0.1:$(inst_port 1)/Login")
through=$(measure "${seconds}s" "$url")
# The same load on the instances directly, all at once: what this host gives
# without the proxy, the ceiling for the ratio.
load_pids=()
for ((i = 1; i <= n; i++)); do
  $wrk_cpus wrk -t2 -c$((connections / n)) -d"${seconds}s" "http://127.0.0.1:$(inst_port "$i")/Login" |
    awk '/Requests\/sec:/ { printf "%d\n", $2 }' >"$work/parallel.$i" &
  load_pids+=($!)
done
wait "${load_pids[@]}"
parallel=$(cat "$work"/parallel.* | awk '{ s += $1 } END { print s + 0 }')

# Rolling restart under the mixed load; each instance rejoins nginx before
# the next. Each stop is timed: the drain ends once nginx has let go.
start_load 600 "$work/roll"
sleep 2
roll_start=$(date +%s.%N)
declare -a drain_seconds=() drain_cut=()
for ((i = 1; i <= n; i++)); do
  t0=$(date +%s.%N)
  instance_stop "$i"
  drain_seconds[i]=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  drain_cut[i]=$(sed -n 's/.*drained, \([0-9]*\) connections cut.*/\1/p' "$inst_dir/i$i/out.log" | tail -1)
  instance_start "$i"
  instance_wait_ready "$i"
  sleep "$inst_fail_timeout.5"
done
roll_end=$(date +%s.%N)
sleep 1
stop_load
read -r _ roll_ok roll_502 roll_other roll_errors roll_rps < <(grep '^kinds' "$work/roll")

# kill -9 of one instance under the mixed load; it comes back afterwards.
start_load 600 "$work/kill"
sleep 3
kill -KILL "${inst_pids[2]}"
wait "${inst_pids[2]}" 2>/dev/null || true
instance_start 2
instance_wait_ready 2
sleep "$inst_fail_timeout.5"
stop_load
read -r _ kill_ok kill_502 kill_other kill_errors kill_rps < <(grep '^kinds' "$work/kill")

missed=0
# check VALUE FLOOR OP: sets verdict, and missed when VALUE OP FLOOR fails.
check() {
  if awk -v v="$1" -v f="$2" "BEGIN { exit !(v $3 f) }"; then verdict=ok; else verdict=BELOW missed=1; fi
}
ratio=$(awk -v a="$through" -v b="$direct" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
roll_failed=$((roll_502 + roll_other + roll_errors))
kill_failed=$((kill_502 + kill_other + kill_errors))
printf '%-48s %12s   %s\n' "figure" "value" "floor"
printf '%-48s %12s   %s\n' "GET /Login, 1 instance direct (req/s)" "$direct" "-"
printf '%-48s %12s   %s\n' "GET /Login, $n instances via nginx (req/s)" "$through" "-"
check "$ratio" 2.5 '>='
printf '%-48s %12s   %s %s\n' "  ratio" "$ratio" ">= 2.5" "$verdict"
printf '%-48s %12s   %s\n' "GET /Login, $n instances direct at once (req/s)" "$parallel" "-"
printf '%-48s %12s   %s\n' "  ratio without the proxy (host ceiling)" \
  "$(awk -v a="$parallel" -v b="$direct" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" "-"
for phase in roll kill; do
  if [ $phase = roll ]; then
    title="rolling restart of all $n (SIGTERM)" ok=$roll_ok bad=$roll_502 other=$roll_other
    errors=$roll_errors rps=$roll_rps failed=$roll_failed floor=0
  else
    title="kill -9 of one" ok=$kill_ok bad=$kill_502 other=$kill_other
    errors=$kill_errors rps=$kill_rps failed=$kill_failed floor=$connections
  fi
  printf '%s, POST /Data/Device_Sensor_List + GET /Login, wrk -c%d\n' "$title" "$connections"
  printf '%-48s %12s   %s\n' "  2xx answers" "$ok" "-"
  printf '%-48s %12s   %s\n' "  502 answers" "$bad" "-"
  printf '%-48s %12s   %s\n' "  other answers" "$other" "-"
  printf '%-48s %12s   %s\n' "  connection errors" "$errors" "-"
  check "$failed" "$floor" '<='
  printf '%-48s %12s   %s %s\n' "  failed requests" "$failed" "<= $floor" "$verdict"
  printf '%-48s %12s   %s\n' "  requests/s meanwhile" "$rps" "-"
done
printf '%-48s %12s   %s\n' "restart of all $n, with rejoin waits (s)" \
  "$(awk -v a="$roll_start" -v b="$roll_end" 'BEGIN { printf "%.1f", b - a }')" "-"
for ((i = 1; i <= n; i++)); do
  check "${drain_seconds[i]}" "$inst_drain_seconds" '<'
  printf '%-48s %12s   %s %s\n' "  SIGTERM to exit, instance $i (s)" "${drain_seconds[i]}" \
    "< $inst_drain_seconds" "$verdict"
  printf '%-48s %12s   %s\n' "    connections cut" "${drain_cut[i]:-?}" "-"
done
exit $missed
