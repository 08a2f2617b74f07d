-- One round of drawing listings uniformly at random without sorting the
-- table (the server loops; see db/README.md). $1 draws are made uniformly
-- over [min(id), max(id)] (both read from the primary key); draws that hit
-- an existing listing not in $2 (the ids already chosen, bigint[]) are kept,
-- each id once, in the order of its first draw, at most $3 of them. Taking
-- accepted draws in draw order is uniform rejection sampling: every listing
-- is equally likely, and none comes twice.
SELECT l.id
FROM (SELECT draw.id, min(draw.n) AS first_draw
      FROM (SELECT min(id) AS lo, max(id) AS hi FROM discogs_listing) AS bounds,
           LATERAL (SELECT bounds.lo + floor(random() * (bounds.hi - bounds.lo + 1))::bigint AS id, n
                    FROM generate_series(1, $1::int) AS n) AS draw
      GROUP BY draw.id) AS d
JOIN discogs_listing AS l ON l.id = d.id
WHERE l.id <> ALL ($2::bigint[])
ORDER BY d.first_draw
LIMIT $3::int
