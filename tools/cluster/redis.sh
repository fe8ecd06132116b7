#!/usr/bin/env bash
# A Redis master, one replica and three Sentinels on free loopback ports, with
# their configuration, data, logs and PIDs under one directory.
#
#   tools/cluster/redis.sh start DIR   start them (DIR's earlier state is replaced)
#   tools/cluster/redis.sh stop DIR    stop exactly the processes start recorded
#   tools/cluster/redis.sh status DIR  say which run and which server is master
#
# start returns once the replica copies the master and every Sentinel knows
# the replica and the two other Sentinels (so that a failover can be voted),
# and writes DIR/redis.env:
#   VELMORA_REDIS_MASTER_NAME=velmora             the name the Sentinels watch
#   VELMORA_REDIS_PASSWORD=...                    as given to start (shell-quoted), or empty
#   VELMORA_REDIS_SENTINELS=127.0.0.1:P1,...      the value for Redis_sentinels
#   VELMORA_REDIS_SENTINEL_PORTS="P1 P2 P3"
#   VELMORA_REDIS_NODE_PORTS="PM PR"              master first, as started
#   VELMORA_REDIS_DIR=DIR
# With VELMORA_REDIS_PASSWORD set when starting, the servers and the
# Sentinels all ask for it (Redis_password and Redis_sentinelPassword).
# Node i (1, 2) has its PID in DIR/node<i>.pid, Sentinel i (1-3) in
# DIR/sentinel<i>.pid. A down master is noticed after 1 s
# (down-after-milliseconds 1000); a failover is retried after 10 s.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|status DIR" >&2
  exit 64
}
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
name=velmora
names=(node1 node2 sentinel1 sentinel2 sentinel3)

die() {
  echo "redis cluster: $*" >&2
  exit 1
}

lib=$(dirname "${BASH_SOURCE[0]}")/../lib
# shellcheck source=tools/lib/net.sh
. "$lib/net.sh"
# shellcheck source=tools/lib/procs.sh
. "$lib/procs.sh"

running_pid() { pid_of "$dir/$1.pid" redis-; }

stop_one() { proc_end "$dir/$1.pid" redis- TERM 10 "redis cluster: $1"; }

password=${VELMORA_REDIS_PASSWORD:-}
if [ "$cmd" != start ] && [ -f "$dir/redis.env" ]; then
  password=$(
    # shellcheck disable=SC1091
    . "$dir/redis.env"
    printf '%s' "$VELMORA_REDIS_PASSWORD"
  )
fi

cli() {
  local port=$1
  shift
  REDISCLI_AUTH=$password timeout 5 redis-cli -h 127.0.0.1 -p "$port" "$@" 2>/dev/null
}

launch() {
  local who=$1
  shift
  spawn "$dir/$who.out" "$dir/$who.pid" "$@"
}

fail_with_log() {
  echo "redis cluster: $1" >&2
  show_logs 15 "$dir"/*.log "$dir"/*.out
  cmd_stop
  exit 1
}

# A value as Redis configuration files quote it.
quoted() {
  local v=${1//\\/\\\\}
  v=${v//\"/\\\"}
  printf '"%s"' "$v"
}

answers() { [ "$(cli "$1" ping)" = PONG ]; }
replica_linked() { cli "$1" info replication | grep -q '^master_link_status:up'; }
# The Sentinel knows the master, its replica and the two other Sentinels.
sentinel_ready() {
  local info
  info=$(cli "$1" sentinel master "$name" | tr -d '\r') || return 1
  grep -A1 -x 'num-slaves' <<<"$info" | tail -n1 | grep -qx 1 &&
    grep -A1 -x 'num-other-sentinels' <<<"$info" | tail -n1 | grep -qx 2
}

cmd_start() {
  local who
  for who in "${names[@]}"; do
    if running_pid "$who" >/dev/null; then die "$who already runs from $dir; stop it first"; fi
  done
  for tool in redis-server redis-sentinel redis-cli python3 timeout; do
    command -v "$tool" >/dev/null || die "$tool is missing (tools/install-deps.sh installs it)"
  done
  rm -f "$dir"/*.conf "$dir"/*.log "$dir"/*.out "$dir"/*.rdb "$dir/redis.env"
  local ports m r s1 s2 s3 i
  read -r m r s1 s2 s3 <<<"$(free_ports 5)"
  # No wait for further replicas before a full copy starts.
  local common=(--bind 127.0.0.1 --save '' --appendonly no --dir "$dir" --daemonize no
    --repl-diskless-sync-delay 0)
  # The password in a file rather than on command lines anyone can read.
  (umask 077 && : >"$dir/auth.conf")
  [ -z "$password" ] || printf 'requirepass %s\nmasterauth %s\n' "$(quoted "$password")" \
    "$(quoted "$password")" >"$dir/auth.conf"
  launch node1 redis-server "$dir/auth.conf" --port "$m" --logfile "$dir/node1.log" "${common[@]}"
  wait_for 10 answers "$m" || fail_with_log "the master did not come up"
  launch node2 redis-server "$dir/auth.conf" --port "$r" --logfile "$dir/node2.log" "${common[@]}" \
    --replicaof 127.0.0.1 "$m"
  wait_for 10 replica_linked "$r" || fail_with_log "the replica did not link to the master"
  # Each Sentinel is told of the replica and the other two up front, under
  # IDs made here, instead of learning of them over several seconds.
  local -a sports=("$s1" "$s2" "$s3") ids
  local j
  for i in 0 1 2; do ids[i]=$(head -c 20 /dev/urandom | od -An -tx1 | tr -d ' \n'); done
  for i in 0 1 2; do
    # Sentinel rewrites its file, so each has its own, writable one.
    (umask 077 && : >"$dir/sentinel$((i + 1)).conf")
    {
      echo "port ${sports[i]}"
      echo "bind 127.0.0.1"
      echo "daemonize no"
      echo "dir $dir"
      echo "logfile $dir/sentinel$((i + 1)).log"
      echo "sentinel myid ${ids[i]}"
      echo "sentinel monitor $name 127.0.0.1 $m 2"
      echo "sentinel down-after-milliseconds $name 1000"
      echo "sentinel failover-timeout $name 10000"
      echo "sentinel parallel-syncs $name 1"
      echo "sentinel known-replica $name 127.0.0.1 $r"
      if [ -n "$password" ]; then
        echo "requirepass $(quoted "$password")"
        echo "sentinel auth-pass $name $(quoted "$password")"
      fi
      for j in 0 1 2; do
        [ "$j" = "$i" ] || echo "sentinel known-sentinel $name 127.0.0.1 ${sports[j]} ${ids[j]}"
      done
    } >"$dir/sentinel$((i + 1)).conf"
    launch "sentinel$((i + 1))" redis-sentinel "$dir/sentinel$((i + 1)).conf"
  done
  for ports in "$s1" "$s2" "$s3"; do
    wait_for 30 sentinel_ready "$ports" || fail_with_log "Sentinel $ports did not see the others"
  done
  local tmp
  tmp=$(mktemp "$dir/redis.env.XXXXXX")
  chmod 600 "$tmp"
  cat >"$tmp" <<EOF
VELMORA_REDIS_MASTER_NAME=$name
VELMORA_REDIS_PASSWORD=${password:+$(printf '%q' "$password")}
VELMORA_REDIS_SENTINELS=127.0.0.1:$s1,127.0.0.1:$s2,127.0.0.1:$s3
VELMORA_REDIS_SENTINEL_PORTS="$s1 $s2 $s3"
VELMORA_REDIS_NODE_PORTS="$m $r"
VELMORA_REDIS_DIR=$dir
EOF
  mv "$tmp" "$dir/redis.env"
  echo "redis master 127.0.0.1:$m, replica 127.0.0.1:$r, sentinels 127.0.0.1:$s1,127.0.0.1:$s2,127.0.0.1:$s3 (master name $name)"
}

cmd_stop() {
  local who
  # Sentinels first, so that stopping the master starts no failover.
  for who in sentinel1 sentinel2 sentinel3 node2 node1; do stop_one "$who"; done
}

cmd_status() {
  local who pid rc=0 port master=""
  for who in "${names[@]}"; do
    if pid=$(running_pid "$who"); then
      echo "$who: running (pid $pid)"
    else
      echo "$who: stopped"
      rc=3
    fi
  done
  if [ -f "$dir/redis.env" ]; then
    for port in $(
      # shellcheck disable=SC1091
      . "$dir/redis.env"
      echo "$VELMORA_REDIS_SENTINEL_PORTS"
    ); do
      master=$(cli "$port" sentinel get-master-addr-by-name "$name" | paste -sd: -) && [ -n "$master" ] && break
    done
    echo "master: ${master:-unknown}"
  fi
  return $rc
}

case $cmd in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  *) usage ;;
esac
