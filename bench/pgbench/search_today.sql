-- /search/results/ with no filter, as the server sends it today: the count,
-- the first page, and the record and seller preloads of that page.
SELECT count(*) FROM "discogs_listing";
SELECT "discogs_listing"."id", "discogs_listing"."seller_id", "discogs_listing"."record_id", "discogs_listing"."record_price", "discogs_listing"."media_condition", "discogs_listing"."score", "discogs_listing"."kept", "discogs_listing"."evaluated", "discogs_listing"."predicted_keeper", "discogs_listing"."created_at", "discogs_listing"."updated_at" FROM "discogs_listing" ORDER BY score DESC LIMIT 20;
SELECT * FROM "discogs_record" WHERE "discogs_record"."id" = ANY(ARRAY(SELECT record_id FROM "discogs_listing" ORDER BY score DESC LIMIT 20));
SELECT * FROM "discogs_seller" WHERE "discogs_seller"."id" = ANY(ARRAY(SELECT seller_id FROM "discogs_listing" ORDER BY score DESC LIMIT 20));
