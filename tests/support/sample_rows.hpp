#pragma once
// Sample rows for database tests: a DatabaseTest fixture whose calls insert
// a seller, record, listing or record of the day in one line. Each insert
// that fails fails the test (without stopping it); the row comes back as
// stored, its ID and defaults read back.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "core/timestamp.hpp"
#include "models/models.hpp"
#include "support/test_database.hpp"

namespace nd::test {

class SampleRowsTest : public DatabaseTest {
 protected:
  // Inserts any record as it is.
  template <class M>
  static M stored(M row) {
    auto st = db().insert(row);
    EXPECT_TRUE(st) << st.error().message();
    return row;
  }

  static models::Seller stored_seller(std::string name, std::string currency = "EUR");
  static models::Record stored_record(std::string discogs_id, std::string artist, std::string title);
  // In "Mint (M)" condition.
  static models::Listing stored_listing(std::uint64_t seller_id, std::uint64_t record_id, double price);
  static models::RecordOfTheDay stored_day(std::uint64_t listing_id,
                                           Timestamp date = Timestamp::utc_date(2024, 7, 1));
};

}  // namespace nd::test
