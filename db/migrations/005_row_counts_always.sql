-- The counting triggers of 001_row_counts.sql fire whatever the session's
-- replication role. Ordinary triggers are skipped by sessions with
-- session_replication_role = replica (logical replication's apply workers,
-- pg_restore --disable-triggers, some bulk loaders), and every row such a
-- session wrote stayed miscounted from then on.
--
-- Also two functions for `scripts/migrate --recount`, run in one
-- transaction: counting_triggers_always() sets the counting triggers back
-- to ENABLE ALWAYS where a tool changed them (ALTER TABLE ... ENABLE TRIGGER
-- ALL, as a restore with --disable-triggers ends, sets them to fire only for
-- ordinary sessions again); row_counts_recount() counts the tables and
-- repairs the counters that drifted.

-- The triggers that keep state for the server: row_counts_* here and
-- data_version_* (006_data_version.sql) on the listing, record and seller
-- tables. Returns those it changed, as 'table.trigger'.
CREATE FUNCTION counting_triggers_always() RETURNS SETOF text
LANGUAGE plpgsql AS $$
DECLARE
  t record;
BEGIN
  FOR t IN SELECT tgrelid::regclass AS tab, tgname
             FROM pg_trigger
            WHERE tgrelid IN ('discogs_record'::regclass, 'discogs_listing'::regclass, 'discogs_seller'::regclass)
              AND (tgname LIKE 'row\_counts\_%' OR tgname LIKE 'data\_version\_%')
              AND NOT tgisinternal AND tgenabled <> 'A'
            ORDER BY 1, 2
  LOOP
    EXECUTE format('ALTER TABLE %s ENABLE ALWAYS TRIGGER %I', t.tab, t.tgname);
    RETURN NEXT t.tab || '.' || t.tgname;
  END LOOP;
END
$$;

-- One row per counter: what row_counts held and what the table holds. A
-- counter whose sum differed now holds the true count (in its first slot,
-- all sixteen slots present again). Writers of both tables wait for the
-- caller's commit (readers do not), so no write is missed or counted twice;
-- run it in a READ COMMITTED transaction (the counts are taken after the
-- lock, in the statement's own snapshot).
CREATE FUNCTION row_counts_recount() RETURNS TABLE (counter text, kept bigint, counted bigint)
LANGUAGE plpgsql AS $$
#variable_conflict use_column
BEGIN
  LOCK TABLE discogs_record, discogs_listing IN SHARE ROW EXCLUSIVE MODE;
  RETURN QUERY
  WITH counted (counter, n) AS (
         VALUES ('records', (SELECT count(*) FROM discogs_record)),
                ('listings', (SELECT count(*) FROM discogs_listing)),
                ('unevaluated_listings', (SELECT count(*) FROM discogs_listing WHERE evaluated = false))),
       kept AS (SELECT counter, sum(n)::bigint AS n FROM row_counts GROUP BY counter),
       compared AS (SELECT c.counter, k.n AS kept, c.n AS counted FROM counted c LEFT JOIN kept k USING (counter)),
       repaired AS (
         INSERT INTO row_counts (counter, slot, n)
         SELECT d.counter, s.slot, CASE WHEN s.slot = 0 THEN d.counted ELSE 0 END
           FROM compared d CROSS JOIN generate_series(0, 15) AS s (slot)
          WHERE d.kept IS DISTINCT FROM d.counted
         ON CONFLICT ON CONSTRAINT row_counts_pkey DO UPDATE SET n = EXCLUDED.n)
  SELECT compared.counter, compared.kept, compared.counted FROM compared ORDER BY 1;
END
$$;

-- Takes SHARE ROW EXCLUSIVE on both tables (writers wait, readers do not).
SELECT count(*) FROM counting_triggers_always();
