# shellcheck shell=bash
# Sourced by the load scripts: runs the built server against a benchmark
# database with no marketplace credentials (no crawler, never waits at the
# console) and the marketplace and outside services pointed at a closed port
# (BENCH_RECOMMENDER_URL replaces the recommender's). The request and
# statement logs (standard output) are written as in production, to
# /dev/null unless an output file is given.
#
#   exec_bench_server DATABASE PORT BINARY ERROR_LOG [OUTPUT_LOG]   (replaces the shell)
exec_bench_server() {
  exec env DB_HOST="${PGHOST:-localhost}" DB_PORT="${PGPORT:-5432}" DB_USER="${PGUSER:-$USER}" \
    DB_PASSWORD="${PGPASSWORD:-}" DB_NAME="$1" PORT="$2" \
    DISCOGS_CONSUMER_KEY= DISCOGS_CONSUMER_SECRET= \
    DISCOGS_API_URL=http://127.0.0.1:9 DISCOGS_WEBSITE_URL=http://127.0.0.1:9 \
    SCRAPER_SERVICE_URL=http://127.0.0.1:9 RECOMMENDER_SERVICE_URL="${BENCH_RECOMMENDER_URL:-http://127.0.0.1:9}" \
    "$3" </dev/null >"${5:-/dev/null}" 2>"$4"
}

# bench_setup NAME DATABASE: a scratch folder ($scratch, with work/ inside:
# the server reads a .env from the parent of its working directory and
# keeps files in it), the admin connection (admin ARGS...), and on every
# way out the server stopped and DATABASE (if not empty) dropped.
bench_setup() {
  scratch=$(mktemp -d "/tmp/nd-$1.XXXXXX")
  bench_db=$2
  mkdir "$scratch/work"
  server_pid=
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
admin() { psql -X -q -v ON_ERROR_STOP=1 -d "${PGDATABASE:-postgres}" "$@"; }
stop_server() {
  if [[ -n $server_pid ]]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
bench_cleanup() {
  stop_server
  [[ -z $bench_db ]] || admin -c "DROP DATABASE IF EXISTS $bench_db WITH (FORCE)" >/dev/null 2>&1 || true
  rm -rf "$scratch"
}

# load_bench_dataset DATABASE [plain]: creates the database and loads
# db/schema.sql and bench/dataset.sql, then db/migrations unless "plain".
# BENCH_SCALE (default 1) multiplies the data set (10: 2,000,000 listings).
load_bench_dataset() {
  local bench_dir root_dir
  bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  root_dir=$(dirname "$bench_dir")
  echo "loading the data set into $1 (scale ${BENCH_SCALE:-1})..."
  admin -c "CREATE DATABASE $1"
  PGOPTIONS="${PGOPTIONS:-} -c bench.scale=${BENCH_SCALE:-1}" \
    psql -X -q -v ON_ERROR_STOP=1 -d "$1" -f "$root_dir/db/schema.sql" -f "$bench_dir/dataset.sql" >/dev/null
  if [[ ${2:-} != plain ]]; then
    DB_HOST="${PGHOST:-localhost}" DB_PORT="${PGPORT:-5432}" DB_USER="${PGUSER:-$USER}" \
      DB_PASSWORD="${PGPASSWORD:-}" DB_NAME="$1" "$root_dir/scripts/migrate" >/dev/null
  fi
  psql -X -q -d "$1" -c "VACUUM ANALYZE"
}

# cluster_postmaster DATABASE: the pid of the PostgreSQL server's
# postmaster (the parent of a backend, read while that backend's session is
# still open); exits the script if the cluster does not run on this machine,
# since its CPU is read from /proc.
cluster_postmaster() {
  local pid
  pid=$(psql -X -q -At -d "$1" <<'SQL'
SELECT pg_backend_pid() AS backend \gset
\setenv ND_BACKEND :backend
\! awk '$1 == "PPid:" { print $2 }' /proc/$ND_BACKEND/status 2>/dev/null
SQL
  )
  [[ -n $pid && -r /proc/$pid/stat ]] ||
    { echo "$(basename "$0"): the PostgreSQL server does not run on this machine (its processes are not in /proc)" >&2; exit 1; }
  echo "$pid"
}

# CPU ticks of one process (utime + stime).
proc_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
# CPU ticks of the whole cluster of $postmaster: the postmaster, its living
# children, and the children that exited since it started (reaped into
# cutime + cstime).
cluster_ticks() {
  local total
  total=$(awk '{ print $14 + $15 + $16 + $17 }' "/proc/$postmaster/stat")
  for child in $(cat "/proc/$postmaster/task/$postmaster/children" 2>/dev/null); do
    total=$((total + $(proc_ticks "$child")))
  done
  echo "$total"
}

# The pids of $postmaster's children, one a line.
cluster_children() { tr ' ' '\n' <"/proc/$postmaster/task/$postmaster/children" 2>/dev/null | sort; }

# await_reaped BEFORE: returns once every child of $postmaster that is not
# in BEFORE (cluster_children, read before a client connected) has exited
# and been reaped, or after 10 s. Read right after a client such as pgbench
# quits, cluster_ticks would miss each backend that exits between its read
# of the postmaster's cutime and of the living children: in neither then.
await_reaped() {
  local deadline=$((SECONDS + 10))
  while ((SECONDS < deadline)) && [[ -n $(comm -13 <(echo "$1") <(cluster_children)) ]]; do
    sleep 0.05
  done
}

# start_bench_server DATABASE PORT BINARY: starts the server in the
# background ($server_pid; its standard error in $scratch/server.log) and
# waits up to 10 s for it to answer; exits the script if it does not.
start_bench_server() {
  local binary
  binary=$(realpath "$3")
  (
    cd "$scratch/work" || exit 1
    exec_bench_server "$1" "$2" "$binary" "$scratch/server.log"
  ) &
  server_pid=$!
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$2/autocomplete/genre/?term=ja" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$(basename "$0"): the server does not answer:" >&2
  cat "$scratch/server.log" >&2
  exit 1
}
