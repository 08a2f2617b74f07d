"""The multi-instance topology of scripts/cluster: real streaming replication
between the two PostgreSQL clusters, and a rolling restart of the instances
behind HAProxy that no client notices."""

import http.client
import re
import threading
import time
import uuid

REPLAY_TIMEOUT = 30.0
LOAD_CLIENTS = 2
LOAD_MAX_REQUESTS = 20000   # per client; the run also ends with the restart
LOAD_MAX_SECONDS = 300.0


def test_row_written_on_primary_is_replayed_on_the_streaming_replica(cluster):
    primary, replica = cluster.primary_port, cluster.replica_port
    # The replica streams from the primary through the slot the script made.
    assert cluster.query(primary, "SELECT r.state || ' ' || s.slot_name FROM pg_stat_replication r "
                                  "JOIN pg_replication_slots s ON s.active_pid = r.pid") \
        == "streaming needledrop_replica"
    assert cluster.query(replica, "SELECT pg_is_in_recovery()") == "t"

    token = uuid.uuid4().hex
    cluster.query(primary, "CREATE TABLE IF NOT EXISTS replication_probe (token text PRIMARY KEY)")
    cluster.query(primary, f"INSERT INTO replication_probe VALUES ('{token}')")
    written = cluster.query(primary, "SELECT pg_current_wal_lsn()")

    deadline = time.monotonic() + REPLAY_TIMEOUT
    while cluster.query(replica, f"SELECT pg_last_wal_replay_lsn() >= '{written}'::pg_lsn") != "t":
        assert time.monotonic() < deadline, f"replica has not replayed up to {written} in {REPLAY_TIMEOUT}s"
        time.sleep(0.05)
    assert cluster.query(replica, f"SELECT token FROM replication_probe WHERE token = '{token}'") == token

    refused = cluster.psql(replica, "INSERT INTO replication_probe VALUES ('on the replica')", check=False)
    assert refused.returncode != 0 and "read-only transaction" in refused.stderr


class LoadLoop:
    """LOAD_CLIENTS threads sending GET /dashboard/ through HAProxy on
    keep-alive connections until stopped (bounded in count and time),
    keeping every failed request."""

    def __init__(self, port):
        self.port = port
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.sent = 0
        self.failures = []
        self.threads = [threading.Thread(target=self._client) for _ in range(LOAD_CLIENTS)]

    def _client(self):
        deadline = time.monotonic() + LOAD_MAX_SECONDS
        conn = None
        for _ in range(LOAD_MAX_REQUESTS):
            if self.stopping.is_set() or time.monotonic() > deadline:
                break
            failure = None
            try:
                conn = conn or http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("GET", "/dashboard/")
                reply = conn.getresponse()
                body = reply.read()
                if reply.status != 200:
                    failure = f"{reply.status} {body[:200]!r}"
            except (OSError, http.client.HTTPException) as error:
                failure = repr(error)
                conn.close()
                conn = None
            with self.lock:
                self.sent += 1
                if failure:
                    self.failures.append(failure)
        if conn:
            conn.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def count(self):
        with self.lock:
            return self.sent


def test_rolling_restart_under_steady_load_fails_no_request(cluster):
    def sent_at_least(load, count, when):
        """Until count requests are sent or one fails (60 s at most)."""
        deadline = time.monotonic() + 60
        while load.count() < count and not load.failures:
            assert all(t.is_alive() for t in load.threads), f"the load loop ended {when}"
            assert time.monotonic() < deadline, f"fewer than {count} requests sent in 60 s ({when})"
            time.sleep(0.05)

    with LoadLoop(cluster.front_port) as load:
        sent_at_least(load, 20, "before the restart")
        assert not load.failures, f"requests fail before the restart: {load.failures[:5]}"
        sent_before = load.count()
        restart = cluster.restart_instances()
        sent_during = load.count() - sent_before
        # And 20 more after, with every instance new.
        sent_at_least(load, sent_before + sent_during + 20, "after the restart")

    report = restart.stdout + restart.stderr
    assert sent_during > 0, "no request was sent while the instances restarted"
    # An instance logs why it answered 503; that line names the fault.
    refusals = [line for k in range(1, cluster.instances + 1)
                for line in cluster.instance_file(k, "stderr.log").read_text(errors="replace").splitlines()
                if "503 for" in line]
    assert load.failures == [], (f"{len(load.failures)} of {load.count()} requests failed "
                                 f"during the rolling restart, e.g. {load.failures[:5]}\n{report}\n"
                                 f"the instances' refusals: {refusals[:5]}")
    assert restart.returncode == 0, f"rolling restart failed:\n{report}"
    for k in range(1, cluster.instances + 1):
        stopped = re.search(rf"^instance {k} PID (\d+) exited with 0$", report, re.M)
        started = re.search(rf"^instance {k} PID (\d+) up$", report, re.M)
        assert stopped and started and stopped[1] != started[1], f"instance {k} was not restarted:\n{report}"


def test_haproxy_names_each_request_and_passes_a_live_stream_on(cluster):
    def get(path, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", cluster.front_port, timeout=30)
        conn.request("GET", path, headers=headers or {})
        return conn, conn.getresponse()

    # HAProxy's own id, believed by the instance; the client's replaced.
    ids = []
    for sent in (None, "client-chosen"):
        conn, reply = get("/healthz", {"X-Request-Id": sent} if sent else None)
        reply.read()
        conn.close()
        ids.append(reply.getheader("X-Request-Id"))
    assert all(re.fullmatch(r"[0-9A-F]+:[0-9A-F]+_[0-9A-F]+:[0-9A-F]+_[0-9A-F]+_[0-9A-F]+:[0-9A-F]+", i)
               for i in ids), ids

    # A match stored on the primary reaches a stream opened through HAProxy.
    discogs_id = uuid.uuid4().hex[:12]
    cluster.psql(cluster.primary_port,
                 f"INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('{discogs_id}', 'Can', 'Future Days');"
                 f"INSERT INTO wantlist (value, record_id) SELECT '{discogs_id}', id FROM discogs_record "
                 f"WHERE discogs_id = '{discogs_id}'")
    conn, stream = get("/wantlist/matches/stream/")
    assert stream.status == 200 and stream.getheader("Content-Type").startswith("text/event-stream")
    assert stream.readline() == b"retry: 2000\n"
    cluster.psql(cluster.primary_port,
                 f"INSERT INTO discogs_seller (name, currency) VALUES ('s-{discogs_id}', 'EUR');"
                 "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score) "
                 f"SELECT (SELECT id FROM discogs_seller WHERE name = 's-{discogs_id}'), id, 9, 'Mint (M)', 0 "
                 f"FROM discogs_record WHERE discogs_id = '{discogs_id}'")
    lines = []
    while not any(line.startswith(b"data: ") for line in lines):
        line = stream.readline()
        assert line, f"the stream ended: {lines}"
        lines.append(line)
    data = next(line for line in lines if line.startswith(b"data: "))
    assert f'"record_id":"{discogs_id}"'.encode() in data
    conn.close()
