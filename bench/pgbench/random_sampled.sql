-- /api/dashboard/listings/'s random half after: the small-table check, one
-- round of db/queries/random_listings.sql (on a dense id range one round
-- of 30 draws almost always gives ten) and the rows of the chosen ids.
SELECT count(*) FROM (SELECT 1 FROM discogs_listing LIMIT 11) AS t;
SELECT * FROM "discogs_listing" WHERE id = ANY(ARRAY(SELECT l.id FROM (SELECT draw.id, min(draw.n) AS first_draw FROM (SELECT min(id) AS lo, max(id) AS hi FROM discogs_listing) AS bounds, LATERAL (SELECT bounds.lo + floor(random() * (bounds.hi - bounds.lo + 1))::bigint AS id, n FROM generate_series(1, 30) AS n) AS draw GROUP BY draw.id) AS d JOIN discogs_listing AS l ON l.id = d.id WHERE l.id <> ALL ('{}'::bigint[]) ORDER BY d.first_draw LIMIT 10));
