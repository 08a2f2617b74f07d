-- The needledrop tables. The server never creates or alters tables; load
-- this once into a fresh database (psql -f db/schema.sql). The same tables
-- are read and written by the analysis services.

CREATE TABLE discogs_record (
    id              bigserial PRIMARY KEY,
    discogs_id      text NOT NULL,
    artist          text NOT NULL,
    title           text NOT NULL,
    format          text DEFAULT '',
    label           text,
    catno           text,
    wants           bigint DEFAULT 0,
    haves           bigint DEFAULT 0,
    added           timestamptz DEFAULT CURRENT_TIMESTAMP,
    genres          jsonb DEFAULT '[]',
    styles          jsonb DEFAULT '[]',
    suggested_price text DEFAULT '',
    year            bigint,
    created_at      timestamptz,
    updated_at      timestamptz
);
CREATE UNIQUE INDEX idx_discogs_record_discogs_id ON discogs_record (discogs_id);

CREATE TABLE discogs_seller (
    id         bigserial PRIMARY KEY,
    name       text NOT NULL,
    currency   text NOT NULL,
    created_at timestamptz,
    updated_at timestamptz
);
-- Sellers are looked up by name when listings are stored and searched.
CREATE INDEX idx_discogs_seller_name ON discogs_seller (name);

CREATE TABLE discogs_listing (
    id               bigserial PRIMARY KEY,
    seller_id        bigint NOT NULL REFERENCES discogs_seller (id),
    record_id        bigint NOT NULL REFERENCES discogs_record (id),
    record_price     decimal(6,2) NOT NULL,
    media_condition  text NOT NULL,
    score            decimal(6,2) DEFAULT 0.00,
    kept             boolean DEFAULT false,
    evaluated        boolean DEFAULT false,
    predicted_keeper boolean DEFAULT false,
    created_at       timestamptz,
    updated_at       timestamptz
);
-- (seller_id, record_id) also serves the lookup of an existing listing
-- before a new one is stored.
CREATE INDEX idx_discogs_listing_seller_record ON discogs_listing (seller_id, record_id);
CREATE INDEX idx_discogs_listing_record_id ON discogs_listing (record_id);
CREATE INDEX idx_discogs_listing_score ON discogs_listing (score);
CREATE INDEX idx_discogs_listing_created_at ON discogs_listing (created_at);

CREATE TABLE discogs_recordoftheday (
    id                    bigserial PRIMARY KEY,
    date                  date,
    listing_id            bigint NOT NULL REFERENCES discogs_listing (id),
    created_at            timestamptz,
    model_score           double precision,
    entropy_measure       double precision,
    system_temperature    double precision,
    utility_term          double precision,
    entropy_term          double precision,
    free_energy           double precision,
    selection_probability double precision,
    total_candidates      bigint,
    cluster_count         bigint,
    selection_method      text DEFAULT 'thermodynamic_boltzmann',
    desirability_votes    jsonb DEFAULT '[]',
    novelty_votes         jsonb DEFAULT '[]',
    average_desirability  double precision DEFAULT 0.0,
    average_novelty       double precision DEFAULT 0.0
);
CREATE UNIQUE INDEX idx_discogs_recordoftheday_date ON discogs_recordoftheday (date);
CREATE INDEX idx_discogs_recordoftheday_listing_id ON discogs_recordoftheday (listing_id);

CREATE TABLE discogs_recommendationmodel (
    id              bigserial PRIMARY KEY,
    created_at      timestamptz,
    updated_at      timestamptz,
    model_data      bytea,
    vectorizer_data bytea,
    scaler_data     bytea,
    feature_names   jsonb DEFAULT '[]',
    last_accuracy   double precision DEFAULT 0.0,
    model_version   text DEFAULT 'v1.0'
);
-- The newest model is read by updated_at.
CREATE INDEX idx_discogs_recommendationmodel_updated_at ON discogs_recommendationmodel (updated_at);

CREATE TABLE discogs_recommendationmetrics (
    id           bigserial PRIMARY KEY,
    session_date timestamptz,
    accuracy     double precision,
    precision    double precision,
    num_samples  bigint,
    notes        text
);
CREATE INDEX idx_discogs_recommendationmetrics_session_date ON discogs_recommendationmetrics (session_date);
