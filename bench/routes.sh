#!/usr/bin/env bash
# Each read route of a Release server under concurrent load, with the CPU
# the server and the database spend per request. Optionally a second server
# binary (an older build) on the same data, for before/after in one run.
#
#   bench/routes.sh [SERVER] [--compare OTHER_SERVER | --compare-plain OTHER_SERVER]
#   (--compare-plain runs the other server on a copy without db/migrations)
#
# SERVER defaults to build-bench/needledrop. Loads db/schema.sql,
# bench/dataset.sql and db/migrations into a fresh database on the
# PostgreSQL named by the libpq environment (PGHOST, PGPORT, PGUSER,
# PGPASSWORD; PGDATABASE only to create and drop), starts the server on
# 127.0.0.1 with its statement log sent to /dev/null, and runs wrk on each
# route for ROUTES_SECONDS. Per route it prints requests per second, p50 and
# p99 latency, server CPU per request (/proc/<pid>/stat utime+stime),
# database CPU per request (every process of the cluster: the postmaster's
# children, plus what exited children left in its cutime+cstime), database
# sessions opened per 1000 requests (pg_stat_database.sessions) and the
# server's peak RSS. Beside the unfiltered routes, pgbench replays the
# statements those routes sent before the counts and the sampled random
# pick (bench/pgbench/*_today.sql), with as many clients as wrk has
# connections.
#
# The database CPU is read from /proc, so the cluster must run on this
# machine; everything else on that cluster (other databases, other users)
# is counted in it too. Knobs: ROUTES_SECONDS (10), ROUTES_PORT (18090),
# ROUTES_THREADS (2), ROUTES_PGBENCH (set to 0 to leave pgbench out).
# Stops the server and drops the database on every way out.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/server_env.sh
. "$here/server_env.sh"
seconds=${ROUTES_SECONDS:-10}
port=${ROUTES_PORT:-18090}
threads=${ROUTES_THREADS:-2}
db=nd_routes_$$
base=http://127.0.0.1:$port
tick_ms=$((1000 / $(getconf CLK_TCK)))

server=
compare=
compare_plain=
while (($#)); do
  case $1 in
    --compare) compare=${2:?--compare needs a server binary}; shift 2 ;;
    --compare-plain) compare=${2:?--compare-plain needs a server binary}; compare_plain=1; shift 2 ;;
    *) server=$1; shift ;;
  esac
done
bins=("${server:-$root/build-bench/needledrop}")
[[ -n $compare ]] && bins+=("$compare")

for tool in wrk psql pgbench curl; do
  command -v "$tool" >/dev/null || { echo "routes.sh: $tool not found (see bench/README.md, Setup)" >&2; exit 1; }
done
for bin in "${bins[@]}"; do
  [[ -x $bin ]] || { echo "routes.sh: no server binary at $bin (build it first)" >&2; exit 1; }
done

bench_setup routes "$db"
load_bench_dataset "$db"
# The older binary on the database as it was before the migrations.
dbs=("$db" "$db")
if [[ -n $compare_plain ]]; then
  dbs[1]=${db}_plain
  trap 'admin -c "DROP DATABASE IF EXISTS ${dbs[1]} WITH (FORCE)" >/dev/null 2>&1 || true; bench_cleanup' EXIT
  load_bench_dataset "${dbs[1]}" plain
fi

postmaster=$(cluster_postmaster "$db") || exit 1

# Sessions opened on the benchmark database, read from the admin database
# so that the reading itself is not counted. A backend publishes its
# counters when it next goes idle, hence the pause.
sessions() {
  sleep 1
  admin -At -c "SELECT sessions FROM pg_stat_database WHERE datname = '$run_db'"
}
peak_rss() { awk '$1 == "VmHWM:" { printf "%.0f MiB", $2 / 1024 }' "/proc/$server_pid/status"; }

row() { printf '%-62s %5s %9s %9s %9s %11s %11s %9s %9s\n' "$@"; }

route() {  # route <connections> <path>
  local out srv0 db0 ses0 srv1 db1 ses1 requests
  ses0=$(sessions)
  srv0=$(proc_ticks "$server_pid")
  db0=$(cluster_ticks)
  out=$(timeout $((seconds + 60)) wrk -t "$threads" -c "$1" -d "${seconds}s" --timeout 30s --latency "$base$2")
  srv1=$(proc_ticks "$server_pid")
  db1=$(cluster_ticks)
  ses1=$(sessions)
  requests=$(awk '/requests in/ { print $1 }' <<<"$out")
  if grep -qE 'Non-2xx|Socket errors' <<<"$out"; then
    echo "  ! $2: $(grep -E 'Non-2xx|Socket errors' <<<"$out" | tr -s ' ' | tr '\n' ';')"
  fi
  awk -v path="$2" -v c="$1" -v n="$requests" -v srv=$((srv1 - srv0)) -v dbt=$((db1 - db0)) \
    -v ses=$((ses1 - ses0)) -v tick="$tick_ms" -v rss="$(peak_rss)" '
    /Requests\/sec/ { rps = $2 }
    $1 == "50%" { p50 = $2 }
    $1 == "99%" { p99 = $2 }
    END {
      if (n < 1) { printf "%-62s %5d   no request finished in the run (raise ROUTES_SECONDS)\n", path, c; exit }
      printf "%-62s %5d %9.1f %9s %9s %11.2f %11.2f %9.1f %9s\n", path, c, rps, p50, p99,
        srv * tick / n, dbt * tick / n, ses * 1000 / n, rss
    }' <<<"$out"
}

pgbench_line() {  # pgbench_line <clients> <script>
  [[ ${ROUTES_PGBENCH:-1} == 0 || $bin != "${bins[0]}" ]] && return 0  # the database alone: once is enough
  timeout $((seconds + 60)) pgbench -n -M prepared -c "$1" -j "$threads" -T "$seconds" -f "$here/pgbench/$2" "$db" 2>&1 |
    awk -v s="$2" -v c="$1" '/^latency average/ { lat = $4 " ms" } /^tps/ { tps = $3 }
      END {
        if (lat == "") { printf "  %-60s %5d   no transaction finished (raise ROUTES_SECONDS)\n", s, c; exit }
        printf "  %-60s %5d %9.1f %9s   (pgbench: the database alone, statements sent before)\n", s, c, tps, lat
      }'
}

for i in "${!bins[@]}"; do
  bin=${bins[$i]}
  run_db=${dbs[$i]}
  echo
  echo "== $bin on $run_db (${seconds}s per route, $threads wrk threads)"
  start_bench_server "$run_db" "$port" "$bin"
  row route conns "req/s" p50 p99 "server ms" "db ms" "sess/1k" "peak RSS"
  row "" "" "" "" "" "per req" "per req" "" ""
  route 64 "/search/results/"
  pgbench_line 64 search_today.sql
  route 64 "/dashboard/"
  pgbench_line 64 dashboard_today.sql
  route 64 "/api/dashboard/listings/"
  pgbench_line 64 random_today.sql
  route 8 "/search/results/?q=tanaka"
  route 8 "/search/results/?genre_style=reggae&min_price=10&max_price=20"
  route 8 "/search/results/?q=a&sort=year_desc&page=3"
  route 8 "/export-listings"
  stop_server
done
