# Helpers to run a private PostgreSQL 15 cluster (sourced by scripts/run and
# scripts/test). As root the cluster runs as the postgres user, since the
# server refuses to run as root.

PG_BIN=/usr/lib/postgresql/15/bin

# Runs a command as the cluster's owner.
pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
pg_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# pg_init DATADIR: creates the cluster once (trust auth, superuser postgres).
pg_init() {
  local data=$1
  if [[ -f $data/PG_VERSION ]]; then return 0; fi
  mkdir -p "$data"
  if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$data"; fi
  chmod 700 "$data"
  pg_as_owner "$PG_BIN/initdb" -D "$data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 >/dev/null
}

# pg_start DATADIR PORT SOCKETDIR [EXTRA_OPTIONS]: starts the cluster and
# waits until it answers.
pg_start() {
  local data=$1 port=$2 sockdir=$3 extra=${4:-}
  mkdir -p "$sockdir"
  if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$sockdir"; fi
  pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -l "$data/server.log" -w -t 60 \
    -o "-p $port -k $sockdir -c listen_addresses=127.0.0.1 -c max_connections=300 $extra" start >/dev/null
}

# pg_running_port DATADIR: the port a running cluster listens on, read
# from the fourth line of its postmaster.pid.
pg_running_port() {
  pg_as_owner sed -n 4p "$1/postmaster.pid"
}

# pg_stop DATADIR: stops the cluster if it runs.
pg_stop() {
  local data=$1
  if [[ -f $data/postmaster.pid ]]; then
    pg_as_owner "$PG_BIN/pg_ctl" -D "$data" -w -m immediate stop >/dev/null 2>&1 || true
  fi
}
