"""The dashboard through the running server, with the recommender service
faked (or absent) and a fresh database."""

import re

from analysis_support import calls, db, served, services, today  # noqa: F401  (fixtures)

FRONT_END = "http://localhost:5173"


def dashboard(srv, query="", path="/dashboard/", headers=None):
    reply = srv.request("GET", path + query, headers=headers)
    assert reply.status == 200, reply.text
    assert reply.header("Content-Type") == "application/json; charset=utf-8"
    assert reply.header("Access-Control-Allow-Origin") == FRONT_END
    return reply


def test_empty_database_and_no_recommender(server):
    reply = dashboard(server)
    assert reply.text == ('{"num_records":0,"num_listings":0,"accuracy":0,"unevaluated":0,'
                          '"record_of_the_day":null,"record_of_the_day_obj":null,"breakdown":{}}')
    assert server.wait_for_line(server.stderr, r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Error getting thermodynamic selection: '
                                               r'failed to call thermodynamic service: Post "http://127.0.0.1:9/thermodynamic": ')


def test_fallback_shows_the_best_scored_listing_without_storing_it(served, services, db):
    db.add_listing(score=0)
    assert dashboard(served).json()["record_of_the_day"] is None

    best = db.add_listing(score=0.01, title="Blue Train")
    db.add_listing(score=0.005)  # stored as 0.01 too: the lower id wins the tie
    # A selection whose listing id is written with a fraction is refused.
    services.program("thermodynamic", body='{"success": true, "listing_id": %d.0}' % best)
    stats = dashboard(served).json()
    assert stats["record_of_the_day"]["id"] == best
    assert stats["record_of_the_day"]["record"]["title"] == "Blue Train"
    assert stats["record_of_the_day"]["seller"]["name"] == "alice"
    assert stats["breakdown"] == {"error": "external service unavailable", "selection_method": "fallback_highest_score"}
    assert dashboard(served).text.endswith(
        '"breakdown":{"error":"external service unavailable","selection_method":"fallback_highest_score"}}')
    obj = stats["record_of_the_day_obj"]
    assert (obj["id"], obj["listing_id"], obj["date"], obj["selection_method"]) == (0, 0, "0001-01-01T00:00:00Z", "")
    assert obj["desirability_votes"] is None and obj["listing"]["id"] == 0
    assert db.picks_of_today() == []
    assert served.wait_for_line(served.stderr, r"Error getting thermodynamic selection: failed to decode response: "
                                               r"listing_id: ")
    # Nothing was stored, so every request asks the service again.
    assert len(calls(services, "thermodynamic")) == 3


def test_a_selection_is_stored_once_and_then_served_from_the_database(served, services, db):
    first = db.add_listing(score=1, title="Blue Train")
    second = db.add_listing(score=2, title="Giant Steps", seller="bob")
    services.program("thermodynamic", json_body={
        "success": True, "listing_id": first,
        "breakdown": {"system_temperature": 1.25, "model_score": 3, "entropy_measure": 0.5,
                      "extra": {"b": 1, "a": [1, "<x>"]}, "cluster_count": 4}})

    reply = dashboard(served, headers={"Origin": "http://localhost:3000"})
    assert calls(services, "thermodynamic") == [{"force_refresh": False}]
    entry = services.received("thermodynamic")[0]
    assert entry["path"] == "/recommender/thermodynamic"
    assert entry["body"] == '{"force_refresh":false}'
    assert entry["headers"]["content-type"] == "application/json"
    # The service's breakdown is passed on whole, keys in byte order, every
    # number as the double it was read as.
    assert reply.text.endswith('"breakdown":{"cluster_count":4,"entropy_measure":0.5,'
                               '"extra":{"a":[1,"\\u003cx\\u003e"],"b":1},"model_score":3,"system_temperature":1.25}}')
    stats = reply.json()
    assert (stats["num_records"], stats["num_listings"], stats["unevaluated"]) == (2, 2, 2)
    assert stats["record_of_the_day"]["id"] == first
    assert stats["record_of_the_day"]["record"]["title"] == "Blue Train"
    obj = stats["record_of_the_day_obj"]
    assert obj["id"] > 0 and obj["listing_id"] == first and obj["listing"]["seller"]["name"] == "alice"
    assert obj["selection_method"] == "thermodynamic_boltzmann"  # the column default
    assert (obj["model_score"], obj["entropy_measure"], obj["system_temperature"]) == (3, 0.5, 1.25)
    assert obj["utility_term"] is None and obj["cluster_count"] is None
    assert obj["desirability_votes"] == [] and obj["average_novelty"] == 0
    assert obj["date"].startswith(today() + "T")

    stored = db.picks_of_today()
    assert len(stored) == 1
    assert stored[0]["id"] == obj["id"] and stored[0]["listing_id"] == first
    assert stored[0]["selection_method"] == "thermodynamic_boltzmann" and stored[0]["model_score"] == 3
    assert stored[0]["utility_term"] is None and stored[0]["desirability_votes"] == []

    # Later requests of the day show the stored pick without asking the service.
    services.reset()
    for path in ("/dashboard/", "/api-dashboard/"):
        again = dashboard(served, path=path).json()
        assert again["record_of_the_day"]["id"] == first
        assert again["record_of_the_day_obj"]["id"] == obj["id"]
        assert again["breakdown"] == {
            "model_score": 3, "entropy_measure": 0.5, "system_temperature": 1.25, "utility_term": None,
            "entropy_term": None, "free_energy": None, "selection_probability": None, "total_candidates": None,
            "cluster_count": None, "selection_method": "thermodynamic_boltzmann"}
    assert dashboard(served, "?force_refresh=true").json()["record_of_the_day"]["id"] == first
    assert calls(services, "thermodynamic") == []

    # Only "1" forces a new pick, which replaces the stored one.
    services.program("thermodynamic", json_body={
        "success": True, "listing_id": second, "breakdown": {"selection_method": "manual", "model_score": "high"}})
    forced = dashboard(served, "?force_refresh=1").json()
    assert calls(services, "thermodynamic") == [{"force_refresh": True}]
    assert forced["record_of_the_day"]["id"] == second
    assert forced["breakdown"] == {"selection_method": "manual", "model_score": "high"}
    stored = db.picks_of_today()
    assert [(p["listing_id"], p["selection_method"], p["model_score"]) for p in stored] == [(second, "manual", 0)]


def test_no_pick_when_the_service_declines_or_names_no_listing(served, services, db):
    db.add_listing(score=5)
    empty = {"record_of_the_day": None, "record_of_the_day_obj": None, "breakdown": {}}
    for status, reply in ((200, {"success": False, "error": "no candidates"}),
                          (500, {"success": False, "error": "model not trained"}),
                          (200, {"success": True, "listing_id": 999, "breakdown": {"model_score": 1}})):
        services.program("thermodynamic", status=status, json_body=reply)
        stats = dashboard(served).json()
        assert {k: stats[k] for k in empty} == empty, reply
    assert db.picks_of_today() == []
    assert "Error getting thermodynamic selection" not in served.stderr()


def test_force_refresh_with_the_service_down_drops_todays_pick(server, db):
    listing = db.add_listing(score=4)
    pick = db.add_pick(listing, model_score=0.75)
    assert dashboard(server).json()["record_of_the_day_obj"]["id"] == pick

    stats = dashboard(server, "?force_refresh=1").json()
    assert db.picks_of_today() == []
    # The fallback pick comes with the deleted row's values.
    assert stats["record_of_the_day"]["id"] == listing
    assert stats["record_of_the_day_obj"]["id"] == pick and stats["record_of_the_day_obj"]["model_score"] == 0.75
    assert stats["breakdown"]["selection_method"] == "fallback_highest_score"


def test_accuracy_comes_from_the_newest_model(server, db):
    db.rows("INSERT INTO discogs_recommendationmodel (last_accuracy, created_at, updated_at) VALUES "
            "(0.5, now(), now() - interval '1 day'), (0.8125, now(), now()), (0.25, now(), now() - interval '2 days')")
    assert dashboard(server).json()["accuracy"] == 81.25


def test_dashboard_listings_best_ten_then_ten_at_random(server, db):
    assert server.request("GET", "/api/dashboard/listings/").text == "[]"
    ids = [db.add_listing(score=s) for s in (1, 3, 2)]
    reply = server.request("GET", "/api/dashboard/listings/")
    assert reply.status == 200
    listings = reply.json()
    assert [l["id"] for l in listings[:3]] == [ids[1], ids[2], ids[0]]
    assert sorted(l["id"] for l in listings[3:]) == sorted(ids)
    assert all(l["record"]["title"] == "Kind of Blue" and l["seller"]["name"] == "alice" for l in listings)

    for n in range(12):
        db.add_listing(score=0)
    assert len(server.request("GET", "/api/dashboard/listings/").json()) == 20
    assert re.search(r'"GET /api/dashboard/listings/ HTTP/1.1 200 ', server.stdout())
