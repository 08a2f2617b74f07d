"""The failover matrix of `scripts/cluster --ha`: under a steady load of
votes and reads through the front HAProxy, the leader's node is crashed
(kill -9 of its Patroni and every PostgreSQL process), its Patroni stopped
(SIGTERM, a graceful switch), and the node hung (SIGSTOP of the same
processes for longer than the failover, then SIGCONT). One cluster serves
the three faults in turn; after each, the cluster heals (the old leader
rejoins as a replica) before the next.

Each fault asserts: no vote answered 200 is missing from the pick
afterwards; every vote that failed answered a 5xx that says what happened;
votes sent from promotion + 3 s on succeed; /readyz was 503 while votes
failed and is 200 after; reads served by the replicas answered correctly
throughout; no instance restarted. Each prints its figures (promotion
time, write outage, failed requests by status, acknowledged votes lost).

Before the faults: an extra instance on a libpq multi-host DB_HOST (no
proxy) settles on the primary, and one on a standby is not ready.

Black-holing the leader's network is test_failover_blackhole.py: it needs
a cluster of its own, with one node in a network namespace.
"""

import collections
import contextlib
import http.client
import json
import os
import pathlib
import signal
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid

import pytest

from conftest import free_port

INTERVAL = 0.25            # each load thread: about 4 requests per second
BASELINE_SECONDS = 3.0     # load before the fault
AFTER_SECONDS = 4.0        # load after writes are back (after SIGCONT, for the hang)
FAULT_LIMIT = 90.0         # the longest a fault may take to end in writes succeeding again
HEAL_LIMIT = 150.0         # for the old leader to rejoin as a replica
WRITES_BACK_MARGIN = 3.0   # votes sent this long after promotion must succeed
# No request may take longer than this: the database's read time-out (10 s)
# plus a margin. HAProxy ends the sessions to a node that lost its role
# well before.
REQUEST_LIMIT = 15.0
FAILED_VOTE_TEXTS = ("Vote not saved", "Vote outcome unknown")
FIGURES = []


def now():
    return time.monotonic()


def get(port, path, timeout=2.0, host="127.0.0.1"):
    conn = http.client.HTTPConnection(host, port, timeout=timeout)
    try:
        conn.request("GET", path)
        reply = conn.getresponse()
        return reply.status, reply.read().decode(errors="replace")
    finally:
        conn.close()


class Load:
    """Votes, reads and /readyz samples, each from its own thread at a steady
    pace, and Patroni's view of who is primary; bounded in time."""

    def __init__(self, cluster, pick_id, seller, first_vote):
        self.cluster = cluster
        self.pick_id = pick_id
        self.seller = seller
        self.next_vote = first_vote
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.votes = []      # (sent, done, value, status, body, retry_after)
        self.reads = []      # (sent, done, status, ok)
        self.ready = []      # (at, status)
        self.primaries = []  # (at, node) whenever a node answers /primary
        self.threads = [threading.Thread(target=t, daemon=True)
                        for t in (self._voter, self._reader, self._readiness, self._monitor)]

    def _paced(self, step):
        deadline = now() + FAULT_LIMIT + HEAL_LIMIT
        while not self.stopping.is_set() and now() < deadline:
            started = now()
            step()
            self.stopping.wait(max(0.0, INTERVAL - (now() - started)))

    def _request(self, method, path, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.cluster.front_port, timeout=60)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            reply = conn.getresponse()
            return reply.status, reply.read().decode(errors="replace"), reply.getheader("Retry-After")
        except (OSError, http.client.HTTPException) as error:
            return None, repr(error), None
        finally:
            conn.close()

    def _vote_once(self):
        with self.lock:
            value = self.next_vote
            self.next_vote += 1
        sent = now()
        status, body, retry_after = self._request(
            "POST", f"/vote-record-of-the-day/{self.pick_id}/",
            body=urllib.parse.urlencode({"desirability": value, "novelty": 0.5}),
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        with self.lock:
            self.votes.append((sent, now(), value, status, body, retry_after))

    def _voter(self):
        self._paced(self._vote_once)

    def _read_once(self):
        sent = now()
        status, body, _ = self._request("GET", f"/records/seller/{self.seller}/")
        ok = status == 200 and f'"discogs_id":"{self.seller}"' in body
        with self.lock:
            self.reads.append((sent, now(), status, ok if ok else body[:200]))

    def _reader(self):
        self._paced(self._read_once)

    def _readiness(self):
        def sample():
            try:
                status, _ = get(self.cluster.instance_port(1), "/readyz", timeout=5)
            except (OSError, http.client.HTTPException):
                status = None
            with self.lock:
                self.ready.append((now(), status))
        self._paced(sample)

    def _monitor(self):
        def sample():
            for k in range(1, self.cluster.NODES + 1):
                try:
                    if get(self.cluster.rest_port(k), "/primary", timeout=0.2,
                           host=self.cluster.address(k))[0] == 200:
                        with self.lock:
                            self.primaries.append((now(), k))
                except (OSError, http.client.HTTPException):
                    pass
        self._paced(sample)

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=70)

    def snapshot(self):
        with self.lock:
            return list(self.votes), list(self.reads), list(self.ready), list(self.primaries)


def wait_for(what, predicate, timeout):
    deadline = now() + timeout
    while not predicate():
        assert now() < deadline, f"{what}: not within {timeout}s"
        time.sleep(0.1)


def roles(cluster):
    found = {}
    for k in range(1, cluster.NODES + 1):
        for role in ("primary", "replica"):
            try:
                if get(cluster.rest_port(k), f"/{role}", timeout=1, host=cluster.address(k))[0] == 200:
                    found[k] = role
            except (OSError, http.client.HTTPException):
                pass
    return found


def healthy(cluster):
    """One primary, streaming to every other node, one of them its
    synchronous standby. (Patroni calls a node a replica as soon as it runs
    in recovery, streaming or not.)"""
    found = roles(cluster)
    if len(found) != cluster.NODES or list(found.values()).count("primary") != 1:
        return False
    primary = next(k for k, role in found.items() if role == "primary")
    done = cluster.node_query(primary, "SELECT count(*) FILTER (WHERE state = 'streaming') || ' ' || "
                              "count(*) FILTER (WHERE sync_state = 'sync') FROM pg_stat_replication", check=False)
    return done.returncode == 0 and done.stdout.strip() == f"{cluster.NODES - 1} 1"


def leader(cluster):
    return next(k for k, role in roles(cluster).items() if role == "primary")


def node_pids(cluster, k):
    """Node k's Patroni, its postmaster and the postmaster's children."""
    pids = [cluster.patroni_pid(k)]
    postmaster = cluster.postmaster_pid(k)
    if postmaster:
        pids.append(postmaster)
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == postmaster:
                    pids.append(int(entry))
    return pids


def signal_all(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def instance_pids(cluster):
    return [int(line.split("PID ")[1].split()[0]) for line in cluster.log().splitlines()
            if line.startswith("instance ") and "  PID " in line]


@pytest.fixture(scope="module")
def workload(ha_cluster):
    """A seller whose records the reads ask for, and today's pick to vote on."""
    seller = f"failover-{uuid.uuid4().hex[:10]}"
    pick = ha_cluster.query(ha_cluster.write_port, f"""
        WITH s AS (INSERT INTO discogs_seller (name, currency, created_at, updated_at)
                   VALUES ('{seller}', 'EUR', now(), now()) RETURNING id),
             r AS (INSERT INTO discogs_record (discogs_id, artist, title, created_at, updated_at)
                   VALUES ('{seller}', 'A', 'T', now(), now()) RETURNING id),
             l AS (INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, created_at,
                                                updated_at)
                   SELECT s.id, r.id, 10, 'Mint (M)', now(), now() FROM s, r RETURNING id)
        INSERT INTO discogs_recordoftheday (date, listing_id, model_score, entropy_measure, system_temperature,
                                            created_at)
        SELECT current_date, l.id, 0.5, 0.25, 1.5, now() FROM l RETURNING id""").splitlines()[0]
    state = {"pick": int(pick), "seller": seller, "next_vote": 1}
    wait_for("the records readable through the instances",
             lambda: get(ha_cluster.front_port, f"/records/seller/{seller}/", timeout=5)[1].count(seller) > 0, 30)
    yield state
    if FIGURES:
        print("\nfailover figures:\n" + "\n".join(FIGURES))


@contextlib.contextmanager
def own_instance(cluster, **settings):
    """One more server, outside the front HAProxy, with the given database
    settings; yields its port once it answers /healthz."""
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="nd-own-") as work:
        env = dict(cluster.env, DB_USER="app", DB_PASSWORD="", DB_NAME="records", DB_SSLMODE="disable",
                   PORT=str(port), DB_REPLICAS="", **settings)
        with open(pathlib.Path(work) / "server.log", "wb") as log:
            proc = subprocess.Popen([env["CLUSTER_BIN"]], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=log)
        try:
            def answers():
                assert proc.poll() is None, (pathlib.Path(work) / "server.log").read_text(errors="replace")
                try:
                    return get(port, "/healthz")[0] == 200
                except OSError:
                    return False
            wait_for("the extra instance answering", answers, 60)
            yield port
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def vote(port, pick_id, value):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("POST", f"/vote-record-of-the-day/{pick_id}/",
                     body=urllib.parse.urlencode({"desirability": value, "novelty": 0.5}),
                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        reply = conn.getresponse()
        return reply.status, reply.read().decode(errors="replace")
    finally:
        conn.close()


def test_without_a_proxy_a_multi_host_string_finds_the_primary_and_a_standby_is_not_ready(ha_cluster, workload):
    cluster = ha_cluster
    wait_for("a healthy cluster", lambda: healthy(cluster), HEAL_LIMIT)
    nodes = range(1, cluster.NODES + 1)
    standby = next(k for k, role in roles(cluster).items() if role == "replica")
    # The standby first in the list: libpq passes it by for one that takes writes.
    order = [standby] + [k for k in nodes if k != standby]
    with own_instance(cluster, DB_HOST=",".join(cluster.address(k) for k in order),
                      DB_PORT=",".join(str(cluster.pg_port(k)) for k in order)) as port:
        assert get(port, "/readyz") == (200, "ready\n")
        value = workload["next_vote"]
        workload["next_vote"] += 1
        assert vote(port, workload["pick"], value)[0] == 200
    # Told to take any server, it settles on the standby: not ready, and a
    # vote (its row lock refused as read-only, on both tries) is not saved,
    # never guessed.
    with own_instance(cluster, DB_HOST=cluster.address(standby), DB_PORT=str(cluster.pg_port(standby)),
                      DB_TARGET_SESSION_ATTRS="any") as port:
        status, body = get(port, "/readyz")
        assert status == 503 and "read-only" in body, body
        status, body = vote(port, workload["pick"], 0)
        assert status == 503 and "Vote not saved" in body, body


def crash(cluster, k):
    signal_all(node_pids(cluster, k), signal.SIGKILL)
    return None


def stop_patroni(cluster, k):
    os.kill(cluster.patroni_pid(k), signal.SIGTERM)
    return None


def hang(cluster, k):
    pids = node_pids(cluster, k)
    signal_all(pids, signal.SIGSTOP)
    return lambda: signal_all(pids, signal.SIGCONT)


@pytest.mark.parametrize("fault", [crash, stop_patroni, hang], ids=["crash", "stop", "hang"])
def test_failover_under_load_loses_no_acknowledged_vote(ha_cluster, workload, fault, capsys):
    check_failover(ha_cluster, workload, fault, capsys)


def check_failover(cluster, workload, fault, capsys):
    """Runs the load, makes the fault on the leader (fault(cluster, k)
    returns what ends it, or None), and checks what the module says."""
    wait_for("a healthy cluster before the fault", lambda: healthy(cluster), HEAL_LIMIT)
    instances_before = instance_pids(cluster)
    old = leader(cluster)
    wake = None
    with Load(cluster, workload["pick"], workload["seller"], workload["next_vote"]) as load:
        time.sleep(BASELINE_SECONDS)  # the load's own pace: steady traffic before the fault
        votes, _, _, _ = load.snapshot()
        assert votes and all(v[3] == 200 for v in votes), f"votes fail before the fault: {votes[:3]}"
        fault_at = now()
        wake = fault(cluster, old)
        try:
            def promoted():
                return next((at for at, k in load.snapshot()[3] if k != old and at > fault_at), None)

            def writes_back():
                at = promoted()
                return at is not None and any(v[3] == 200 and v[0] > at for v in load.snapshot()[0])

            wait_for("a new leader taking votes", writes_back, FAULT_LIMIT)
            if wake:
                # Held past the failover; the old leader now wakes and must
                # give way without touching what its successor acknowledged.
                time.sleep(WRITES_BACK_MARGIN)
                wake()
                wake = None
            time.sleep(AFTER_SECONDS)
        finally:
            if wake:
                wake()
    votes, reads, ready, primaries = load.snapshot()
    workload["next_vote"] = max(v[2] for v in votes) + 1
    promoted_at = next(at for at, k in primaries if k != old and at > fault_at)

    wait_for("the old leader back as a replica", lambda: healthy(cluster), HEAL_LIMIT)
    primary = leader(cluster)
    stored = json.loads(cluster.node_query(primary, f"SELECT desirability_votes FROM discogs_recordoftheday "
                                                    f"WHERE id = {workload['pick']}").stdout.strip())
    acknowledged = {v[2] for v in votes if v[3] == 200}
    lost = sorted(acknowledged - {int(x) for x in stored})
    failed = [v for v in votes if v[3] != 200]
    by_status = collections.Counter(v[3] for v in failed)
    outage = (max(v[1] for v in failed) - min(v[0] for v in failed)) if failed else 0.0
    FIGURES.append(f"{fault.__name__}: leader node{old} -> node{primary}; promotion {promoted_at - fault_at:.1f}s "
                   f"after the fault; write outage {outage:.1f}s; votes {len(votes)}, failed {len(failed)} "
                   f"{dict(by_status)}; reads {len(reads)}, failed {sum(1 for r in reads if r[3] is not True)}; "
                   f"acknowledged votes lost {len(lost)}; longest request "
                   f"{max(r[1] - r[0] for r in votes + reads):.1f}s")
    with capsys.disabled():
        print("\n" + FIGURES[-1])

    assert lost == [], f"{len(lost)} votes answered 200 are missing: {lost[:20]}"
    for sent, done, value, status, body, retry_after in failed:
        assert status is not None and 500 <= status < 600 and any(t in body for t in FAILED_VOTE_TEXTS), \
            f"a failed vote did not say so: {status} {body}"
        assert retry_after, f"503 without Retry-After: {body}"
    late = [v for v in failed if v[0] > promoted_at + WRITES_BACK_MARGIN]
    assert late == [], f"votes failed after promotion + {WRITES_BACK_MARGIN}s: {late[:5]}"
    if failed and outage >= 2.0:
        first, last = min(v[0] for v in failed), max(v[1] for v in failed)
        assert any(status == 503 for at, status in ready if first <= at <= last), \
            f"/readyz never said 503 during {outage:.1f}s of failing votes"
    after = [status for at, status in ready if at > promoted_at + WRITES_BACK_MARGIN]
    assert after and set(after) == {200}, f"/readyz after promotion + {WRITES_BACK_MARGIN}s: {after}"
    bad_reads = [r for r in reads if r[3] is not True]
    assert bad_reads == [], f"{len(bad_reads)} of {len(reads)} reads failed: {bad_reads[:5]}"
    slow = [r for r in votes + reads if r[1] - r[0] > REQUEST_LIMIT]
    assert slow == [], f"requests took longer than {REQUEST_LIMIT}s: {slow[:5]}"
    assert instance_pids(cluster) == instances_before and "exited on its own" not in cluster.log()
    for pid in instances_before:
        os.kill(pid, 0)
