# shellcheck shell=bash
# Starting, waiting for and stopping the scripts' server processes; sourced.
# Every wait is bounded.

# pid_of FILE WORD: the pid in FILE while that process still runs and its
# command line holds WORD (a pid file outlives its process, and the number
# may have gone to another one since).
pid_of() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' <"/proc/$pid/cmdline" | grep -q -- "$2" || return 1
  echo "$pid"
}

# proc_alive PID: running, and not a zombie nobody has reaped yet.
proc_alive() { [ -r "/proc/$1/stat" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }

# proc_end FILE WORD SIGNAL SECONDS [NAME]: sends SIGNAL to the process of
# FILE (as pid_of finds it), waits up to SECONDS for its end and kills one
# that outlives them. FILE is removed in any case.
proc_end() {
  local file=$1 word=$2 sig=$3 seconds=$4 name=${5:-$1} pid i
  pid=$(pid_of "$file" "$word") || {
    rm -f "$file"
    return 0
  }
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < seconds * 10; i++)); do
    proc_alive "$pid" || break
    sleep 0.1
  done
  if proc_alive "$pid"; then
    echo "$name (pid $pid) ignored SIG$sig for $seconds s, killing it" >&2
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      proc_alive "$pid" || break
      sleep 0.1
    done
  fi
  rm -f "$file"
}

# spawn OUT PIDFILE COMMAND...: COMMAND in the background in its own session,
# with no inherited descriptors and its output appended to OUT; its pid goes
# to PIDFILE and to spawned_pid.
spawn() {
  local out=$1 pidfile=$2
  shift 2
  setsid "$@" </dev/null >>"$out" 2>&1 &
  spawned_pid=$!
  echo "$spawned_pid" >"$pidfile"
}

# wait_for SECONDS CHECK...: until CHECK succeeds (status 0) or SECONDS pass
# (status 1), trying every 0.1 s.
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 10; i++)); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# wait_for_pid PID SECONDS CHECK...: as wait_for, but gives up with status 2
# as soon as PID has ended.
wait_for_pid() {
  local pid=$1 seconds=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    proc_alive "$pid" || return 2
    if "$@"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# show_logs LINES FILE...: the last LINES lines of each FILE that is not
# empty, on stderr.
show_logs() {
  local lines=$1 file
  shift
  for file in "$@"; do
    [ -s "$file" ] || continue
    echo "--- last lines of $file:" >&2
    tail -n "$lines" "$file" >&2
  done
}
