#!/usr/bin/env bash
# The downsampled series of 10 sensors over a year of 5-minute readings
# (1,051,200 rows), 2000 points, through the service as deployed (release
# build, over HTTP with gzip), beside the export's rows statement alone over
# the same rows; and the size of the gzip answer.
#
#   bench/device_series.sh [BINARY]     (default: a release build)
#   BENCH_PERF=FILE also records a perf profile of the service into FILE.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

runs=${BENCH_RUNS:-5}
bench_binary "${1:-}" velmora
build=${BENCH_BUILD:-build/bench-device}
bench_build "$build" device_series_bench
bench=$build/bench/device_series_bench

work=$(mktemp -d /tmp/velmora-series.XXXXXX)
trap 'bench_work_cleanup "$work"' EXIT
bench_stack_start "$work/stack"

port=$(bench_free_port)
bench_service_dir "$work/service" "$port"
bench_service_start "$work/service" "$port"

# The service made its tables at start; the sensors go into them.
bench_db=velmora
sql "INSERT INTO admin (t_uuid, t_pid, t_pids, t_power, t_user, t_pass, t_name, t_phone, t_mail,
  t_wx, t__state, create_time, update_time) VALUES (UUID(), 1, '', 0, 'bench', 'bench-password',
  'bench', '', '', '', 1, NOW(), NOW())"
sensors=()
snid=""
for i in $(seq 10 19); do
  sn=SERIES_SENSOR_$i
  sensors+=("$sn")
  snid+="${snid:+|}$sn,1"
  sql "INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_give)
    VALUES ('$sn', 1, '$sn', 1, '', 1, 1)"
  sql "INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, t__tupper,
    t__r_hlower, t__r_hupper, t__state, create_time, update_time)
    VALUES ('$sn', 1, 'cold room', 2, 8, 30, 80, 1, NOW(), NOW())"
  sp=$(mariadb -S "$VELMORA_MYSQL_ROOT_SOCKET" -uroot -N velmora -e "SELECT MAX(ID) FROM
    device_sensor_parameter")
  sql "CREATE TABLE z_device_data_$sn (ID int AUTO_INCREMENT PRIMARY KEY, t_id int, t_sp int,
    t_t double, t_rh double, t_site varchar(200), t_time datetime, KEY (t_id, t_time))"
  # A cold room drifting within its limits, a door left open for half an hour
  # every 3.5 days (above 8 °C), a defrost spell below 2 °C every 5 days and
  # an hour without readings every week.
  sql "INSERT INTO z_device_data_$sn (t_id, t_sp, t_t, t_rh, t_site, t_time)
    SELECT 1, $sp, ROUND(5 + 1.5 * SIN(seq / 150 + $i) + IF(seq % 1008 < 6, 4, 0)
      - IF(seq % 1440 BETWEEN 700 AND 703, 4.5, 0), 1),
      ROUND(55 + 10 * COS(seq / 400 + $i), 1), 'A-1',
      '2025-01-01' + INTERVAL (seq * 5 + 60 * (seq DIV 2016)) MINUTE
    FROM seq_0_to_105119"
done

token=$(curl -sf -d 'vorn_username=bench&vorn_password=bench-password' \
  "http://127.0.0.1:$port/Login_verification" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["Data"])')

# series: one request; prints its seconds and the gzip bytes received.
series() {
  curl -sf -o "$work/answer.gz" -H 'Accept-Encoding: gzip' -b "User_tokey=$token" \
    --data-urlencode "T_snid=$snid" -d 'Points=2000' -w '%{time_total} %{size_download}\n' \
    "http://127.0.0.1:$port/Data/Device_Sensor_Series"
}
series >/dev/null # warm the buffer pool and the connections
# BENCH_PERF=FILE: a perf profile of the service over a few more requests.
if [ -n "${BENCH_PERF:-}" ]; then
  perf record -F 2000 -g -p "$service_pid" -o "$BENCH_PERF" 2>/dev/null &
  perf_pid=$!
  sleep 0.5
  for _ in 1 2 3 4 5; do series >/dev/null; done
  kill -INT "$perf_pid"
  wait "$perf_pid" || true
fi
# status_kib FIELD: a figure of the service's /proc status, in KiB.
status_kib() { awk -v f="$1:" '$1 == f {print $2}' "/proc/$service_pid/status"; }
rss_before=$(status_kib VmRSS)
echo 5 >"/proc/$service_pid/clear_refs" # VmHWM measures from here
times=()
for _ in $(seq "$runs"); do
  read -r t size < <(series)
  times+=("$t")
done
series_ms=$(printf '%s\n' "${times[@]}" | sort -g | awk -v n="$runs" \
  'NR == int(n / 2) + 1 {printf "%.1f", $1 * 1000}')
read -r floor_ms floor_rows extent_ms points_ms < <("$bench" velmora "$runs" "${sensors[@]}")

counts=$(gzip -dc "$work/answer.gz" | python3 -c '
import json, sys
d = json.load(sys.stdin)["Data"]["Sensors"]
print(sum(s["Count"] for s in d), sum(len(s["Buckets"]) for s in d),
      sum(len(s["Peaks"]) for s in d), sum(len(s["Gaps"]) for s in d))')
read -r count buckets peaks gaps <<<"$counts"
raw=$(gzip -dc "$work/answer.gz" | wc -c)
echo "rows: series $count, rows statement $floor_rows; $buckets spans, $peaks peaks, $gaps gaps"
growth=$((($(status_kib VmHWM) - rss_before) / 1024))
echo "service memory: peak growth during the series ${growth} MiB (no floor)"
again=$(grep -c "rows read again" "$work/service/service.log" || true)
echo "sensors read twice (gaps guessed otherwise): $again"
echo "of which the series' own statements alone: first and last time $extent_ms ms, values $points_ms ms (no floor)"
python3 - "$series_ms" "$floor_ms" "$size" "$raw" "$count" "$floor_rows" <<'PY'
import sys
series, floor, size, raw, count, rows = map(float, sys.argv[1:])
ratio = series / floor
mb = size / 1e6
print("series %.1f ms   floor (export rows statement, 10 sensors) %.1f ms   ratio %.2f (floor: <= 1.00)"
      % (series, floor, ratio))
print("answer %.3f MB gzip (floor: <= 1.5 MB), %.1f MB as JSON" % (mb, raw / 1e6))
ok = True
if ratio > 1.0:
    print("MISSED: the series takes longer than the rows statement alone")
    ok = False
if mb > 1.5:
    print("MISSED: the gzip answer is larger than 1.5 MB")
    ok = False
if count != rows:
    print("MISSED: the series counted %d rows of %d" % (count, rows))
    ok = False
sys.exit(0 if ok else 1)
PY
