"""Health, readiness, metrics and crawl progress through the real server.
Readiness is driven against a PostgreSQL cluster this module starts (and
stops and restarts) itself on a free port, never the shared one."""

import os
import pathlib
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import pytest
from prometheus_client.parser import text_string_to_metric_families

from conftest import free_port
from test_scrape import market, offer, start_with_service  # noqa: F401 (market is a fixture)

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
PG_SH = SOURCE_DIR / "scripts" / "lib" / "pg.sh"
MACHINE_ROUTES = ("/healthz", "/readyz", "/metrics")


def scrape(srv):
    reply = srv.request("GET", "/metrics")
    assert reply.status == 200
    assert reply.header("Content-Type") == "text/plain; version=0.0.4; charset=utf-8"
    samples = {}
    for family in text_string_to_metric_families(reply.text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def test_machine_routes_answer_any_origin_without_cors_headers(server):
    foreign = {"Origin": "http://elsewhere.example"}
    for path in MACHINE_ROUTES:
        reply = server.request("GET", path, headers=foreign)
        assert reply.status == 200, path
        assert not [n for n, _ in reply.headers if n.lower().startswith("access-control-")], path
    assert server.request("GET", "/healthz").text == "ok\n"
    assert server.request("GET", "/readyz").text == "ready\n"
    # The policy still guards every other route.
    assert server.request("GET", "/autocomplete/genre/", headers=foreign).status == 403


def test_request_counters_move_by_exactly_the_requests_made(server):
    before = scrape(server)
    for seller in ("a", "b%20c", "a"):
        assert server.request("GET", f"/records/seller/{seller}/").status == 200
    for path in ("/no/such", "/records/seller/a/b/"):
        assert server.request("GET", path).status == 404
    assert server.request("BREW", "/pot").status == 404
    after = scrape(server)

    route = {"route": "/records/seller/:seller/", "method": "GET"}
    requests = "needledrop_http_requests_total"
    assert value(after, requests, status="2xx", **route) - value(before, requests, status="2xx", **route) == 3
    unmatched_get = {"route": "unmatched", "method": "GET", "status": "4xx"}
    assert value(after, requests, **unmatched_get) - value(before, requests, **unmatched_get) == 2
    unmatched_other = {"route": "unmatched", "method": "other", "status": "4xx"}
    assert value(after, requests, **unmatched_other) - value(before, requests, **unmatched_other) == 1
    # The first scrape is counted once it has been served.
    metrics_route = {"route": "/metrics", "method": "GET", "status": "2xx"}
    assert value(after, requests, **metrics_route) - value(before, requests, **metrics_route) == 1
    # No raw path ever becomes a label.
    assert not [k for k in after if ("route", "/records/seller/a/") in k[1]]

    latency = "needledrop_http_request_duration_seconds"
    count = value(after, latency + "_count", **route)
    assert count - value(before, latency + "_count", **route) == 3
    assert value(after, latency + "_bucket", le="+Inf", **route) == count
    assert value(after, latency + "_sum", **route) > 0
    assert value(after, "needledrop_http_requests_in_flight") == 1  # the scrape itself

    # Each seller view ran its one named statement (no listings: no preloads).
    statement = {"statement": "records_of_seller"}
    statements = "needledrop_db_statements_total"
    assert value(after, statements, **statement) - value(before, statements, **statement) == 3
    duration = "needledrop_db_statement_duration_seconds"
    assert value(after, duration + "_count", **statement) - value(before, duration + "_count", **statement) == 3
    assert value(after, duration + "_bucket", le="+Inf", **statement) == value(after, duration + "_count", **statement)

    assert value(after, "process_resident_memory_bytes") > 1e6
    assert value(after, "process_open_fds") > 3
    assert value(after, "process_threads") >= 2
    assert abs(value(after, "process_start_time_seconds") - time.time()) < 3600
    assert value(after, "needledrop_db_pool_open_connections") >= 1
    assert ("needledrop_outside_calls_total", (("outcome", "failed"), ("service", "recommender"))) in after


def test_outside_text_cannot_forge_log_lines(server):
    """A seller name or search term with a line feed, ESC, BEL or backspace
    stays inside its own statement-log and request-log lines, escaped."""
    forged = "%0A%5Bserver%3Dprimary%5D%20forged%1B%5B2J%07%08"
    assert server.request("GET", f"/records/seller/shop{forged}/").status == 200
    assert server.request("GET", f"/search/results/?q=term{forged}").status == 200
    server.wait_for_line(server.stdout, r"\[statement=search_listings\].*term")
    with open(server.stdout_path, "rb") as out:
        written = out.read()
    for control in (b"\x1b", b"\x07", b"\x08"):
        assert control not in written
    lines = written.decode(errors="replace").splitlines()
    assert not [line for line in lines if line.startswith("[server=primary] forged")]
    seller_line = [line for line in lines if "[statement=records_of_seller]" in line]
    assert seller_line and "'shop\\n[server=primary] forged\\x1b[2J\\x07\\x08'" in seller_line[-1]
    search_lines = [line for line in lines if "[statement=search_listings]" in line]
    assert search_lines and "'%term\\n[server=primary] forged\\x1b[2J\\x07\\x08%'" in search_lines[-1]


class Cluster:
    """A private PostgreSQL cluster on a free port, through scripts/lib/pg.sh."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="nd-readiness-"))
        os.chmod(self.root, 0o755)  # the cluster runs as postgres when we are root
        self.data, self.sock, self.port = self.root / "data", self.root / "sock", free_port()
        self._sh(f"pg_init {self.data}")
        self.start()

    def _sh(self, command):
        subprocess.run(["bash", "-c", f"source {PG_SH}; {command}"], check=True, timeout=120)

    def start(self):
        self._sh(f"pg_start {self.data} {self.port} {self.sock}")

    def stop(self):
        self._sh(f"pg_stop {self.data}")

    def psql(self, *args, dbname="postgres"):
        subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", str(self.port),
                        "-U", "postgres", "-d", dbname, *args], check=True, capture_output=True)

    def remove(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def own_cluster():
    cluster = Cluster()
    try:
        yield cluster
    finally:
        cluster.remove()


def wait_for_status(srv, path, status, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        reply = srv.request("GET", path, timeout=10)
        if reply.status == status or time.monotonic() > deadline:
            return reply
        time.sleep(0.2)


def test_readiness_follows_the_database(start_server, own_cluster):
    own_cluster.psql("-c", "CREATE DATABASE records")
    own_cluster.psql("-f", str(SOURCE_DIR / "db" / "schema.sql"), dbname="records")
    srv = start_server(use_database=False, env={
        "DB_HOST": "127.0.0.1", "DB_PORT": own_cluster.port, "DB_USER": "postgres", "DB_NAME": "records",
        "READINESS_DB_TIMEOUT_MS": "500"})
    assert srv.request("GET", "/readyz").status == 200

    own_cluster.stop()
    reply = wait_for_status(srv, "/readyz", 503)
    assert reply.status == 503
    assert reply.text.startswith("not ready: database ") and reply.text.count("\n") == 1, reply.text
    assert srv.request("GET", "/healthz").status == 200  # alive all the same

    own_cluster.start()
    assert wait_for_status(srv, "/readyz", 200).status == 200
    assert "[recovery]" not in srv.stdout() + srv.stderr()


def test_progress_shows_pages_advancing_and_ends_with_the_stored_count(start_server, market):  # noqa: F811
    pages = {str(p): [offer(300 + p, seller="shop")] for p in (1, 2, 3)}
    market.sellers({"shop": {"pages": 3, "listings": pages, "hold": [1, 2]}})
    srv = start_with_service(start_server, market)
    replies = []
    crawl = threading.Thread(target=lambda: replies.append(srv.request("POST", "/api/scraper/go/shop", timeout=120)))

    def progress_when(done, timeout=30.0):
        deadline = time.monotonic() + timeout
        while True:
            crawls = srv.request("GET", "/api/scraper/progress").json()["crawls"]
            if (crawls and crawls[-1]["pages_done"] == done) or time.monotonic() > deadline:
                return crawls
            time.sleep(0.1)

    assert srv.request("GET", "/api/scraper/progress").json() == {"crawls": []}
    crawl.start()
    try:
        # Highest page first: page 3 answers, 2 and 1 are held.
        [first] = progress_when(1)
        assert (first["seller"], first["state"], first["total_pages"], first["pages_done"]) == ("shop", "running", 3, 1)
        assert (first["listings_stored"], first["listings_skipped"], first["listings_failed"]) == (1, 0, 0)
        assert first["finished_at"] is None and not first["stopping_at_seen_record"]
        assert srv.wait_for_line(srv.stderr, r"page 3 of 3 for seller shop: 1 listings, 1 stored")

        market.control("POST", "release", {"seller": "shop", "pages": [2]})
        [second] = progress_when(2)
        assert (second["state"], second["pages_done"], second["listings_stored"]) == ("running", 2, 2)
    finally:
        market.control("POST", "release", {"seller": "shop", "pages": [1, 2]})
        crawl.join()

    assert [r.status for r in replies] == [200]
    [done] = srv.request("GET", "/api/scraper/progress").json()["crawls"]
    assert (done["state"], done["pages_done"], done["listings_stored"]) == ("finished", 3, 3)
    assert done["finished_at"] >= done["started_at"] and done["error"] is None
    assert srv.request("GET", "/api/scraper/stats").json()["total_listings"] == 3

    samples = scrape(srv)
    assert value(samples, "needledrop_crawl_pages_total") == 3
    assert value(samples, "needledrop_crawl_listings_stored_total") == 3
    assert value(samples, "needledrop_crawls_running") == 0
    assert value(samples, "needledrop_outside_calls_total", service="marketplace", outcome="ok") == 4
    assert value(samples, "needledrop_marketplace_window_requests") == 4


def test_admission_limits_follow_the_machine_unless_set(start_server, server):
    """The adaptive limits are in /metrics per lane, under ceilings derived
    from the cores by default and taken as set otherwise."""
    cores = os.cpu_count()
    workers = min(max(16, 4 * cores), 256, 100)  # 100: the database pool's connections
    derived = {"standard": workers, "expensive": min(max(4, 2 * cores), workers)}
    samples = scrape(server)
    for lane, ceiling in derived.items():
        assert value(samples, "needledrop_http_concurrency_limit_max", lane=lane) == ceiling, lane
        limit = value(samples, "needledrop_http_concurrency_limit", lane=lane)
        assert value(samples, "needledrop_http_concurrency_limit_min", lane=lane) <= limit <= ceiling, lane
        assert ("needledrop_http_concurrency_limit_decreases_total", (("lane", lane),)) in samples

    srv = start_server(env={"HTTP_WORKERS": "6", "HTTP_EXPENSIVE_LIMIT": "3"})
    samples = scrape(srv)
    assert value(samples, "needledrop_http_concurrency_limit_max", lane="standard") == 6
    assert value(samples, "needledrop_http_concurrency_limit_max", lane="expensive") == 3


def test_clients_that_never_read_hold_no_worker(start_server):
    """Connections that pipeline many requests for the API description with a
    small receive buffer and never read: every route still answers, the
    machine routes and the description itself included."""
    srv = start_server(env={"HTTP_WORKERS": "4", "HTTP_QUEUE_LIMIT": "4"})
    pipelined = b"GET /openapi.json HTTP/1.1\r\nHost: t\r\n\r\n" * 300
    silent = []
    try:
        for _ in range(16):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
            s.connect(("127.0.0.1", srv.port))
            s.sendall(pipelined)
            silent.append(s)
        # Each has had a reply routed; the replies fill the socket buffers
        # and then wait, unread.
        served = {"route": "/openapi.json", "method": "GET", "status": "2xx"}
        deadline = time.monotonic() + 10
        while value(scrape(srv), "needledrop_http_requests_total", **served) < len(silent):
            assert time.monotonic() < deadline, "not every connection had a reply routed"
            time.sleep(0.05)
        for path in ("/healthz", "/readyz", "/openapi.json", "/docs"):
            assert srv.request("GET", path, timeout=10).status == 200, path
        # Once their socket buffers are full, no handler is left running but
        # the scrape's own (before, each held a worker for the write time-out).
        deadline = time.monotonic() + 10
        while (held := value(scrape(srv), "needledrop_http_handlers_running")) > 1:
            assert time.monotonic() < deadline, f"{held} handlers still running"
            time.sleep(0.05)
    finally:
        for s in silent:
            s.close()
