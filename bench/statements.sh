#!/usr/bin/env bash
# Times the search, dashboard and sample statements with EXPLAIN ANALYZE on
# a database loaded with bench/dataset.sql: the best of RUNS (3) executions
# of each, in milliseconds. Run it on a plain and on a migrated copy to
# compare (bench/README.md shows how).
#
#   bench/statements.sh DATABASE [plain|migrated]
set -euo pipefail
db=$1
kind=${2:-migrated}
runs=${RUNS:-3}

best() {  # best <label> <sql>
  local t best=
  for _ in $(seq "$runs"); do
    t=$(psql -X -At -d "$db" -c "EXPLAIN (ANALYZE, BUFFERS) $2" | awk '/^Execution Time/ { print $3 }')
    if [[ -z $best ]] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  printf '%-44s %10s ms\n' "$1" "$best"
}

L='"discogs_listing"'
JR='JOIN discogs_record ON discogs_listing.record_id = discogs_record.id'
TEXT() { echo "discogs_record.artist ILIKE '%$1%' OR discogs_record.title ILIKE '%$1%' OR discogs_record.label ILIKE '%$1%'"; }
GENRE="(discogs_record.genres::text ILIKE '%reggae%' OR discogs_record.styles::text ILIKE '%reggae%') AND (record_price BETWEEN 10 AND 20)"

if [[ $kind == plain ]]; then
  best "listings count" "SELECT count(*) FROM $L"
  best "records count" "SELECT count(*) FROM discogs_record"
  best "unevaluated count" "SELECT count(*) FROM $L WHERE evaluated = false"
  best "random 10 (ORDER BY RANDOM())" "SELECT * FROM $L ORDER BY RANDOM() LIMIT 10"
else
  best "listings count (row_counts)" "SELECT coalesce(sum(n), 0)::bigint FROM row_counts WHERE counter = 'listings'"
  best "all three counts (row_counts)" "SELECT counter, sum(n)::bigint FROM row_counts GROUP BY counter"
  best "random 10 (one round, 30 draws)" "SELECT * FROM $L WHERE id = ANY(ARRAY(SELECT l.id FROM (SELECT draw.id, min(draw.n) AS first_draw FROM (SELECT min(id) AS lo, max(id) AS hi FROM discogs_listing) AS bounds, LATERAL (SELECT bounds.lo + floor(random() * (bounds.hi - bounds.lo + 1))::bigint AS id, n FROM generate_series(1, 30) AS n) AS draw GROUP BY draw.id) AS d JOIN discogs_listing AS l ON l.id = d.id ORDER BY d.first_draw LIMIT 10))"
fi
best "q=tanaka count" "SELECT count(*) FROM $L $JR WHERE $(TEXT tanaka)"
best "q=tanaka page 1 (score)" "SELECT discogs_listing.* FROM $L $JR WHERE $(TEXT tanaka) ORDER BY score DESC LIMIT 20"
best "q=tanaka&sort=price_asc page 1" "SELECT discogs_listing.* FROM $L $JR WHERE $(TEXT tanaka) ORDER BY record_price ASC LIMIT 20"
best "genre reggae + price 10-20 count" "SELECT count(*) FROM $L $JR WHERE $GENRE"
best "genre reggae + price 10-20 page 1" "SELECT discogs_listing.* FROM $L $JR WHERE $GENRE ORDER BY score DESC LIMIT 20"
best "price 10-20 sort=price_asc page 3" "SELECT * FROM $L WHERE record_price BETWEEN 10 AND 20 ORDER BY record_price ASC LIMIT 20 OFFSET 40"
best "q=a count" "SELECT count(*) FROM $L $JR WHERE $(TEXT a)"
best "q=a&sort=year_desc page 3" "SELECT discogs_listing.* FROM $L $JR WHERE $(TEXT a) ORDER BY discogs_record.year DESC LIMIT 20 OFFSET 40"
best "sort=year_desc page 1 (no filter)" "SELECT discogs_listing.* FROM $L $JR ORDER BY discogs_record.year DESC LIMIT 20"
best "seller=seller17 count" "SELECT count(*) FROM $L JOIN discogs_seller ON discogs_listing.seller_id = discogs_seller.id WHERE discogs_seller.name ILIKE '%seller17%'"
best "condition=mint (m) count" "SELECT count(*) FROM $L WHERE media_condition ILIKE 'mint (m)'"
