#!/usr/bin/env python3
"""Prints distinct /search/results/ paths built from a loaded data set.

    bench/search_mix.py DATABASE [COUNT [SEED]]     (COUNT 600, SEED 1)

The words come from the data itself (artists, titles and labels, genres and
styles, seller names, media conditions), and each search combines one to
three filters (a word, a genre or style, a price range, a year range, a
seller, a condition) with one of the five sorts and a page from 1 to 5. No
path is printed twice, so a cache of whole replies or counts meets each
search once per pass over the list, not once per request. The same
database and seed give the same list. Reads the database through psql
(the libpq environment names the server).
"""
import random
import subprocess
import sys
from urllib.parse import urlencode

SORTS = ["", "year_asc", "year_desc", "price_asc", "price_desc"]  # "" is the default, best score first


def column(database, sql):
    out = subprocess.run(["psql", "-X", "-q", "-At", "-d", database, "-c", sql],
                         check=True, capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if line]


def vocabulary(database):
    words = column(database, """
        SELECT DISTINCT lower(w) FROM discogs_record,
          regexp_split_to_table(artist || ' ' || title || ' ' || label, '[^[:alpha:]]+') AS w
        WHERE length(w) >= 2 ORDER BY 1""")
    facets = column(database, """
        SELECT DISTINCT lower(v) FROM discogs_record,
          jsonb_array_elements_text(genres || styles) AS v ORDER BY 1""")
    sellers = column(database, "SELECT name FROM discogs_seller ORDER BY id")
    conditions = column(database, "SELECT DISTINCT media_condition FROM discogs_listing ORDER BY 1")
    years = column(database, "SELECT min(year), max(year) FROM discogs_record")[0].split("|")
    return words, facets, sellers, conditions, (int(years[0]), int(years[1]))


def search(rng, words, facets, sellers, conditions, years):
    filters = {}
    kinds = rng.sample(["q", "q", "q", "genre_style", "genre_style", "price", "year", "seller", "condition"],
                       rng.choice([1, 1, 2, 2, 3]))
    for kind in kinds:
        if kind == "q":
            word = rng.choice(words)
            # Part of a word as often as a whole one: people type fragments.
            if len(word) > 4 and rng.random() < 0.5:
                start = rng.randrange(len(word) - 3)
                word = word[start:start + rng.randint(3, len(word) - start)]
            filters["q"] = word
        elif kind == "genre_style":
            filters["genre_style"] = rng.choice(facets)
        elif kind == "price":
            low = rng.choice([0, 5, 10, 15, 20, 30, 50, 80])
            filters["min_price"], filters["max_price"] = low, low + rng.choice([5, 10, 20, 40, 100])
        elif kind == "year":
            low = rng.randrange(years[0], years[1] + 1)
            filters["min_year"], filters["max_year"] = low, min(years[1], low + rng.choice([0, 2, 5, 10, 20]))
        elif kind == "seller":
            name = rng.choice(sellers)
            filters["seller"] = name if rng.random() < 0.5 else name.lower()[: rng.randint(7, len(name))]
        elif kind == "condition":
            filters["condition"] = rng.choice(conditions)
    sort = rng.choice(SORTS)
    if sort:
        filters["sort"] = sort
    page = rng.choice([1, 1, 1, 2, 2, 3, 4, 5])
    if page > 1:
        filters["page"] = page
    return "/search/results/?" + urlencode(filters)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    database = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 600
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    vocab = vocabulary(database)
    paths = []
    seen = set()
    for _ in range(count * 50):  # bounded: gives up rather than loop on a tiny vocabulary
        if len(paths) == count:
            break
        path = search(rng, *vocab)
        if path not in seen:
            seen.add(path)
            paths.append(path)
    print("\n".join(paths))


if __name__ == "__main__":
    main()
