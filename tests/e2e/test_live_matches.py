"""The live stream of wantlist matches (Server-Sent Events) through the
binary: a match stored while a client listens to another instance reaches
it, a reconnect with Last-Event-ID resumes without a gap or a repeat, the
stream keeps to its bound of subscribers and holds no worker, sends its
heartbeat, and ends at shutdown without holding the grace period."""

import http.client
import json
import urllib.parse

import api_contract
from conftest import Reply, _psql
from test_scrape import market, offer, one_page, start_with_service  # noqa: F401  (fixture)
from waiting import wait_until

STREAM = "/wantlist/matches/stream/"
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
FAST = {"SSE_POLL_INTERVAL_MS": "50"}


class EventStream:
    """One open stream: its reply head, then events read as they come."""

    def __init__(self, srv, headers=None, timeout=20.0):
        self.conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=timeout)
        self.conn.request("GET", STREAM, headers=headers or {})
        self.resp = self.conn.getresponse()
        self.seen = b""

    @property
    def status(self):
        return self.resp.status

    def header(self, name):
        return self.resp.getheader(name)

    def next_block(self):
        """The next block up to a blank line, as a list of lines; None at the end."""
        lines = []
        while True:
            line = self.resp.readline()
            if not line:
                return None
            self.seen += line
            line = line.decode().rstrip("\n")
            if line:
                lines.append(line)
            elif lines:
                return lines

    def next_event(self):
        """(id, data) of the next event, skipping comments and the retry hint."""
        while True:
            block = self.next_block()
            assert block is not None, "the stream ended"
            fields = dict(line.split(": ", 1) for line in block if not line.startswith(":"))
            if "id" in fields:
                return int(fields["id"]), json.loads(fields["data"])

    def check_contract(self):
        api_contract.check_reply("GET", STREAM, Reply(self.status, self.resp.getheaders(), self.seen))

    def close(self):
        self.conn.close()


def add_wanted_record(srv, database, discogs_id):
    _psql("-c", f"INSERT INTO discogs_record (discogs_id, artist, title) VALUES ('{discogs_id}', 'Can', 'Ege Bamyasi')"
                " ON CONFLICT DO NOTHING", dbname=database["DB_NAME"])
    body = urllib.parse.urlencode({"record_id": discogs_id})
    assert srv.request("POST", "/add-to-wantlist/", headers=FORM, body=body).status == 200


def store_listing(database, discogs_id, price):
    """A listing of the record by a seller of its own, written straight to
    the database (the trigger on the listings makes the match)."""
    _psql("-c", f"INSERT INTO discogs_seller (name, currency) VALUES ('Shop{price}', 'EUR');"
                "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score) "
                f"SELECT (SELECT id FROM discogs_seller WHERE name = 'Shop{price}'), id, {price}, 'Mint (M)', 0 "
                f"FROM discogs_record WHERE discogs_id = '{discogs_id}'", dbname=database["DB_NAME"])


def test_a_match_reaches_another_instance_and_a_reconnect_resumes(migrated, start_server):
    a = start_server(env=FAST)
    b = start_server(env=FAST)
    add_wanted_record(b, migrated, "7001")
    stream = EventStream(a)
    assert stream.status == 200
    assert stream.header("Content-Type") == "text/event-stream; charset=utf-8"
    assert stream.header("Cache-Control") == "no-cache"
    assert stream.next_block() == ["retry: 2000"]

    store_listing(migrated, "7001", 11)
    first_id, first = stream.next_event()
    assert first["record_id"] == "7001"
    assert (first["listing"]["record_price"], first["listing"]["seller"]["name"]) == (11, "Shop11")
    page = b.request("GET", "/wantlist/matches/").json()["results"]
    assert [first_id] == [m["id"] for m in page] and first == page[0]
    stream.check_contract()
    stream.close()

    # Two more while nobody listens, then one more after the reconnect.
    store_listing(migrated, "7001", 12)
    store_listing(migrated, "7001", 13)
    resumed = EventStream(b, headers={"Last-Event-ID": str(first_id)})
    store_listing(migrated, "7001", 14)
    events = [resumed.next_event() for _ in range(3)]
    assert [e[1]["listing"]["record_price"] for e in events] == [12, 13, 14]
    ids = [e[0] for e in events]
    assert ids == sorted(ids) and ids[0] > first_id and len(set(ids)) == 3
    resumed.close()

    # A stream without Last-Event-ID starts after the newest match.
    fresh = EventStream(a)
    store_listing(migrated, "7001", 15)
    assert fresh.next_event()[1]["listing"]["record_price"] == 15
    fresh.close()


def test_bad_resume_points_are_refused(migrated, start_server):
    srv = start_server()
    for headers, target in (({"Last-Event-ID": "x"}, STREAM), ({}, STREAM + "?since=-1")):
        reply = srv.request("GET", target, headers=headers)
        assert (reply.status, reply.json()) == (400, {"error": "Last-Event-ID and since must be a match id"})


def test_subscribers_are_bounded_and_hold_no_worker(migrated, start_server):
    srv = start_server(env={**FAST, "SSE_MAX_SUBSCRIBERS": "2", "HTTP_WORKERS": "1"})
    open_streams = [EventStream(srv) for _ in range(2)]
    assert [s.status for s in open_streams] == [200, 200]
    for s in open_streams:
        assert s.next_block() == ["retry: 2000"]
    # Both streams open, the one worker still serves.
    assert srv.request("GET", "/wantlist/").status == 200

    refused = srv.request("GET", STREAM)
    assert (refused.status, refused.text) == (503, "503 Service Unavailable")
    assert refused.header("Retry-After") == "5"

    # A stream whose client left gives its seat back.
    open_streams.pop().close()

    def seat_free():
        again = EventStream(srv)
        if again.status == 200:
            return again
        again.close()
        return None

    wait_until(seat_free, "a seat given back").close()
    open_streams[0].close()


def test_an_idle_stream_gets_heartbeats(migrated, start_server):
    srv = start_server(env={**FAST, "SSE_HEARTBEAT_MS": "100"})
    stream = EventStream(srv)
    assert stream.next_block() == ["retry: 2000"]
    assert stream.next_block() == [": keep-alive"]
    assert stream.next_block() == [": keep-alive"]
    stream.close()


def test_streams_end_at_shutdown_without_holding_the_grace_period(migrated, start_server):
    srv = start_server(env={**FAST, "HTTP_SHUTDOWN_GRACE_SECONDS": "120"})
    stream = EventStream(srv)
    assert stream.next_block() == ["retry: 2000"]
    srv.proc.terminate()
    assert stream.next_block() is None  # the body ended (its last chunk), not cut
    assert srv.wait_exit(timeout=60) == 0
    assert "Requests still in progress were cancelled" not in srv.stderr()


def test_a_match_made_by_a_crawl_on_another_instance_reaches_the_stream(migrated, start_server, market):
    market.sellers({"Shop": one_page(offer(8101, price=21.0, artist="Wanted"), offer(8102, artist="Other"))})
    crawler = start_with_service(start_server, market, **FAST)
    watcher = start_server(env=FAST)
    body = urllib.parse.urlencode({"record_id": "8101"})
    assert watcher.request("POST", "/add-to-wantlist/", headers=FORM, body=body).status == 200
    stream = EventStream(watcher)
    assert stream.next_block() == ["retry: 2000"]

    assert crawler.request("POST", "/api/scraper/go/Shop").status == 200
    _, match = stream.next_event()
    assert (match["record_id"], match["listing"]["record"]["discogs_id"], match["listing"]["seller"]["name"]) == (
        "8101", "8101", "Shop")
    stream.close()
