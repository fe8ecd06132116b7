#!/usr/bin/env bash
# The data page in headless Chromium against the deployed binary: its first
# paint on the demo, and ten sensors × one year at 5-minute logging (1,051,200
# readings) drawn from the service's downsampled series. Prints each figure
# beside its floor and exits non-zero when one is missed.
#
#   bench/data_page.sh [BINARY]     (default: a release build)
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

bench_binary "${1:-}" velmora velmora_demo
bench_demo
chromium=${CHROMIUM:-$(command -v chromium || true)}
[ -n "$chromium" ] || { echo "bench: chromium is missing (tools/install-deps.sh)" >&2; exit 1; }
if [ ! -d tests/browser/node_modules/playwright-core ]; then
  (cd tests/browser && npm ci --no-audit --no-fund --loglevel=error)
fi

work=$(mktemp -d /tmp/velmora-datapage.XXXXXX)
trap 'bench_work_cleanup "$work"' EXIT
bench_stack_start "$work/stack"
bench_database velmora_datapage
port=$(bench_free_port)
mkdir -p "$work/run/conf"
umask 077
cat >"$work/run/conf/app.conf" <<CONF
HTTPPort = $port
MysqlServer_UrlPort = $VELMORA_MYSQL_HOST:$VELMORA_MYSQL_PORT
MysqlServer_Database = velmora_datapage
MysqlServer_Username = $VELMORA_MYSQL_USER
MysqlServer_Password = $VELMORA_MYSQL_PASSWORD
Redis_address = 127.0.0.1:$VELMORA_REDIS_PORT
Redis_password =
Redis_dbNum = 1
MqttServer_Address = 127.0.0.1:$VELMORA_MQTT_PORT
MqttServer_Username =
MqttServer_Password =
CONF
umask 022
ln -s "$PWD/views" "$work/run/views"
ln -s "$PWD/static" "$work/run/static"
password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
(cd "$work/run" && VELMORA_DEMO_PASSWORD=$password VELMORA_DEMO_PASSWORD_FILE='' VELMORA_STACK_DIR='' "$demo" >"$work/demo.log" 2>&1) ||
  { tail -n 20 "$work/demo.log" >&2; exit 1; }

# A year at 5-minute steps for the ten sensors of the directory's first
# page, ending at the demo's newest reading, in each sensor's own limit set.
sensors="VMCR240001:1 VMCR240001:2 VMCR240001:3 VMCR240002:1 VMCR240002:2 VMCR240002:3 VMFZ240001:1 VMFZ240001:2 VMFZ240002:1 VMFZ240002:2"
for s in $sensors; do
  sn=${s%:*}
  id=${s#*:}
  sql "CREATE TEMPORARY TABLE last_row AS SELECT t_sp, t_site, t_time, t_t FROM z_device_data_$sn WHERE t_id = $id ORDER BY t_time DESC LIMIT 1;
DELETE FROM z_device_data_$sn WHERE t_id = $id;
INSERT INTO z_device_data_$sn (t_id, t_sp, t_t, t_rh, t_site, t_time)
SELECT $id, l.t_sp, ROUND(l.t_t + 2 * SIN(seq / 40) + IF(seq % 2017 < 6, 9, 0), 1), 55 + seq % 20, l.t_site,
  l.t_time - INTERVAL (105119 - seq) * 5 MINUTE FROM seq_0_to_105119, last_row l;"
done

bench_service_start "$work/run" "$port"

BASE_URL="http://127.0.0.1:$port" DEMO_PASSWORD=$password CHROMIUM=$chromium \
  node tests/browser/bench-data-page.mjs
