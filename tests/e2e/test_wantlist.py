"""The wantlist through the binary on a migrated database: entries added,
listed and removed with the stated replies, and a crawl through the fake
marketplace storing a wanted record makes one match, not one more when
the same inventory is crawled again."""

import urllib.parse

from test_scrape import market, offer, one_page, query, start_with_service  # noqa: F401  (fixture)

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
ADDED = {"message": "Added to wantlist!"}


def post_form(srv, path, **fields):
    return srv.request("POST", path, headers=FORM, body=urllib.parse.urlencode(fields))


def test_add_list_and_remove_keep_the_stated_replies(migrated, start_server):
    srv = start_server()
    for value in ("42", "42", "not-a-number"):
        reply = post_form(srv, "/add-to-wantlist/", record_id=value)
        assert (reply.status, reply.json()) == (200, ADDED)
    reply = post_form(srv, "/add-to-wantlist/", record_id="")
    assert (reply.status, reply.json()) == (400, {"error": "No record ID provided"})

    entries = srv.request("GET", "/wantlist/").json()
    assert [(e["record_id"], e["record"]) for e in entries] == [("not-a-number", None), ("42", None)]

    reply = post_form(srv, "/remove-from-wantlist/", record_id="42")
    assert (reply.status, reply.json()) == (200, {"message": "Removed from wantlist!"})
    reply = post_form(srv, "/remove-from-wantlist/", record_id="42")
    assert (reply.status, reply.json()) == (404, {"error": "Not in the wantlist"})
    assert [e["record_id"] for e in srv.request("GET", "/wantlist/").json()] == ["not-a-number"]
    assert srv.request("GET", "/wantlist/matches/?since=x").status == 400


def test_a_crawl_storing_a_wanted_record_makes_one_match(migrated, start_server, market):
    # Wanted by release number before it was ever crawled; 302 is not wanted.
    inventory = one_page(offer(301, price=12.0, artist="Wanted"), offer(302, artist="Other"))
    market.sellers({"Shop": inventory})
    srv = start_with_service(start_server, market)
    assert post_form(srv, "/add-to-wantlist/", record_id="301").json() == ADDED

    assert srv.request("POST", "/api/scraper/go/Shop").status == 200
    page = srv.request("GET", "/wantlist/matches/").json()
    assert page["count"] == 1, page
    match = page["results"][0]
    assert match["record_id"] == "301"
    listing = match["listing"]
    assert (listing["record"]["discogs_id"], listing["record"]["artist"], listing["seller"]["name"],
            listing["record_price"]) == ("301", "Wanted", "Shop", 12.0)
    entry = srv.request("GET", "/wantlist/").json()[0]
    assert entry["record"]["id"] == listing["record_id"]

    # The same inventory again stores nothing new and matches nothing new.
    assert srv.request("POST", "/api/scraper/go/Shop").status == 200
    assert srv.request("GET", "/wantlist/matches/").json()["count"] == 1
    assert srv.request("GET", f"/wantlist/matches/?since={match['id']}").json() == {
        "count": 0, "next": None, "previous": None, "results": []}
    assert query(srv, "SELECT count(*) FROM wantlist_match") == [["1"]]
