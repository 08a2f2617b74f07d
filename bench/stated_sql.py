#!/usr/bin/env python3
"""Writes pgbench scripts of the statements a request sends, as stated.

    bench/stated_sql.py DATABASE OUT_SCRIPT PATH            one request
    bench/stated_sql.py DATABASE OUT_SCRIPT --mix PATHS     one of the listed
                                                            searches per transaction

PATH is /search/results/?... or /export-listings. Per search: the exact
count (count(*) over the filtered join), the page (ORDER BY the sort,
LIMIT 20 OFFSET (page - 1) * 20) and the preloads of that page's records
and sellers, with the filter values written into the statements as the
statement log shows them. The preloads name the ids the page returns on
DATABASE now (read once here), so pgbench does the same work per request as
the database does for the route, no more. The export: the newest 5,000
listings, then their records and sellers.

With --mix each transaction picks one of the searches at random
(\\set and \\if), so pgbench meets the same distinct searches as the HTTP
client. Reads the database through psql (the libpq environment).
"""
import subprocess
import sys
from urllib.parse import parse_qs, urlsplit

PAGE_SIZE = 20
EXPORTED = 5000
LISTING_COLUMNS = ", ".join(f'"discogs_listing"."{c}"' for c in (
    "id", "seller_id", "record_id", "record_price", "media_condition", "score", "kept", "evaluated",
    "predicted_keeper", "created_at", "updated_at"))
RECORD_COLUMNS = ", ".join(f'"discogs_record"."{c}"' for c in (
    "id", "discogs_id", "artist", "title", "format", "label", "catno", "wants", "haves", "added", "genres",
    "styles", "suggested_price", "year", "created_at", "updated_at"))
SELLER_COLUMNS = ", ".join(f'"discogs_seller"."{c}"' for c in ("id", "name", "currency", "created_at", "updated_at"))
JOIN_RECORD = "JOIN discogs_record ON discogs_listing.record_id = discogs_record.id"
JOIN_SELLER = "JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id"
SORTS = {"year_asc": ("discogs_record.year ASC", True), "year_desc": ("discogs_record.year DESC", True),
         "price_asc": ("record_price ASC", False), "price_desc": ("record_price DESC", False)}


def text(value):
    return "'" + value.replace("'", "''") + "'"


def number(value):
    v = float(value)
    return str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)


def search_statements(query):
    """The count and the page (without the preloads) of one search."""
    q = {k: v[0] for k, v in parse_qs(query, keep_blank_values=True).items()}
    joins, conditions = [], []

    def join_record():
        if JOIN_RECORD not in joins:
            joins.append(JOIN_RECORD)

    if q.get("q"):
        p = text("%" + q["q"] + "%")
        join_record()
        conditions.append(f"discogs_record.artist ILIKE {p} OR discogs_record.title ILIKE {p} OR discogs_record.label ILIKE {p}")
    if q.get("genre_style"):
        p = text("%" + q["genre_style"] + "%")
        join_record()
        conditions.append(f"discogs_record.genres::text ILIKE {p} OR discogs_record.styles::text ILIKE {p}")
    if q.get("min_year") and q.get("max_year"):
        join_record()
        conditions.append(f"discogs_record.year BETWEEN {int(q['min_year'])} AND {int(q['max_year'])}")
    if q.get("min_price") and q.get("max_price"):
        conditions.append(f"record_price BETWEEN {number(q['min_price'])} AND {number(q['max_price'])}")
    if q.get("condition"):
        conditions.append(f"media_condition ILIKE {text(q['condition'])}")
    if q.get("seller"):
        joins.append(JOIN_SELLER)
        conditions.append(f"discogs_seller.name ILIKE {text('%' + q['seller'] + '%')}")
    order, needs_record = SORTS.get(q.get("sort", ""), ("score DESC", False))
    if needs_record:
        join_record()
    source = '"discogs_listing"' + "".join(" " + j for j in joins)
    where = ""
    if len(conditions) == 1:
        where = " WHERE " + conditions[0]
    elif conditions:
        where = " WHERE " + " AND ".join(f"({c})" for c in conditions)
    page = int(q.get("page", "1") or 1)
    offset = (max(page, 1) - 1) * PAGE_SIZE
    count = f"SELECT count(*) FROM {source}{where}"
    rows = f"SELECT {LISTING_COLUMNS} FROM {source}{where} ORDER BY {order} LIMIT {PAGE_SIZE}"
    if offset:
        rows += f" OFFSET {offset}"
    return [count], rows


def request_statements(path):
    """(statements before the page, the page) of one request."""
    url = urlsplit(path)
    if url.path == "/export-listings":
        return [], f'SELECT {LISTING_COLUMNS} FROM "discogs_listing" ORDER BY id DESC LIMIT {EXPORTED}'
    if url.path == "/search/results/":
        return search_statements(url.query)
    sys.exit(f"stated_sql.py: no statements known for {path}")


def page_ids(database, pages):
    """The record and seller ids each page statement returns now, in order of first appearance."""
    sql = "\n".join(
        f"SELECT {i}, coalesce(string_agg(record_id::text, ',' ORDER BY n), ''), "
        f"coalesce(string_agg(seller_id::text, ',' ORDER BY n), '') "
        f"FROM (SELECT p.record_id, p.seller_id, row_number() OVER () AS n FROM ({page}) AS p) AS t;"
        for i, page in enumerate(pages))
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database],
                         input=sql, check=True, capture_output=True, text=True).stdout
    ids = {}
    for line in out.splitlines():
        i, records, sellers = line.split("|")
        ids[int(i)] = tuple(list(dict.fromkeys(x for x in part.split(",") if x)) for part in (records, sellers))
    return [ids[i] for i in range(len(pages))]


def preloads(records, sellers):
    out = []
    if records:
        out.append(f'SELECT {RECORD_COLUMNS} FROM "discogs_record" WHERE "discogs_record"."id" = ANY(\'{{{",".join(records)}}}\')')
    if sellers:
        out.append(f'SELECT {SELLER_COLUMNS} FROM "discogs_seller" WHERE "discogs_seller"."id" = ANY(\'{{{",".join(sellers)}}}\')')
    return out


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    database, out_path = args[0], args[1]
    if args[2] == "--mix":
        with open(args[3]) as f:
            paths = [line.strip() for line in f if line.strip()]
    else:
        paths = [args[2]]
    requests = [request_statements(p) for p in paths]
    ids = page_ids(database, [page for _, page in requests])
    scripts = [before + [page] + preloads(*found) for (before, page), found in zip(requests, ids)]
    with open(out_path, "w") as out:
        if len(scripts) == 1:
            out.write(f"-- {paths[0]}\n" + "".join(s + ";\n" for s in scripts[0]))
            return
        out.write(f"-- one of {len(scripts)} searches per transaction\n\\set pick random(1, {len(scripts)})\n")
        for i, (path, statements) in enumerate(zip(paths, scripts), 1):
            out.write(f"\\{'if' if i == 1 else 'elif'} :pick = {i}\n-- {path}\n")
            out.write("".join(s + ";\n" for s in statements))
        out.write("\\endif\n")


if __name__ == "__main__":
    main()
