#!/usr/bin/env bash
# Throughput of 1, 2 and 3 instances behind HAProxy (scripts/cluster) on the
# benchmark data: for each count, starts the cluster, runs wrk for a bounded
# time at 127.0.0.1:$CLUSTER_PORT on each route, and stops the cluster (by
# PID) on every way out. The cluster's databases live in CLUSTER_DIR (default
# .local/bench-cluster, kept between runs), loaded once with
# bench/dataset.sql.
#
#   bench/cluster_load.sh [counts...]      (default: 1 2 3)
#
# Knobs: LOAD_SECONDS (10), LOAD_CONNECTIONS (8), LOAD_THREADS (2), and the
# scripts/cluster settings (CLUSTER_BIN, CLUSTER_PORT, CLUSTER_CHECK_PATH...).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
seconds=${LOAD_SECONDS:-10}
connections=${LOAD_CONNECTIONS:-8}
threads=${LOAD_THREADS:-2}
export CLUSTER_DIR=${CLUSTER_DIR:-$root/.local/bench-cluster}
export CLUSTER_DATASET=$here/dataset.sql CLUSTER_REQUEST_LOG=0
base=http://127.0.0.1:${CLUSTER_PORT:-8000}
command -v wrk >/dev/null || { echo "cluster_load.sh: wrk not found (scripts/setup bench)" >&2; exit 1; }

cluster_pid=
stop_cluster() {
  if [[ -n $cluster_pid ]]; then
    kill -TERM "$cluster_pid" 2>/dev/null || true
    wait "$cluster_pid" 2>/dev/null || true
    cluster_pid=
  fi
}
trap stop_cluster EXIT
trap 'exit 130' INT TERM

counts=("$@")
((${#counts[@]})) || counts=(1 2 3)
mkdir -p "$CLUSTER_DIR"
for n in "${counts[@]}"; do
  "$root/scripts/cluster" "$n" >"$CLUSTER_DIR/cluster-$n.log" 2>&1 &
  cluster_pid=$!
  for _ in $(seq 3000); do   # the first run loads the data set: minutes
    grep -q '^cluster: ready' "$CLUSTER_DIR/cluster-$n.log" && break
    kill -0 "$cluster_pid" 2>/dev/null || { cat "$CLUSTER_DIR/cluster-$n.log" >&2; exit 1; }
    sleep 0.2
  done
  grep -q '^cluster: ready' "$CLUSTER_DIR/cluster-$n.log" || { echo "cluster not ready" >&2; exit 1; }
  for path in /search/results/ /dashboard/; do
    echo "== $n instance(s): GET $path ($connections connections, ${seconds}s)"
    timeout $((seconds + 30)) wrk -t "$threads" -c "$connections" -d "${seconds}s" --latency "$base$path" |
      grep -E 'Latency |50%|99%|Requests/sec|Non-2xx|Socket errors'
  done
  stop_cluster
done
