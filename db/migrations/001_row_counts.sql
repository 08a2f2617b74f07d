-- Exact row counts kept by the database itself, so that reading the number
-- of listings, records or unevaluated listings never scans a table.
--
-- Each counter is spread over kSlots rows ("slots"), summed on read. A
-- writing statement adds its delta to a slot no other open transaction holds
-- (FOR UPDATE SKIP LOCKED, preferring the slot of its backend so a
-- transaction keeps reusing the row it already locked): two sessions
-- inserting at once never wait for each other's commit. Statement-level
-- triggers with transition tables make every writer count, psql included.
--
-- Read:  SELECT counter, sum(n)::bigint FROM row_counts GROUP BY counter;
-- Counters: 'records' (discogs_record), 'listings' (discogs_listing),
-- 'unevaluated_listings' (discogs_listing WHERE evaluated = false).

CREATE TABLE row_counts (
    counter text   NOT NULL,
    slot    int    NOT NULL,
    n       bigint NOT NULL DEFAULT 0,
    PRIMARY KEY (counter, slot)
) WITH (fillfactor = 50);  -- room for HOT updates: each delta writes a new row version

-- Adds delta to one unlocked slot of the counter.
CREATE FUNCTION row_counts_add(p_counter text, delta bigint) RETURNS void
LANGUAGE plpgsql AS $$
DECLARE
  chosen int;
BEGIN
  IF delta = 0 THEN
    RETURN;
  END IF;
  SELECT slot INTO chosen FROM row_counts
   WHERE counter = p_counter
   ORDER BY slot = pg_backend_pid() % 16 DESC, slot
   LIMIT 1
   FOR UPDATE SKIP LOCKED;
  IF chosen IS NULL THEN
    -- Every slot is held by another open transaction: wait for ours.
    chosen := pg_backend_pid() % 16;
  END IF;
  UPDATE row_counts SET n = n + delta WHERE counter = p_counter AND slot = chosen;
END
$$;

CREATE FUNCTION row_counts_reset(p_counter text) RETURNS void
LANGUAGE sql AS $$
  UPDATE row_counts SET n = 0 WHERE counter = p_counter;
$$;

CREATE FUNCTION row_counts_record_insert() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM row_counts_add('records', (SELECT count(*) FROM new_rows));
  RETURN NULL;
END
$$;

CREATE FUNCTION row_counts_record_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM row_counts_add('records', -(SELECT count(*) FROM old_rows));
  RETURN NULL;
END
$$;

CREATE FUNCTION row_counts_record_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM row_counts_reset('records');
  RETURN NULL;
END
$$;

CREATE FUNCTION row_counts_listing_insert() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  total bigint;
  unevaluated bigint;
BEGIN
  SELECT count(*), count(*) FILTER (WHERE evaluated = false) INTO total, unevaluated FROM new_rows;
  PERFORM row_counts_add('listings', total);
  PERFORM row_counts_add('unevaluated_listings', unevaluated);
  RETURN NULL;
END
$$;

-- Updates change only the unevaluated count (evaluated may go either way,
-- or to and from NULL, which is not counted as unevaluated).
CREATE FUNCTION row_counts_listing_update() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM row_counts_add('unevaluated_listings',
                         (SELECT count(*) FROM new_rows WHERE evaluated = false)
                         - (SELECT count(*) FROM old_rows WHERE evaluated = false));
  RETURN NULL;
END
$$;

CREATE FUNCTION row_counts_listing_delete() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  total bigint;
  unevaluated bigint;
BEGIN
  SELECT count(*), count(*) FILTER (WHERE evaluated = false) INTO total, unevaluated FROM old_rows;
  PERFORM row_counts_add('listings', -total);
  PERFORM row_counts_add('unevaluated_listings', -unevaluated);
  RETURN NULL;
END
$$;

CREATE FUNCTION row_counts_listing_truncate() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
  PERFORM row_counts_reset('listings');
  PERFORM row_counts_reset('unevaluated_listings');
  RETURN NULL;
END
$$;

-- Writers wait while the triggers go in and the counts are seeded, so no
-- row is counted twice or missed; readers go on.
LOCK TABLE discogs_record, discogs_listing IN SHARE ROW EXCLUSIVE MODE;

CREATE TRIGGER row_counts_insert AFTER INSERT ON discogs_record
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION row_counts_record_insert();
CREATE TRIGGER row_counts_delete AFTER DELETE ON discogs_record
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION row_counts_record_delete();
CREATE TRIGGER row_counts_truncate AFTER TRUNCATE ON discogs_record
  FOR EACH STATEMENT EXECUTE FUNCTION row_counts_record_truncate();

CREATE TRIGGER row_counts_insert AFTER INSERT ON discogs_listing
  REFERENCING NEW TABLE AS new_rows FOR EACH STATEMENT EXECUTE FUNCTION row_counts_listing_insert();
CREATE TRIGGER row_counts_update AFTER UPDATE ON discogs_listing
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION row_counts_listing_update();
CREATE TRIGGER row_counts_delete AFTER DELETE ON discogs_listing
  REFERENCING OLD TABLE AS old_rows FOR EACH STATEMENT EXECUTE FUNCTION row_counts_listing_delete();
CREATE TRIGGER row_counts_truncate AFTER TRUNCATE ON discogs_listing
  FOR EACH STATEMENT EXECUTE FUNCTION row_counts_listing_truncate();

-- Sixteen slots per counter, the first seeded with today's count.
INSERT INTO row_counts (counter, slot, n)
SELECT c.counter, s.slot, CASE WHEN s.slot = 0 THEN c.n ELSE 0 END
FROM (VALUES ('records', (SELECT count(*) FROM discogs_record)),
             ('listings', (SELECT count(*) FROM discogs_listing)),
             ('unevaluated_listings', (SELECT count(*) FROM discogs_listing WHERE evaluated = false))) AS c (counter, n)
CROSS JOIN generate_series(0, 15) AS s (slot);
