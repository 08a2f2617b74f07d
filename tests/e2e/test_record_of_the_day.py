"""Refreshing today's pick and voting on picks, through the running server."""

import concurrent.futures
import urllib.parse

from analysis_support import calls, db, served, services, today  # noqa: F401  (fixtures)

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def vote(srv, pick_id, body, headers=FORM, query=""):
    if isinstance(body, dict):
        body = urllib.parse.urlencode(body)
    reply = srv.request("POST", f"/vote-record-of-the-day/{pick_id}/{query}", headers=headers, body=body)
    return reply.status, reply.json()


THANKS = (200, {"message": "Vote submitted! Thanks for your feedback."})


def test_refresh_replaces_todays_pick(served, services, db):
    old = db.add_listing(score=1)
    new = db.add_listing(score=2, title="Giant Steps")
    db.add_pick(old)
    yesterday = db.add_pick(old, day="2000-01-01")
    services.program("thermodynamic", json_body={
        "success": True, "listing_id": new,
        "breakdown": {"model_score": 0.9, "entropy_measure": 2, "system_temperature": "hot", "selection_method": 7}})

    reply = served.request("POST", "/api/refresh-record-of-the-day/")
    assert (reply.status, reply.json()) == (200, {"message": "Record of the Day refreshed successfully"})
    assert calls(services, "thermodynamic") == [{"force_refresh": True}]
    stored = db.picks_of_today()
    assert [(p["listing_id"], p["model_score"], p["entropy_measure"], p["system_temperature"], p["selection_method"])
            for p in stored] == [(new, 0.9, 2, 0, "thermodynamic_boltzmann")]
    assert db.pick(yesterday) is not None  # earlier days are never touched


def test_refresh_failures_leave_the_day_without_a_pick(served, services, db):
    listing = db.add_listing(score=3)
    cases = [  # the service's reply, the error text (or its start when it ends in "...")
        ({"status": 200, "json_body": {"success": False, "error": "no candidates"}},
         "Thermodynamic selection failed: no candidates"),
        ({"status": 503, "json_body": {"success": False}}, "Thermodynamic selection failed: "),
        ({"status": 200, "json_body": {"success": True, "listing_id": 424242}}, "Failed to find selected listing"),
        ({"status": 502, "body": "<html>Bad Gateway</html>", "content_type": "text/html"},
         "Failed to get thermodynamic selection: failed to decode response: ..."),
    ]
    for program, error in cases:
        db.add_pick(listing)
        services.program("thermodynamic", **program)
        reply = served.request("POST", "/api/refresh-record-of-the-day/")
        assert reply.status == 500, program
        text = reply.json()["error"]
        assert text.startswith(error[:-3]) if error.endswith("...") else text == error, text
        assert db.picks_of_today() == [], program


def test_refresh_with_the_service_down(server, db):
    listing = db.add_listing(score=3)
    db.add_pick(listing)
    reply = server.request("POST", "/api/refresh-record-of-the-day/")
    assert reply.status == 500
    assert reply.json()["error"].startswith('Failed to get thermodynamic selection: failed to call thermodynamic '
                                            'service: Post "http://127.0.0.1:9/thermodynamic": ')
    assert db.picks_of_today() == []
    # While the service stays down the dashboard shows the fallback pick.
    stats = server.request("GET", "/dashboard/").json()
    assert stats["record_of_the_day"]["id"] == listing
    assert stats["breakdown"]["selection_method"] == "fallback_highest_score"


def test_votes_keep_both_lists_and_their_averages(server, db):
    pick = db.add_pick(db.add_listing())
    assert vote(server, pick, {"desirability": "8", "novelty": "6"}) == THANKS
    row = db.pick(pick)
    assert (row["desirability_votes"], row["novelty_votes"]) == ([8], [6])
    assert (row["average_desirability"], row["average_novelty"]) == (8, 6)

    assert vote(server, pick, {"desirability": "4", "novelty": "1e1"}) == THANKS
    row = db.pick(pick)
    assert (row["desirability_votes"], row["novelty_votes"]) == ([8, 4], [6, 10])
    assert (row["average_desirability"], row["average_novelty"]) == (6, 8)

    # Any finite rating counts; multipart forms are read too.
    multipart = ("--b\r\nContent-Disposition: form-data; name=\"desirability\"\r\n\r\n-3.5\r\n"
                 "--b\r\nContent-Disposition: form-data; name=\"novelty\"\r\n\r\n+.5\r\n--b--\r\n")
    assert vote(server, f"+{pick}", multipart, headers={"Content-Type": "multipart/form-data; boundary=b"}) == THANKS
    row = db.pick(pick)
    assert (row["desirability_votes"], row["novelty_votes"]) == ([8, 4, -3.5], [6, 10, 0.5])
    assert row["average_desirability"] == 8.5 / 3
    # A pick of an earlier day takes votes as well.
    old = db.add_pick(db.add_listing(), day="2001-02-03")
    assert vote(server, old, {"desirability": "1", "novelty": "2"}) == THANKS


def test_vote_checks_come_in_order(server, db):
    pick = db.add_pick(db.add_listing())
    bad_id = (400, {"error": "Invalid record ID"})
    bad_desirability = (400, {"error": "Invalid desirability rating"})
    bad_novelty = (400, {"error": "Invalid novelty rating"})
    missing = (404, {"error": "Record of the day not found"})
    cases = [
        ("abc", {"desirability": "x", "novelty": "y"}, bad_id),
        ("1.5", {"desirability": "1", "novelty": "1"}, bad_id),
        ("99999999999999999999", {"desirability": "1", "novelty": "1"}, bad_id),
        ("99999", {"desirability": "", "novelty": "1"}, bad_desirability),
        ("99999", {"novelty": "1"}, bad_desirability),
        ("99999", {"desirability": "1e400", "novelty": "1"}, bad_desirability),
        ("99999", {"desirability": " 1", "novelty": "1"}, bad_desirability),
        ("99999", {"desirability": "1", "novelty": "ten"}, bad_novelty),
        ("99999", {"desirability": "1", "novelty": "1"}, missing),
        ("-1", {"desirability": "1", "novelty": "1"}, missing),
    ]
    for pick_id, form, expected in cases:
        assert vote(server, pick_id, form) == expected, (pick_id, form)
    # Ratings are read from a form body only.
    assert vote(server, pick, "", query="?desirability=5&novelty=5") == bad_desirability
    assert vote(server, pick, '{"desirability": 5, "novelty": 5}', headers={"Content-Type": "application/json"}) \
        == bad_desirability
    row = db.pick(pick)
    assert (row["desirability_votes"], row["novelty_votes"]) == ([], [])


def test_a_rating_that_cannot_be_stored_changes_nothing(server, db):
    pick = db.add_pick(db.add_listing())
    assert vote(server, pick, {"desirability": "7", "novelty": "7"}) == THANKS
    for form in ({"desirability": "NaN", "novelty": "1"}, {"desirability": "1", "novelty": "-Inf"},
                 {"desirability": "infinity", "novelty": "1"}):
        assert vote(server, pick, form) == (500, {"error": "Failed to save vote"}), form
    row = db.pick(pick)
    assert (row["desirability_votes"], row["novelty_votes"], row["average_desirability"]) == ([7], [7], 7)


def test_concurrent_votes_are_all_counted(server, db):
    pick = db.add_pick(db.add_listing())
    votes = [(i, 100 + i) for i in range(50)]

    def send(v):
        return vote(server, pick, {"desirability": str(v[0]), "novelty": str(v[1])})

    with concurrent.futures.ThreadPoolExecutor(max_workers=50) as pool:
        results = list(pool.map(send, votes))
    assert results == [THANKS] * 50
    row = db.pick(pick)
    assert sorted(zip(row["desirability_votes"], row["novelty_votes"])) == votes  # each vote's pair kept together
    assert row["average_desirability"] == sum(row["desirability_votes"]) / 50
    assert row["average_novelty"] == sum(row["novelty_votes"]) / 50


def test_a_vote_for_a_pick_deleted_by_a_refresh_is_not_found(server, db):
    pick = db.add_pick(db.add_listing())
    server.request("POST", "/api/refresh-record-of-the-day/")  # fails (no service) after deleting today's pick
    assert vote(server, pick, {"desirability": "5", "novelty": "5"}) == (404, {"error": "Record of the day not found"})
    assert db.pick(pick) is None
