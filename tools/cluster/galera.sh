#!/usr/bin/env bash
# A three-node Galera cluster of MariaDB servers on loopback, each node with
# its own data directory, config file, socket, log and free ports under DIR.
#
#   tools/cluster/galera.sh start DIR   start every node that does not run:
#                                       with none running, the first (or the
#                                       one safe to bootstrap) founds the
#                                       cluster and the others join it by
#                                       state transfer (rsync); with some
#                                       running, the others rejoin them.
#                                       Returns once every node is Synced.
#   tools/cluster/galera.sh stop DIR    stop exactly the nodes start recorded
#   tools/cluster/galera.sh status DIR  one line per node; exit 1 unless all run
#
# start writes DIR/env (KEY=value lines):
#   VELMORA_GALERA_NODES      127.0.0.1:P1,127.0.0.1:P2,127.0.0.1:P3 (the
#                             value for MysqlServer_UrlPort)
#   VELMORA_GALERA_USER, VELMORA_GALERA_PASSWORD, VELMORA_GALERA_DATABASE
#                             an account with every privilege, and its database
#   VELMORA_GALERA_NODE<i>_PORT, _SOCKET (root over the socket), _PIDFILE
#                             per node, i = 1..3
#   VELMORA_GALERA_DIR        DIR
# Ports are chosen at the first start and kept in DIR/ports, so a node that
# was stopped or killed rejoins under the same address: a drill takes node i
# away with kill -9 of DIR/node<i>.pid and brings it back with start. Each
# node logs to DIR/node<i>.log; its settings are in DIR/node<i>.cnf.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|status DIR" >&2
  exit 64
}
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)
nodes=(1 2 3)
# Each wait is bounded: a joiner's state transfer of a small data set takes
# seconds; two minutes leaves room for a loaded machine.
wait_seconds=120

die() {
  echo "galera: $*" >&2
  exit 1
}

lib=$(dirname "${BASH_SOURCE[0]}")/../lib
# shellcheck source=tools/lib/net.sh
. "$lib/net.sh"
# shellcheck source=tools/lib/procs.sh
. "$lib/procs.sh"
# shellcheck source=tools/lib/mariadb.sh
. "$lib/mariadb.sh"

running_pid() { pid_of "$dir/node$1.pid" "node$1.cnf"; }

stop_node() { proc_end "$dir/node$1.pid" "node$1.cnf" TERM 30 "galera: node$1"; }

# DIR/ports: one line per node, "mysql galera ist sst".
load_ports() {
  if [ ! -s "$dir/ports" ]; then
    local p
    read -r -a p <<<"$(free_ports 12)"
    printf '%s %s %s %s\n' "${p[@]}" >"$dir/ports.tmp"
    mv "$dir/ports.tmp" "$dir/ports"
  fi
  local n=1 a b c d
  while read -r a b c d; do
    mysql_port[n]=$a galera_port[n]=$b ist_port[n]=$c sst_port[n]=$d
    n=$((n + 1))
  done <"$dir/ports"
}

root_sql() {
  local n=$1
  shift
  mariadb --no-defaults --protocol=socket --socket="$dir/node$n.sock" -uroot -N -B "$@"
}

local_state() { root_sql "$1" -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state'" 2>/dev/null | cut -f2; }

write_cnf() {
  local n=$1 peers="" m
  for m in "${nodes[@]}"; do peers+="${peers:+,}127.0.0.1:${galera_port[m]}"; done
  cat >"$dir/node$n.cnf" <<EOF
[mysqld]
datadir=$dir/node$n
socket=$dir/node$n.sock
pid-file=$dir/node$n/mariadbd.pid
log-error=$dir/node$n.log
bind-address=127.0.0.1
port=${mysql_port[n]}
skip-name-resolve
max-connections=500
character-set-server=utf8mb4
collation-server=utf8mb4_general_ci
innodb-buffer-pool-size=64M
innodb-log-file-size=16M
innodb-flush-log-at-trx-commit=0
innodb-doublewrite=0
default-storage-engine=InnoDB
binlog-format=ROW
innodb-autoinc-lock-mode=2
wsrep-on=ON
wsrep-provider=/usr/lib/galera/libgalera_smm.so
wsrep-cluster-name=velmora
wsrep-cluster-address=gcomm://$peers
wsrep-node-name=node$n
wsrep-node-address=127.0.0.1:${galera_port[n]}
wsrep-node-incoming-address=127.0.0.1:${mysql_port[n]}
wsrep-sst-method=$sst_method
wsrep-sst-receive-address=127.0.0.1:${sst_port[n]}
# A killed peer is suspected after 3 s and evicted after 6 s instead of the
# 5 s and 15 s meant for wide-area links.
wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:${galera_port[n]};ist.recv_addr=127.0.0.1:${ist_port[n]};gcache.size=32M;evs.keepalive_period=PT1S;evs.suspect_timeout=PT3S;evs.inactive_timeout=PT6S;evs.install_timeout=PT6S"
EOF
  # As root mariadbd must be told to stay root (DIR belongs to root).
  [ "$(id -u)" -ne 0 ] || echo "user=root" >>"$dir/node$n.cnf"
}

fail_with_log() {
  echo "galera: node$1 did not become Synced" >&2
  show_logs 40 "$dir/node$1.log" "$dir/node$1.out"
  exit 1
}

synced() { [ "$(local_state "$1")" = 4 ]; }

# As root the rsync daemon of a joiner's state transfer would write as
# `nobody` into a data directory only root may write. Its config (written by
# the state-transfer script) is told to stay root by an rsync found first in
# PATH; mariadbd puts /usr/bin before the PATH it was given, so the method is
# a script of our own that puts that rsync first again.
sst_as_root() {
  mkdir -p "$dir/bin"
  cat >"$dir/bin/rsync" <<'EOF'
#!/bin/sh
prev=
for a in "$@"; do
  [ "$prev" != --config ] || sed -i '1i uid = root\ngid = root' "$a"
  prev=$a
done
exec /usr/bin/rsync "$@"
EOF
  # shellcheck disable=SC2016 # $PATH and $@ are the script's own
  printf '#!/bin/sh\nPATH=%s:$PATH exec /usr/bin/wsrep_sst_rsync "$@"\n' "$dir/bin" \
    >"$dir/bin/wsrep_sst_rsync_as_root"
  chmod +x "$dir/bin/rsync" "$dir/bin/wsrep_sst_rsync_as_root"
}

# Starts node n (bootstrapping a new cluster when `new` is given) and waits
# until it is Synced.
launch() {
  local n=$1 new=${2:-} status=0
  mkdir -p "$dir/node$n"
  write_cnf "$n"
  local args=(mariadbd "--defaults-file=$dir/node$n.cnf")
  [ -z "$new" ] || args+=(--wsrep-new-cluster)
  local path=$PATH
  [ "$(id -u)" -ne 0 ] || path=$dir/bin:$PATH
  spawn "$dir/node$n.out" "$dir/node$n.pid" env PATH="$path" "${args[@]}"
  started+=("$n")
  wait_for_pid "$spawned_pid" "$wait_seconds" synced "$n" || status=$?
  case $status in
    0) return 0 ;;
    2) rm -f "$dir/node$n.pid" ;;
    *) stop_node "$n" ;;
  esac
  fail_with_log "$n"
}

# The account the service and the tests use; its password survives restarts.
create_account() {
  local sql
  sql=$(velmora_account_sql "$dir/password")
  root_sql "$1" -e "$sql" || die "could not create the velmora account"
}

# The node to found the cluster with: the one Galera marked safe (the last
# to leave), else the first, marked safe by hand.
founder() {
  local n
  for n in "${nodes[@]}"; do
    if grep -q '^safe_to_bootstrap: 1' "$dir/node$n/grastate.dat" 2>/dev/null; then
      echo "$n"
      return
    fi
  done
  [ ! -f "$dir/node1/grastate.dat" ] ||
    sed -i 's/^safe_to_bootstrap: 0/safe_to_bootstrap: 1/' "$dir/node1/grastate.dat"
  echo 1
}

write_env() {
  local tmp n list=""
  for n in "${nodes[@]}"; do list+="${list:+,}127.0.0.1:${mysql_port[n]}"; done
  tmp=$(mktemp "$dir/env.XXXXXX")
  {
    echo "VELMORA_GALERA_NODES=$list"
    echo "VELMORA_GALERA_USER=velmora"
    echo "VELMORA_GALERA_PASSWORD=$(cat "$dir/password")"
    echo "VELMORA_GALERA_DATABASE=velmora"
    for n in "${nodes[@]}"; do
      echo "VELMORA_GALERA_NODE${n}_PORT=${mysql_port[n]}"
      echo "VELMORA_GALERA_NODE${n}_SOCKET=$dir/node$n.sock"
      echo "VELMORA_GALERA_NODE${n}_PIDFILE=$dir/node$n.pid"
    done
    echo "VELMORA_GALERA_DIR=$dir"
  } >"$tmp"
  chmod 600 "$tmp"
  mv "$tmp" "$dir/env"
}

stop_started() {
  local status=$? n
  if [ $status -ne 0 ]; then for n in "${started[@]}"; do stop_node "$n"; done; fi
}

declare -a mysql_port galera_port ist_port sst_port
started=()
sst_method=rsync

cmd_start() {
  local tool n first="" any=0
  for tool in mariadbd mariadb-install-db mariadb rsync python3; do
    command -v "$tool" >/dev/null || die "$tool not found (tools/install-deps.sh installs it)"
  done
  [ -f /usr/lib/galera/libgalera_smm.so ] || die "galera-4 is not installed"
  load_ports
  if [ "$(id -u)" -eq 0 ]; then
    sst_as_root
    sst_method=rsync_as_root
  fi
  # A failed start leaves running only what ran before it.
  trap stop_started EXIT
  for n in "${nodes[@]}"; do
    if running_pid "$n" >/dev/null; then any=1; fi
  done
  if [ $any -eq 0 ]; then
    first=$(founder)
    if [ ! -d "$dir/node$first/mysql" ]; then
      mariadb_install "$dir/node$first" "$dir/install.log" || die "mariadb-install-db failed"
    fi
    launch "$first" new
    create_account "$first"
  fi
  # Joiners one at a time: each takes its state transfer from a Synced donor.
  for n in "${nodes[@]}"; do
    running_pid "$n" >/dev/null || launch "$n"
  done
  write_env
  trap - EXIT
  echo "galera: nodes $(grep '^VELMORA_GALERA_NODES=' "$dir/env" | cut -d= -f2) ($dir)"
}

cmd_stop() {
  local n
  # The last node to stop is the one marked safe to found the next start.
  for n in 3 2 1; do stop_node "$n"; done
}

cmd_status() {
  local n pid all=0 state
  for n in "${nodes[@]}"; do
    if pid=$(running_pid "$n"); then
      state=$(root_sql "$n" -e "SHOW GLOBAL STATUS LIKE 'wsrep_local_state_comment'" 2>/dev/null |
        cut -f2)
      echo "node$n: running (pid $pid, ${state:-no answer})"
    else
      echo "node$n: stopped"
      all=1
    fi
  done
  return $all
}

case $cmd in
  start) cmd_start ;;
  stop) cmd_stop ;;
  status) cmd_status ;;
  *) usage ;;
esac
