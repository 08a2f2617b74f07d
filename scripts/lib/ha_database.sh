# The database tier of `scripts/cluster --ha` (sourced by scripts/cluster,
# which defines log, fail, stop_pid, DIR and the port settings):
#
#   etcd x3 (the configuration store Patroni elects the leader in)
#   Patroni x3, each running one PostgreSQL 15 node: a leader and two
#     streaming replicas, one of them synchronous
#   HAProxy (TCP): the write port goes to whichever node Patroni's REST API
#     calls the primary (GET /primary), the read port to the replicas
#     (GET /replica)
#
# Failover timings (Patroni's dynamic configuration, set at bootstrap):
# ttl 10 s (a leader that stops renewing its key is replaced after at most
# this), loop_wait 2 s (how often each Patroni runs its cycle) and
# retry_timeout 4 s (how long a store or PostgreSQL operation is retried
# before the leader demotes itself). A crashed leader is replaced in about
# ttl + loop_wait; HAProxy's checks (every 500 ms, out after two misses)
# follow within about a second.

HA_SCOPE=needledrop
HA_NODES=3
HA_TTL=10
HA_LOOP_WAIT=2
HA_RETRY_TIMEOUT=4
HA_ETCD_PORT=${CLUSTER_ETCD_PORT:-23790}        # member k: client FIRST+2(k-1), peer FIRST+2(k-1)+1
HA_REST_PORT=${CLUSTER_PATRONI_PORT:-8008}      # node k's Patroni REST API: FIRST+k-1
HA_PG_PORT=${CLUSTER_PG_PORT:-54341}            # node k's PostgreSQL: FIRST+k-1
HA_WRITE_PORT=${CLUSTER_WRITE_PORT:-5000}       # HAProxy -> the primary
HA_READ_PORT=${CLUSTER_READ_PORT:-5001}         # HAProxy -> the replicas
HA_DB_STATS_PORT=${CLUSTER_DB_STATS_PORT:-8405} # the database HAProxy's stats page
# Where the nodes and etcd listen and what they advertise: 127.0.0.1, or an
# address of this machine that a node in a network namespace reaches.
HA_ADDRESS=${CLUSTER_HA_ADDRESS:-127.0.0.1}
# "K NETNS ADDRESS": node K runs in network namespace NETNS (made by the
# caller, e.g. a test that black-holes it) and listens on ADDRESS there.
read -r HA_NETNS_NODE HA_NETNS HA_NETNS_ADDRESS <<<"${CLUSTER_NODE_NETNS:-}"

# A Patroni that exits (a node that crashed or was stopped) is started
# again after this, as a service manager would once the machine is back;
# the delay, above ttl + loop_wait, lets the others take over first as
# they must when a machine is really gone.
HA_RESTART_DELAY=${CLUSTER_PATRONI_RESTART_DELAY:-15}

ha_etcd_pid=()     # index k: etcd member k
ha_exited_at=()    # index k: when node k's Patroni was found gone (seconds)
ha_patroni_pid=()  # index k: Patroni of node k
ha_haproxy_pid=

ha_node_address() { if [[ $1 == "${HA_NETNS_NODE:-}" ]]; then echo "$HA_NETNS_ADDRESS"; else echo "$HA_ADDRESS"; fi; }
ha_etcd_client() { echo $((HA_ETCD_PORT + 2 * ($1 - 1))); }
ha_etcd_peer() { echo $((HA_ETCD_PORT + 2 * ($1 - 1) + 1)); }
ha_rest_port() { echo $((HA_REST_PORT + $1 - 1)); }
ha_pg_port() { echo $((HA_PG_PORT + $1 - 1)); }

# Runs a command as PostgreSQL's owner in place of this shell (exec), so
# that its PID is the program's own: the tests signal Patroni by it.
ha_exec_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    exec "${in_netns[@]}" setpriv --reuid=postgres --regid=postgres --init-groups env HOME="$DIR" "$@"
  fi
  exec "${in_netns[@]}" "$@"
}

ha_start_etcd() {
  local k cluster=
  for k in $(seq "$HA_NODES"); do
    cluster+="${cluster:+,}etcd$k=http://127.0.0.1:$(ha_etcd_peer "$k")"
  done
  for k in $(seq "$HA_NODES"); do
    local listen="http://127.0.0.1:$(ha_etcd_client "$k")"
    [[ $HA_ADDRESS == 127.0.0.1 ]] || listen+=",http://$HA_ADDRESS:$(ha_etcd_client "$k")"
    mkdir -p "$DIR/etcd-$k"
    # --enable-v2: Patroni talks to etcd's v2 API (see the etcd: section of
    # the Patroni configuration for why).
    etcd --name "etcd$k" --data-dir "$DIR/etcd-$k/data" --enable-v2=true \
      --listen-client-urls "$listen" --advertise-client-urls "http://$HA_ADDRESS:$(ha_etcd_client "$k")" \
      --listen-peer-urls "http://127.0.0.1:$(ha_etcd_peer "$k")" \
      --initial-advertise-peer-urls "http://127.0.0.1:$(ha_etcd_peer "$k")" \
      --initial-cluster "$cluster" --initial-cluster-state new --initial-cluster-token "$HA_SCOPE" \
      </dev/null >>"$DIR/etcd-$k/etcd.log" 2>&1 &
    ha_etcd_pid[$k]=$!
  done
  for _ in $(seq 600); do  # 60 s at most
    if ETCDCTL_API=3 etcdctl --endpoints "http://127.0.0.1:$(ha_etcd_client 1)" endpoint health >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.1
  done
  fail "etcd did not become healthy in 60 s; see $DIR/etcd-1/etcd.log"
}

ha_patroni_config() {  # ha_patroni_config K: node K's configuration
  local k=$1 node=$DIR/node-$1 hosts= j
  local address
  address=$(ha_node_address "$k")
  for j in $(seq "$HA_NODES"); do hosts+="${hosts:+,}$HA_ADDRESS:$(ha_etcd_client "$j")"; done
  cat <<EOF
scope: $HA_SCOPE
name: node$k
restapi:
  listen: $address:$(ha_rest_port "$k")
  connect_address: $address:$(ha_rest_port "$k")
# The v2 API, not etcd3: Patroni 3.0.2's etcd v3 code rewrites the leader
# key unconditionally when a leader that hung (SIGSTOP, a long pause)
# wakes after its successor took over, so for a while two nodes take
# writes and the votes acknowledged by the new leader can be lost when
# the old one is rewound. Its v2 code updates the key only if it still
# holds it.
etcd:
  hosts: $hosts
bootstrap:
  dcs:
    ttl: $HA_TTL
    loop_wait: $HA_LOOP_WAIT
    retry_timeout: $HA_RETRY_TIMEOUT
    maximum_lag_on_failover: 1048576
    # A commit is acknowledged once a standby has it too, and only that
    # standby may be promoted: an acknowledged write survives the leader.
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      use_slots: true
      parameters:
        wal_log_hints: "on"
        hot_standby: "on"
        max_connections: 300
        wal_keep_size: 256MB
  initdb:
  - encoding: UTF8
  - locale: C.UTF-8
  pg_hba:
  - local all all trust
  # samenet: 127.0.0.1, and the link to a node in a network namespace.
  - host all all samenet trust
  - host replication replicator samenet trust
postgresql:
  listen: $address:$(ha_pg_port "$k")
  connect_address: $address:$(ha_pg_port "$k")
  data_dir: $node/data
  bin_dir: $PG_BIN
  pgpass: $node/pgpass
  authentication:
    superuser:
      username: postgres
      password: postgres
    replication:
      username: replicator
      password: replicator
    rewind:
      username: postgres
      password: postgres
  parameters:
    unix_socket_directories: $DIR/run
EOF
}

ha_start_patroni() {  # ha_start_patroni K
  local k=$1 node=$DIR/node-$1 in_netns=()
  [[ $k == "${HA_NETNS_NODE:-}" ]] && in_netns=(ip netns exec "$HA_NETNS")
  ( ha_exec_as_owner patroni "$node/patroni.yml" </dev/null >>"$node/patroni.log" 2>&1 ) &
  ha_patroni_pid[$k]=$!
  echo "${ha_patroni_pid[$k]}" >"$node/patroni.pid"
}

ha_role() {  # ha_role K: "primary", "replica" or nothing, from Patroni's checks
  if curl -fsS -o /dev/null -m 1 "http://$(ha_node_address "$1"):$(ha_rest_port "$1")/primary" 2>/dev/null; then
    echo primary
  elif curl -fsS -o /dev/null -m 1 "http://$(ha_node_address "$1"):$(ha_rest_port "$1")/replica" 2>/dev/null; then
    echo replica
  fi
}

ha_start_nodes() {
  local k
  mkdir -p "$DIR/run"
  [[ $(id -u) -eq 0 ]] && chown postgres:postgres "$DIR/run"
  for k in $(seq "$HA_NODES"); do
    mkdir -p "$DIR/node-$k"
    ha_patroni_config "$k" >"$DIR/node-$k/patroni.yml"
    [[ $(id -u) -eq 0 ]] && chown -R postgres:postgres "$DIR/node-$k"
  done
  # A node in a network namespace starts first and so makes the cluster
  # and leads it: the test that cuts its network off cuts off the leader.
  if [[ -n ${HA_NETNS_NODE:-} ]]; then
    ha_start_patroni "$HA_NETNS_NODE"
    for _ in $(seq 600); do
      [[ $(ha_role "$HA_NETNS_NODE") == primary ]] && break
      sleep 0.1
    done
  fi
  for k in $(seq "$HA_NODES"); do
    [[ $k == "${HA_NETNS_NODE:-}" ]] || ha_start_patroni "$k"
  done
  # Until one leads and the others stream from it (a new cluster: initdb
  # and two base backups), 240 s at most.
  local primaries replicas
  for _ in $(seq 1200); do
    primaries=0 replicas=0
    for k in $(seq "$HA_NODES"); do
      case $(ha_role "$k") in
        primary) primaries=$((primaries + 1)) ;;
        replica) replicas=$((replicas + 1)) ;;
      esac
      kill -0 "${ha_patroni_pid[$k]}" 2>/dev/null || fail "Patroni of node $k exited; see $DIR/node-$k/patroni.log"
    done
    if ((primaries == 1 && replicas == HA_NODES - 1)) && ha_replication_ready; then return 0; fi
    sleep 0.2
  done
  fail "no leader with $((HA_NODES - 1)) streaming replicas after 240 s; see $DIR/node-*/patroni.log"
}

# Whether the leader streams to every other node and one of them is its
# synchronous standby. Patroni calls a node a replica as soon as it runs
# in recovery, before it streams (its slot is made in the leader's next
# cycle): a leader lost before then takes with it what it acknowledged.
ha_replication_ready() {
  local k
  for k in $(seq "$HA_NODES"); do
    [[ $(ha_role "$k") == primary ]] || continue
    [[ $(psql -X -q -At -h "$(ha_node_address "$k")" -p "$(ha_pg_port "$k")" -U postgres -c \
      "SELECT count(*) FILTER (WHERE state = 'streaming') || ' ' || count(*) FILTER (WHERE sync_state = 'sync')
       FROM pg_stat_replication" 2>/dev/null) == "$((HA_NODES - 1)) 1" ]]
    return
  done
  return 1
}

# One HAProxy listener over every node, sending to those whose Patroni REST
# API answers `check` with 200.
ha_haproxy_listener() {
  local name=$1 port=$2 check=$3 extra=${4:-} k
  echo "listen $name"
  echo "    bind 127.0.0.1:$port"
  if [[ -n $extra ]]; then echo "$extra"; fi
  echo "    option httpchk GET $check"
  echo "    http-check expect status 200"
  echo "    default-server inter 500ms fastinter 250ms downinter 500ms fall 2 rise 2 on-marked-down shutdown-sessions"
  for k in $(seq "$HA_NODES"); do
    echo "    server node$k $(ha_node_address "$k"):$(ha_pg_port "$k") check port $(ha_rest_port "$k")"
  done
  echo
}

ha_start_haproxy() {
  {
    cat <<EOF
global
    log stderr format raw local0 notice

defaults
    mode tcp
    log global
    timeout connect 2s
    timeout client 30m
    timeout server 30m
    # Patroni answers its checks at once; one that does not (a hung node)
    # counts as failed after a second.
    timeout check 1s

# Two missed checks take a node out, and its open sessions with it
# (on-marked-down shutdown-sessions): a client holding a connection to a
# primary that lost its role sees the connection end and connects afresh.
EOF
    ha_haproxy_listener primary "$HA_WRITE_PORT" /primary
    ha_haproxy_listener replicas "$HA_READ_PORT" /replica "    balance roundrobin"
    cat <<EOF
listen stats
    mode http
    bind 127.0.0.1:$HA_DB_STATS_PORT
    stats enable
    stats uri /
EOF
  } >"$DIR/haproxy-db.cfg"
  haproxy -c -q -f "$DIR/haproxy-db.cfg" || fail "HAProxy rejects $DIR/haproxy-db.cfg"
  haproxy -db -f "$DIR/haproxy-db.cfg" </dev/null >>"$DIR/haproxy-db.log" 2>&1 &
  ha_haproxy_pid=$!
  # Until the write port reaches the primary.
  for _ in $(seq 300); do
    psql -X -q -At -h 127.0.0.1 -p "$HA_WRITE_PORT" -U postgres -c "SELECT 1" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "HAProxy's write port $HA_WRITE_PORT does not reach the primary after 30 s"
}

# Called about once a second by scripts/cluster's main loop.
ha_supervise() {
  local k now
  now=$(date +%s)
  for k in "${!ha_patroni_pid[@]}"; do
    kill -0 "${ha_patroni_pid[$k]}" 2>/dev/null && continue
    if [[ -z ${ha_exited_at[$k]:-} ]]; then
      ha_exited_at[$k]=$now
      log "Patroni of node $k (PID ${ha_patroni_pid[$k]}) exited; starting it again in ${HA_RESTART_DELAY}s"
    elif ((now - ha_exited_at[$k] >= HA_RESTART_DELAY)); then
      unset "ha_exited_at[$k]"
      ha_start_patroni "$k"
      log "Patroni of node $k started again (PID ${ha_patroni_pid[$k]})"
    fi
  done
}

# Everything the database tier runs, started in order.
ha_start_database() {
  ha_start_etcd
  ha_start_nodes
  ha_start_haproxy
}

# In reverse: HAProxy, Patroni (each stops its PostgreSQL), etcd.
ha_stop_database() {
  local k
  [[ -n $ha_haproxy_pid ]] && stop_pid "$ha_haproxy_pid" 10
  for k in "${!ha_patroni_pid[@]}"; do kill -TERM "${ha_patroni_pid[$k]}" 2>/dev/null || true; done
  for k in "${!ha_patroni_pid[@]}"; do stop_pid "${ha_patroni_pid[$k]}" 60; done
  for k in "${!ha_etcd_pid[@]}"; do stop_pid "${ha_etcd_pid[$k]}" 10; done
}

ha_show_database() {
  local k
  echo "HAProxy (db) write 127.0.0.1:$HA_WRITE_PORT -> /primary, read 127.0.0.1:$HA_READ_PORT -> /replica   PID $ha_haproxy_pid  stats http://127.0.0.1:$HA_DB_STATS_PORT/  config $DIR/haproxy-db.cfg"
  for k in $(seq "$HA_NODES"); do
    echo "node $k       PostgreSQL $(ha_node_address "$k"):$(ha_pg_port "$k") ($(ha_role "$k"))  Patroni PID ${ha_patroni_pid[$k]} REST http://$(ha_node_address "$k"):$(ha_rest_port "$k")/  folder $DIR/node-$k (patroni.yml, patroni.log)"
  done
  for k in $(seq "$HA_NODES"); do
    echo "etcd $k       client http://127.0.0.1:$(ha_etcd_client "$k")  peer :$(ha_etcd_peer "$k")  PID ${ha_etcd_pid[$k]}  log $DIR/etcd-$k/etcd.log"
  done
  echo "failover     ttl ${HA_TTL}s, loop_wait ${HA_LOOP_WAIT}s, retry_timeout ${HA_RETRY_TIMEOUT}s, synchronous_mode on; patronictl -c $DIR/node-1/patroni.yml list"
}
