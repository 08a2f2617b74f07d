# Sourced by the load scripts: runs the built server against a benchmark
# database with no marketplace credentials (no crawler, never waits at the
# console) and the outside services pointed at a closed port. The request
# and statement logs (standard output) are written as in production, to
# /dev/null.
#
#   exec_bench_server DATABASE PORT BINARY ERROR_LOG     (replaces the shell)
exec_bench_server() {
  exec env DB_HOST="${PGHOST:-localhost}" DB_PORT="${PGPORT:-5432}" DB_USER="${PGUSER:-$USER}" \
    DB_PASSWORD="${PGPASSWORD:-}" DB_NAME="$1" PORT="$2" \
    DISCOGS_CONSUMER_KEY= DISCOGS_CONSUMER_SECRET= \
    SCRAPER_SERVICE_URL=http://127.0.0.1:9 RECOMMENDER_SERVICE_URL=http://127.0.0.1:9 \
    "$3" </dev/null >/dev/null 2>"$4"
}
