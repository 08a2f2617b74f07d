-- The benchmark data set: 200 sellers, 50000 records, 200000 listings, made
-- up but shaped like a real catalogue (mixed-case names, genre and style
-- lists, a spread of years, prices, conditions and scores, one listing in
-- three evaluated). Load it into a database that holds db/schema.sql (and
-- optionally the migrations) and nothing else. setseed makes every load the
-- same; it takes a few seconds.
--
-- The setting bench.scale (a whole number, default 1) multiplies every
-- table with the same distributions: 10 gives 2,000 sellers, 500,000
-- records and 2,000,000 listings (PGOPTIONS='-c bench.scale=10', or SET
-- before loading). At 1 the rows are the same as before the knob.
CREATE TEMP TABLE bench_scale AS
SELECT coalesce(nullif(current_setting('bench.scale', true), ''), '1')::int AS k;
SELECT setseed(0.42);

INSERT INTO discogs_seller (name, currency, created_at, updated_at)
SELECT 'Seller' || n || (ARRAY['Records', 'Vinyl', 'Sounds', 'Grooves'])[1 + n % 4],
       (ARRAY['EUR', 'USD', 'GBP'])[1 + n % 3],
       now() - n * interval '1 day', now()
FROM bench_scale, generate_series(1, 200 * bench_scale.k) AS n;

INSERT INTO discogs_record (discogs_id, artist, title, format, label, catno, wants, haves, added,
                            genres, styles, suggested_price, year, created_at, updated_at)
SELECT (100000 + n)::text,
       (ARRAY['The', 'Les', 'DJ', 'Orchestra', 'Quartet'])[1 + n % 5] || ' ' ||
         (ARRAY['Blue', 'Silver', 'Midnight', 'Velvet', 'Electric', 'Golden', 'Quiet'])[1 + (n / 5) % 7] || ' ' ||
         (ARRAY['Notes', 'Machines', 'Rivers', 'Horns', 'Sparrows', 'Tanaka', 'Okafor', 'Lindqvist',
                'Moreau', 'Haddad', 'Novak'])[1 + (n / 35) % 11] || ' ' || (n % 997),
       'Album ' || n || ' ' || (ARRAY['Live', 'Sessions', 'Remixes', 'Volume II', 'Dub'])[1 + n % 5],
       (ARRAY['LP, Album', '12"', 'LP, Comp', '7", Single', '2xLP'])[1 + n % 5],
       (ARRAY['Blue Note', 'Warp', 'Impulse!', 'Factory', 'Stax', 'Trojan', 'ECM'])[1 + n % 7],
       'CAT-' || n,
       (random() * 2000)::bigint, (random() * 3000)::bigint,
       now() - (random() * 1000) * interval '1 day',
       to_jsonb(ARRAY[(ARRAY['Jazz', 'Electronic', 'Rock', 'Funk / Soul', 'Reggae', 'Classical'])[1 + n % 6]]),
       to_jsonb(ARRAY[(ARRAY['Hard Bop', 'Techno', 'Post-Punk', 'Soul', 'Dub', 'Ambient', 'Modal'])[1 + n % 7],
                      (ARRAY['Fusion', 'House', 'Krautrock', 'Disco'])[1 + n % 4]]),
       round((5 + random() * 60)::numeric, 2)::text,
       CASE WHEN n % 20 = 0 THEN NULL ELSE 1955 + n % 70 END,
       now(), now()
FROM bench_scale, generate_series(1, 50000 * bench_scale.k) AS n;

INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score, kept, evaluated,
                             predicted_keeper, created_at, updated_at)
SELECT 1 + n % (200 * k),
       1 + (n::bigint * 7919) % (50000 * k),
       round((2 + random() * 150)::numeric, 2),
       (ARRAY['Mint (M)', 'Near Mint (NM or M-)', 'Very Good Plus (VG+)', 'Very Good (VG)', 'Good (G)'])[1 + n % 5],
       round((random() * 100)::numeric, 2),
       n % 11 = 0, n % 3 = 0, n % 13 = 0,
       now() - n * interval '1 minute', now()
FROM bench_scale, generate_series(1, 200000 * bench_scale.k) AS n;

DROP TABLE bench_scale;
ANALYZE;
