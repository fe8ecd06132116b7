#!/usr/bin/env bash
# Runs the service on this machine: installs what is missing, builds a release
# binary, starts a local MariaDB/Redis/Mosquitto stack with its data in .stack/
# (kept between runs), seeds the demo company and serves on $VELMORA_PORT
# (default 8080). Ctrl-C stops the service and the stack.
#
#   tools/run.sh          serve the demo data
#   tools/run.sh --live   and keep appending readings every few seconds
set -euo pipefail
cd "$(dirname "$0")/.."

live=0
for arg in "$@"; do
  case $arg in
    --live) live=1 ;;
    *)
      echo "usage: $0 [--live]" >&2
      exit 64
      ;;
  esac
done

port=${VELMORA_PORT:-8080}
[[ $port =~ ^[0-9]+$ ]] || { echo "VELMORA_PORT must be a port number" >&2; exit 64; }

tools/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target velmora velmora_demo

stack=.stack
pids=()
cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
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
sed -E "s/^HTTPPort[[:space:]]*=.*/HTTPPort = $port/" "$stack/app.conf" >conf/app.conf.tmp
mv conf/app.conf.tmp conf/app.conf

password_file=$stack/demo-password
VELMORA_DEMO_PASSWORD_FILE=$password_file "$build/velmora_demo"

"$build/velmora" &
pids+=($!)
service=${pids[0]}

if [ $live -eq 1 ]; then
  VELMORA_DEMO_PASSWORD_FILE=$password_file "$build/velmora_demo" --live --interval=5 >"$stack/demo-live.log" 2>&1 &
  pids+=($!)
fi

for ((i = 0; i < 300; i++)); do
  kill -0 "$service" 2>/dev/null || { echo "the service ended at start; see the lines above" >&2; exit 1; }
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.1
done

# The demo tool writes the password it gave the account (VELMORA_DEMO_PASSWORD
# or a generated one) to this file; a later run keeps both.
if [ -r "$password_file" ]; then
  password=$(cat "$password_file")
else
  password="(unknown: run $build/velmora_demo --reset-password in this directory)"
fi
echo
echo "  velmora is running:  http://127.0.0.1:$port/Login"
echo "  demo operator:       user demo, password $password"
[ $live -eq 1 ] && echo "  live readings:       every 5 s (log in $stack/demo-live.log)"
echo "  Ctrl-C stops the service and the stack."
echo

wait "$service"
