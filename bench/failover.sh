#!/usr/bin/env bash
# Failure drills on the loopback cluster (tools/cluster.sh): signed-in
# directory and history requests through nginx (wrk -c64, at least 60 s per
# drill) while one server at a time fails:
#   (a) kill -9 of the Redis master (a Sentinel promotes the replica)
#   (b) kill -9 of the Galera node the instances use, later started again
#       (it rejoins by state transfer)
#   (c) a restart of the broker
#   (d) a restart of each instance in turn
#   (e) the Galera node in use cut off from the other two (nftables rules on
#       loopback, on the cluster's own replication ports), then healed
# Every answer is judged: a right 200 (the body the cluster gave before any
# fault), 503 with Retry-After, or anything else (socket errors included).
# Per drill it prints the kinds, the time from the fault to the last answer
# other than a right 200, and the figures beside their floors; then
# directory requests/s through nginx with 1, 2 and 3 instances on the
# cluster beside the same on the single stack. Exits non-zero when a floor
# is missed.
#
#   bench/failover.sh [BINARY]   (default: a release build; the demo tool is
#                                 taken from beside BINARY)
# VELMORA_BENCH_DRILL_SECONDS (default 60) of load per drill,
# VELMORA_BENCH_SECONDS (default 10) per throughput run.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh

bench_binary "${1:-}" velmora velmora_demo
bench_demo
drill_seconds=${VELMORA_BENCH_DRILL_SECONDS:-60}
seconds=${VELMORA_BENCH_SECONDS:-10}
connections=64
bench_need wrk nginx curl python3 nft ss redis-cli mariadb

work=$(mktemp -d /tmp/velmora-failover.XXXXXX)
chmod 755 "$work"
cluster=$work/cluster
cut_table="velmora_cut_$$"
load=''
# shellcheck source=tools/cluster.sh
. tools/cluster.sh
# shellcheck source=tools/instances.sh
. tools/instances.sh
cleanup() {
  trap - EXIT
  [ -n "$load" ] && { kill -INT "$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; }
  nft delete table inet "$cut_table" 2>/dev/null || true
  for f in "$work"/nginx-*/nginx.pid; do [ -f "$f" ] && proc_end "$f" nginx QUIT 5; done
  instances_stop_all
  cluster_stop "$cluster" >/dev/null 2>&1 || true
  bench_stack_stop "$work/stack"
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

echo "bench: starting the cluster" >&2
cluster_start "$cluster" "$binary" >"$work/cluster.log" 2>&1 ||
  { cat "$work/cluster.log" >&2; exit 1; }
cluster_load_env "$cluster"
public=$VELMORA_CLUSTER_PORT

# The demo company and its operator, in the stores all instances share.
password=$(python3 -c 'import secrets; print(secrets.token_hex(12))')
seed() { # DIR with conf/app.conf
  (cd "$1" && VELMORA_DEMO_PASSWORD=$password VELMORA_DEMO_PASSWORD_FILE="$work/demo-password" \
    "$demo" >"$work/demo.log" 2>&1) || { cat "$work/demo.log" >&2; exit 1; }
}
sign_in() { # PORT
  curl -s --data-urlencode vorn_username=demo --data-urlencode "vorn_password=$password" \
    "http://127.0.0.1:$1/Login_verification" |
    python3 -c 'import json, sys; d = json.load(sys.stdin); print(d["Data"] if d.get("Code") == 200 else "")'
}
seed "$cluster/instances/i1"
token=$(sign_in "$public")
[ -n "$token" ] || { echo "bench: the demo operator could not sign in" >&2; exit 1; }
directory_form='page=1&page_z=10'
day=$(date -d '2 days ago' +%F)
history_form="T_snid=VMCR240001%2C1%7C%7C%7C%7C%7C%7C%7C%7C&Time_start=$day%2000%3A00%3A00&Time_end=$day%2006%3A00%3A00&page=1&page_z=50"
ask() { curl -s -b "User_tokey=$token" -d "$2" "http://127.0.0.1:$public$1"; }
ask /Data/Device_Sensor_List "$directory_form" >"$work/directory.body"
ask /Data/Device_Sensor_Data_More "$history_form" >"$work/history.body"
for kind in directory history; do
  grep -q '"Code": 200' "$work/$kind.body" || { echo "bench: the $kind answer is no success" >&2; exit 1; }
done
grep -q '"T_time"' "$work/history.body" || { echo "bench: the history answer holds no reading" >&2; exit 1; }
# The same bodies from every instance: the judge needs one right answer.
for ((i = 1; i <= cluster_n; i++)); do
  p=$((public + i))
  cmp -s "$work/directory.body" <(curl -s -b "User_tokey=$token" -d "$directory_form" \
    "http://127.0.0.1:$p/Data/Device_Sensor_List") ||
    { echo "bench: instance $i gives another directory" >&2; exit 1; }
done

# load_start NAME: the judged load, until load_stop.
load_start() {
  load_name=$1
  wrk -t4 -c$connections -d600s --timeout 10s -s bench/failover.lua "http://127.0.0.1:$public/" -- \
    "$token" "$directory_form" "$history_form" "$work/directory.body" "$work/history.body" \
    "$work/$1.out" >"$work/$1.wrk" 2>&1 &
  load=$!
  load_t0=$(now)
  sleep 5
}
# Ends the load once it has run drill_seconds (wrk writes its summary on
# SIGINT).
load_stop() {
  local left
  left=$(awk -v a="$load_t0" -v b="$(now)" -v d="$drill_seconds" 'BEGIN { x = d - (b - a); print (x > 0 ? x : 0) }')
  sleep "$left"
  kill -INT "$load" 2>/dev/null || true
  wait "$load" || true
  load=''
  [ -s "$work/$load_name.out" ] || { cat "$work/$load_name.wrk" >&2; echo "bench: no result from wrk" >&2; exit 1; }
}
# last_miss NAME FROM [TO]: the latest step with an answer other than a right
# 200 in [FROM, TO), as seconds after FROM; 0 when there is none.
last_miss() {
  awk -v a="$2" -v b="${3:-1e12}" '$1 == "miss" && $2 + 0.1 > a && $2 < b { t = $2 + 0.1 - a; if (t > m) m = t }
    END { printf "%.1f", m + 0 }' "$work/$1.out"
}

missed=0
check() {
  if awk -v v="$1" -v f="$2" "BEGIN { exit !(v $3 f) }"; then verdict=ok; else verdict=MISSED missed=1; fi
}
row() { printf '%-58s %10s   %s\n' "$1" "$2" "${3:--}"; }
floor_row() { # TITLE VALUE FLOOR OP
  check "$2" "$3" "$4"
  printf '%-58s %10s   %s %s\n' "$1" "$2" "$4 $3" "$verdict"
}
report_kinds() { # NAME TITLE
  local right wrong unavailable other rps
  read -r _ right wrong unavailable other rps < <(grep '^kinds' "$work/$1.out")
  echo "$2"
  row "  right 200 answers" "$right"
  floor_row "  wrong 200 answers" "$wrong" 0 '<='
  row "  503 with Retry-After" "$unavailable"
  floor_row "  other answers and socket errors" "$other" 0 '<='
  row "  requests/s meanwhile" "$rps"
  grep '^wrong-sample' "$work/$1.out" | sed 's/^/  /' || true
  kind_unavailable=$unavailable kind_wrong=$wrong kind_other=$other
}

sentinel_master_port() {
  redis-cli -p "${VELMORA_REDIS_SENTINEL_PORTS%% *}" SENTINEL get-master-addr-by-name \
    "$VELMORA_REDIS_MASTER_NAME" 2>/dev/null | tail -1
}
galera_sql() { # NODE STATEMENT
  local socket_var=VELMORA_GALERA_NODE$1_SOCKET
  mariadb -S "${!socket_var}" -uroot -N -B -e "$2" 2>/dev/null
}
galera_state() { galera_sql "$1" "SHOW STATUS LIKE '$2'" | awk '{ print $2 }'; }
# The node whose SQL port instance 1 names in /readyz; the first otherwise.
node_in_use() {
  local ready i port_var
  ready=$(curl -s -m 3 "http://127.0.0.1:$VELMORA_CLUSTER_OPS_PORT/readyz")
  for i in 1 2 3; do
    port_var=VELMORA_GALERA_NODE${i}_PORT
    case $ready in *":${!port_var}"*) echo "$i"; return ;; esac
  done
  echo 1
}
replication_port() { sed -n 's/^wsrep-node-address=.*:\([0-9]*\)$/\1/p' "$cluster/galera/node$1.cnf"; }
links_up() { # how many instances have the broker link up
  local i up=0
  for ((i = 1; i <= cluster_n; i++)); do
    curl -s -m 2 "http://127.0.0.1:$((VELMORA_CLUSTER_OPS_PORT + i - 1))/metrics" |
      grep -q '^velmora_broker_link_up 1' && up=$((up + 1))
  done
  echo "$up"
}

# (a) The Redis master killed; the replica is promoted by the Sentinels.
echo "bench: (a) Redis master" >&2
load_start a
old_master=$(sentinel_master_port)
master_node=1
[ "${VELMORA_REDIS_NODE_PORTS#* }" = "$old_master" ] && master_node=2
a_fault=$(now)
kill -KILL "$(cat "$cluster/redis/node$master_node.pid")"
a_announce=''
for ((step = 0; step < 600; step++)); do
  m=$(sentinel_master_port)
  if [ -n "$m" ] && [ "$m" != "$old_master" ]; then a_announce=$(now); break; fi
  sleep 0.05
done
load_stop
report_kinds a "(a) kill -9 of the Redis master, wrk -c$connections"
if [ -n "$a_announce" ]; then
  row "  fault to the Sentinels' new master (s)" "$(awk -v a="$a_fault" -v b="$a_announce" 'BEGIN { printf "%.1f", b - a }')"
  row "  fault to the last non-200 (s)" "$(last_miss a "$a_fault")"
  floor_row "  new master announced to the last non-200 (s)" "$(last_miss a "$a_announce")" 5 '<='
else
  floor_row "  new master announced within 30 s" no yes '=='
fi

# (b) The Galera node in use killed, and later started again.
echo "bench: (b) Galera node" >&2
load_start b
node=$(node_in_use)
b_fault=$(now)
kill -KILL "$(cat "$(eval echo "\$VELMORA_GALERA_NODE${node}_PIDFILE")")"
sleep 15
b_restart=$(now)
tools/cluster/galera.sh start "$cluster/galera" >"$work/galera-restart.log" 2>&1 ||
  { cat "$work/galera-restart.log" >&2; echo "bench: node $node did not rejoin" >&2; missed=1; }
b_synced=$(since "$b_restart")
load_stop
report_kinds b "(b) kill -9 of Galera node $node (in use), restarted after 15 s, wrk -c$connections"
row "  fault to the last non-200 before the restart (s)" "$(last_miss b "$b_fault" "$b_restart")"
floor_row "  node loss recovered (s)" "$(last_miss b "$b_fault" "$b_restart")" 2 '<='
row "  restart to Synced (s)" "$b_synced"
row "  restart to the last non-200 (s)" "$(last_miss b "$b_restart")"

# (c) The broker restarted; every instance's link comes back by itself.
echo "bench: (c) broker" >&2
load_start c
c_fault=$(now)
cluster_mqtt_stop "$cluster"
cluster_mqtt_start "$cluster"
c_back=''
for ((step = 0; step < 600; step++)); do
  sleep 0.1
  # The links notice the close at once; all three up again is the end.
  if [ "$(links_up)" = "$cluster_n" ] && [ "$(since "$c_fault")" != 0.0 ]; then
    c_back=$(since "$c_fault")
    break
  fi
done
load_stop
report_kinds c "(c) broker restart, wrk -c$connections"
row "  fault to the last non-200 (s)" "$(last_miss c "$c_fault")"
floor_row "  every link reconnected (s)" "${c_back:-60}" 35 '<='
reconnects=0
for ((i = 1; i <= cluster_n; i++)); do
  r=$(curl -s -m 2 "http://127.0.0.1:$((VELMORA_CLUSTER_OPS_PORT + i - 1))/metrics" |
    awk '/^velmora_broker_reconnects_total / { print $2 }')
  reconnects=$((reconnects + ${r:-0}))
done
floor_row "  links opened again" "$reconnects" "$cluster_n" '>='

# (d) Each instance restarted in turn (SIGTERM, drain, start, ready, and
# back in nginx's rotation).
echo "bench: (d) rolling restart" >&2
load_start d
d_fault=$(now)
for ((i = 1; i <= cluster_n; i++)); do
  cluster_instance_stop "$cluster" "$i"
  cluster_instance_start "$cluster" "$i"
  cluster_instance_ready "$cluster" "$i" || missed=1
  sleep "$inst_fail_timeout.5"
done
d_took=$(since "$d_fault")
load_stop
report_kinds d "(d) restart of each instance in turn, wrk -c$connections"
floor_row "  answers other than a right 200" "$((kind_unavailable + kind_wrong + kind_other))" 0 '<='
row "  restart of all $cluster_n (s)" "$d_took"

# (e) The Galera node in use cut off from the other two: its replication
# port and its own connections to theirs dropped on loopback, so that it
# leaves the primary component while the service can still reach it.
echo "bench: (e) Galera partition" >&2
node=$(node_in_use)
cut=$(replication_port "$node")
others=()
for i in 1 2 3; do [ "$i" = "$node" ] || others+=("$(replication_port "$i")"); done
node_pid=$(cat "$(eval echo "\$VELMORA_GALERA_NODE${node}_PIDFILE")")
# The node's own connections to the others' replication ports, by local port.
own_ports=$(ss -Htnp state established "( dport = :${others[0]} or dport = :${others[1]} )" |
  awk -v pid="pid=$node_pid," 'index($0, pid) { n = split($3, a, ":"); print a[n] }' | paste -sd, -)
load_start e
e_fault=$(now)
{
  echo "table inet $cut_table {"
  echo "  chain out {"
  echo "    type filter hook output priority 0; policy accept;"
  echo "    oifname \"lo\" tcp dport $cut drop"
  echo "    oifname \"lo\" tcp sport $cut drop"
  [ -n "$own_ports" ] && echo "    oifname \"lo\" tcp sport { $own_ports } drop"
  [ -n "$own_ports" ] && echo "    oifname \"lo\" tcp dport { $own_ports } drop"
  # New connections to the others' replication ports (the cut node trying
  # again); the two others keep the one they hold.
  echo "    oifname \"lo\" ct state new tcp dport { ${others[0]}, ${others[1]} } drop"
  echo "  }"
  echo "}"
} >"$work/cut.nft"
e_cut_ok=1
nft -f "$work/cut.nft" || { echo "bench: nft refused the cut" >&2; e_cut_ok=0; }
e_left=''
for ((step = 0; step < 300 && e_cut_ok; step++)); do
  [ "$(galera_state "$node" wsrep_cluster_status)" != Primary ] && { e_left=$(since "$e_fault"); break; }
  sleep 0.1
done
sleep 10
e_heal=$(now)
nft delete table inet "$cut_table" 2>/dev/null || true
e_synced=''
for ((step = 0; step < 600; step++)); do
  [ "$(galera_state "$node" wsrep_local_state_comment)" = Synced ] &&
    [ "$(galera_state "$node" wsrep_cluster_status)" = Primary ] && { e_synced=$(since "$e_heal"); break; }
  sleep 0.1
done
load_stop
report_kinds e "(e) Galera node $node (in use) cut off from the other two, healed after 10 s, wrk -c$connections"
floor_row "  the node left the primary component" "$([ -n "$e_left" ] && echo yes || echo no)" yes '=='
[ -n "$e_left" ] && row "  cut to leaving the primary component (s)" "$e_left"
row "  cut to the last non-200 before the heal (s)" "$(last_miss e "$e_fault" "$e_heal")"
floor_row "  heal to Synced in the primary component" "$([ -n "$e_synced" ] && echo yes || echo no)" yes '=='
[ -n "$e_synced" ] && row "  heal to Synced (s)" "$e_synced"
row "  heal to the last non-200 (s)" "$(last_miss e "$e_heal")"

# Directory requests/s through nginx with 1, 2 and 3 instances, on the
# cluster and on the single stack (one MariaDB, one Redis, one broker).
cat >"$work/directory.lua" <<'LUA'
function init(args)
  wrk.method, wrk.body = "POST", args[2]
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
  wrk.headers["Cookie"] = "User_tokey=" .. args[1]
end
LUA
# rate CONF_DIR UPSTREAM_PORT... : nginx from CONF_DIR's nginx.conf with
# only the given upstreams, on a port of its own; prints requests/s.
rate() {
  local from=$1 tok=$2 n=$3 first=$4 port dir
  port=$(bench_free_port)
  dir=$work/nginx-$port
  mkdir -p "$dir/tmp"
  chmod 755 "$dir" "$dir/tmp"
  awk -v first="$first" -v n="$n" -v port="$port" -v dir="$dir" '
    /^ *server 127\.0\.0\.1:[0-9]+ max_fails/ { split($2, a, ":"); p = a[2] + 0; if (p < first || p >= first + n) next }
    /^ *listen 127\.0\.0\.1:/ { sub(/127\.0\.0\.1:[0-9]+/, "127.0.0.1:" port) }
    /^pid / { print "pid " dir "/nginx.pid;"; next }
    { print }' "$from/nginx.conf" >"$dir/nginx.conf"
  nginx -c "$dir/nginx.conf" -p "$dir" >/dev/null 2>&1
  wait_for 5 tcp_answers "$port" || true
  pin "$nginx_cores" "$(cat "$dir/nginx.pid")" $(pgrep -P "$(cat "$dir/nginx.pid")")
  $wrk_cpus wrk -t4 -c$connections -d2s -s "$work/directory.lua" "http://127.0.0.1:$port/Data/Device_Sensor_List" -- \
    "$tok" "$directory_form" >/dev/null 2>&1
  $wrk_cpus wrk -t4 -c$connections -d"${seconds}s" -s "$work/directory.lua" \
    "http://127.0.0.1:$port/Data/Device_Sensor_List" -- "$tok" "$directory_form" |
    awk '/Requests\/sec:/ { printf "%d\n", $2 } /Non-2xx/ { print "non-2xx " $NF > "/dev/stderr" }'
  proc_end "$dir/nginx.pid" nginx QUIT 5
}
# As bench/rolling_restart.sh: two cores per instance stand in for a host
# each, nginx and wrk get four of their own; the stores float.
cores=$(nproc)
pin() { # CORES PID...
  local list=$1 pid
  shift
  [ "$cores" -ge 14 ] || return 0
  for pid in "$@"; do taskset -a -cp "$list" "$pid" >/dev/null 2>&1 || true; done
}
nginx_cores=6-9
wrk_cpus=""
[ "$cores" -ge 14 ] && wrk_cpus="taskset -c 10-13"
[ "$cores" -ge 14 ] || echo "bench: $cores cores, 14 wanted: figures share cores" >&2
echo "bench: throughput" >&2
declare -a on_cluster=() on_single=()
for ((i = 1; i <= cluster_n; i++)); do
  pin "$((2 * i - 2))-$((2 * i - 1))" "$(cat "$cluster/instances/i$i/pid")"
done
for n in 1 2 3; do on_cluster[n]=$(rate "$cluster/instances/nginx" "$token" "$n" "$((public + 1))"); done
bench_stack_start "$work/stack"
single_public=$(free_port_block 4 3)
# The run mode the cluster's instances use (the stack's dev mode logs every
# request).
sed -E 's/^runmode[[:space:]]*=.*/runmode = prod/' "$work/stack/app.conf" >"$work/single.conf"
instances_setup "$work/single" "$binary" "$work/single.conf" "$single_public" 3 "$((single_public + 100))"
seed "$inst_dir/i1"
for ((i = 1; i <= 3; i++)); do instance_start "$i"; done
for ((i = 1; i <= 3; i++)); do instance_wait_ready "$i"; done
nginx_start
for ((i = 1; i <= 3; i++)); do pin "$((2 * i - 2))-$((2 * i - 1))" "${inst_pids[i]}"; done
single_token=$(sign_in "$single_public")
[ -n "$single_token" ] || { echo "bench: no sign-in on the single stack" >&2; exit 1; }
# The cluster's instances stopped: they would share the cores.
for ((i = 1; i <= cluster_n; i++)); do cluster_instance_stop "$cluster" "$i"; done
for n in 1 2 3; do on_single[n]=$(rate "$inst_dir/nginx" "$single_token" "$n" "$((single_public + 1))"); done

echo
echo "directory requests/s through nginx, wrk -c$connections, ${seconds}s (2 cores per instance)"
for n in 1 2 3; do
  row "  $n instance(s): cluster / single stack" "${on_cluster[n]} / ${on_single[n]}"
done
exit $missed
