#!/usr/bin/env bash
# The exports of a million rows against the service as deployed (release
# build, private server stack), each figure beside its floor:
#   - the history's export mode (page_z 9999, spooled): at most 1.5 times the
#     bare Connector/C reader of /work/shared/bench/export_floor.cpp
#     (--mode use --format stream) over the same rows;
#   - the CSV export (digest and audit row included): at most 1.3 times the
#     history's export mode, and at most 64 MB of memory growth.
# Times are medians of BENCH_RUNS (default 5) runs taken in turns; the exit status is 1 when
# a floor is missed. BENCH_PERF=FILE also records a perf profile of the
# service over a few more history exports into FILE.
#
#   bench/export.sh [BINARY]     (default: a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

floor_source=${EXPORT_FLOOR_SOURCE:-/work/shared/bench/export_floor.cpp}
[ -f "$floor_source" ] || { echo "bench: $floor_source is missing" >&2; exit 1; }
binary=${1:-}
if [ -z "$binary" ]; then
  bench_release_build velmora
  binary=build/release/velmora
fi
binary=$(realpath "$binary")
runs=${BENCH_RUNS:-5}

work=$(mktemp -d /tmp/velmora-export.XXXXXX)
service_pid=""
cleanup() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  bench_stack_stop "$work/stack"
  rm -rf "$work"
}
trap cleanup EXIT

# The floor is built here from its own source, as its header says.
# shellcheck disable=SC2046
g++ -std=c++20 -O2 "$floor_source" -o "$work/export_floor" $(mariadb_config --cflags --libs)

bench_stack_start "$work/stack"
bench_db=velmora
sn=BIG1M_SENSOR
bench_sensor_tables
sql "INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_give)
  VALUES ('$sn', 1, 'big', 1, '', 1, 1)"
sql "INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, t__tupper, t__r_hlower,
  t__r_hupper, t__state, create_time, update_time)
  VALUES ('$sn', 1, 'big', 2, 8, 30, 80, 1, NOW(), NOW())"
sql "CREATE TABLE z_device_data_$sn (ID int AUTO_INCREMENT PRIMARY KEY, t_id int, t_sp int,
  t_t double, t_rh double, t_site varchar(200), t_time datetime, KEY (t_id, t_time))"
sql "INSERT INTO z_device_data_$sn (t_id, t_sp, t_t, t_rh, t_site, t_time)
  SELECT 1, 1, (seq % 300) / 10, 50 + seq % 7, 'A-1', '2020-01-01' + INTERVAL seq MINUTE
  FROM seq_1_to_1000000"
# The floor's reader takes the rows through this view.
sql "CREATE ALGORITHM=MERGE VIEW samples AS SELECT ID AS id, t_id AS device_id, t_t AS x,
  t_rh AS y, t_site AS label, t_time AS ts FROM z_device_data_$sn"

port=$(bench_free_port)
mkdir -p "$work/service/conf"
ln -sfn "$PWD/views" "$work/service/views"
ln -sfn "$PWD/static" "$work/service/static"
{
  sed -E "s/^HTTPPort[[:space:]]*=.*/HTTPPort = $port/" "$work/stack/app.conf"
  echo "MqttServer_ClientID = velmora_bench_$port"
} >"$work/service/conf/app.conf"
(cd "$work/service" && exec "$binary" >"$work/service.log" 2>&1) &
service_pid=$!
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$port/Login" && break
  sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$port/Login" ||
  { echo "bench: the service did not answer" >&2; tail -5 "$work/service.log" >&2; exit 1; }
(cd "$work/service" && printf 'bench-password\n' | "$binary" --create-operator --company 1 bench >/dev/null)
token=$(curl -s -d 'vorn_username=bench&vorn_password=bench-password' \
  "http://127.0.0.1:$port/Login_verification" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["Data"])')

# wall_s COMMAND...: the wall time of one run, in seconds.
wall_s() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  python3 -c "print($t1 - $t0)"
}
# median TIME...: the median of the times given.
median() { printf '%s\n' "$@" | sort -g | python3 -c 'import sys; v=[float(x) for x in sys.stdin]; print("%.3f" % v[len(v)//2])'; }

floor_run() {
  "$work/export_floor" --host 127.0.0.1 --port "$VELMORA_MYSQL_PORT" --user "$VELMORA_MYSQL_USER" \
    --pass "$VELMORA_MYSQL_PASSWORD" --db velmora --mode use --format stream --out /dev/null
}
history_export() {
  curl -sf -o "${1:-/dev/null}" -H "Cookie: User_tokey=$token" \
    -d "T_snid=$sn,1&page=1&page_z=9999" "http://127.0.0.1:$port/Data/Device_Sensor_Data_More"
}
csv_export() {
  curl -sf -o "${1:-/dev/null}" -D "$work/export.head" -H "Cookie: User_tokey=$token" \
    -d "T_snid=$sn,1&Format=csv" "http://127.0.0.1:$port/Data/Device_Sensor_Export"
}

status=0
# judge NAME VALUE BOUND UNIT: one line, the figure beside its bound.
judge() {
  if python3 -c "import sys; sys.exit(0 if $2 <= $3 else 1)"; then
    echo "$1: $2 $4 (at most $3) ok"
  else
    echo "$1: $2 $4 (at most $3) MISSED"
    status=1
  fi
}

# The first run of each keeps its file (rows counted), warming the caches and
# the measurement table; the timed runs write to /dev/null, as the floor does.
floor_run >/dev/null
history_export "$work/history.json"
rows=$(python3 -c "import json; print(len(json.load(open('$work/history.json'))['Data']['DeviceSensor_data']))")
# Memory: the service's peak resident set over one CSV export beside its
# resident set before it.
echo 5 >"/proc/$service_pid/clear_refs"
rss_before=$(awk '/^VmRSS/ {print $2}' "/proc/$service_pid/status")
csv_export "$work/export.csv"
peak=$(awk '/^VmHWM/ {print $2}' "/proc/$service_pid/status")
growth_mb=$(python3 -c "print('%.1f' % (($peak - $rss_before) / 1024))")
# The timed runs take turns, so that a load the machine carries for a while
# weighs on each figure alike.
floor_times=() history_times=() csv_times=()
for _ in $(seq "$runs"); do
  floor_times+=("$(wall_s floor_run)")
  history_times+=("$(wall_s history_export)")
  csv_times+=("$(wall_s csv_export)")
done
floor_s=$(median "${floor_times[@]}")
history_s=$(median "${history_times[@]}")
csv_s=$(median "${csv_times[@]}")
csv_rows=$(($(grep -c $'\r$' "$work/export.csv") - 10))

# BENCH_PERF=FILE: a perf profile of the service over a few more exports.
if [ -n "${BENCH_PERF:-}" ]; then
  perf record -F 2000 -g -p "$service_pid" -o "$BENCH_PERF" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  for _ in 1 2 3; do history_export; done
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi

echo "rows: $rows in the history export, $csv_rows in the CSV file ($(stat -c %s "$work/export.csv") bytes)"
grep -i '^repr-digest' "$work/export.head" | tr -d '\r'
echo "export_floor --mode use --format stream: ${floor_s} s"
echo "history export mode (page_z 9999): ${history_s} s"
echo "CSV export: ${csv_s} s, memory growth ${growth_mb} MB"
echo "runs (s): floor ${floor_times[*]}; history ${history_times[*]}; CSV ${csv_times[*]}" |
  python3 -c 'import re, sys; print(re.sub(r"\d+\.\d+", lambda m: "%.3f" % float(m.group()), sys.stdin.read()), end="")'
judge "history export / floor" "$(python3 -c "print('%.2f' % ($history_s / $floor_s))")" 1.5 "x"
judge "CSV export / history export" "$(python3 -c "print('%.2f' % ($csv_s / $history_s))")" 1.3 "x"
judge "CSV export memory growth" "$growth_mb" 64 "MB"
exit $status
