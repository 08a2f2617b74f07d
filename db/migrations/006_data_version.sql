-- A data version that moves with every write to the listing, record and
-- seller tables, for keeping derived answers (counts, replies) while the data
-- they came from stays the same.
--
-- Read, in the same snapshot as the data it stands for (the same statement,
-- or the same REPEATABLE READ transaction):
--   SELECT coalesce(sum(writes), 0)::bigint, coalesce(bit_xor(mark), 0) FROM data_version;
--
-- Every writing statement (INSERT, UPDATE, DELETE, TRUNCATE; also one that
-- changes no row) adds 1 to `writes` and XORs a fresh random 64-bit value into
-- `mark` of one slot, in the writer's own transaction: a rolled-back write
-- leaves the version as it was, and a reader sees the version of the rows
-- it sees. `writes` only grows on one server, for people and metrics; `mark`
-- tells apart two snapshots that saw different writes even where no order
-- holds between them (a primary and a replica can make two commits visible
-- in different orders, so equal sums of writes need not mean equal data).
-- Two different sets of writes share a mark with chance 2^-64.
--
-- Slots as in row_counts (001): a writer updates a slot no other open
-- transaction holds, so writers never queue behind a long crawl.
-- ENABLE ALWAYS: writers in the replica role move it too (and
-- `scripts/migrate --recount` sets the triggers back to ALWAYS where a tool
-- changed them: counting_triggers_always() of 005 covers data_version_*).

CREATE TABLE data_version (
    slot   int    PRIMARY KEY,
    writes bigint NOT NULL DEFAULT 0,
    mark   bigint NOT NULL DEFAULT 0
) WITH (fillfactor = 50);  -- room for HOT updates

INSERT INTO data_version (slot) SELECT generate_series(0, 15);

CREATE FUNCTION data_version_bump() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
  chosen int;
  -- 64 random bits: the first and last eight hex digits of a random UUID
  -- (its fixed version and variant digits lie between). No md5: a server
  -- in FIPS mode refuses it, and every write would fail.
  u text := gen_random_uuid()::text;
BEGIN
  SELECT slot INTO chosen FROM data_version
   ORDER BY slot = pg_backend_pid() % 16 DESC, slot
   LIMIT 1
   FOR UPDATE SKIP LOCKED;
  IF chosen IS NULL THEN
    -- Every slot is held by another open transaction: wait for ours.
    chosen := pg_backend_pid() % 16;
  END IF;
  UPDATE data_version
     SET writes = writes + 1,
         mark = mark # ('x' || left(u, 8) || right(u, 8))::bit(64)::bigint
   WHERE slot = chosen;
  RETURN NULL;
END
$$;

CREATE TRIGGER data_version_write AFTER INSERT OR UPDATE OR DELETE ON discogs_listing
  FOR EACH STATEMENT EXECUTE FUNCTION data_version_bump();
CREATE TRIGGER data_version_truncate AFTER TRUNCATE ON discogs_listing
  FOR EACH STATEMENT EXECUTE FUNCTION data_version_bump();
CREATE TRIGGER data_version_write AFTER INSERT OR UPDATE OR DELETE ON discogs_record
  FOR EACH STATEMENT EXECUTE FUNCTION data_version_bump();
CREATE TRIGGER data_version_truncate AFTER TRUNCATE ON discogs_record
  FOR EACH STATEMENT EXECUTE FUNCTION data_version_bump();
CREATE TRIGGER data_version_write AFTER INSERT OR UPDATE OR DELETE ON discogs_seller
  FOR EACH STATEMENT EXECUTE FUNCTION data_version_bump();
CREATE TRIGGER data_version_truncate AFTER TRUNCATE ON discogs_seller
  FOR EACH STATEMENT EXECUTE FUNCTION data_version_bump();

ALTER TABLE discogs_listing ENABLE ALWAYS TRIGGER data_version_write, ENABLE ALWAYS TRIGGER data_version_truncate;
ALTER TABLE discogs_record ENABLE ALWAYS TRIGGER data_version_write, ENABLE ALWAYS TRIGGER data_version_truncate;
ALTER TABLE discogs_seller ENABLE ALWAYS TRIGGER data_version_write, ENABLE ALWAYS TRIGGER data_version_truncate;

