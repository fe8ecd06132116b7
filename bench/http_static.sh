#!/usr/bin/env bash
# Static-file throughput of the web layer beside nginx on the same 10 KB file,
# and the 404 page of ours. Prints requests/s, p99 latency and CPU time per
# request (from /proc/<pid>/stat of each side) with their floors.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=bench/lib.sh
. bench/lib.sh
VELMORA_EXTRA_PACKAGES="nginx wrk" tools/install-deps.sh

duration=${BENCH_DURATION:-10s}
# The same number of network threads and nginx workers; half the cores, so
# that wrk on the same machine is not what limits either side.
workers=${BENCH_WORKERS:-$(($(nproc) / 2))}
build=${BENCH_BUILD:-build/bench}
bench_build "$build" http_server_bench

work=$(mktemp -d /tmp/velmora-bench.XXXXXX)
ours_pid=""
nginx_pid=""
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/static" "$work/nginx/tmp"
head -c 10240 /dev/zero | tr '\0' 'v' >"$work/static/file.txt"
# nginx workers run as an unprivileged user and must read the file.
chmod -R a+rX "$work"

ours_port=$(bench_free_port)
# Access log off on both sides; BENCH_ACCESS_LOG=1 keeps ours on (to /dev/null).
log_arg=""
[ "${BENCH_ACCESS_LOG:-0}" = 1 ] && log_arg="log"
"$build/bench/http_server_bench" "$work/static" "$ours_port" "$workers" $log_arg >/dev/null 2>&1 &
ours_pid=$!

nginx_port=$(bench_free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  default_type text/plain;
  client_body_temp_path $work/nginx/tmp;
  proxy_temp_path $work/nginx/tmp;
  fastcgi_temp_path $work/nginx/tmp;
  uwsgi_temp_path $work/nginx/tmp;
  scgi_temp_path $work/nginx/tmp;
  server {
    listen 127.0.0.1:$nginx_port;
    location /static/ { alias $work/static/; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 2>/dev/null &
nginx_pid=$!

for port in "$ours_port" "$nginx_port"; do
  for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/static/file.txt" && break
    sleep 0.1
  done
done

# utime + stime in clock ticks of a process and, for nginx, its workers.
cpu_ticks() {
  local total=0 pid
  for pid in "$@" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    # The command name may hold blanks: count fields after its ")".
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{print $12 + $13}')))
  done
  echo "$total"
}
ticks_per_s=$(getconf CLK_TCK)

# Prints "requests/s p99_ms cpu_us_per_request" of one wrk run against the
# server whose process is $2.
measure() {
  local before after
  before=$(cpu_ticks "$2")
  wrk -t4 -c64 -d"$duration" --latency "$1" >"$work/wrk.out"
  after=$(cpu_ticks "$2")
  awk -v ticks=$((after - before)) -v hz="$ticks_per_s" '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
      return v
    }
    $1 == "99%" { p99 = ms($2) }
    $2 == "requests" && $3 == "in" { n = $1 }
    $1 == "Requests/sec:" { rps = $2 }
    END { printf "%.0f %.3f %.2f\n", rps, p99, (n > 0 ? ticks / hz * 1e6 / n : 0) }' "$work/wrk.out"
}

# Alternating runs, each figure the median, so load from elsewhere on the
# machine tilts neither side.
runs=${BENCH_RUNS:-3}
ours_all=()
nginx_all=()
for _ in $(seq "$runs"); do
  ours_all+=("$(measure "http://127.0.0.1:$ours_port/static/file.txt" "$ours_pid")")
  nginx_all+=("$(measure "http://127.0.0.1:$nginx_port/static/file.txt" "$nginx_pid")")
done
median_of() { printf '%s\n' "$@" | sort -n -k1,1 | awk '{a[NR] = $0} END {print a[int((NR + 1) / 2)]}'; }
read -r ours_rps ours_p99 ours_cpu < <(median_of "${ours_all[@]}")
read -r nginx_rps nginx_p99 nginx_cpu < <(median_of "${nginx_all[@]}")
read -r nf_rps nf_p99 nf_cpu < <(measure "http://127.0.0.1:$ours_port/nowhere" "$ours_pid")

echo "access log of ours: $([ -n "$log_arg" ] && echo on || echo off); $workers threads of ours," \
  "$workers nginx workers; medians of $runs runs"
printf '%-28s %14s %10s %16s\n' "case (wrk -t4 -c64 -d$duration)" "requests/s" "p99 ms" "CPU us/request"
printf '%-28s %14s %10s %16s\n' "static 10 KB, ours" "$ours_rps" "$ours_p99" "$ours_cpu"
printf '%-28s %14s %10s %16s\n' "static 10 KB, nginx" "$nginx_rps" "$nginx_p99" "$nginx_cpu"
printf '%-28s %14s %10s %16s\n' "404 page, ours" "$nf_rps" "$nf_p99" "$nf_cpu"
awk -v o="$ours_rps" -v n="$nginx_rps" -v oc="$ours_cpu" -v nc="$nginx_cpu" 'BEGIN {
  r = n > 0 ? o / n : 0
  printf "rate ours/nginx (static): %.2f (floor 1.00) %s\n", r, (r >= 1.0 ? "ok" : "BELOW FLOOR")
  c = nc > 0 ? oc / nc : 0
  printf "CPU per request ours/nginx: %.2f (ceiling 2.00) %s\n", c, (c <= 2.0 ? "ok" : "ABOVE CEILING")
}'
