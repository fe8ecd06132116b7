#!/usr/bin/env bash
# The sensor summary of a year of one-minute readings (525,600 rows) beside
# the export's rows statement for the same rows, and its memory growth.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

build=${BENCH_BUILD:-build/bench-device}
bench_build "$build" device_summary_bench
bench=$build/bench/device_summary_bench

stack=$(mktemp -d /tmp/velmora-bench-stack.XXXXXX)
cleanup() {
  bench_stack_stop "$stack"
}
trap cleanup EXIT
bench_stack_start "$stack"

db=bench_summary
sn=YEAR_SENSOR
bench_database "$db"
sql "CREATE TABLE device_sensor (t_sn varchar(256) NOT NULL, t_id int, t_name varchar(256),
  t_pid int, KEY (t_pid), KEY (t_sn))"
sql "CREATE TABLE device_sensor_parameter (ID int AUTO_INCREMENT PRIMARY KEY, t_sn varchar(256),
  t_id int, t_name varchar(256), t__tlower double, t__tupper double, t__r_hlower double,
  t__r_hupper double, t__send_state int NOT NULL DEFAULT 0, t__state int NOT NULL DEFAULT 0,
  KEY (t_sn))"
sql "INSERT INTO device_sensor VALUES ('$sn', 1, 'year', 1)"
sql "INSERT INTO device_sensor_parameter (t_sn, t_id, t_name, t__tlower, t__tupper, t__r_hlower,
  t__r_hupper, t__state) VALUES ('$sn', 1, 'a', 2, 8, 30, 80, 1), ('$sn', 1, 'b', 0, 0, 0, 0, 1)"
sql "CREATE TABLE z_device_data_$sn (ID int AUTO_INCREMENT PRIMARY KEY, t_id int, t_sp int,
  t_t double, t_rh double, t_site varchar(200), t_time datetime, KEY (t_id, t_time))"
# Temperatures sweep 0..12 so that excursions above and below come and go;
# after every week of readings an hour is missing (a gap), and one week runs
# under a limit set without limits.
sql "INSERT INTO z_device_data_$sn (t_id, t_sp, t_t, t_rh, t_site, t_time)
  SELECT 1, IF(seq DIV 10080 = 20, 2, 1), (seq % 1200) / 100, 40 + seq % 50, 'A-1',
    '2023-01-01' + INTERVAL (seq + 60 * (seq DIV 10080)) MINUTE
  FROM seq_0_to_525599"
"$bench" "$db" "$sn"
