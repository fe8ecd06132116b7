#!/usr/bin/env bash
# Drives Debian's headless Chromium through the operator pages of a real
# service: its own database and Redis database on the local stack, demo data
# from velmora_demo, a free port. Screenshots land in tests/browser/artifacts/.
#
#   tests/browser/run.sh <velmora-binary>
#
# Needs the stack variables that tools/test.sh exports (VELMORA_MYSQL_*,
# VELMORA_REDIS_PORT, VELMORA_MQTT_PORT, VELMORA_STACK_DIR).
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <velmora-binary>" >&2; exit 64; }
binary=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
demo=${VELMORA_BINARY_DIR:-$(dirname "$binary")}/velmora_demo

for v in VELMORA_MYSQL_HOST VELMORA_MYSQL_PORT VELMORA_MYSQL_USER VELMORA_MYSQL_PASSWORD \
  VELMORA_REDIS_PORT VELMORA_MQTT_PORT VELMORA_STACK_DIR; do
  if [ -z "${!v:-}" ]; then
    echo "browser tests skipped: $v is not set (tools/test.sh starts the local stack)"
    exit 0
  fi
done
[ -x "$binary" ] || { echo "no service binary at $binary" >&2; exit 1; }
[ -x "$demo" ] || { echo "no demo tool at $demo" >&2; exit 1; }
chromium=${CHROMIUM:-$(command -v chromium || command -v chromium-browser || true)}
[ -n "$chromium" ] || { echo "chromium not found on PATH; set CHROMIUM" >&2; exit 1; }
command -v node >/dev/null || { echo "node not found" >&2; exit 1; }

if [ ! -d "$here/node_modules/playwright-core" ]; then
  (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)
fi

node --test "$here"/unit/*.test.mjs

work=$(mktemp -d /tmp/velmora-browser.XXXXXX)
database=browser_$$_$RANDOM
service_pid=
redis_lock_fd=
redis_db=

mysql_velmora() {
  mariadb --no-defaults --protocol=tcp -h "$VELMORA_MYSQL_HOST" -P "$VELMORA_MYSQL_PORT" \
    -u "$VELMORA_MYSQL_USER" "-p$VELMORA_MYSQL_PASSWORD" "$@"
}

cleanup() {
  local status=$?
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [ $status -ne 0 ] && [ -f "$work/service.log" ]; then
    echo "--- last lines of the service log ---"
    tail -n 40 "$work/service.log"
  fi
  mysql_velmora -e "DROP DATABASE IF EXISTS \`$database\`" 2>/dev/null || true
  if [ -n "$redis_db" ]; then
    redis-cli -h 127.0.0.1 -p "$VELMORA_REDIS_PORT" -n "$redis_db" FLUSHDB >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

# One of Redis databases 1..15, held through the same lock files as the other
# tests' fixtures so no two tests share one.
for n in $(seq 1 15); do
  exec {fd}>"$VELMORA_STACK_DIR/redis-db-$n.lock"
  if flock -n "$fd"; then
    redis_lock_fd=$fd
    redis_db=$n
    break
  fi
  exec {fd}>&-
done
[ -n "$redis_db" ] || { echo "every Redis database of the stack is taken" >&2; exit 1; }
redis-cli -h 127.0.0.1 -p "$VELMORA_REDIS_PORT" -n "$redis_db" FLUSHDB >/dev/null

mysql_velmora -e "CREATE DATABASE \`$database\` CHARACTER SET utf8mb4"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/conf"
umask 077
cat >"$work/conf/app.conf" <<CONF
HTTPPort = $port
MysqlServer_UrlPort = $VELMORA_MYSQL_HOST:$VELMORA_MYSQL_PORT
MysqlServer_Database = $database
MysqlServer_Username = $VELMORA_MYSQL_USER
MysqlServer_Password = $VELMORA_MYSQL_PASSWORD
MysqlServer_MaxIdleConnections = 4
MysqlServer_MaxOpenConnections = 20
Redis_address = 127.0.0.1:$VELMORA_REDIS_PORT
Redis_password =
Redis_dbNum = $redis_db
MqttServer_Address = 127.0.0.1:$VELMORA_MQTT_PORT
MqttServer_Username =
MqttServer_Password =
CONF
ln -s "$root/views" "$work/views"
ln -s "$root/static" "$work/static"

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
(cd "$work" && VELMORA_DEMO_PASSWORD=$password VELMORA_DEMO_PASSWORD_FILE= VELMORA_STACK_DIR= "$demo" >"$work/demo.log" 2>&1) ||
  { tail -n 20 "$work/demo.log"; echo "the demo tool failed" >&2; exit 1; }
grep '^demo:' "$work/demo.log"

(cd "$work" && exec "$binary") >"$work/service.log" 2>&1 &
service_pid=$!
for ((i = 0; i < 300; i++)); do
  kill -0 "$service_pid" 2>/dev/null || { echo "the service ended at start" >&2; exit 1; }
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

mkdir -p "$here/artifacts"
rm -f "$here/artifacts/"*.png
BASE_URL="http://127.0.0.1:$port" DEMO_USER=demo DEMO_PASSWORD=$password CHROMIUM=$chromium \
  ARTIFACTS="$here/artifacts" DATABASE=$database node "$here/pages.mjs"
