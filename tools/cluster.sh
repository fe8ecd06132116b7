#!/usr/bin/env bash
# The whole platform on this machine's loopback, one server of each kind per
# stand-in host: a three-node Galera cluster (tools/cluster/galera.sh), a Redis
# master, its replica and three Sentinels (tools/cluster/redis.sh), Mosquitto,
# three service instances with the cluster settings (every database node,
# the Sentinels, a broker link that reconnects) and nginx in front of them,
# serving /static/ itself.
#
#   tools/cluster.sh start DIR [BINARY]  start everything (BINARY: default
#                                        build/release/velmora); prints the URL
#   tools/cluster.sh stop DIR            stop exactly what start recorded
#   tools/cluster.sh status DIR          one line per part; exit 1 unless all run
#
# start writes DIR/cluster.env (KEY=value lines) beside the parts' own:
#   VELMORA_CLUSTER_URL        http://127.0.0.1:PORT/ (nginx)
#   VELMORA_CLUSTER_PORT       nginx's port; instance I listens on PORT+I
#   VELMORA_CLUSTER_OPS_PORT   instance I's operations listener is OPS_PORT+I-1
#   VELMORA_CLUSTER_MQTT_PORT  Mosquitto's port
#   VELMORA_CLUSTER_DIR        DIR
# DIR/galera/env and DIR/redis/redis.env are the Galera and Redis parts'.
# Instance I runs in DIR/instances/iI (conf/app.conf, out.log, pid), nginx
# in DIR/instances/nginx, Mosquitto in DIR/mqtt.
#
# Sourced (bench/failover.sh), it only defines the cluster_* functions.
set -euo pipefail

cluster_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cluster_n=3
# shellcheck source=tools/lib/net.sh
. "$cluster_src/tools/lib/net.sh"
# shellcheck source=tools/lib/procs.sh
. "$cluster_src/tools/lib/procs.sh"

cluster_die() {
  echo "cluster: $*" >&2
  exit 1
}

cluster_load_env() {
  local dir=$1
  [ -f "$dir/cluster.env" ] || return 1
  set -a
  # shellcheck disable=SC1091
  . "$dir/galera/env"
  # shellcheck disable=SC1091
  . "$dir/redis/redis.env"
  # shellcheck disable=SC1091
  . "$dir/cluster.env"
  set +a
}

cluster_mqtt_start() {
  local dir=$1
  mosquitto -c "$dir/mqtt/mosquitto.conf" -d 2>>"$dir/mqtt/mosquitto.out"
  wait_for 5 tcp_answers "$VELMORA_CLUSTER_MQTT_PORT" && return 0
  echo "cluster: Mosquitto did not come up; see $dir/mqtt/mosquitto.log" >&2
  return 1
}

cluster_mqtt_stop() { proc_end "$1/mqtt/mosquitto.pid" mosquitto TERM 5 "cluster: mosquitto"; }

cluster_instance_start() {
  local dir=$1 i=$2 binary
  binary=$(cat "$dir/binary")
  (cd "$dir/instances/i$i" && exec setsid "$binary" </dev/null >>out.log 2>&1) &
  echo $! >"$dir/instances/i$i/pid"
}

cluster_instance_ready() {
  local dir=$1 i=$2 pid status=0
  if pid=$(pid_of "$dir/instances/i$i/pid" "$(cat "$dir/binary")"); then
    wait_for_pid "$pid" 60 readyz_ok $((VELMORA_CLUSTER_OPS_PORT + i - 1)) || status=$?
  else
    status=2
  fi
  case $status in
    0) return 0 ;;
    2) echo "cluster: instance $i ended; see $dir/instances/i$i/out.log" >&2 ;;
    *) echo "cluster: instance $i not ready after 60 s; see $dir/instances/i$i/out.log" >&2 ;;
  esac
  return 1
}

# SIGTERM and the drain (ShutdownDrainSeconds 10 and a little more).
cluster_instance_stop() {
  proc_end "$1/instances/i$2/pid" "$(cat "$1/binary")" TERM 12 "cluster: instance $2"
}

cluster_nginx_start() {
  local n=$1/instances/nginx
  nginx -t -q -c "$n/nginx.conf" -p "$n" 2>"$n/check.log" || { cat "$n/check.log" >&2; return 1; }
  nginx -c "$n/nginx.conf" -p "$n" >>"$n/out.log" 2>&1
  wait_for 5 tcp_answers "$VELMORA_CLUSTER_PORT" && return 0
  echo "cluster: nginx did not come up; see $n/error.log" >&2
  return 1
}

cluster_nginx_stop() { proc_end "$1/instances/nginx/nginx.pid" nginx QUIT 5 "cluster: nginx"; }

# The instances' settings: every database node in order, the Sentinels
# (Redis_address stays the master as started, for tools that do not ask the
# Sentinels), and the broker link that reconnects.
cluster_app_conf() {
  local master=${VELMORA_REDIS_NODE_PORTS%% *}
  cat <<EOF
HTTPPort = 8080
runmode = prod

MysqlServer_UrlPort = $VELMORA_GALERA_NODES
MysqlServer_Database = $VELMORA_GALERA_DATABASE
MysqlServer_Username = $VELMORA_GALERA_USER
MysqlServer_Password = $VELMORA_GALERA_PASSWORD
MysqlServer_MaxIdleConnections = 10
MysqlServer_MaxOpenConnections = 50
# A node that does not answer is passed over after 2 s, a statement that
# hangs on a node cut off after 5 s.
MysqlServer_connectTimeout = 2
MysqlServer_ioTimeout = 5

Redis_address = 127.0.0.1:$master
Redis_sentinels = $VELMORA_REDIS_SENTINELS
Redis_masterName = $VELMORA_REDIS_MASTER_NAME
Redis_connectTimeout = 1
Redis_commandTimeout = 2
Redis_ReconnectUnavailable = on

MqttServer_Address = 127.0.0.1:$VELMORA_CLUSTER_MQTT_PORT
MqttServer_Reconnect = on
EOF
}

cluster_start() {
  local dir=$1 binary=${2:-$cluster_src/build/release/velmora} public ops mqtt i
  [ -x "$binary" ] || cluster_die "$binary is missing (build the release binary first)"
  for tool in mosquitto nginx curl python3 setsid; do
    command -v "$tool" >/dev/null || cluster_die "$tool not found (tools/install-deps.sh installs it)"
  done
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if pid_of "$dir/instances/nginx/nginx.pid" nginx >/dev/null; then
    cluster_die "a cluster already runs from $dir; stop it first"
  fi
  realpath "$binary" >"$dir/binary"
  # Each step returns on failure: a caller may run this where errexit is off.
  "$cluster_src/tools/cluster/galera.sh" start "$dir/galera" || return 1
  "$cluster_src/tools/cluster/redis.sh" start "$dir/redis" || return 1
  # A public port with the instances' after it, their operations ports and
  # one more for the broker.
  public=$(free_port_block $((cluster_n + 1)) $((cluster_n + 1))) || return 1
  ops=$((public + 100)) mqtt=$((public + 100 + cluster_n))
  cat >"$dir/cluster.env" <<EOF
VELMORA_CLUSTER_URL=http://127.0.0.1:$public/
VELMORA_CLUSTER_PORT=$public
VELMORA_CLUSTER_OPS_PORT=$ops
VELMORA_CLUSTER_MQTT_PORT=$mqtt
VELMORA_CLUSTER_DIR=$dir
EOF
  cluster_load_env "$dir" || return 1

  mkdir -p "$dir/mqtt"
  {
    echo "listener $mqtt 127.0.0.1"
    echo "allow_anonymous true"
    # Like a broker host that is rebuilt: nothing survives a restart, the
    # service's link has to subscribe again.
    echo "persistence false"
    echo "pid_file $dir/mqtt/mosquitto.pid"
    echo "log_dest file $dir/mqtt/mosquitto.log"
    # As root mosquitto would switch to its own user and lose the directory.
    [ "$(id -u)" -ne 0 ] || echo "user root"
  } >"$dir/mqtt/mosquitto.conf"
  cluster_mqtt_start "$dir" || return 1

  (umask 077 && cluster_app_conf >"$dir/app.conf") || return 1
  # shellcheck source=tools/instances.sh
  (cd "$cluster_src" && . tools/instances.sh &&
    instances_setup "$dir/instances" "$(cat "$dir/binary")" "$dir/app.conf" "$public" "$cluster_n" "$ops") ||
    return 1
  for ((i = 1; i <= cluster_n; i++)); do cluster_instance_start "$dir" "$i"; done
  for ((i = 1; i <= cluster_n; i++)); do cluster_instance_ready "$dir" "$i" || return 1; done
  cluster_nginx_start "$dir" || return 1
  echo "cluster: galera $VELMORA_GALERA_NODES; redis sentinels $VELMORA_REDIS_SENTINELS;" \
    "mqtt 127.0.0.1:$mqtt; instances 127.0.0.1:$((public + 1))-$((public + cluster_n))" \
    "(operations :$ops-$((ops + cluster_n - 1)))"
  echo "cluster: $VELMORA_CLUSTER_URL"
}

cluster_stop() {
  local dir=$1 i
  [ -d "$dir" ] || return 0
  dir=$(cd "$dir" && pwd)
  cluster_nginx_stop "$dir"
  if [ -f "$dir/binary" ]; then
    for ((i = 1; i <= cluster_n; i++)); do
      if pid=$(pid_of "$dir/instances/i$i/pid" "$(cat "$dir/binary")"); then kill -TERM "$pid" 2>/dev/null || true; fi
    done
    for ((i = 1; i <= cluster_n; i++)); do cluster_instance_stop "$dir" "$i"; done
  fi
  cluster_mqtt_stop "$dir"
  [ -d "$dir/redis" ] && { "$cluster_src/tools/cluster/redis.sh" stop "$dir/redis" || true; }
  [ -d "$dir/galera" ] && { "$cluster_src/tools/cluster/galera.sh" stop "$dir/galera" || true; }
  return 0
}

cluster_status() {
  local dir=$1 all=0 i port
  dir=$(cd "$dir" && pwd)
  "$cluster_src/tools/cluster/galera.sh" status "$dir/galera" || all=1
  "$cluster_src/tools/cluster/redis.sh" status "$dir/redis" || all=1
  cluster_load_env "$dir" || { echo "cluster: never started in $dir"; return 1; }
  if pid=$(pid_of "$dir/mqtt/mosquitto.pid" mosquitto); then
    echo "mqtt: running (pid $pid, 127.0.0.1:$VELMORA_CLUSTER_MQTT_PORT)"
  else
    echo "mqtt: stopped"; all=1
  fi
  for ((i = 1; i <= cluster_n; i++)); do
    port=$((VELMORA_CLUSTER_OPS_PORT + i - 1))
    if pid=$(pid_of "$dir/instances/i$i/pid" "$(cat "$dir/binary")"); then
      echo "instance $i: running (pid $pid) $(curl -s -m 3 "http://127.0.0.1:$port/readyz")"
    else
      echo "instance $i: stopped"; all=1
    fi
  done
  if pid=$(pid_of "$dir/instances/nginx/nginx.pid" nginx); then
    echo "nginx: running (pid $pid) $VELMORA_CLUSTER_URL"
  else
    echo "nginx: stopped"; all=1
  fi
  return $all
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  case ${1:-} in
    start)
      if [ $# -lt 2 ] || [ $# -gt 3 ]; then cluster_die "usage: $0 start DIR [BINARY]"; fi
      # A start that fails leaves nothing running.
      cluster_start "$2" "${3:-}" || { cluster_stop "$2"; exit 1; } ;;
    stop) [ $# -eq 2 ] || cluster_die "usage: $0 stop DIR"
      cluster_stop "$2" ;;
    status) [ $# -eq 2 ] || cluster_die "usage: $0 status DIR"
      cluster_status "$2" ;;
    *) echo "usage: $0 start|stop|status DIR" >&2
      exit 64 ;;
  esac
fi
