"""The in-process crawl routes through the real server, the fake marketplace
(tests/fakes/marketplace.py, which checks every OAuth signature) and a fresh
database. The crawl keeps its production pauses (half a second to a second
per retained listing), so the inventories here are tiny."""

import http.client
import json
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

FAKE = pathlib.Path(__file__).resolve().parents[1] / "fakes" / "marketplace.py"
CONSUMER = {"DISCOGS_CONSUMER_KEY": "fake-consumer-key", "DISCOGS_CONSUMER_SECRET": "fake-consumer-secret"}
UNAVAILABLE = {"error": "In-process scraper service is not available"}


class Marketplace:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, str(FAKE)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("PORT "), line
        self.port = int(line.split()[1])
        self.url = f"http://127.0.0.1:{self.port}"

    def control(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request(method, "/_control/" + path, body=json.dumps(body) if body is not None else None)
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def wait_in_flight(self, n, timeout=30.0):
        """Waits until n page requests are being held; False on time-out."""
        deadline = time.monotonic() + timeout
        while self.control("GET", "stats")["in_flight"] != n:
            if time.monotonic() > deadline:
                return False
            time.sleep(0.05)
        return True

    def sellers(self, sellers):
        self.control("PUT", "config", {"sellers": sellers})

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


@pytest.fixture
def market():
    m = Marketplace()
    yield m
    m.stop()


def offer(release, seller="Shop", price=10.0, currency="EUR", condition="Very Good Plus (VG+)", keeper=True,
          **release_fields):
    rel = {"id": release, "title": "Title", "artist": "Artist", "format": ["LP, Album"], "label": ["Label"],
           "stats": {"community": {"in_wantlist": 9 if keeper else 1, "in_collection": 2}}}
    rel.update(release_fields)
    return {"id": release * 7, "condition": condition, "price": {"value": price, "currency": currency},
            "seller": {"id": 1, "username": seller}, "release": rel}


def one_page(*offers, hold=False):
    return {"pages": 1, "listings": {"1": list(offers)}, "hold": [1] if hold else []}


def start_with_service(start_server, market, **env):
    """The server, authorised at the console against the fake marketplace."""
    srv = start_server(env={**CONSUMER, "DISCOGS_API_URL": market.url, "DISCOGS_WEBSITE_URL": market.url, **env},
                       stdin_text="fake-verifier\n")
    assert "Failed to initialize" not in srv.stderr()
    assert (srv.workdir / "discogs_token.json").exists()
    return srv


def query(srv, sql):
    """Rows of a query on the server's database, as lists of texts."""
    out = subprocess.run(["psql", "-X", "-q", "-tA", "-F", "|", "-d", srv.env["DB_NAME"], "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    return [line.split("|") for line in out.splitlines() if line]


def test_crawls_store_listings_once_and_stop_at_a_seen_record(start_server, market):
    market.sellers({"Shop": one_page(
        offer(101, price=25.0, artist="Can", year=1971, catno="UAS 29 211", label=["United Artists", "Spoon"],
              genre=["Rock"], style=["Krautrock"],
              price_suggestions={"Very Good Plus (VG+)": {"value": 12.5, "currency": "EUR"}}),
        offer(102, keeper=False),
        offer(103, price=10000.0),  # beyond what the price column holds
        offer(101, price=25.0, currency="USD", artist="CAN"),  # the same offer again, now in USD
    )})
    srv = start_with_service(start_server, market)

    reply = srv.request("POST", "/api/scraper/go/Shop")
    assert reply.status == 200, reply.text
    assert reply.text == ('{"failed":1,"message":"Successfully scraped 3 listings for Shop","new_records":3,'
                          '"stored":1,"success":true,"total_records":3,"username":"Shop"}')
    assert query(srv, "SELECT discogs_id, artist, format, label, catno, year, genres::text, styles::text, "
                      "suggested_price FROM discogs_record") == [
        ["101", "CAN", "LP", "Label", "", "1971", "[]", "[]", ""]]
    assert query(srv, "SELECT name, currency FROM discogs_seller") == [["Shop", "USD"]]
    assert query(srv, "SELECT r.discogs_id, l.record_price, l.media_condition, l.kept, l.evaluated, l.score "
                      "FROM discogs_listing l JOIN discogs_record r ON r.id = l.record_id") == [
        ["101", "25.00", "Very Good Plus (VG+)", "t", "f", "0.00"]]
    err = srv.stderr()
    assert "Starting scrape for user: Shop" in err
    assert "Failed to save listing 103: failed to create listing: " in err
    assert "Successfully scraped 3 listings for user Shop" in err

    # The next crawl stops at the first offer of a release seen before.
    market.sellers({"Shop": one_page(
        offer(104, price=5.5, artist="Neu!", year=1972, catno="BB 1", label=["Brain", "Metronome"], genre=["Rock"],
              style=["Krautrock"], price_suggestions={"Very Good Plus (VG+)": {"value": 20, "currency": "EUR"}}),
        offer(101, price=25.0), offer(105))})
    reply = srv.request("POST", "/api/scraper/go/Shop")
    assert reply.status == 200, reply.text
    assert reply.json()["total_records"] == 1
    assert query(srv, "SELECT discogs_id, artist, format, label, catno, year, genres::text, styles::text, "
                      "suggested_price FROM discogs_record WHERE discogs_id = '104'") == [
        ["104", "Neu!", "LP", "Brain, Metronome", "BB 1", "1972", '["Rock"]', '["Krautrock"]', "20.00 EUR"]]
    assert query(srv, "SELECT r.discogs_id, l.record_price FROM discogs_listing l "
                      "JOIN discogs_record r ON r.id = l.record_id ORDER BY 1") == [["101", "25.00"], ["104", "5.50"]]


def test_crawl_that_cannot_store_its_listings_fails_with_the_counts_and_the_next_one_stores_them(
        start_server, market):
    market.sellers({"Shop": one_page(offer(201), offer(202))})
    srv = start_with_service(start_server, market, DB_WRITE_TIMEOUT_MS="400", DB_LOCK_TIMEOUT_MS="100")
    # Another session holds the listing table for the whole first crawl.
    holder = subprocess.Popen(["psql", "-X", "-q", "-d", srv.env["DB_NAME"]], stdin=subprocess.PIPE, text=True)
    try:
        holder.stdin.write("BEGIN;\nLOCK TABLE discogs_listing IN ACCESS EXCLUSIVE MODE;\n")
        holder.stdin.flush()
        deadline = time.monotonic() + 10
        while query(srv, "SELECT count(*) FROM pg_locks WHERE relation = 'discogs_listing'::regclass "
                         "AND mode = 'AccessExclusiveLock' AND granted") != [["1"]]:
            assert time.monotonic() < deadline, "the lock was not taken"
            time.sleep(0.05)
        reply = srv.request("POST", "/api/scraper/go/Shop")
    finally:
        holder.stdin.write("ROLLBACK;\n")
        holder.stdin.close()
        holder.wait(timeout=10)
    assert reply.status == 500, reply.text
    assert reply.json()["error"].startswith(
        "Failed to scrape inventory: failed to scrape inventory: listings stored: 0, failed: 2: "), reply.text
    assert query(srv, "SELECT count(*) FROM discogs_listing") == [["0"]]

    reply = srv.request("POST", "/api/scraper/go/Shop")
    assert reply.status == 200, reply.text
    assert (reply.json()["stored"], reply.json()["failed"]) == (2, 0)
    assert query(srv, "SELECT r.discogs_id FROM discogs_listing l JOIN discogs_record r ON r.id = l.record_id "
                      "ORDER BY 1") == [["201"], ["202"]]


def test_a_crawl_stopped_by_sigterm_does_not_claim_what_it_did_not_store(start_server, market):
    market.sellers({"Shop": one_page(offer(301), offer(302), hold=True)})
    srv = start_with_service(start_server, market, HTTP_SHUTDOWN_GRACE_SECONDS="60")
    replies = []
    crawl = threading.Thread(target=lambda: replies.append(srv.request("POST", "/api/scraper/go/Shop", timeout=120)))
    crawl.start()
    try:
        assert market.wait_in_flight(1)
        srv.proc.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        while "stopping, requests in progress" not in srv.stderr():
            assert time.monotonic() < deadline, srv.stderr()
            time.sleep(0.05)
    finally:
        market.control("POST", "release", {"seller": "Shop", "pages": [1]})
        crawl.join()
    assert srv.wait_exit(timeout=30) == 0
    [reply] = replies
    assert reply.status == 500, reply.text
    assert reply.json() == {"error": "Failed to scrape inventory: failed to scrape inventory: listings stored: 0, "
                                     "failed: 2: left unstored: the server is stopping"}


def test_crawl_holds_only_its_own_request_and_concurrent_crawls_store_once(start_server, market):
    market.sellers({"shop": one_page(offer(201, seller="shop"), offer(202, seller="shop", price=12.0), hold=True)})
    srv = start_with_service(start_server, market)
    replies = []

    def crawl():
        replies.append(srv.request("POST", "/api/scraper/go/shop", timeout=120))

    crawls = [threading.Thread(target=crawl) for _ in range(2)]
    try:
        for t in crawls:
            t.start()
        assert market.wait_in_flight(2)
        # Both crawls wait on the marketplace; everything else still answers.
        stats = srv.request("GET", "/api/scraper/stats", timeout=10)
        assert stats.status == 200
        assert stats.json()["current_requests"] == 4  # two page counts, two pages
        assert srv.request("GET", "/autocomplete/condition/", timeout=10).status == 200
    finally:
        market.control("POST", "release", {"seller": "shop", "pages": [1]})
        for t in crawls:
            t.join()

    assert [r.status for r in replies] == [200, 200], [r.text for r in replies]
    stats = srv.request("GET", "/api/scraper/stats").json()
    assert (stats["total_sellers"], stats["total_records"], stats["total_listings"]) == (1, 2, 2)


def test_statistics_and_connection_test_before_any_crawl(start_server, market):
    market.sellers({"discogs": {"pages": 0}})
    srv = start_with_service(start_server, market)

    reply = srv.request("GET", "/api/scraper/stats")
    assert reply.status == 200
    assert reply.header("Content-Type") == "application/json; charset=utf-8"
    assert reply.text == ('{"current_requests":0,"current_sleep_time":"0s","total_listings":0,'
                          '"total_records":0,"total_sellers":0}')

    reply = srv.request("GET", "/api/scraper/test")
    assert (reply.status, reply.json()) == (200, {"message": "Discogs API connection successful", "success": True})
    assert json.loads((srv.workdir / "user_inventories.json").read_text())["discogs"]["record_ids"] is None

    market.sellers({})
    reply = srv.request("GET", "/api/scraper/test")
    assert (reply.status, reply.json()) == (500, {
        "error": "Connection test failed: connection test failed: failed to get total pages: API returned status 404",
        "success": False})
    assert ("Scraper connection test failed: connection test failed: failed to get total pages: "
            "API returned status 404") in srv.stderr()

    market.sellers({"Shop": {"pages": 1, "count_status": 401}})
    reply = srv.request("POST", "/api/scraper/go/Shop")
    assert (reply.status, reply.json()) == (500, {
        "error": "Failed to scrape inventory: failed to scrape inventory: failed to get total pages: "
                 "API returned status 401"})
    assert "Error running in-process scraper: failed to scrape inventory: " in srv.stderr()


def test_without_token_and_marketplace_the_crawl_routes_answer_503(start_server):
    # No token file, the marketplace address is closed and the console is empty.
    srv = start_server(env=CONSUMER)
    warning = srv.wait_for_line(srv.stderr, r"Warning: Failed to initialize in-process scraper service: "
                                            r"failed to create scraper: failed to authenticate: ")
    assert warning, srv.stderr()

    for method, path in (("POST", "/api/scraper/go/Shop"), ("GET", "/api/scraper/stats"),
                         ("GET", "/api/scraper/test")):
        reply = srv.request(method, path)
        assert (reply.status, reply.json()) == (503, UNAVAILABLE), path
    # The seller name is checked before the service.
    reply = srv.request("POST", "/api/scraper/go/")
    assert (reply.status, reply.json()) == (400, {"error": "Seller name is required"})
    assert srv.request("GET", "/autocomplete/condition/").status == 200
    external = srv.request("POST", "/data/Shop")  # the external scraper service does not need it
    assert external.status == 500
    assert external.json()["error"].startswith("Failed to trigger scraper: ")


def test_token_and_history_files_are_where_the_settings_say(start_server, market, tmp_path):
    state = tmp_path / "shared"
    state.mkdir()
    token, history = state / "token.json", state / "history.json"
    env = {**CONSUMER, "DISCOGS_API_URL": market.url, "DISCOGS_WEBSITE_URL": market.url,
           "DISCOGS_TOKEN_FILE": token, "SELLER_HISTORY_FILE": history}
    market.sellers({"Shop": one_page(offer(201))})

    first = start_server(env=env, stdin_text="fake-verifier\n")
    assert json.loads(token.read_text()).keys() == {"token", "secret"}
    assert first.request("POST", "/api/scraper/go/Shop").status == 200
    assert json.loads(history.read_text())["Shop"]["record_ids"] == [201]
    assert not (first.workdir / "discogs_token.json").exists()
    assert not (first.workdir / "user_inventories.json").exists()

    # Another server on the same files needs no console and stops at the
    # record the first one saw.
    second = start_server(env=env)
    assert "Failed to initialize" not in second.stderr()
    assert second.request("POST", "/api/scraper/go/Shop").status == 200
    assert second.wait_for_line(second.stderr, r"Found 1 previous records for Shop"), second.stderr()
    assert second.wait_for_line(second.stderr, r"Found previously seen record on page 1, stopping")
    assert list(second.workdir.iterdir()) == []
