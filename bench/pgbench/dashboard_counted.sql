-- /dashboard/'s database work after the migrations: the three counts in one
-- read of row_counts, then the same lookups as today.
SELECT counter, sum(n)::bigint FROM row_counts GROUP BY counter;
SELECT id, last_accuracy FROM "discogs_recommendationmodel" ORDER BY updated_at DESC, "discogs_recommendationmodel"."id" LIMIT 1;
SELECT * FROM "discogs_recordoftheday" WHERE date = CURRENT_DATE ORDER BY "discogs_recordoftheday"."id" LIMIT 1;
