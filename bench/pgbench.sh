#!/usr/bin/env bash
# PostgreSQL's own throughput for the statements of a few routes, today's
# against the ones the migrations allow, on the benchmark data set. Prints
# pgbench's transactions per second (one transaction = one replay of a
# script = the database work of one request) for each script.
#
#   bench/pgbench.sh
#
# Makes two throwaway databases, one with db/schema.sql + dataset.sql (as
# today) and a copy with the migrations applied, and drops both at the end.
# Needs psql and pgbench, and a PostgreSQL server named by the libpq
# environment (PGHOST, PGPORT, PGUSER, PGPASSWORD; PGDATABASE only to
# create and drop). Knobs: PGBENCH_SECONDS (10), PGBENCH_CLIENTS (4),
# PGBENCH_JOBS (2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${PGBENCH_SECONDS:-10}
clients=${PGBENCH_CLIENTS:-4}
jobs=${PGBENCH_JOBS:-2}
plain=nd_pgbench_plain_$$
migrated=nd_pgbench_migrated_$$

for tool in psql pgbench; do
  command -v "$tool" >/dev/null || { echo "pgbench.sh: $tool not found (scripts/setup bench)" >&2; exit 1; }
done

admin() { psql -X -q -v ON_ERROR_STOP=1 -d "${PGDATABASE:-postgres}" "$@"; }
cleanup() {
  admin -c "DROP DATABASE IF EXISTS $plain WITH (FORCE)" >/dev/null 2>&1 || true
  admin -c "DROP DATABASE IF EXISTS $migrated WITH (FORCE)" >/dev/null 2>&1 || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "loading the data set into $plain..."
admin -c "CREATE DATABASE $plain"
psql -X -q -v ON_ERROR_STOP=1 -d "$plain" -f "$root/db/schema.sql" -f "$here/dataset.sql" >/dev/null
psql -X -q -d "$plain" -c "VACUUM ANALYZE"
admin -c "CREATE DATABASE $migrated TEMPLATE $plain"
DB_HOST=${PGHOST:-localhost} DB_PORT=${PGPORT:-5432} DB_USER=${PGUSER:-$USER} DB_PASSWORD=${PGPASSWORD:-} \
  DB_NAME=$migrated "$root/scripts/migrate"
psql -X -q -d "$migrated" -c "VACUUM ANALYZE"

run() {  # run <database> <script>
  printf '%-24s %-8s ' "$(basename "$2" .sql)" "$([[ $1 == "$plain" ]] && echo plain || echo migrated)"
  timeout $((seconds + 60)) pgbench -n -M prepared -c "$clients" -j "$jobs" -T "$seconds" -f "$2" "$1" 2>&1 |
    awk '/^latency average/ { lat = $4 " ms" } /^tps/ { tps = $3 } END { printf "%10.1f tps   latency %s\n", tps, lat }'
}

echo
echo "script                   database        tps (clients $clients, ${seconds}s)"
run "$plain" "$here/pgbench/search_today.sql"
run "$migrated" "$here/pgbench/search_counted.sql"
run "$plain" "$here/pgbench/dashboard_today.sql"
run "$migrated" "$here/pgbench/dashboard_counted.sql"
run "$plain" "$here/pgbench/random_today.sql"
run "$migrated" "$here/pgbench/random_sampled.sql"
