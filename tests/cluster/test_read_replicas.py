"""Reads that tolerate lag, served by the streaming replica: the instances of
scripts/cluster run them there, fall back to the primary while the replica
is stopped (saying so once in their log), and return to it when it is back."""

import http.client
import time
import uuid

WAIT = 30.0
INSTANCE = 1


def wait_for(what, predicate, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, f"{what}: not within {timeout}s"
        time.sleep(0.1)


class Instance:
    """Requests to one instance (not through HAProxy), with the statement-log
    lines each one wrote."""

    def __init__(self, cluster, k):
        self.port = cluster.instance_port(k)
        self.stdout = cluster.instance_file(k, "stdout.log")
        self.stderr = cluster.instance_file(k, "stderr.log")

    def replica_state(self, address):
        """The state /metrics gives replica1: up, lagging or down."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
        finally:
            conn.close()
        prefix = f'needledrop_db_replica_state{{replica="replica1",address="{address}",state="'
        return [line[len(prefix):].split('"')[0] for line in text.splitlines()
                if line.startswith(prefix) and line.endswith(" 1")]

    def process_log(self):
        return self.stderr.read_text(errors="replace")

    def get(self, path, marker):
        """GET path: the status, the body and the statement lines holding
        marker (an argument of the route's query)."""
        offset = self.stdout.stat().st_size
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", path)
            reply = conn.getresponse()
            status, body = reply.status, reply.read().decode()
        finally:
            conn.close()
        with open(self.stdout, "rb") as log:
            log.seek(offset)
            lines = log.read().decode(errors="replace").splitlines()
        return status, body, [line for line in lines if f"'{marker}'" in line]


def servers(lines):
    return {line.split("]")[0].split("[server=")[-1] for line in lines}


def test_seller_records_follow_the_replica_out_and_back(cluster):
    instance = Instance(cluster, INSTANCE)
    address = f"127.0.0.1:{cluster.replica_port}"
    who = f"Read replica replica1 ({address})"
    up, down = f"{who} is up and serves reads", f"{who} is down"
    caught_up = f"{who} has caught up and serves reads again"
    # Writes at start-up may leave it lagging for a check or two.
    wait_for("the replica reported up at start",
             lambda: up in instance.process_log() or caught_up in instance.process_log())

    seller = f"replica-{uuid.uuid4().hex[:12]}"
    cluster.query(cluster.primary_port, f"""
        WITH s AS (INSERT INTO discogs_seller (name, currency) VALUES ('{seller}', 'EUR') RETURNING id),
             r AS (INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('{seller}', 'A', 'T') RETURNING id)
        INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition)
        SELECT s.id, r.id, 10, 'Mint (M)' FROM s, r""")
    written = cluster.query(cluster.primary_port, "SELECT pg_current_wal_lsn()")
    wait_for("the row replayed on the replica", lambda: cluster.query(
        cluster.replica_port, f"SELECT pg_last_wal_replay_lsn() >= '{written}'::pg_lsn") == "t")

    path = f"/records/seller/{seller}/"
    status, body, lines = instance.get(path, seller)
    assert status == 200 and f'"discogs_id":"{seller}"' in body, body
    assert lines and servers(lines) == {"replica1"}, lines
    assert instance.replica_state(address) == ["up"]

    # The process log is appended to across restarts of the instance.
    logged_before = len(instance.process_log())
    cluster.stop_replica()
    try:
        # The first request may still pick the replica (the check runs each
        # second); it is retried on the primary and answers all the same.
        for _ in range(3):
            status, body, lines = instance.get(path, seller)
            assert status == 200 and f'"discogs_id":"{seller}"' in body, body
            assert "primary" in servers(lines), lines
        wait_for("the replica reported down", lambda: down in instance.process_log()[logged_before:])
        status, body, lines = instance.get(path, seller)
        assert status == 200 and servers(lines) == {"primary"}, lines
        time.sleep(2.5)  # a few more checks find it still down
        assert instance.process_log()[logged_before:].count(down) == 1, instance.process_log()[logged_before:]
        assert instance.replica_state(address) == ["down"]
    finally:
        cluster.start_replica()

    # Back up, perhaps lagging for a moment while it catches up.
    wait_for("the replica up again", lambda: instance.replica_state(address) == ["up"])
    since = instance.process_log()[logged_before:]
    assert up in since or caught_up in since, since
    status, body, lines = instance.get(path, seller)
    assert status == 200 and f'"discogs_id":"{seller}"' in body, body
    assert servers(lines) == {"replica1"}, lines
