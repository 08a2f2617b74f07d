"""Shared pieces of the end-to-end tests of the analysis routes (dashboard,
record of the day, recommendations, external scrape): the fake analysis
services and direct access to the test database."""

import datetime
import json
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes"))
from analysis_services import AnalysisServices  # noqa: E402

CLOSED_SERVICE = "http://127.0.0.1:9"


@pytest.fixture
def services():
    """The fake scraper and recommender services, on a thread of this process."""
    fake = AnalysisServices().start()
    yield fake
    fake.stop()


@pytest.fixture
def served(start_server, services):
    """The server with both service URLs pointing at the fake."""
    return start_server(env={"SCRAPER_SERVICE_URL": services.url + "/scraper",
                             "RECOMMENDER_SERVICE_URL": services.url + "/recommender"})


class Db:
    """The server's database, read and written with psql."""

    def __init__(self, name):
        self.name = name

    def rows(self, sql):
        """Rows of the last statement, each a list of texts (NULL as None)."""
        out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-F", "\t", "-P", "null=<NULL>",
                              "-d", self.name, "-c", sql], check=True, capture_output=True, text=True).stdout
        return [[None if cell == "<NULL>" else cell for cell in line.split("\t")] for line in out.splitlines()]

    def value(self, sql):
        rows = self.rows(sql)
        return rows[0][0] if rows else None

    def add_listing(self, score=0, title="Kind of Blue", seller="alice", evaluated=False):
        """A listing with its own record and seller; returns its id."""
        seller_id = self.value(f"INSERT INTO discogs_seller (name, currency, created_at, updated_at) "
                               f"VALUES ('{seller}', 'EUR', now(), now()) RETURNING id")
        record_id = self.value(f"INSERT INTO discogs_record (discogs_id, artist, title, genres, created_at, updated_at) "
                               f"VALUES (gen_random_uuid()::text, 'Miles Davis', '{title}', '[\"Jazz\"]', now(), now()) "
                               f"RETURNING id")
        return int(self.value(
            f"INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score, evaluated, "
            f"created_at, updated_at) VALUES ({seller_id}, {record_id}, 25, 'Mint (M)', {score}, {evaluated}, "
            f"now(), now()) RETURNING id"))

    def add_pick(self, listing_id, day=None, **columns):
        """A record-of-the-day row (today unless day is given); returns its id."""
        columns = {"date": (day or today()), "listing_id": listing_id, "model_score": 0.5, "entropy_measure": 0.25,
                   "system_temperature": 1.5, **columns}
        names = ", ".join(columns)
        values = ", ".join("NULL" if v is None else f"'{v}'" for v in columns.values())
        return int(self.value(f"INSERT INTO discogs_recordoftheday ({names}, created_at) "
                              f"VALUES ({values}, now()) RETURNING id"))

    def pick(self, pick_id):
        """A record-of-the-day row as a dict (votes decoded)."""
        row = self.value(f"SELECT row_to_json(d) FROM discogs_recordoftheday d WHERE id = {pick_id}")
        return json.loads(row) if row else None

    def picks_of_today(self):
        return [json.loads(r[0]) for r in self.rows(
            f"SELECT row_to_json(d) FROM discogs_recordoftheday d WHERE date = '{today()}' ORDER BY id")]


@pytest.fixture
def db(database):
    return Db(database["DB_NAME"])


def today():
    """The server's calendar day (the test runs in the same zone)."""
    return datetime.date.today().isoformat()


def calls(services, op):
    """The bodies the server sent to one operation of the fake, decoded."""
    return [entry["json"] for entry in services.received(op)]
