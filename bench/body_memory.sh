#!/usr/bin/env bash
# Request bodies against the service as deployed (release build, access log
# on, against a private server stack):
#   - 10 concurrent 60 MB bodies (announced, chunked, multipart) with
#     HTTPBodyMemoryMiB = 64: peak RSS, RSS 10 s after the burst, bodies
#     completed in every round;
#   - with default settings, a sign-in's latency beside 500 clients that
#     announce a body and send nothing, or send it at 10 bytes/s.
# Each figure is printed beside its bound; the exit status is 1 when one is
# missed.
#
#   bench/body_memory.sh [BINARY]     (default: a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

binary=${1:-}
if [ -z "$binary" ]; then
  bench_release_build velmora
  binary=build/release/velmora
fi
binary=$(realpath "$binary")
# 500 hostile clients and the service's side of them.
ulimit -n 8192

work=$(mktemp -d /tmp/velmora-bodies.XXXXXX)
service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then
    kill "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}
cleanup() {
  stop_service
  bench_stack_stop "$work/stack"
  rm -rf "$work"
}
trap cleanup EXIT
bench_stack_start "$work/stack"

# start_service NAME [SETTING...]: the service in $work/NAME on a free port,
# with the stack's settings and the ones given; sets service_pid and port.
start_service() {
  local dir=$work/$1
  shift
  port=$(bench_free_port)
  mkdir -p "$dir/conf"
  ln -sfn "$PWD/views" "$dir/views"
  ln -sfn "$PWD/static" "$dir/static"
  {
    sed -E "s/^HTTPPort[[:space:]]*=.*/HTTPPort = $port/" "$work/stack/app.conf"
    echo "MqttServer_ClientID = velmora_bench_$port"
    for setting in "$@"; do echo "$setting"; done
  } >"$dir/conf/app.conf"
  # The access log goes to a file, as a journal would take it.
  (cd "$dir" && exec "$binary" >"$dir/service.log" 2>&1) &
  service_pid=$!
  for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/Login" && return 0
    sleep 0.1
  done
  echo "bench: the service did not answer (see $dir/service.log)" >&2
  tail -5 "$dir/service.log" >&2
  return 1
}

status=0
start_service memory "HTTPBodyMemoryMiB = 64"
python3 bench/body_memory.py memory "$port" "$service_pid" 64 || status=1
grep -c "request bodies in memory would exceed their budget" "$work/memory/service.log" |
  sed 's/^/refusals logged: /'
stop_service

echo
start_service latency
mariadb -S "$VELMORA_MYSQL_ROOT_SOCKET" -uroot velmora -e "INSERT INTO admin (t_uuid, t_pid,
  t_pids, t_power, t_user, t_pass, t_name, t_phone, t_mail, t_wx, t__state, create_time,
  update_time) VALUES (UUID(), 1, '', 0, 'bench', 'bench-password', 'bench', '', '', '', 1,
  NOW(), NOW())"
python3 bench/body_memory.py latency "$port" bench bench-password || status=1
grep -c "request body too slow" "$work/latency/service.log" | sed 's/^/too slow, logged: /'
stop_service
exit $status
