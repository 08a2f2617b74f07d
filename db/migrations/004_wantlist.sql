-- The collector's wantlist and the listings found for it.
--
-- wantlist: one row per wanted record. `value` is the record_id form field
-- of POST /add-to-wantlist/ as sent; `record_id` is the stored record it
-- names (by discogs_record.id, else by discogs_id, the release number), or
-- NULL while it names none. A record stored later with that release number
-- resolves the entry (trigger below), so a release can be wanted before it
-- was ever crawled.
--
-- wantlist_match: one row per listing of a wanted record stored after the
-- record was wanted. Made by a trigger in the transaction that inserts the
-- listing, so every writer of discogs_listing (the crawl, the other
-- services, psql) makes matches, and a rolled-back insert makes none.
-- Matches take ids in commit order (the advisory lock below), so a reader
-- that has seen match n and asks for ids above n misses none: the id is
-- the resume point of a poller or an event stream.

CREATE TABLE wantlist (
    id        bigserial   PRIMARY KEY,
    value     text        NOT NULL,
    record_id bigint,
    added_at  timestamptz NOT NULL DEFAULT now()
);
-- The same value, or two values naming the same record, make one entry.
-- The value is indexed by its digest: any text is accepted, and a B-tree
-- key of a few kilobytes would be refused.
CREATE UNIQUE INDEX wantlist_value_key ON wantlist (md5(value));
CREATE UNIQUE INDEX wantlist_record_key ON wantlist (record_id);

CREATE TABLE wantlist_match (
    id          bigserial   PRIMARY KEY,
    listing_id  bigint      NOT NULL UNIQUE,
    wantlist_id bigint      NOT NULL REFERENCES wantlist (id) ON DELETE CASCADE,
    matched_at  timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX wantlist_match_wantlist_id ON wantlist_match (wantlist_id);

-- New records resolve the entries that name their release number.
CREATE FUNCTION wantlist_resolve_new_records() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  UPDATE wantlist w SET record_id = n.id
    FROM new_rows n
   WHERE w.record_id IS NULL AND md5(w.value) = md5(n.discogs_id) AND w.value = n.discogs_id;
  RETURN NULL;
END
$$;

-- New listings of wanted records become matches, once per listing. The
-- transaction-scoped lock, taken only when there is a match to make, is
-- held until commit: match ids are drawn and committed one transaction at
-- a time, so a higher id is never visible before a lower one. A writer
-- holding it should commit soon after (today each listing is stored in a
-- transaction of its own).
CREATE FUNCTION wantlist_match_new_listings() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM new_rows n JOIN wantlist w ON w.record_id = n.record_id) THEN
    PERFORM pg_advisory_xact_lock(hashtext('needledrop wantlist matches'));
    INSERT INTO wantlist_match (listing_id, wantlist_id)
    SELECT n.id, w.id FROM new_rows n JOIN wantlist w ON w.record_id = n.record_id
     ORDER BY n.id
    ON CONFLICT (listing_id) DO NOTHING;
  END IF;
  RETURN NULL;
END
$$;

-- Deleted records and listings.
CREATE FUNCTION wantlist_forget_records() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    UPDATE wantlist SET record_id = NULL WHERE record_id IS NOT NULL;
  ELSE
    UPDATE wantlist w SET record_id = NULL FROM old_rows o WHERE w.record_id = o.id;
  END IF;
  RETURN NULL;
END
$$;
CREATE FUNCTION wantlist_forget_listings() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'TRUNCATE' THEN
    DELETE FROM wantlist_match;
  ELSE
    DELETE FROM wantlist_match m USING old_rows o WHERE m.listing_id = o.id;
  END IF;
  RETURN NULL;
END
$$;

CREATE TRIGGER wantlist_resolve AFTER INSERT ON discogs_record
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wantlist_resolve_new_records();
CREATE TRIGGER wantlist_match AFTER INSERT ON discogs_listing
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION wantlist_match_new_listings();
CREATE TRIGGER wantlist_forget AFTER DELETE ON discogs_record
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION wantlist_forget_records();
CREATE TRIGGER wantlist_forget_truncate AFTER TRUNCATE ON discogs_record
  FOR EACH STATEMENT EXECUTE FUNCTION wantlist_forget_records();
CREATE TRIGGER wantlist_forget AFTER DELETE ON discogs_listing
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION wantlist_forget_listings();
CREATE TRIGGER wantlist_forget_truncate AFTER TRUNCATE ON discogs_listing
  FOR EACH STATEMENT EXECUTE FUNCTION wantlist_forget_listings();
