#!/usr/bin/env bash
# What holds when the server is overloaded or fed hostile input: floods of
# expensive searches, work stuck behind a table lock, slow request bodies,
# idle sockets beyond the descriptor limit, costly terms, an outside
# service that never stops talking, extreme votes, odd framing. Each check
# prints PASS or FAIL with the figure it measured (bench/overload.py says
# what each one sends and expects).
#
#   bench/overload.sh [SERVER] [SECTIONS]     (default build-bench/needledrop, all of abcdefgh)
#
# Loads db/schema.sql, bench/dataset.sql and db/migrations into a fresh
# database on the PostgreSQL named by the libpq environment (PGHOST,
# PGPORT, PGUSER, PGPASSWORD; PGDATABASE only to create and drop), starts
# the server on 127.0.0.1:OVERLOAD_PORT (18100) with its request and
# statement log sent to /dev/null and the recommender pointed at a fake one
# that overload.py serves on OVERLOAD_PORT+2, and runs the checks. Opt-in
# and slow (a few minutes); it opens about 21,000 sockets, so it raises its
# own open-file limit (which needs root for more than the hard limit).
# Stops the server and drops the database on every way out; exits 1 when a
# check failed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
# shellcheck source=bench/server_env.sh
. "$here/server_env.sh"
bin=${1:-$root/build-bench/needledrop}
sections=${2:-abcdefgh}
port=${OVERLOAD_PORT:-18100}
db=nd_overload_$$

for tool in python3 psql curl; do
  command -v "$tool" >/dev/null || { echo "overload.sh: $tool not found" >&2; exit 1; }
done
[[ -x $bin ]] || { echo "overload.sh: no server binary at $bin (build it first)" >&2; exit 1; }

bench_setup overload "$db"
load_bench_dataset "$db"
export BENCH_RECOMMENDER_URL=http://127.0.0.1:$((port + 2))
start_bench_server "$db" "$port" "$bin"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
python3 "$here/overload.py" --database "$db" --port "$port" --pid "$server_pid" --binary "$bin" \
  --scratch "$scratch" --sections "$sections"
