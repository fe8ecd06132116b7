#!/usr/bin/env bash
# Runs the service on this machine: installs what is missing, builds a release
# binary, starts a local MariaDB/Redis/Mosquitto stack with its data in .stack/
# (kept between runs), seeds the demo company and serves on $VELMORA_PORT
# (default 8080). Ctrl-C stops the service and the stack.
#
#   tools/run.sh                serve the demo data
#   tools/run.sh --live         and keep appending readings every few seconds
#   tools/run.sh --instances N  N services on the ports after $VELMORA_PORT,
#                               behind nginx on $VELMORA_PORT
#   tools/run.sh --cluster      the demo on tools/cluster.sh's loopback cluster
#                               (three Galera nodes, Redis with Sentinels,
#                               three instances behind nginx), data in .cluster/
#
# Operations (health, readiness, metrics): http://127.0.0.1:9464 (the next
# instances on 9465, ...).
set -euo pipefail
cd "$(dirname "$0")/.."

live=0
instances=0
cluster=0
usage() {
  echo "usage: $0 [--live] [--instances N | --cluster]" >&2
  exit 64
}
while [ $# -gt 0 ]; do
  case $1 in
    --live) live=1 ;;
    --cluster) cluster=1 ;;
    --instances)
      [ $# -ge 2 ] || usage
      instances=$2
      shift
      ;;
    --instances=*) instances=${1#--instances=} ;;
    *) usage ;;
  esac
  shift
done
if ! [[ $instances =~ ^[0-9]+$ ]] || [ "$instances" -gt 32 ]; then
  echo "--instances takes 1 to 32" >&2
  exit 64
fi

port=${VELMORA_PORT:-8080}
[[ $port =~ ^[0-9]+$ ]] || { echo "VELMORA_PORT must be a port number" >&2; exit 64; }

tools/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmora velmora_demo

if [ $cluster -eq 1 ]; then
  [ "$instances" -eq 0 ] || usage
  dir=.cluster
  live_pid=''
  stop_cluster() {
    trap - EXIT
    [ -n "$live_pid" ] && { kill -TERM "$live_pid" 2>/dev/null || true; wait "$live_pid" 2>/dev/null || true; }
    echo "stopping the cluster (data stays in $dir/)"
    tools/cluster.sh stop "$dir" || true
  }
  trap stop_cluster EXIT
  trap 'exit 130' INT TERM
  # Processes left behind by a run that was killed outright.
  tools/cluster.sh stop "$dir" >/dev/null 2>&1 || true
  tools/cluster.sh start "$dir" "$build/velmora"
  # shellcheck disable=SC1091
  . "$dir/cluster.env"
  password_file=$PWD/$dir/demo-password
  demo=$PWD/$build/velmora_demo
  (cd "$dir/instances/i1" && VELMORA_DEMO_PASSWORD_FILE=$password_file "$demo")
  if [ $live -eq 1 ]; then
    (cd "$dir/instances/i1" && exec env VELMORA_DEMO_PASSWORD_FILE="$password_file" "$demo" --live --interval=5) \
      >"$dir/demo-live.log" 2>&1 &
    live_pid=$!
  fi
  echo
  echo "  velmora is running:  ${VELMORA_CLUSTER_URL}Login"
  echo "  cluster:             tools/cluster.sh status $dir (logs under $dir/)"
  echo "  operations:          http://127.0.0.1:$VELMORA_CLUSTER_OPS_PORT/metrics ... :$((VELMORA_CLUSTER_OPS_PORT + 2))"
  echo "  demo operator:       user demo, password $(cat "$password_file" 2>/dev/null || echo '(unknown)')"
  echo "  Ctrl-C stops the cluster."
  echo
  # Until Ctrl-C; the cluster's processes are not this shell's children.
  sleep infinity &
  wait $!
  exit 0
fi

stack=.stack
pids=()
# shellcheck source=tools/instances.sh
. tools/instances.sh
all_ended() {
  local pid
  for pid in "${pids[@]}"; do ! proc_alive "$pid" || return 1; done
}
cleanup() {
  trap - EXIT INT TERM
  local pid
  # Ctrl-C reached the services too and they are draining: a second signal
  # would cut that short, so they get the drain's time before one is sent.
  wait_for 11 all_ended || true
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  instances_stop_all
  echo "stopping the local stack (data stays in $stack/)"
  tools/stack.sh stop "$stack" || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Processes left behind by a run that was killed outright.
tools/stack.sh stop "$stack" >/dev/null 2>&1 || true
tools/stack.sh start "$stack"

mkdir -p conf
umask 077
{
  sed -E "s/^HTTPPort[[:space:]]*=.*/HTTPPort = $port/" "$stack/app.conf"
  # The demo's fixed password and seeded data are for this machine only.
  echo "HTTPAddress = 127.0.0.1"
  echo "OpsAddress = 127.0.0.1:9464"
  echo "Redis_ReconnectUnavailable = on"
} >conf/app.conf.tmp
mv conf/app.conf.tmp conf/app.conf
umask 022

password_file=$stack/demo-password
VELMORA_DEMO_PASSWORD_FILE=$password_file "$build/velmora_demo"

if [ "$instances" -ge 1 ]; then
  instances_setup "$stack/instances" "$PWD/$build/velmora" "$stack/app.conf" "$port" "$instances"
  for ((i = 1; i <= instances; i++)); do instance_start "$i"; done
  for ((i = 1; i <= instances; i++)); do instance_wait_ready "$i" || exit 1; done
  nginx_start || exit 1
  service=${inst_pids[1]}
else
  "$build/velmora" &
  pids+=($!)
  service=${pids[0]}
fi

if [ $live -eq 1 ]; then
  VELMORA_DEMO_PASSWORD_FILE=$password_file "$build/velmora_demo" --live --interval=5 >"$stack/demo-live.log" 2>&1 &
  pids+=($!)
fi

status=0
wait_for_pid "$service" 30 tcp_answers "$port" || status=$?
[ $status -ne 2 ] || { echo "the service ended at start; see the lines above" >&2; exit 1; }

# The demo tool writes the password it gave the account (VELMORA_DEMO_PASSWORD
# or a generated one) to this file; a later run keeps both.
if [ -r "$password_file" ]; then
  password=$(cat "$password_file")
else
  password="(unknown: run $build/velmora_demo --reset-password in this directory)"
fi
echo
echo "  velmora is running:  http://127.0.0.1:$port/Login"
if [ "$instances" -ge 1 ]; then
  echo "  instances:           $instances on ports $((port + 1))-$((port + instances)) behind nginx, logs in $stack/instances/"
  echo "  operations:          http://127.0.0.1:9464/metrics ... :$((9464 + instances - 1))"
else
  echo "  operations:          http://127.0.0.1:9464/metrics"
fi
echo "  demo operator:       user demo, password $password"
[ $live -eq 1 ] && echo "  live readings:       every 5 s (log in $stack/demo-live.log)"
echo "  Ctrl-C stops the service and the stack."
echo

wait "$service"
