#!/usr/bin/env bash
# Steps the benchmarks share; sourced by bench/*.sh from the repository root.

# shellcheck source=tools/lib/net.sh
. tools/lib/net.sh
# shellcheck source=tools/lib/procs.sh
. tools/lib/procs.sh

# bench_need TOOL...: stops the bench when one of them is missing.
bench_need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
  done
}

# bench_build BUILD TARGET...: an optimised build of the bench targets in BUILD.
bench_build() {
  local build=$1
  shift
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O2 \
    -DVELMORA_TESTS=OFF -DVELMORA_BENCH=ON -DVELMORA_SANITIZE=OFF -DVELMORA_WERROR=OFF >/dev/null
  cmake --build "$build" --target "$@" >/dev/null
}

# bench_release_build TARGET...: the service as the package builds it, in
# build/release.
bench_release_build() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF >/dev/null
  cmake --build build/release -j8 --target "$@" >/dev/null
}

# bench_binary BINARY TARGET...: sets binary to BINARY (absolute) or, when
# BINARY is empty, to the release build of TARGET... (velmora first).
bench_binary() {
  binary=$1
  shift
  if [ -z "$binary" ]; then
    bench_release_build "$@"
    binary=build/release/velmora
  fi
  binary=$(realpath "$binary")
}

# bench_demo: sets demo to the demo tool beside $binary.
bench_demo() {
  demo=$(dirname "$binary")/velmora_demo
  [ -x "$demo" ] || { echo "bench: $demo is missing (build the velmora_demo target)" >&2; exit 1; }
}

# bench_stack_start DIR: a private server stack in DIR, its settings exported.
bench_stack_start() {
  tools/stack.sh start "$1" >/dev/null
  set -a
  # shellcheck disable=SC1091
  . "$1/env"
  set +a
  export TZ=Asia/Shanghai
}

# bench_stack_stop DIR: stops the stack and removes DIR.
bench_stack_stop() {
  tools/stack.sh stop "$1" >/dev/null 2>&1 || true
  rm -rf "$1"
}

# bench_free_port: a loopback port nobody listens on.
bench_free_port() { free_ports 1; }

# bench_service_dir DIR PORT [SETTING...]: DIR/conf/app.conf for the service
# on PORT, the stack's settings and then the ones given, with the views and
# static files beside it.
bench_service_dir() {
  local dir=$1 port=$2 setting
  shift 2
  mkdir -p "$dir/conf"
  ln -sfn "$PWD/views" "$dir/views"
  ln -sfn "$PWD/static" "$dir/static"
  {
    sed -E "s/^HTTPPort[[:space:]]*=.*/HTTPPort = $port/" "$VELMORA_STACK_DIR/app.conf"
    echo "MqttServer_ClientID = velmora_bench_$port"
    for setting in "$@"; do echo "$setting"; done
  } >"$dir/conf/app.conf"
}

login_answers() { curl -sf -o /dev/null "http://127.0.0.1:$1/Login"; }

# bench_service_start DIR PORT: $binary in DIR, its output in DIR/service.log
# (as a journal would take it); sets service_pid and returns once PORT
# answers, or fails showing the log's end.
service_pid=''
bench_service_start() {
  local dir=$1 port=$2
  (cd "$dir" && exec "$binary" >"$dir/service.log" 2>&1) &
  service_pid=$!
  wait_for_pid "$service_pid" 30 login_answers "$port" && return 0
  echo "bench: the service did not answer (see $dir/service.log)" >&2
  tail -n 20 "$dir/service.log" >&2
  return 1
}

# bench_service_stop: ends the service bench_service_start started.
bench_service_stop() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=''
}

# bench_work_cleanup WORK: the EXIT trap of a bench that works in WORK with
# its stack in WORK/stack: the service and the stack stopped, WORK removed.
bench_work_cleanup() {
  bench_service_stop
  bench_stack_stop "$1/stack"
  rm -rf "$1"
}

# bench_database NAME: creates database NAME, which sql then works in.
bench_database() {
  bench_db=$1
  mariadb -S "$VELMORA_MYSQL_ROOT_SOCKET" -uroot -e "CREATE DATABASE $bench_db"
}

# sql TEXT: runs one statement in the bench database.
sql() { mariadb -S "$VELMORA_MYSQL_ROOT_SOCKET" -uroot "$bench_db" -e "$1"; }

# bench_sensor_tables: the sensor and limit-set tables as the directory and
# the history read them.
bench_sensor_tables() {
  sql "CREATE TABLE device_sensor (t_sn varchar(256) NOT NULL, t_id int, t_name varchar(256),
  t_pid int, t__class varchar(256), t_datashow int NOT NULL DEFAULT 0, t_sort int NOT NULL
  DEFAULT 0, t_3dview varchar(256), t__dattery int, t__site varchar(200), t_give int NOT NULL
  DEFAULT 0, t_monitor int, KEY (t_pid), KEY (t_sn))"
  sql "CREATE TABLE device_sensor_parameter (ID int AUTO_INCREMENT PRIMARY KEY, t_sn varchar(256),
  t_id int, t_name varchar(256), t__tlower double, t__tupper double, t__r_hlower double,
  t__r_hupper double, t_enprel int NOT NULL DEFAULT 0, t_tprel double, t_tpreu double,
  t_hprel double, t_hpreu double, t_en int NOT NULL DEFAULT 0, t_free int NOT NULL DEFAULT 0,
  t__send_state int NOT NULL DEFAULT 0, t__state int NOT NULL DEFAULT 0, create_time datetime,
  update_time datetime, KEY (t_sn), KEY (t_id))"
}
