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

bench_binary "${1:-}" velmora
# 500 hostile clients and the service's side of them.
ulimit -n 8192

work=$(mktemp -d /tmp/velmora-bodies.XXXXXX)
trap 'bench_work_cleanup "$work"' EXIT
bench_stack_start "$work/stack"

# start_service NAME [SETTING...]: the service in $work/NAME on a free port,
# with the stack's settings and the ones given; sets service_pid and port.
start_service() {
  local dir=$work/$1
  shift
  port=$(bench_free_port)
  bench_service_dir "$dir" "$port" "$@"
  bench_service_start "$dir" "$port"
}

status=0
start_service memory "HTTPBodyMemoryMiB = 64"
python3 bench/body_memory.py memory "$port" "$service_pid" 64 || status=1
grep -c "request bodies in memory would exceed their budget" "$work/memory/service.log" |
  sed 's/^/refusals logged: /'
bench_service_stop

echo
start_service latency
mariadb -S "$VELMORA_MYSQL_ROOT_SOCKET" -uroot velmora -e "INSERT INTO admin (t_uuid, t_pid,
  t_pids, t_power, t_user, t_pass, t_name, t_phone, t_mail, t_wx, t__state, create_time,
  update_time) VALUES (UUID(), 1, '', 0, 'bench', 'bench-password', 'bench', '', '', '', 1,
  NOW(), NOW())"
python3 bench/body_memory.py latency "$port" bench bench-password || status=1
grep -c "request body too slow" "$work/latency/service.log" | sed 's/^/too slow, logged: /'
bench_service_stop
exit $status
