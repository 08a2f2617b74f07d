#!/usr/bin/env bash
# Drives the built server with wrk on 127.0.0.1: a few read routes, each for
# a bounded time, against a throwaway database loaded with bench/dataset.sql.
# Stops the server and drops the database on every way out.
#
#   bench/load.sh [path/to/needledrop]      (default: build-bench/needledrop)
#
# Needs wrk and psql, and a PostgreSQL server named by the libpq environment
# (PGHOST, PGPORT, PGUSER, PGPASSWORD; PGDATABASE only to create and drop).
# Knobs: LOAD_PORT (18080), LOAD_SECONDS (10), LOAD_CONNECTIONS (8),
# LOAD_THREADS (2), LOAD_PLAIN (set to 1 to leave out db/migrations, as on
# a database that never had them).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/server_env.sh
. "$here/server_env.sh"
bin=${1:-$root/build-bench/needledrop}
port=${LOAD_PORT:-18080}
seconds=${LOAD_SECONDS:-10}
connections=${LOAD_CONNECTIONS:-8}
threads=${LOAD_THREADS:-2}
db=nd_load_$$
base=http://127.0.0.1:$port

for tool in wrk psql; do
  command -v "$tool" >/dev/null || { echo "load.sh: $tool not found (scripts/setup bench)" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "load.sh: no server binary at $bin (build it first)" >&2; exit 1; }

bench_setup load "$db"
if [[ ${LOAD_PLAIN:-0} == 1 ]]; then load_bench_dataset "$db" plain; else load_bench_dataset "$db"; fi
start_bench_server "$db" "$port" "$bin"

rss() { awk -v k="$1:" '$1 == k { print $2 / 1024 " MiB" }' "/proc/$server_pid/status"; }

run() {  # run <connections> <path>
  echo
  echo "== GET $2 ($1 connections, ${seconds}s)"
  timeout $((seconds + 30)) wrk -t "$threads" -c "$1" -d "${seconds}s" --latency "$base$2" |
    grep -E 'Latency |50%|99%|Requests/sec|requests in|Non-2xx|Socket errors'
  echo "server RSS now $(rss VmRSS), peak $(rss VmHWM)"
}

echo "server RSS after start $(rss VmRSS)"
run "$connections" "/search/results/"
run "$connections" "/search/results/?q=velvet&sort=price_asc"
run "$connections" "/search/results/?genre_style=jazz&min_year=1960&max_year=1975&page=3"
# Three letters: the trigram indexes serve it, so it counts as cheap.
run "$connections" "/autocomplete/genre/?term=jaz"
run "$connections" "/records/seller/Seller17Vinyl/"
# The export holds up to 5000 listings per request: few at a time.
run 2 "/export-listings"
