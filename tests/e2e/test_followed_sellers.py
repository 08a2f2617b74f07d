"""Followed sellers through the binary on a migrated database: follow,
unfollow and list with their replies, and the schedule that crawls them
again through the fake marketplace, one instance at a time (the lease in
crawl_lease), taken over when its holder is killed, and given up on
SIGTERM."""

import re
import signal
import urllib.parse

from test_scrape import market, offer, one_page, query, start_with_service  # noqa: F401  (fixture)
from waiting import wait_until

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
FOLLOWING = {"message": "Following seller!"}
# Short enough for a test: the schedule looks for work every quarter of the
# shorter of the two (half a second here).
SCHEDULE = {"FOLLOW_CRAWL_INTERVAL": "3", "FOLLOW_CRAWL_LEASE_SECONDS": "2"}


def post_form(srv, path, **fields):
    return srv.request("POST", path, headers=FORM, body=urllib.parse.urlencode(fields))


def followed(srv):
    reply = srv.request("GET", "/followed-sellers/")
    assert reply.status == 200, reply.text
    return {f["seller"]: f for f in reply.json()}


def lease(srv):
    """(holder, expires_at) of the one lease row, or None."""
    rows = query(srv, "SELECT holder, expires_at FROM crawl_lease")
    return tuple(rows[0]) if rows else None


def holder_pid(holder):
    return int(holder.split(":")[-2])


def crawls(market):
    """Each crawl the marketplace saw: its seller and the span from its
    page-count request to the reply of its last page request, in order."""
    spans = []
    for r in market.control("GET", "requests"):
        if r.get("route") == "count":
            spans.append({"seller": r["seller"], "start": r["at"], "end": r["done"]})
        elif r.get("route") == "page" and "done" in r:
            crawl = next(c for c in reversed(spans) if c["seller"] == r["seller"])
            crawl["end"] = max(crawl["end"], r["done"])
    return spans


def metric(srv, name):
    found = re.search(rf"^{re.escape(name)} (\S+)$", srv.request("GET", "/metrics").text, re.M)
    return float(found.group(1)) if found else None


def test_follow_unfollow_and_list_keep_their_replies(migrated, start_server):
    srv = start_server()  # no marketplace: nothing is crawled
    for seller in ("Shop", "Shop", "Ünïcode_shop"):
        reply = post_form(srv, "/follow-seller/", seller=seller)
        assert (reply.status, reply.json()) == (200, FOLLOWING)
    for bad, error in (("", "Seller name is required"), ("x" * 101, "Invalid seller name"),
                       ("tab\there", "Invalid seller name")):
        reply = post_form(srv, "/follow-seller/", seller=bad)
        assert (reply.status, reply.json()) == (400, {"error": error}), bad
    assert post_form(srv, "/unfollow-seller/", seller="").status == 400

    listed = srv.request("GET", "/followed-sellers/").json()
    assert [f["seller"] for f in listed] == ["Shop", "Ünïcode_shop"]
    assert {k: v for k, v in listed[0].items() if k != "followed_at"} == {
        "seller": "Shop", "last_crawl_started_at": None, "last_crawl_finished_at": None, "last_outcome": None,
        "last_error": None, "listings_stored": None, "listings_failed": None, "next_crawl_at": None}

    reply = post_form(srv, "/unfollow-seller/", seller="Shop")
    assert (reply.status, reply.json()) == (200, {"message": "Unfollowed seller!"})
    reply = post_form(srv, "/unfollow-seller/", seller="Shop")
    assert (reply.status, reply.json()) == (404, {"error": "Not a followed seller"})
    assert list(followed(srv)) == ["Ünïcode_shop"]


def test_two_instances_crawl_followed_sellers_one_at_a_time_on_schedule(migrated, start_server, market):
    market.sellers({"First": one_page(offer(401, seller="First"), hold=True),
                    "Second": one_page(offer(402, seller="Second"))})
    instances = [start_with_service(start_server, market, **SCHEDULE) for _ in range(2)]
    assert post_form(instances[0], "/follow-seller/", seller="First").json() == FOLLOWING
    assert post_form(instances[1], "/follow-seller/", seller="Second").json() == FOLLOWING

    # First, followed first, is crawled first and its page is held: the
    # holder renews its lease past the first term while the other instance
    # looks for work every half second, and never crawls Second meanwhile.
    assert market.wait_in_flight(1)
    holder, first_expiry = wait_until(lambda: lease(instances[0]), "a lease")
    wait_until(lambda: query(instances[0], f"SELECT 1 FROM crawl_lease WHERE holder = '{holder}' AND "
                                           f"expires_at > '{first_expiry}' AND now() > '{first_expiry}'"),
               "the lease renewed past its first term")
    assert [c["seller"] for c in crawls(market)] == ["First"]
    [crawler] = [srv for srv in instances if srv.proc.pid == holder_pid(holder)]
    assert metric(crawler, "needledrop_follow_lease_held") == 1
    assert [c["seller"] for c in crawler.request("GET", "/api/scraper/progress").json()["crawls"]] == ["First"]
    assert followed(crawler)["First"]["last_outcome"] == "running"
    market.control("POST", "release", {"seller": "First", "pages": [1]})

    # Each seller crawled twice more, each crawl alone.
    wait_until(lambda: all(sum(c["seller"] == s for c in crawls(market)) >= 3 for s in ("First", "Second")),
               "three crawls of each seller", timeout=90)
    spans = crawls(market)
    for before, after in zip(spans, spans[1:]):
        assert before["end"] <= after["start"], spans
    for seller in ("First", "Second"):
        starts = [c["start"] for c in spans if c["seller"] == seller]
        # Due FOLLOW_CRAWL_INTERVAL after its previous crawl began (the page
        # count comes a moment after the start, hence the allowance).
        assert all(later - earlier > 2.5 for earlier, later in zip(starts, starts[1:])), starts
    state = followed(instances[1])
    assert state["First"]["last_outcome"] in ("running", "finished")
    wait_until(lambda: followed(instances[1])["Second"]["last_outcome"] == "finished", "a finished crawl")
    assert query(instances[0], "SELECT count(*) FROM discogs_listing") == [["2"]]
    assert sum(metric(srv, 'needledrop_follow_crawls_total{outcome="finished"}') for srv in instances) >= 4


def test_a_killed_holders_lease_expires_and_the_other_instance_takes_over(migrated, start_server, market):
    market.sellers({"Stuck": one_page(offer(501, seller="Stuck"), hold=True),
                    "Waiting": one_page(offer(502, seller="Waiting"))})
    env = {**SCHEDULE, "FOLLOW_CRAWL_INTERVAL": "3600"}
    instances = [start_with_service(start_server, market, **env) for _ in range(2)]
    assert post_form(instances[0], "/follow-seller/", seller="Stuck").json() == FOLLOWING
    assert market.wait_in_flight(1)
    assert post_form(instances[0], "/follow-seller/", seller="Waiting").json() == FOLLOWING
    holder, _ = wait_until(lambda: lease(instances[0]), "a lease")
    [dead] = [srv for srv in instances if srv.proc.pid == holder_pid(holder)]
    [survivor] = [srv for srv in instances if srv is not dead]
    try:
        dead.proc.send_signal(signal.SIGKILL)
        dead.wait_exit()

        # The survivor waits out the lease, then crawls what is due.
        state = wait_until(lambda: (s := followed(survivor))["Waiting"]["last_outcome"] == "finished" and s,
                           "the survivor's crawl of Waiting", timeout=30)
    finally:
        market.control("POST", "release", {"seller": "Stuck", "pages": [1]})
    assert survivor.wait_for_line(survivor.stderr, "Follow schedule: took the crawl lease")
    assert (state["Waiting"]["listings_stored"], state["Waiting"]["listings_failed"]) == (1, 0)
    assert state["Waiting"]["next_crawl_at"] is not None
    # The crawl the dead instance left running failed; it waits for its turn.
    assert state["Stuck"]["last_outcome"] == "failed"
    assert state["Stuck"]["last_error"] == "interrupted: the instance crawling it stopped"
    assert [c["seller"] for c in crawls(market)] == ["Stuck", "Waiting"]


def test_sigterm_ends_a_scheduled_crawl_and_gives_up_the_lease(migrated, start_server, market):
    market.sellers({"Shop": one_page(offer(601), offer(602), hold=True)})
    srv = start_with_service(start_server, market, HTTP_SHUTDOWN_GRACE_SECONDS="60", **SCHEDULE)
    assert post_form(srv, "/follow-seller/", seller="Shop").json() == FOLLOWING
    try:
        assert market.wait_in_flight(1)
        assert lease(srv) is not None
        srv.proc.send_signal(signal.SIGTERM)
        assert srv.wait_for_line(srv.stderr, "stopping, requests in progress")
    finally:
        market.control("POST", "release", {"seller": "Shop", "pages": [1]})
    assert srv.wait_exit(timeout=30) == 0
    assert query(srv, "SELECT count(*) FROM crawl_lease") == [["0"]]
    assert query(srv, "SELECT last_outcome, last_error FROM followed_seller") == [[
        "failed", "failed to scrape inventory: listings stored: 0, failed: 2: left unstored: the server is stopping"]]
    assert query(srv, "SELECT count(*) FROM discogs_listing") == [["0"]]
