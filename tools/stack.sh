#!/usr/bin/env bash
# Private MariaDB, Redis and Mosquitto servers on free loopback ports, with
# their data, sockets, logs and PIDs under one directory.
#
#   tools/stack.sh start DIR   start (or restart on the data already in DIR)
#   tools/stack.sh stop DIR    stop exactly the processes that start recorded
#   tools/stack.sh status DIR  say which of them run
#
# start writes DIR/env (KEY=value lines for tests and scripts) and DIR/app.conf.
set -euo pipefail

usage() {
  echo "usage: $0 start|stop|status DIR" >&2
  exit 64
}
[ $# -eq 2 ] || usage
cmd=$1
mkdir -p "$2"
dir=$(cd "$2" && pwd)

servers=(mysql redis mqtt)
declare -A binary=([mysql]=mariadbd [redis]=redis-server [mqtt]=mosquitto)
declare -A logfile=([mysql]="$dir/mysql.log" [redis]="$dir/redis.log" [mqtt]="$dir/mosquitto.log")

die() {
  echo "stack: $*" >&2
  exit 1
}

lib=$(dirname "${BASH_SOURCE[0]}")/lib
# shellcheck source=tools/lib/net.sh
. "$lib/net.sh"
# shellcheck source=tools/lib/procs.sh
. "$lib/procs.sh"
# shellcheck source=tools/lib/mariadb.sh
. "$lib/mariadb.sh"

# The PID recorded for a server, when that process still runs that binary.
running_pid() { pid_of "$dir/$1.pid" "${binary[$1]}"; }

stop_one() { proc_end "$dir/$1.pid" "${binary[$1]}" TERM 30 "stack: $1"; }

fail_with_log() {
  echo "stack: $1 did not come up" >&2
  show_logs 40 "${logfile[$1]}" "$dir/$1.out"
  exit 1
}

# Starts a server in its own session with no inherited descriptors, records
# its PID and waits until `ready` succeeds; a server that dies while waiting
# (a port taken in between) gets one more try on another port.
launch() {
  local name=$1 ready=$2 status=0
  shift 2
  spawn "$dir/$name.out" "$dir/$name.pid" "$@"
  wait_for_pid "$spawned_pid" 60 "$ready" || status=$?
  case $status in
    0) return 0 ;;
    2) rm -f "$dir/$name.pid" ;;
    *) stop_one "$name" ;;
  esac
  return 1
}

mysql_root() {
  mariadb --no-defaults --protocol=socket --socket="$dir/mysql.sock" -uroot "$@"
}

mysql_ready() { mysql_root -e 'SELECT 1' >/dev/null 2>&1; }
redis_ready() { [ "$(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null)" = PONG ]; }
mqtt_ready() { tcp_answers "$mqtt_port"; }

# Runs `try_NAME PORT` on free ports (not in "$@") until NAME comes up and
# leaves that port in NAME_port; only a port taken in between earns another
# try, any other failure shows the server's log.
start_on_free_port() {
  local name=$1 port
  shift
  for _ in 1 2 3; do
    port=$(free_ports 1 "$@")
    printf -v "${name}_port" '%s' "$port"
    if "try_$name" "$port"; then return 0; fi
    grep -q -i 'address already in use' "${logfile[$name]}" "$dir/$name.out" 2>/dev/null || break
  done
  fail_with_log "$name"
}

mysql_port='' redis_port='' mqtt_port=''
as_user=()
[ "$(id -u)" -ne 0 ] || as_user=(--user=root)

install_mysql() {
  [ ! -d "$dir/mysql/mysql" ] || return 0
  mariadb_install "$dir/mysql" "$dir/mysql-install.log" || die "mariadb-install-db failed"
}

try_mysql() {
  launch mysql mysql_ready mariadbd --no-defaults "${as_user[@]}" \
    --datadir="$dir/mysql" --socket="$dir/mysql.sock" \
    --pid-file="$dir/mysql/mariadbd.pid" --log-error="${logfile[mysql]}" \
    --bind-address=127.0.0.1 --port="$1" --skip-name-resolve \
    --max-connections=1000 --innodb-buffer-pool-size=128M \
    --innodb-log-file-size=32M --innodb-flush-log-at-trx-commit=0 \
    --innodb-doublewrite=0 --skip-log-bin \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci
}

try_redis() {
  launch redis redis_ready redis-server --bind 127.0.0.1 --port "$1" \
    --save '' --appendonly no --dir "$dir" --logfile "${logfile[redis]}" \
    --daemonize no --protected-mode yes
}

try_mqtt() {
  {
    echo "listener $1 127.0.0.1"
    echo "allow_anonymous true"
    echo "persistence false"
    echo "log_dest file ${logfile[mqtt]}"
    echo "log_type all"
    echo "connection_messages true"
    echo "log_timestamp true"
    # As root mosquitto would switch to its own user and lose DIR.
    [ "$(id -u)" -ne 0 ] || echo "user root"
  } >"$dir/mosquitto.conf"
  launch mqtt mqtt_ready mosquitto -c "$dir/mosquitto.conf"
}

# The velmora account: the password survives restarts on the same data.
create_account() {
  local sql
  sql=$(velmora_account_sql "$dir/password")
  mysql_root -e "$sql" || die "could not create the velmora account"
  db_password=$(cat "$dir/password")
}

write_files() {
  local tmp
  tmp=$(mktemp "$dir/env.XXXXXX")
  cat >"$tmp" <<EOF
VELMORA_MYSQL_HOST=127.0.0.1
VELMORA_MYSQL_PORT=$mysql_port
VELMORA_MYSQL_USER=velmora
VELMORA_MYSQL_PASSWORD=$db_password
VELMORA_MYSQL_DATABASE=velmora
VELMORA_MYSQL_ROOT_SOCKET=$dir/mysql.sock
VELMORA_REDIS_PORT=$redis_port
VELMORA_MQTT_PORT=$mqtt_port
VELMORA_MQTT_LOG=${logfile[mqtt]}
VELMORA_STACK_DIR=$dir
EOF
  chmod 600 "$tmp"
  mv "$tmp" "$dir/env"
  tmp=$(mktemp "$dir/app.conf.XXXXXX")
  cat >"$tmp" <<EOF
HTTPPort = 8080
runmode = dev

MysqlServer_UrlPort = 127.0.0.1:$mysql_port
MysqlServer_Database = velmora
MysqlServer_Username = velmora
MysqlServer_Password = $db_password
MysqlServer_MaxIdleConnections = 10
MysqlServer_MaxOpenConnections = 50

Redis_address = 127.0.0.1:$redis_port
Redis_password =
Redis_dbNum = 0

MqttServer_Address = 127.0.0.1:$mqtt_port
MqttServer_Username =
MqttServer_Password =
EOF
  chmod 600 "$tmp"
  mv "$tmp" "$dir/app.conf"
}

stop_all_on_failure() {
  local status=$? name
  if [ $status -ne 0 ]; then for name in "${servers[@]}"; do stop_one "$name"; done; fi
}

cmd_start() {
  local name
  for name in "${servers[@]}"; do
    if running_pid "$name" >/dev/null; then
      die "$name already runs from $dir (pid $(cat "$dir/$name.pid")); stop it first"
    fi
  done
  for tool in mariadbd mariadb-install-db mariadb redis-server redis-cli mosquitto python3; do
    command -v "$tool" >/dev/null || die "$tool not found (tools/install-deps.sh installs it)"
  done
  # Any failure from here on leaves nothing running.
  trap stop_all_on_failure EXIT
  install_mysql
  start_on_free_port mysql
  start_on_free_port redis "$mysql_port"
  start_on_free_port mqtt "$mysql_port" "$redis_port"
  create_account
  write_files
  trap - EXIT
  echo "stack: mysql 127.0.0.1:$mysql_port, redis 127.0.0.1:$redis_port, mqtt 127.0.0.1:$mqtt_port ($dir)"
}

cmd_stop() {
  local name
  for name in mqtt redis mysql; do stop_one "$name"; done
}

cmd_status() {
  local name pid all=0
  for name in "${servers[@]}"; do
    if pid=$(running_pid "$name"); then
      echo "$name: running (pid $pid)"
    else
      echo "$name: stopped"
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
