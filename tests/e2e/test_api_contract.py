"""The reply check that every end-to-end request goes through must fail on
replies the document does not describe, or it would prove nothing."""

import pytest

import api_contract
from conftest import Reply

JSON = [("Content-Type", "application/json; charset=utf-8")]
EMPTY_DASHBOARD = (b'{"num_records":0,"num_listings":0,"accuracy":0,"unevaluated":0,'
                   b'"record_of_the_day":null,"record_of_the_day_obj":null,"breakdown":{}}')
CSV_HEADER = (b"Listing ID,Record Artist,Record Title,Record Label,Record Format,Record Year,"
              b"Seller,Record Price,Media Condition,Score,Kept,Evaluated\n")


@pytest.mark.parametrize("method, target, reply", [
    ("GET", "/dashboard/?force_refresh=1", Reply(200, JSON, EMPTY_DASHBOARD)),
    ("GET", "/records/seller/two%20words/", Reply(200, JSON, b"[]")),
    ("POST", "/data/alice", Reply(201, JSON, b'{"message":"queued"}')),
    ("GET", "/export-listings", Reply(200, [("Content-Type", "text/csv")], CSV_HEADER)),
    ("POST", "/vote-record-of-the-day/7/", Reply(500, [], b"")),           # the failure guard
    ("GET", "/search/results/", Reply(403, [], b"")),                      # refused origin
    ("GET", "/dashboard", Reply(301, [("Location", "/dashboard/")], b"")),  # redirect: not a route
    ("POST", "/dashboard/", Reply(404, [], b"404 page not found")),        # no such route
], ids=lambda v: v if isinstance(v, str) else None)
def test_described_replies_pass(method, target, reply):
    api_contract.check_reply(method, target, reply)


@pytest.mark.parametrize("method, target, reply, complaint", [
    ("GET", "/dashboard/", Reply(200, JSON, EMPTY_DASHBOARD.replace(b'"accuracy":0', b'"accuracy":"0"')),
     "at accuracy"),
    ("GET", "/dashboard/", Reply(200, JSON, EMPTY_DASHBOARD[:-1] + b',"extra":1}'), "extra"),
    ("GET", "/search/results/", Reply(200, JSON, b'{"count":1,"next":null,"previous":null,"results":[{"id":1}]}'),
     "at results/0"),
    ("POST", "/add-to-wantlist/", Reply(422, JSON, b'{"error":"x"}'), "does not list"),
    ("POST", "/data/alice", Reply(200, JSON, b'{"message":"queued"}'), "does not list"),
    ("GET", "/api/scraper/stats", Reply(503, JSON, b'{"error":null}'), "at error"),
    ("GET", "/export-listings", Reply(200, JSON, b"[]"), "lists text/csv"),
    ("GET", "/export-listings", Reply(200, [("Content-Type", "text/csv")], b"id,artist\n"), "does not match"),
    ("GET", "/autocomplete/genre/", Reply(200, JSON, b""), "without a body"),
    ("GET", "/search/results/", Reply(403, JSON, b'{"error":"no"}'), "describes none"),
])
def test_undescribed_replies_fail_the_test(method, target, reply, complaint):
    with pytest.raises(pytest.fail.Exception, match=complaint):
        api_contract.check_reply(method, target, reply)
