"""The listing browser through the running server: search, autocomplete,
seller views, the CSV download and the wantlist."""

import urllib.parse

import pytest

from conftest import _psql

SEED = """
INSERT INTO discogs_seller (name, currency) VALUES ('alice', 'EUR'), ('Bob', 'USD');
INSERT INTO discogs_record (discogs_id, artist, title, label, format, genres, styles, year) VALUES
  ('1', 'Simon, Garfunkel', 'Say "Hi"', 'Columbia', 'LP', '["Rock"]', '["Folk Rock"]', 1970),
  ('2', 'Can', 'Tago Mago', 'United Artists', 'LP', '["Rock"]', '["Krautrock"]', NULL),
  ('3', 'Miles Davis', 'Kind of Blue', 'Columbia', 'LP', '["Jazz"]', '["Modal"]', 1959);
INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score, kept) VALUES
  (1, 1, 12.5, 'Very Good Plus (VG+)', 0, true),
  (1, 2, 20, 'Mint (M)', 5, false),
  (2, 3, 30, 'Near Mint (NM or M-)', 3, false);
"""


@pytest.fixture
def browse(start_server, database):
    srv = start_server()
    _psql("-c", SEED, dbname=database["DB_NAME"])
    return srv


def get_json(srv, path):
    reply = srv.request("GET", path)
    assert reply.status == 200, reply.text
    assert reply.header("Content-Type") == "application/json; charset=utf-8"
    return reply.json()


def test_search_filters_sorts_and_pages(browse):
    everything = get_json(browse, "/search/results/")
    assert everything["count"] == 3 and everything["next"] is None and everything["previous"] is None
    assert [l["score"] for l in everything["results"]] == [5, 3, 0]
    assert everything["results"][0]["record"]["title"] == "Tago Mago"
    assert everything["results"][0]["seller"]["name"] == "alice"

    query = urllib.parse.urlencode({"genre_style": "rock", "seller": "ALI", "sort": "year_desc",
                                    "min_price": "10", "max_price": "25", "condition": "mint (m)"})
    found = get_json(browse, "/search/results/?" + query)
    assert found["count"] == 1 and found["results"][0]["record"]["artist"] == "Can"

    beyond = get_json(browse, "/search/results/?page=99999999999999999999")
    assert beyond == {"count": 3, "next": None, "previous": 9223372036854775806, "results": []}
    assert browse.wait_for_line(browse.stdout, r'"GET /search/results/\?page=99999999999999999999 HTTP/1.1 200 ')


def test_autocomplete_and_seller_views(browse):
    assert sorted(get_json(browse, "/autocomplete/genre/?term=ROCK")) == ["Folk Rock", "Krautrock", "Rock"]
    assert get_json(browse, "/autocomplete/styles/?term=%22") is None
    assert sorted(get_json(browse, "/autocomplete/condition/?term=mint")) == ["Mint (M)", "Near Mint (NM or M-)"]

    listings = browse.request("POST", "/by-seller/search/", body='{"SELLER": "alice"} and more')
    assert listings.status == 200 and len(listings.json()) == 2
    assert browse.request("POST", "/by-seller/search/", body={"seller": "Alice"}).json() == []
    wrong = browse.request("POST", "/by-seller/search/", body={"seller": 7})
    assert (wrong.status, wrong.json()) == (400, {"error": "Invalid request format"})

    records = get_json(browse, "/records/seller/Bob/")
    assert [r["title"] for r in records] == ["Kind of Blue"]


def test_csv_download_is_streamed(browse):
    reply = browse.request("GET", "/export-listings")
    assert reply.status == 200
    assert reply.header("Content-Type") == "text/csv"
    assert reply.header("Content-Disposition") == "attachment; filename=listings_export.csv"
    assert reply.header("Transfer-Encoding") == "chunked" and reply.header("Content-Length") is None
    assert reply.text == (
        "Listing ID,Record Artist,Record Title,Record Label,Record Format,Record Year,Seller,Record Price,"
        "Media Condition,Score,Kept,Evaluated\n"
        "3,Miles Davis,Kind of Blue,Columbia,LP,1959,Bob,30.00,Near Mint (NM or M-),3.00,false,false\n"
        "2,Can,Tago Mago,United Artists,LP,,alice,20.00,Mint (M),5.00,false,false\n"
        '1,"Simon, Garfunkel","Say ""Hi""",Columbia,LP,1970,alice,12.50,Very Good Plus (VG+),0.00,true,false\n')


@pytest.mark.parametrize("path,headers,body,status,reply", [
    ("/add-to-wantlist/", {"Content-Type": "application/x-www-form-urlencoded"}, "record_id=42",
     200, {"message": "Added to wantlist!"}),
    ("/add-to-wantlist/?record_id=42", {}, None, 400, {"error": "No record ID provided"}),
    ("/add-to-wantlist/", {"Content-Type": "application/json"}, '{"record_id": 42}',
     400, {"error": "No record ID provided"}),
])
def test_wantlist(migrated, server, path, headers, body, status, reply):
    answer = server.request("POST", path, headers=headers, body=body)
    assert (answer.status, answer.json()) == (status, reply)
