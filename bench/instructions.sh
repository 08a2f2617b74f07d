#!/usr/bin/env bash
# The server's own CPU per request as instructions counted by callgrind
# (user space only: the kernel's share, sends and page faults, is not in
# it), route by route, one request at a time. Unlike the CPU time of
# routes.sh this does not depend on how busy the machine is.
#
#   bench/instructions.sh DATABASE SERVER [ROUTE COUNT]...
#
# DATABASE must already hold db/schema.sql, bench/dataset.sql and the
# migrations (on the PostgreSQL of the libpq environment: PGHOST, PGPORT,
# PGUSER, PGPASSWORD). The routes default to /export-listings 5,
# /search/results/ 20 and /dashboard/ 20. The server runs under callgrind
# on 127.0.0.1:$INSTR_PORT (default 18095); every route is requested once
# to warm up, then the counters are zeroed, the route requested COUNT
# times and the counters dumped. Prints the instructions per request; with
# INSTR_TOP=N also the N functions that cost most (self) per route. The
# dumps stay in INSTR_KEEP (a folder) when that is set. Needs valgrind.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=bench/server_env.sh
. "$here/server_env.sh"
[ $# -ge 2 ] || { echo "usage: $0 DATABASE SERVER [ROUTE COUNT]..." >&2; exit 2; }
db=$1
server=$(realpath "$2")
shift 2
[ $# -gt 0 ] || set -- /export-listings 5 /search/results/ 20 /dashboard/ 20
port=${INSTR_PORT:-18095}
base=http://127.0.0.1:$port
scratch=$(mktemp -d)
out=${INSTR_KEEP:-$scratch}
mkdir -p "$out"
pid=

cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# exec_bench_server runs one program without arguments: this one starts
# the server under callgrind, counting from the start but dumping only on
# request.
cat >"$scratch/under_callgrind" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file="$out/callgrind.out" --dump-line=no "$server"
EOF
chmod +x "$scratch/under_callgrind"
(exec_bench_server "$db" "$port" "$scratch/under_callgrind" "$scratch/server.err") &
pid=$!

for _ in $(seq 120); do
  curl -fso /dev/null "$base/openapi.json" && break
  kill -0 "$pid" 2>/dev/null || { cat "$scratch/server.err" >&2; exit 1; }
  sleep 1
done

dumps=0
printf '%-28s %6s %16s\n' route count 'instr/request'
while [ $# -ge 2 ]; do
  route=$1 count=$2
  shift 2
  curl -fso /dev/null "$base$route"
  callgrind_control -z "$pid" >/dev/null 2>&1
  for _ in $(seq "$count"); do curl -fso /dev/null "$base$route"; done
  callgrind_control --dump="$route" "$pid" >/dev/null 2>&1
  dumps=$((dumps + 1))
  file="$out/callgrind.out.$dumps"
  for _ in $(seq 30); do [ -s "$file" ] && grep -q '^totals:' "$file" && break; sleep 1; done
  total=$(awk '/^totals:/ { print $2 }' "$file")
  awk -v r="$route" -v n="$count" -v t="$total" 'BEGIN { printf "%-28s %6d %16.0f\n", r, n, t / n }'
  if [ -n "${INSTR_TOP:-}" ]; then
    callgrind_annotate --inclusive=no "$file" 2>/dev/null | sed -n '/^Ir/,$p' | sed -n "3,$((INSTR_TOP + 2))p"
  fi
done
