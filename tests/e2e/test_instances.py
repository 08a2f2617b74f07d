"""Two server processes on one database: what one process guarantees on its
own must still hold when requests for the same rows reach both at once."""

import concurrent.futures

from analysis_support import db, services  # noqa: F401  (fixtures)
from test_scrape import market, offer, query, start_with_service  # noqa: F401  (fixtures)


def at_once(*calls):
    """Runs the calls on threads of their own, all started together; their
    results in order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(calls)) as pool:
        return [f.result() for f in [pool.submit(call) for call in calls]]


# Every page shares records with the others, and its first two records are
# its own: as the fake rotates a page for its second request, the two
# instances always store different records first, so neither waits on the
# other's record row and both look for the new seller.
PAGES = {1: (101, 102, 201, 301), 2: (201, 202, 301, 101), 3: (301, 302, 101, 201)}

# Holds every new seller's insert open for a while: long enough for the
# other instance to look for the seller meanwhile, unless something makes
# it wait for the first insert to commit.
SLOW_SELLER_INSERT = """
CREATE FUNCTION slow_seller_insert() RETURNS trigger LANGUAGE plpgsql AS
  $$ BEGIN PERFORM pg_sleep(2); RETURN NEW; END $$;
CREATE TRIGGER slow_seller_insert BEFORE INSERT ON discogs_seller
  FOR EACH ROW EXECUTE FUNCTION slow_seller_insert();
"""


def test_crawls_of_one_seller_through_two_instances_store_each_row_once(start_server, market, db):
    pages = {str(n): [offer(release, price=release / 10) for release in releases] for n, releases in PAGES.items()}
    market.sellers({"Shop": {"pages": len(pages), "listings": pages, "hold": [1, 2, 3], "rotate": True}})
    db.rows(SLOW_SELLER_INSERT)

    def patient_server(env=None, **kw):  # waits behind the held insert never time out on a slow machine
        return start_server(env={**(env or {}), "DB_LOCK_TIMEOUT_MS": 30000}, **kw)

    first, second = start_with_service(patient_server, market), start_with_service(patient_server, market)

    def crawl(srv):
        return lambda: srv.request("POST", "/api/scraper/go/Shop", timeout=120)

    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        crawls = [pool.submit(crawl(srv)) for srv in (first, second)]
        # Both crawls' pages are held, then let go together.
        assert market.wait_in_flight(6), market.control("GET", "stats")
        market.control("POST", "release", {"seller": "Shop", "pages": [1, 2, 3]})
        replies = [c.result() for c in crawls]

    for reply in replies:
        assert (reply.status, reply.json()["total_records"]) == (200, 12), reply.text
    for srv in (first, second):
        assert "Failed to save listing" not in srv.stderr()
    assert query(first, "SELECT name FROM discogs_seller") == [["Shop"]]
    releases = sorted({r for page in PAGES.values() for r in page})
    assert query(first, "SELECT discogs_id FROM discogs_record ORDER BY discogs_id::int") == [
        [str(r)] for r in releases]
    assert query(first, "SELECT r.discogs_id, l.record_price FROM discogs_listing l "
                        "JOIN discogs_record r ON r.id = l.record_id ORDER BY r.discogs_id::int") == [
        [str(r), f"{r / 10:.2f}"] for r in releases]


def test_votes_through_two_instances_are_all_counted(start_server, db):
    first, second = start_server(), start_server()
    pick = db.add_pick(db.add_listing(score=1))
    form = {"Content-Type": "application/x-www-form-urlencoded"}

    def vote(srv, n):
        return lambda: srv.request("POST", f"/vote-record-of-the-day/{pick}/", headers=form,
                                   body=f"desirability={n}&novelty={-n}").status

    statuses = at_once(*[vote(first if n % 2 else second, n) for n in range(1, 21)])
    assert statuses == [200] * 20
    stored = db.pick(pick)
    assert sorted(stored["desirability_votes"]) == list(range(1, 21))
    assert sorted(stored["novelty_votes"]) == list(range(-20, 0))
    assert (stored["average_desirability"], stored["average_novelty"]) == (10.5, -10.5)


def test_first_dashboard_of_the_day_through_two_instances_stores_one_pick(start_server, services, db):
    listing = db.add_listing(score=1)
    # Both requests find no pick and wait for the service together; both
    # then insert today's pick, and only one insert can succeed.
    services.program("thermodynamic", delay=1, json_body={
        "success": True, "listing_id": listing, "breakdown": {"model_score": 0.75, "selection_method": "boltzmann"}})
    env = {"RECOMMENDER_SERVICE_URL": services.url + "/recommender"}
    first, second = start_server(env=env), start_server(env=env)

    replies = at_once(*[lambda srv=srv: srv.request("GET", "/dashboard/") for srv in (first, second)])
    assert [r.status for r in replies] == [200, 200]
    assert len(services.received("thermodynamic")) == 2
    stored = db.picks_of_today()
    assert [(p["listing_id"], p["model_score"], p["selection_method"]) for p in stored] == [
        (listing, 0.75, "boltzmann")]
    for reply in replies:
        stats = reply.json()
        assert stats["record_of_the_day"]["id"] == listing
        assert stats["record_of_the_day_obj"]["id"] == stored[0]["id"], reply.text
        assert stats["breakdown"]["model_score"] == 0.75
