"""Conditional and gzip-coded replies through the running server: tags of
the data version, 304s, writes from outside the server, and coded bodies
that decompress to exactly the plain ones."""

import gzip

import pytest

from conftest import _psql

SEED = """
INSERT INTO discogs_seller (name, currency) VALUES ('alice', 'EUR'), ('Bob', 'USD');
INSERT INTO discogs_record (discogs_id, artist, title, label, format, genres, styles, year)
  SELECT i::text, 'Artist ' || i, 'Title ' || i, 'Label ' || (i % 7), 'LP', '["Rock"]', '["Krautrock"]', 1960 + i % 40
  FROM generate_series(1, 60) AS i;
INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score)
  SELECT 1 + i % 2, i, 10 + i, 'Mint (M)', i % 5 FROM generate_series(1, 60) AS i;
"""

TAGGED = ["/search/results/", "/search/results/?q=artist&sort=price_asc&page=2", "/autocomplete/genre/?term=roc",
          "/autocomplete/styles/?term=kraut", "/autocomplete/condition/?term=mint", "/records/seller/Bob/",
          "/export-listings"]


@pytest.fixture
def shop(migrated, start_server):
    _psql("-c", SEED, dbname=migrated["DB_NAME"])
    return start_server(), migrated["DB_NAME"]


def test_tag_holds_until_a_writer_outside_the_server_changes_the_data(shop):
    srv, dbname = shop
    first = {path: srv.request("GET", path) for path in TAGGED}
    for path, reply in first.items():
        assert reply.status == 200, path
        assert reply.header("ETag").startswith('W/"'), path
        assert "Accept-Encoding" in reply.header_all("Vary"), path
        again = srv.request("GET", path, headers={"If-None-Match": reply.header("ETag")})
        assert again.status == 304 and again.body == b"", path
        assert again.header("ETag") == reply.header("ETag") and again.header("Content-Type") is None, path
        assert "Accept-Encoding" in again.header_all("Vary"), path
        listed = srv.request("GET", path, headers={"If-None-Match": f'"other", {reply.header("ETag")}'})
        assert listed.status == 304, path
    assert len({r.header("ETag") for r in first.values()}) == len(TAGGED), "every request has its own tag"

    # The analysis services write scores straight into the database.
    _psql("-c", "UPDATE discogs_listing SET score = score + 1 WHERE id = 1", dbname=dbname)
    for path, reply in first.items():
        stale = srv.request("GET", path, headers={"If-None-Match": reply.header("ETag")})
        assert stale.status == 200 and stale.body, path
        assert stale.header("ETag") != reply.header("ETag"), path
    assert srv.request("GET", "/search/results/", headers={"If-None-Match": "*"}).status == 304


def test_gzip_replies_decompress_to_the_plain_reply(shop):
    srv, _ = shop
    for path in ["/search/results/", "/search/results/?q=title&sort=year_desc", "/records/seller/alice/",
                 "/export-listings", "/export-listings", "/openapi.json"]:  # the second export: the kept one
        plain = srv.request("GET", path)
        coded = srv.request("GET", path, headers={"Accept-Encoding": "gzip"})
        assert plain.header("Content-Encoding") is None, path
        assert coded.header("Content-Encoding") == "gzip", path
        assert gzip.decompress(coded.body) == plain.body, path
        assert len(coded.body) < len(plain.body), path
        assert coded.header("Content-Type") == plain.header("Content-Type"), path
        assert coded.header("ETag") != plain.header("ETag"), path
        for refused in ["gzip;q=0", "identity", "br", "*;q=0"]:
            reply = srv.request("GET", path, headers={"Accept-Encoding": refused})
            assert reply.header("Content-Encoding") is None and reply.body == plain.body, (path, refused)


def test_small_replies_and_pages_stay_plain(shop):
    srv, _ = shop
    small = srv.request("GET", "/autocomplete/genre/?term=roc", headers={"Accept-Encoding": "gzip"})
    assert small.header("Content-Encoding") is None and sorted(small.json()) == ["Krautrock", "Rock"]
    assert "Accept-Encoding" in small.header_all("Vary")
    docs = srv.request("GET", "/docs", headers={"Accept-Encoding": "gzip"})
    assert docs.header("Content-Encoding") is None  # HTML is not coded


def test_api_document_and_docs_page_have_strong_tags(server):
    for path in ["/openapi.json", "/docs"]:
        reply = server.request("GET", path)
        tag = reply.header("ETag")
        assert tag and tag.startswith('"'), path
        assert server.request("GET", path).header("ETag") == tag, path
        assert server.request("GET", path, headers={"If-None-Match": tag}).status == 304, path
        assert server.request("GET", path, headers={"If-None-Match": "W/" + tag}).status == 304, path
        assert server.request("GET", path, headers={"If-None-Match": '"x"'}).status == 200, path


def test_no_tag_without_the_data_version_or_for_changing_replies(start_server, database):
    # db/schema.sql alone: the six tables, no data version.
    _psql("-c", SEED, dbname=database["DB_NAME"])
    srv = start_server()
    for path in TAGGED:
        reply = srv.request("GET", path, headers={"If-None-Match": "*"})
        assert reply.status == 200 and reply.header("ETag") is None, path


def test_the_random_sample_is_never_tagged(shop):
    srv, _ = shop
    reply = srv.request("GET", "/api/dashboard/listings/", headers={"If-None-Match": "*"})
    assert reply.header("ETag") is None and reply.status != 304
