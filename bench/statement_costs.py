#!/usr/bin/env python3
"""Times the count and the page statement of each search, on one core.

    bench/statement_costs.py [--chosen] DATABASE PATHS_FILE OUT_JSON

PATHS_FILE holds /search/results/?... paths, one a line (search_mix.py
writes such a list). For each path, the exact count and the page statement
as stated_sql.py writes them run under EXPLAIN (ANALYZE, TIMING OFF) with
max_parallel_workers_per_gather = 0, so the execution time is close to the
database CPU the statement costs (with parallel workers the same work is
spread over several processes and the time of one says little about the
CPU). OUT_JSON gets [path, count ms, page ms] per path; the totals are
printed. With --chosen the page is the one the server sends
(models::SearchPage): the count is taken first, a filtered search with at
most 1,000 matches gathers them (its order written so that no index
serves it), a page past the last match runs no statement (0 ms), others
run the page as stated. Run it on two data sets (BENCH_SCALE 1 and 10) with the same
paths to see which costs grow with the catalogue. Reads the database
through psql (the libpq environment names the server).
"""
import json
import os
import subprocess
import sys
from urllib.parse import urlsplit

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stated_sql  # noqa: E402


GATHERED_MATCHES = 1000  # models::SearchPage
UNINDEXED = {"discogs_record.year ASC": "discogs_record.year + 0 ASC",
             "discogs_record.year DESC": "discogs_record.year + 0 DESC",
             "record_price ASC": "record_price + 0 ASC", "record_price DESC": "record_price + 0 DESC",
             "score DESC": "score + 0 DESC"}


def chosen_page(page, matches):
    """The server's page statement for a search with this many matches; None when it runs none."""
    _, tail = page.rsplit(" ORDER BY ", 1)
    order, limits = tail.split(" LIMIT ", 1)
    offset = int(limits.split(" OFFSET ")[1]) if " OFFSET " in limits else 0
    if " WHERE " not in page:
        return page
    if offset >= matches:
        return None
    if matches <= GATHERED_MATCHES:
        return page.replace(f" ORDER BY {order} ", f" ORDER BY {UNINDEXED[order]} ")
    return page


def counted(database, counts):
    sql = "\n".join(c + ";" for c in counts)
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database],
                         input=sql, capture_output=True, text=True, check=True).stdout
    return [int(n) for n in out.split()]


def explained(database, statements):
    """(execution ms, rows returned) of each statement, on one core."""
    sql = ["SET max_parallel_workers_per_gather = 0;"]
    sql += [f"EXPLAIN (ANALYZE, TIMING OFF, FORMAT JSON) {st};" for st in statements]
    out = subprocess.run(["psql", "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-d", database],
                         input="\n".join(sql), capture_output=True, text=True, check=True).stdout
    decoder, found, at = json.JSONDecoder(), [], 0
    while (start := out.find("[", at)) >= 0:
        plan, at = decoder.raw_decode(out, start)
        found.append((plan[0]["Execution Time"], plan[0]["Plan"]["Actual Rows"]))
    return found


def main():
    args = sys.argv[1:]
    chosen = bool(args) and args[0] == "--chosen"
    if chosen:
        args = args[1:]
    if len(args) != 3:
        sys.exit(__doc__)
    database, paths_file, out_path = args
    with open(paths_file) as f:
        paths = [line.strip() for line in f if line.strip()]
    counts, pages = [], []
    for path in paths:
        count, page = stated_sql.search_statements(urlsplit(path).query)
        counts.append(count[0])
        pages.append(page)
    if chosen:
        pages = [chosen_page(p, m) for p, m in zip(pages, counted(database, counts))]
    run = [p for p in pages if p is not None]
    found = explained(database, counts + run)
    count_ms = [t for t, _ in found[:len(paths)]]
    ran = iter(t for t, _ in found[len(paths):])
    page_ms = [0.0 if p is None else next(ran) for p in pages]
    rows = [[p, count_ms[i], page_ms[i]] for i, p in enumerate(paths)]
    with open(out_path, "w") as out:
        json.dump(rows, out)
    print(f"{database}: {len(rows)} searches, count {sum(r[1] for r in rows):.0f} ms, "
          f"page {sum(r[2] for r in rows):.0f} ms (one core)")


if __name__ == "__main__":
    main()
