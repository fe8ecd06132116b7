# shellcheck shell=bash
# What tools/stack.sh and tools/cluster/galera.sh do alike to a MariaDB
# server; sourced.

# mariadb_install DATADIR LOG: a new data directory (replacing DATADIR) whose
# root signs in over the socket as the user running this; the tool's output
# goes to LOG, its last lines to stderr when it fails.
mariadb_install() {
  local datadir=$1 log=$2 as_user=() socket_user=()
  # As root mariadbd must be told to stay root; otherwise root's socket
  # sign-in belongs to the user running this.
  if [ "$(id -u)" -eq 0 ]; then
    as_user=(--user=root)
  else
    socket_user=(--auth-root-socket-user="$(id -un)")
  fi
  rm -rf "$datadir"
  mariadb-install-db --no-defaults --datadir="$datadir" "${as_user[@]}" \
    --auth-root-authentication-method=socket "${socket_user[@]}" \
    --skip-test-db >"$log" 2>&1 || {
    tail -n 40 "$log" >&2
    return 1
  }
}

# velmora_account_sql PASSWORD_FILE: the statements that make (or bring up to
# date) the velmora database and account. The password is kept in
# PASSWORD_FILE, made on the first call, so that it survives restarts.
velmora_account_sql() {
  local file=$1 password host sql="CREATE DATABASE IF NOT EXISTS velmora;"
  if [ -s "$file" ]; then
    password=$(cat "$file")
  else
    password=$(head -c 32 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 24)
    (umask 077 && printf '%s\n' "$password" >"$file")
  fi
  chmod 600 "$file"
  for host in 127.0.0.1 localhost; do
    sql+="CREATE USER IF NOT EXISTS 'velmora'@'$host' IDENTIFIED BY '$password';"
    sql+="ALTER USER 'velmora'@'$host' IDENTIFIED BY '$password';"
    sql+="GRANT ALL PRIVILEGES ON *.* TO 'velmora'@'$host' WITH GRANT OPTION;"
  done
  printf '%s' "$sql"
}
