-- Indexes for the listing browser's filters and sorts, chosen from
-- EXPLAIN (ANALYZE, BUFFERS) on the benchmark data set (bench/README.md).
--
-- pg_trgm lets GIN answer ILIKE '%term%' for terms of three characters or
-- more. It is a trusted extension: the database owner (role app in the
-- local cluster of scripts/run) may create it without being superuser.
-- Each expression below is the exact expression the search filters on, or
-- the planner would not match it.
CREATE EXTENSION IF NOT EXISTS pg_trgm;

-- q: artist, title or label (a BitmapOr over the three).
CREATE INDEX idx_discogs_record_artist_trgm ON discogs_record USING gin (artist gin_trgm_ops);
CREATE INDEX idx_discogs_record_title_trgm ON discogs_record USING gin (title gin_trgm_ops);
CREATE INDEX idx_discogs_record_label_trgm ON discogs_record USING gin (label gin_trgm_ops);

-- genre_style: the JSON text of the arrays, as the search casts it.
CREATE INDEX idx_discogs_record_genres_trgm ON discogs_record USING gin ((genres::text) gin_trgm_ops);
CREATE INDEX idx_discogs_record_styles_trgm ON discogs_record USING gin ((styles::text) gin_trgm_ops);

-- min_price/max_price, and the price sorts.
CREATE INDEX idx_discogs_listing_record_price ON discogs_listing (record_price);

-- The year sorts walk records in year order and stop after one page.
CREATE INDEX idx_discogs_record_year ON discogs_record (year);
