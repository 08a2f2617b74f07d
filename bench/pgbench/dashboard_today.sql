-- /dashboard/'s database work as the server sends it today: three counts,
-- the newest model's accuracy and today's pick (a miss: the pick is made
-- by the recommender).
SELECT count(*) FROM "discogs_record";
SELECT count(*) FROM "discogs_listing";
SELECT count(*) FROM "discogs_listing" WHERE evaluated = false;
SELECT id, last_accuracy FROM "discogs_recommendationmodel" ORDER BY updated_at DESC, "discogs_recommendationmodel"."id" LIMIT 1;
SELECT * FROM "discogs_recordoftheday" WHERE date = CURRENT_DATE ORDER BY "discogs_recordoftheday"."id" LIMIT 1;
