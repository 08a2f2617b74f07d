"""Keeper predictions, keeper choices with training, and the model's track
record, through the running server."""

import urllib.parse

from analysis_support import calls, db, served, services  # noqa: F401  (fixtures)

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def predictions(srv, query):
    reply = srv.request("GET", "/recommendation-predictions/" + query)
    assert reply.status == 200, reply.text
    return reply.text


def test_predictions_are_relayed_in_the_services_order(served, services):
    assert predictions(served, "") == "[]"
    assert predictions(served, "?other=1") == "[]"
    assert calls(services, "predict") == []

    services.program("predict", json_body={"predictions": [
        {"id": 9, "prediction": False, "probability": 0.125}, {"id": 100, "prediction": True, "probability": 1}],
        "error": "ignored"})
    body = predictions(served, "?listing_ids=4&listing_ids=x&listing_ids=007&listing_ids=-3&listing_ids=4"
                               "&listing_ids=%2B9&listing_ids=1,2&listing_ids=")
    assert body == ('[{"id":9,"prediction":false,"probability":0.125},'
                    '{"id":100,"prediction":true,"probability":1}]')
    assert services.received("predict")[0]["body"] == '{"listing_ids":[4,7,-3,4,9]}'
    assert services.received("predict")[0]["path"] == "/recommender/predict"

    # No predictions, or none parsed: null.
    services.program("predict", json_body={"predictions": []})
    assert predictions(served, "?listing_ids=5") == "null"
    services.program("predict", json_body={"error": "model missing"})
    assert predictions(served, "?listing_ids=1,2") == "null"
    assert calls(services, "predict")[-1] == {"listing_ids": None}


def test_predictions_fall_back_when_the_service_fails(served, services):
    services.program("predict", json_body={"predictions": [{"id": 12.0}]})
    assert predictions(served, "?listing_ids=4&listing_ids=x&listing_ids=9") == (
        '[{"id":4,"prediction":true,"probability":0.5},{"id":9,"prediction":true,"probability":0.5}]')
    assert served.wait_for_line(served.stderr, r"Error calling recommendation service: failed to decode response: ")
    assert predictions(served, "?listing_ids=1,2") == "null"


def test_submission_marks_listings_and_trains(served, services, db):
    ids = [db.add_listing() for _ in range(4)]
    db.rows("UPDATE discogs_listing SET updated_at = '2000-01-01'")
    services.program("train", json_body={"success": True, "accuracy": 0.9})
    form = urllib.parse.urlencode([("listing_ids", ids[0]), ("listing_ids", ids[1]), ("listing_ids", ids[2]),
                                   ("listing_ids", "nope"), ("keeper_ids", ids[1]), ("keeper_ids", 4242)])
    reply = served.request("POST", "/submit-scoring-selections/?listing_ids=" + str(ids[3]), headers=FORM, body=form)
    assert (reply.status, reply.text) == (200, '{"success":true}')

    rows = db.rows("SELECT id, evaluated, kept, updated_at > '2001-01-01' FROM discogs_listing ORDER BY id")
    assert rows == [[str(ids[0]), "t", "f", "t"], [str(ids[1]), "t", "t", "t"], [str(ids[2]), "t", "f", "t"],
                    [str(ids[3]), "f", "f", "f"]]
    assert services.received("train")[0]["body"] == '{"listing_ids":[%d,%d,%d],"keeper_ids":[%d,4242]}' % (
        ids[0], ids[1], ids[2], ids[1])
    assert services.received("train")[0]["path"] == "/recommender/train"

    # A JSON body carries no form fields: nothing is marked, training still runs.
    reply = served.request("POST", "/submit-scoring-selections/", body={"listing_ids": [ids[3]]})
    assert (reply.status, reply.text) == (200, '{"success":true}')
    assert calls(services, "train")[-1] == {"listing_ids": None, "keeper_ids": None}
    assert db.value(f"SELECT evaluated FROM discogs_listing WHERE id = {ids[3]}") == "f"


def test_submission_succeeds_when_training_fails(server, db):
    listing = db.add_listing()
    reply = server.request("POST", "/submit-scoring-selections/", headers=FORM, body=f"listing_ids={listing}")
    assert (reply.status, reply.text) == (200, '{"success":true}')
    assert db.value(f"SELECT evaluated FROM discogs_listing WHERE id = {listing}") == "t"
    assert server.wait_for_line(server.stderr, r"Error training model: failed to call recommendation service: ")


def test_model_performance(server, db):
    reply = server.request("GET", "/model-performance-stats/")
    assert (reply.status, reply.text) == (200, '{"accuracy":0,"sessions":null,"total_sessions":0}')

    db.rows("INSERT INTO discogs_recommendationmodel (last_accuracy, created_at, updated_at) VALUES "
            "(0.85, now(), now()), (0.5, now(), now() - interval '1 hour')")
    db.rows("INSERT INTO discogs_recommendationmetrics (session_date, accuracy, precision, num_samples, notes) VALUES "
            "('2024-07-01 11:30:15.5+02', 0.75, 0.5, 40, 'x'), ('2024-06-30 23:59:59+00', 0.625, 0.25, 12, 'y')")
    reply = server.request("GET", "/model-performance-stats/")
    assert reply.text == (
        '{"accuracy":0.85,"sessions":['
        '{"accuracy":0.75,"num_samples":40,"precision":0.5,"session_date":"2024-07-01T09:30:15Z"},'
        '{"accuracy":0.625,"num_samples":12,"precision":0.25,"session_date":"2024-06-30T23:59:59Z"}],'
        '"total_sessions":2}')
