-- The seller history in the database, for instances that share it
-- (SELLER_HISTORY_STORE=database): one row per seller holding what the
-- history file holds for that seller. Crawls update a row under its row
-- lock, so two instances ending crawls of one seller both keep their IDs.

CREATE TABLE IF NOT EXISTS seller_history (
    seller         text     PRIMARY KEY,        -- exact, case-sensitive
    last_inventory date     NOT NULL,           -- local date of the last merge
    record_ids     bigint[] NOT NULL DEFAULT '{}'  -- newest crawl first
);
