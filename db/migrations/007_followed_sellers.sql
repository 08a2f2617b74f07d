-- Sellers the collector follows, crawled again on a schedule, and the
-- lease that lets one instance at a time crawl with a marketplace account.
--
-- followed_seller: one row per followed seller (exact, case-sensitive, as
-- sent) with what its latest scheduled crawl gave. A seller is due when it
-- was never crawled by the schedule, or when its latest crawl started at
-- least FOLLOW_CRAWL_INTERVAL ago; the schedule takes the due seller that
-- waited longest first. `last_outcome` is running while a crawl is under
-- way; the counts are those of the latest finished crawl (NULL after a
-- failed one: its error gives them).
--
-- crawl_lease: one row per marketplace account (the digest of its
-- consumer key). The instance named by `holder` may crawl followed sellers
-- with that account until `expires_at`; it renews the lease while it
-- crawls. A lease past its expiry is free, so an instance that died
-- holding one blocks the others only until then.

CREATE TABLE followed_seller (
    seller                 text        PRIMARY KEY,
    followed_at            timestamptz NOT NULL DEFAULT now(),
    last_crawl_started_at  timestamptz,
    last_crawl_finished_at timestamptz,
    last_outcome           text        CHECK (last_outcome IN ('running', 'finished', 'failed')),
    last_error             text,
    last_stored            bigint,
    last_failed            bigint
);
CREATE INDEX followed_seller_due ON followed_seller (last_crawl_started_at NULLS FIRST, followed_at);

CREATE TABLE crawl_lease (
    account    text        PRIMARY KEY,
    holder     text        NOT NULL,
    expires_at timestamptz NOT NULL
);
