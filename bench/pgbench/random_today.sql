-- /api/dashboard/listings/'s random half as sent today.
SELECT * FROM "discogs_listing" ORDER BY RANDOM() LIMIT 10;
