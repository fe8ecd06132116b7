#!/usr/bin/env bash
# The sensor directory (10 sensors, limit sets cached) under wrk -c64 beside
# bare clients doing its store work: pipelined (3 Redis round trips and the
# 2 statements) and one reply at a time (25 commands and the 2 statements).
# Also the Redis commands and new Redis connections per request, and the CPU
# per request of each side.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

duration=${BENCH_DURATION:-10}
build=${BENCH_BUILD:-build/bench-directory}
bench_build "$build" directory_bench
bench=$build/bench/directory_bench

stack=$(mktemp -d /tmp/velmora-dir-bench.XXXXXX)
serve_pid=""
cleanup() {
  exec 9>&- 2>/dev/null || true
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  bench_stack_stop "$stack"
}
trap cleanup EXIT
bench_stack_start "$stack"
rc() { redis-cli -p "$VELMORA_REDIS_PORT" "$@"; }

db=bench_directory
bench_database "$db"
bench_sensor_tables
for i in $(seq 100 109); do
  sql "INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_sort, t_give)
    VALUES ('DIR$i', 1, 'dir $i', 3, 'C1|', 1, $i, 1)"
  rc SET "redis_DeviceSensorParameter:DIR$i|1" \
    '{"T_Tlower":2,"T_Tupper":8,"T_RHlower":30,"T_RHupper":80,"T_enprel":0,"T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,"T_time":"2024-01-02T03:04:05+08:00"}' >/dev/null
done
rc SET redis_Cold_User_Admin:bench-uuid \
  '{"Id":1,"T_uuid":"bench-uuid","T_pid":3,"T_pids":"","T_power":0,"T_user":"","T_pass":"","T_name":"bench","T_phone":"","T_mail":"","T_wx":"","T_State":1,"CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"}' >/dev/null
rc SETEX redis_Cold_User_Tokey:0f8fad5b-d9cb-469f-a165-70867728950e 7200 bench-uuid >/dev/null

# Sum of the calls of every command, and the connections the server accepted.
commands() { rc INFO commandstats | awk -F'[=,:]' '/^cmdstat_/ {n += $3} END {print n}'; }
connections() { rc INFO stats | awk -F: '/^total_connections_received/ {print $2+0}'; }
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

port=$(bench_free_port)
mkfifo "$stack/hold"
"$bench" serve "$db" "$port" <"$stack/hold" >/dev/null 2>&1 &
serve_pid=$!
exec 9>"$stack/hold"
sleep 1
cat >"$stack/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "page=1&page_z=10"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "User_tokey=0f8fad5b-d9cb-469f-a165-70867728950e"
LUA
url="http://127.0.0.1:$port/Data/Device_Sensor_List"
items=$(curl -s -X POST -H 'Cookie: User_tokey=0f8fad5b-d9cb-469f-a165-70867728950e' -d 'page=1' \
  "$url" | grep -c '"T_sn"')
echo "items in one answer: $items"
# One request alone: its commands exactly (the INFO call itself counts one).
c0=$(commands)
curl -s -o /dev/null -X POST -H 'Cookie: User_tokey=0f8fad5b-d9cb-469f-a165-70867728950e' "$url"
c1=$(commands)
one=$((c1 - c0 - 1))

# Warm-up, then the measured run.
wrk -t4 -c64 -d2s -s "$stack/post.lua" "$url" >/dev/null
c0=$(commands)
n0=$(connections)
t0=$(ticks "$serve_pid")
out=$(wrk -t4 -c64 -d"${duration}s" -s "$stack/post.lua" "$url")
t1=$(ticks "$serve_pid")
n1=$(connections)
c1=$(commands)
exec 9>&-
wait "$serve_pid" 2>/dev/null || true
serve_pid=""
requests=$(echo "$out" | awk '/requests in/ {print $1}')
ours=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
hz=$(getconf CLK_TCK)

read -r pipelined pipelined_cpu < <("$bench" pipelined "$db" "$duration")
read -r single single_cpu < <("$bench" single "$db" "$duration")

python3 - "$ours" "$requests" "$t0" "$t1" "$hz" "$c0" "$c1" "$n0" "$n1" "$one" \
  "$pipelined" "$pipelined_cpu" "$single" "$single_cpu" <<'PY'
import sys
ours, requests, t0, t1, hz, c0, c1, n0, n1, one, pipe, pipe_cpu, single, single_cpu = map(
    float, sys.argv[1:])
cpu = (t1 - t0) / hz / requests * 1e6
cmds = (c1 - c0 - 2) / requests
conns = (n1 - n0) / requests
print(f"Device_Sensor_List, wrk -c64     : {ours:9.0f} requests/s  {cpu:6.1f} µs CPU/request (service)")
print(f"bare client, pipelined store work: {pipe:9.0f} requests/s  {pipe_cpu:6.1f} µs CPU/request (client)")
print(f"bare client, one reply at a time : {single:9.0f} requests/s  {single_cpu:6.1f} µs CPU/request (client)")
print(f"ratio to the pipelined client    : {ours / pipe:9.2f}   floor 0.70")
print(f"ratio to the one-at-a-time client: {ours / single:9.2f}   floor 3.00")
print(f"Redis commands, one request      : {one:9.0f}   floor <= 4")
print(f"Redis commands per request, -c64 : {cmds:9.2f}   floor <= 4")
print(f"new Redis connections per request: {conns:9.4f}   floor <= 0.05")
PY
