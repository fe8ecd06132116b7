#!/usr/bin/env bash
# The history and directory endpoints beside their floors: page 1 of a small
# and a big sensor, the export of a million rows (time, memory, ten at once, a
# page longer than all of it)
# and the sensor directory under wrk -c64 beside the bare store work; the
# sensor-month and the export again with gzip, sizes and times side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
VELMORA_EXTRA_PACKAGES="wrk" tools/install-deps.sh

duration=${BENCH_DURATION:-10}
build=${BENCH_BUILD:-build/bench-device}
bench_build "$build" device_history_bench
bench=$build/bench/device_history_bench

stack=$(mktemp -d /tmp/velmora-bench-stack.XXXXXX)
serve_pid=""
cleanup() {
  [ -n "$serve_pid" ] && kill "$serve_pid" 2>/dev/null && wait "$serve_pid" 2>/dev/null
  bench_stack_stop "$stack"
}
trap cleanup EXIT
bench_stack_start "$stack"

db=bench_device
bench_database "$db"
bench_sensor_tables
sql "INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, t__tupper, t__r_hlower,
  t__r_hupper, t__state, create_time, update_time) VALUES
  ('SMALL1K_SENSOR', 1, 'small', 2, 8, 30, 80, 1, NOW(), NOW()),
  ('BIG1M_SENSOR', 1, 'big', 2, 8, 30, 80, 1, NOW(), NOW()),
  ('MONTH_SENSOR', 1, 'month', 2, 8, 30, 80, 1, NOW(), NOW())"
for sn in SMALL1K_SENSOR BIG1M_SENSOR MONTH_SENSOR; do
  sql "CREATE TABLE z_device_data_$sn (ID int AUTO_INCREMENT PRIMARY KEY, t_id int, t_sp int,
    t_t double, t_rh double, t_site varchar(200), t_time datetime, KEY (t_id, t_time))"
  sql "INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_give)
    VALUES ('$sn', 1, '$sn', 2, '', 1, 1)"
done
sql "INSERT INTO z_device_data_SMALL1K_SENSOR (t_id, t_sp, t_t, t_rh, t_site, t_time)
  SELECT 1, 1, (seq % 300) / 10, 50 + seq % 7, 'A-1', '2020-01-01' + INTERVAL seq MINUTE
  FROM seq_1_to_1000"
sql "INSERT INTO z_device_data_BIG1M_SENSOR (t_id, t_sp, t_t, t_rh, t_site, t_time)
  SELECT 1, 2, (seq % 300) / 10, 50 + seq % 7, 'A-1', '2020-01-01' + INTERVAL seq MINUTE
  FROM seq_1_to_1000000"
# A month at one reading every five minutes, cold-room values drifting slowly.
sql "INSERT INTO z_device_data_MONTH_SENSOR (t_id, t_sp, t_t, t_rh, t_site, t_time)
  SELECT 1, 3, ROUND(4 + 2 * SIN(seq / 40), 1), ROUND(60 + 5 * COS(seq / 90), 1), 'A-1',
  '2020-01-01' + INTERVAL seq * 5 MINUTE FROM seq_1_to_8640"
# The bench account is company 1; the two history sensors move to it now that
# the directory counts only its ten sensors.
sql "UPDATE device_sensor SET t_pid = 1"
for i in $(seq 100 109); do
  sql "INSERT INTO device_sensor (t_sn, t_id, t_name, t_pid, t__class, t_datashow, t_sort, t_give)
    VALUES ('DIR$i', 1, 'dir $i', 3, 'C1|', 1, $i, 1)"
  redis-cli -p "$VELMORA_REDIS_PORT" SETEX "redis_DeviceSensorParameter:DIR$i|1" 7200 \
    '{"T_Tlower":2,"T_Tupper":8,"T_RHlower":30,"T_RHupper":80,"T_enprel":0,"T_tprel":0,"T_tpreu":0,"T_hprel":0,"T_hpreu":0,"T_en":0,"T_free":0,"T_time":"2024-01-02T03:04:05+08:00"}' >/dev/null
done

echo "== history"
"$bench" page "$db"
"$bench" export "$db"
"$bench" month "$db"

echo "== directory (10 sensors, limit sets cached), ${duration}s each"
# The directory company is 3: move the bench account there for this part.
redis-cli -p "$VELMORA_REDIS_PORT" DEL redis_Cold_User_Admin:bench-uuid >/dev/null
port=$(bench_free_port)
mkfifo "$stack/hold"
"$bench" serve "$db" "$port" <"$stack/hold" 2>/dev/null &
serve_pid=$!
exec 9>"$stack/hold"
sleep 1
redis-cli -p "$VELMORA_REDIS_PORT" SET redis_Cold_User_Admin:bench-uuid \
  '{"Id":1,"T_uuid":"bench-uuid","T_pid":3,"T_pids":"","T_power":0,"T_user":"","T_pass":"","T_name":"bench","T_phone":"","T_mail":"","T_wx":"","T_State":1,"CreateTime":"0001-01-01T00:00:00Z","UpdateTime":"0001-01-01T00:00:00Z"}' >/dev/null
cat >"$stack/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "page=1&page_z=10"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
wrk.headers["Cookie"] = "User_tokey=0f8fad5b-d9cb-469f-a165-70867728950e"
LUA
curl -s -X POST -H 'Cookie: User_tokey=0f8fad5b-d9cb-469f-a165-70867728950e' \
  -d 'page=1' "http://127.0.0.1:$port/Data/Device_Sensor_List" | grep -c '"T_sn"' |
  sed 's/^/items in one answer: /'
ours=$(wrk -t4 -c64 -d"${duration}s" -s "$stack/post.lua" \
  "http://127.0.0.1:$port/Data/Device_Sensor_List" | awk '/Requests\/sec/ {print $2}')
exec 9>&-
wait "$serve_pid" 2>/dev/null || true
serve_pid=""
floor=$("$bench" floor "$db" "$duration" | awk '{print $NF=="requests/s" ? $(NF-1) : $0}')
echo "Device_Sensor_List under wrk -c64: $ours requests/s"
echo "store floor (25 commands + 2 statements, 64 threads): $floor requests/s"
python3 -c "print('ratio: %.2f of the floor' % ($ours / $floor))"
