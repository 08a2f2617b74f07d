#!/usr/bin/env bash
# The filtered searches, the export and a mix of distinct searches at 8 and
# 64 clients, counting only successful replies, beside pgbench replaying the
# statements each route sends as stated, with as many clients.
#
#   bench/filtered.sh [SERVER]          (default build-bench/needledrop)
#
# Loads db/schema.sql, bench/dataset.sql (BENCH_SCALE times, default 1) and
# db/migrations into a fresh database on the PostgreSQL named by the libpq
# environment (PGHOST, PGPORT, PGUSER, PGPASSWORD; PGDATABASE only to create
# and drop), or uses FILTERED_DATABASE, an already loaded one (kept). Builds
# FILTERED_MIX (600) distinct searches from the data (bench/search_mix.py)
# and the pgbench scripts of the stated statements (bench/stated_sql.py),
# starts the server on 127.0.0.1 (FILTERED_PORT, default 18110; statement
# and request log to /dev/null) and runs bench/httpload.py on each route for
# FILTERED_SECONDS (10) or FILTERED_MAX_REQUESTS (1,000,000), whichever ends
# first, at each of FILTERED_CLIENTS ("8 64"). FILTERED_ROUTES (an
# extended regular expression) picks routes by path; FILTERED_PGBENCH=0
# leaves pgbench out. The database CPU is read from /proc, so the cluster
# must run on this machine, and everything else it serves is counted too.
# The /metrics samples of every run go to FILTERED_TIMELINE (default a
# file in /tmp, named at the end). Stops the server and drops the database
# it made on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/server_env.sh
. "$here/server_env.sh"
bin=${1:-$root/build-bench/needledrop}
seconds=${FILTERED_SECONDS:-10}
port=${FILTERED_PORT:-18110}
read -r -a client_counts <<<"${FILTERED_CLIENTS:-8 64}"
mix_size=${FILTERED_MIX:-600}
max_requests=${FILTERED_MAX_REQUESTS:-1000000}
procs=${FILTERED_PROCS:-4}
only=${FILTERED_ROUTES:-.}
timeline=${FILTERED_TIMELINE:-/tmp/nd-filtered-timeline.$$.txt}

for tool in psql pgbench curl python3; do
  command -v "$tool" >/dev/null || { echo "filtered.sh: $tool not found (see bench/README.md, Setup)" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "filtered.sh: no server binary at $bin (build it first)" >&2; exit 1; }

if [[ -n ${FILTERED_DATABASE:-} ]]; then
  bench_setup filtered ""  # nothing to drop
  db=$FILTERED_DATABASE
else
  db=nd_filtered_$$
  bench_setup filtered "$db"
  load_bench_dataset "$db"
fi
postmaster=$(cluster_postmaster "$db") || exit 1
: >"$timeline"

# The routes: path, and the pgbench script of its statements as stated
# (bench/pgbench/ for the unfiltered ones; made from the data otherwise).
routes=(
  "/search/results/" "$here/pgbench/search_today.sql"
  "/dashboard/" "$here/pgbench/dashboard_today.sql"
  "/api/dashboard/listings/" "$here/pgbench/random_today.sql"
  "/search/results/?q=tanaka" ""
  "/search/results/?q=tanaka&sort=price_asc" ""
  "/search/results/?genre_style=rock&min_price=10&max_price=50" ""
  "/search/results/?q=a&sort=year_desc&page=3" ""
  "/export-listings" ""
  "mix" ""
)
mix=$scratch/mix.txt
"$here/search_mix.py" "$db" "$mix_size" >"$mix"
"$here/stated_sql.py" "$db" "$scratch/mix.sql" --mix "$mix"
for ((i = 0; i < ${#routes[@]}; i += 2)); do
  path=${routes[i]}
  [[ -n ${routes[i + 1]} || $path == mix ]] && continue
  routes[i + 1]=$scratch/stated_$((i / 2)).sql
  "$here/stated_sql.py" "$db" "${routes[i + 1]}" "$path"
done
routes[${#routes[@]} - 1]=$scratch/mix.sql

echo
echo "== $bin on $db: $(psql -X -At -d "$db" -c "SELECT count(*) FROM discogs_listing") listings," \
  "$(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "   ${seconds}s or $max_requests requests per run; $(wc -l <"$mix") distinct searches in the mix"
start_bench_server "$db" "$port" "$bin"

tick_ms=$((1000 / $(getconf CLK_TCK)))

pgbench_line() {  # pgbench_line <clients> <script>
  [[ ${FILTERED_PGBENCH:-1} == 0 ]] && return 0
  local out db0 db1 before
  before=$(cluster_children)
  db0=$(cluster_ticks)
  out=$(timeout $((seconds + 60)) pgbench -n -M prepared -c "$1" -j 2 -T "$seconds" -f "$2" "$db" 2>&1 || true)
  await_reaped "$before"
  db1=$(cluster_ticks)
  awk -v c="$1" -v dbt=$((db1 - db0)) -v tick="$tick_ms" '
    /^number of transactions actually processed/ { n = $NF; sub("/.*", "", n) }
    /^latency average/ { lat = $4 "ms" } /^tps/ { tps = $3 }
    END {
      if (n < 1) { printf "  %-60s %5d   no transaction finished\n", "pgbench, stated statements", c; exit }
      printf "  %-60s %5d %9.1f %8d %7s %7s %6s %6s %9s %9s %9s %9.2f\n", "pgbench, stated statements", c, tps, n,
        "", "", "", "", "avg " lat, "", "", dbt * tick / n
    }' <<<"$out"
}

printf '%-62s %5s %9s %8s %7s %7s %6s %6s %9s %9s %9s %9s %6s\n' route conns "ok/s" ok 503 "503%" other failed \
  "p50 ok" "p99 ok" "server ms" "db ms" client
printf '%-62s %5s %9s %8s %7s %7s %6s %6s %9s %9s %9s %9s %6s\n' "" "" "" "" "" "" "" "" "" "" "per ok" "per ok" cores
for clients in "${client_counts[@]}"; do
  for ((i = 0; i < ${#routes[@]}; i += 2)); do
    path=${routes[i]}
    grep -qE "$only" <<<"$path" || continue
    target=(--path "$path")
    [[ $path == mix ]] && target=(--paths "$mix" --label "mix of $(wc -l <"$mix") distinct searches")
    timeout $((seconds + 90)) "$here/httpload.py" --port "$port" "${target[@]}" --clients "$clients" \
      --seconds "$seconds" --max-requests "$max_requests" --procs "$procs" \
      --server-pid "$server_pid" --postmaster-pid "$postmaster" --timeline "$timeline"
    pgbench_line "$clients" "${routes[i + 1]}"
  done
done
stop_server
echo
echo "the /metrics samples of every run: $timeline"
