# shellcheck shell=bash
# Sourced by tools/run.sh and bench/rolling_restart.sh: several service
# instances on consecutive local ports behind nginx on one public port.
#
#   instances_setup DIR BINARY APP_CONF PUBLIC_PORT N [FIRST_OPS_PORT]
#   instance_start I        starts instance I (1..N) in the background
#   instance_stop I         SIGTERM, then waits for its exit (the drain)
#   instance_wait_ready I   until its /readyz answers 200
#   instance_restart I      stop, start, ready, and back in nginx's rotation
#   nginx_start / nginx_stop / instances_stop_all
#   nginx_static_locations ROOT [INDENT]
#                           the /static/ locations serving ROOT/static
#
# Instance I listens on PUBLIC_PORT+I, its operations listener on
# FIRST_OPS_PORT+I-1, its broker client id is velmora_<its port>, and it runs
# in DIR/iI with conf/app.conf and links to views and static.

# shellcheck source=tools/lib/net.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/net.sh"
# shellcheck source=tools/lib/procs.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/procs.sh"

inst_dir='' inst_binary='' inst_public=0 inst_count=0 inst_ops=9464 inst_nginx_pid=''
inst_nginx_cpus=''  # optional: "taskset -c LIST" for nginx
# nginx takes an instance out for this long after 3 failed attempts. A rolling
# restart waits it out after each instance is ready again: were all instances
# out at once, nginx would answer 502 without trying any.
inst_fail_timeout=2
inst_drain_seconds=10      # ShutdownDrainSeconds of each instance
inst_keepalive_timeout=4   # nginx's idle upstream connections, below the drain
declare -a inst_pids=()
declare -a inst_cpus=()  # optional: "taskset -c LIST" per instance

inst_port() { echo $((inst_public + $1)); }
inst_ops_port() { echo $((inst_ops + $1 - 1)); }

instances_setup() {
  local app_conf=$3 i port src
  mkdir -p "$1"
  # nginx takes relative paths from its prefix: every path here is absolute.
  inst_dir=$(cd "$1" && pwd) inst_binary=$(realpath "$2")
  inst_public=$4 inst_count=$5 inst_ops=${6:-9464}
  src=$(pwd)
  for ((i = 1; i <= inst_count; i++)); do
    port=$(inst_port "$i")
    mkdir -p "$inst_dir/i$i/conf"
    ln -sfn "$src/views" "$inst_dir/i$i/views"
    ln -sfn "$src/static" "$inst_dir/i$i/static"
    (
      umask 077
      sed -E "s/^HTTPPort[[:space:]]*=.*/HTTPPort = $port/" "$app_conf"
      # Only nginx is reached from outside; the instances stay on loopback.
      echo "HTTPAddress = 127.0.0.1"
      echo "OpsAddress = 127.0.0.1:$(inst_ops_port "$i")"
      echo "MqttServer_ClientID = velmora_$port"
      echo "ShutdownDrainSeconds = $inst_drain_seconds"
      echo "Redis_ReconnectUnavailable = on"
    ) >"$inst_dir/i$i/conf/app.conf"
  done
  nginx_write
}

# nginx serves /static/ itself with what the service sends for it
# (src/web/static_files.cpp): the same content types, ETag "<mtime>-<size>"
# in hex (its weak form on a compressed copy), Last-Modified, Cache-Control
# no-cache but a year for the vendored libraries, and a gzip copy of text
# files from 1 KiB at level 6 with Vary: Accept-Encoding. ROOT is the
# directory that holds static/ (absolute).
nginx_static_locations() {
  local root=$1 pad=${2:-}
  sed "s|^|$pad|" <<CONF
location /static/ {
  root $root;
  types {
    text/html html htm; text/css css; text/javascript js mjs;
    application/json json map; text/xml xml; text/plain txt; text/csv csv;
    image/svg+xml svg; image/png png; image/jpeg jpg jpeg; image/gif gif;
    image/webp webp; image/x-icon ico; font/woff woff; font/woff2 woff2;
    font/ttf ttf; application/pdf pdf; application/wasm wasm;
  }
  default_type application/octet-stream;
  charset utf-8;
  charset_types text/html text/css text/javascript text/xml text/plain text/csv;
  etag on;
  gzip on;
  gzip_comp_level 6;
  gzip_min_length 1024;
  gzip_types text/css text/javascript text/xml text/plain text/csv
             application/json image/svg+xml;
  gzip_vary on;
  add_header Cache-Control "no-cache";
  location /static/vendor/ {
    add_header Cache-Control "public, max-age=31536000";
  }
}
CONF
}

nginx_write() {
  local n=$inst_dir/nginx i
  mkdir -p "$n/tmp"
  # Workers of a root master run as nobody and still open these paths.
  chmod 755 "$inst_dir" "$n" "$n/tmp"
  {
    echo "worker_processes 4;"
    echo "pid $n/nginx.pid;"
    echo "error_log $n/error.log warn;"
    echo "events { worker_connections 4096; }"
    echo "http {"
    echo "  access_log off;"
    echo "  client_body_temp_path $n/tmp/body;"
    echo "  proxy_temp_path $n/tmp/proxy;"
    echo "  fastcgi_temp_path $n/tmp/fastcgi;"
    echo "  uwsgi_temp_path $n/tmp/uwsgi;"
    echo "  scgi_temp_path $n/tmp/scgi;"
    echo "  client_max_body_size 1100m;"
    echo "  upstream velmora {"
    for ((i = 1; i <= inst_count; i++)); do
      echo "    server 127.0.0.1:$(inst_port "$i") max_fails=3 fail_timeout=${inst_fail_timeout}s;"
    done
    echo "    keepalive 64;"
    # Shorter than the instances' ShutdownDrainSeconds: a draining instance
    # sees its idle connections closed by nginx and ends early. The instances'
    # own idle limit (HTTPIdleTimeoutSeconds) is longer, so nginx never sends
    # over a connection the instance is closing.
    echo "    keepalive_timeout ${inst_keepalive_timeout}s;"
    echo "  }"
    echo "  server {"
    echo "    listen 127.0.0.1:$inst_public;"
    nginx_static_locations "$(dirname "$(realpath "$inst_dir/i1/static")")" "    "
    echo "    location / {"
    echo "      proxy_pass http://velmora;"
    echo "      proxy_http_version 1.1;"
    echo "      proxy_set_header Connection \"\";"
    echo "      proxy_set_header Host \$host;"
    echo "      proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;"
    # Without non_idempotent, nginx never resends a POST to another instance.
    echo "      proxy_next_upstream error timeout http_503;"
    echo "      proxy_next_upstream_tries $((inst_count + 1));"
    # Answers and bodies stream through: no temporary files to write.
    echo "      proxy_max_temp_file_size 0;"
    echo "      proxy_request_buffering off;"
    echo "      proxy_connect_timeout 2s;"
    echo "      proxy_read_timeout 300s;"
    echo "    }"
    echo "  }"
    echo "}"
  } >"$n/nginx.conf"
}

nginx_start() {
  nginx -t -q -c "$inst_dir/nginx/nginx.conf" -p "$inst_dir/nginx" 2>"$inst_dir/nginx/check.log" ||
    { cat "$inst_dir/nginx/check.log" >&2; return 1; }
  $inst_nginx_cpus nginx -c "$inst_dir/nginx/nginx.conf" -p "$inst_dir/nginx" -g 'daemon off;' \
    >>"$inst_dir/nginx/out.log" 2>&1 &
  inst_nginx_pid=$!
  wait_for_pid "$inst_nginx_pid" 5 tcp_answers "$inst_public" && return 0
  echo "nginx did not come up; see $inst_dir/nginx/error.log" >&2
  return 1
}

nginx_stop() {
  [ -n "${inst_nginx_pid:-}" ] || return 0
  kill -QUIT "$inst_nginx_pid" 2>/dev/null || true
  wait "$inst_nginx_pid" 2>/dev/null || true
  inst_nginx_pid=''
}

instance_start() {
  local i=$1
  (cd "$inst_dir/i$i" && exec ${inst_cpus[$i]:-} "$inst_binary") >>"$inst_dir/i$i/out.log" 2>&1 &
  inst_pids[i]=$!
}

instance_stop() {
  local i=$1 pid=${inst_pids[$1]:-}
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  inst_pids[i]=''
}

instance_wait_ready() {
  local i=$1 status=0
  wait_for_pid "${inst_pids[i]}" 60 readyz_ok "$(inst_ops_port "$i")" || status=$?
  case $status in
    0) return 0 ;;
    2) echo "instance $i ended at start; see $inst_dir/i$i/out.log" >&2 ;;
    *) echo "instance $i not ready after 60 s; see $inst_dir/i$i/out.log" >&2 ;;
  esac
  return 1
}

instance_restart() {
  instance_stop "$1"
  instance_start "$1"
  instance_wait_ready "$1" || return 1
  sleep "$inst_fail_timeout.5"
}

instances_stop_all() {
  local i
  # Runs from EXIT traps under set -e: no command here may fail.
  for ((i = 1; i <= inst_count; i++)); do
    if [ -n "${inst_pids[i]:-}" ]; then kill -TERM "${inst_pids[i]}" 2>/dev/null || true; fi
  done
  for ((i = 1; i <= inst_count; i++)); do
    if [ -n "${inst_pids[i]:-}" ]; then wait "${inst_pids[i]}" 2>/dev/null || true; fi
    inst_pids[i]=''
  done
  nginx_stop
  return 0
}
