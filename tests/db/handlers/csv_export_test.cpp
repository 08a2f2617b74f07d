/*
 * Drives the /export-listings route against a test database and compares the CSV it streams:
 * headers, quoting, number formats, row order, row limit and piece sizes. Most tests insert rows
 * through the fixture's helpers or raw SQL and read the whole body with get(). Two tests serve the
 * request themselves, because only their own BodyWriter can show where the body is cut and when
 * the producer stops. Expected rows begin with the listing id, so they depend on ids counting up
 * from 1 in insertion order. The last test posts forms to /add-to-wantlist/ and compares status
 * and JSON reply.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"

namespace nd::handlers::test {
namespace {

// Twelve columns, so an expected row has eleven commas outside quotes, and a missing value still
// leaves its empty cell. Lines end in a bare \n.
const std::string kHeaderLine =
    "Listing ID,Record Artist,Record Title,Record Label,Record Format,Record Year,Seller,Record Price,"
    "Media Condition,Score,Kept,Evaluated\n";

class CsvExport : public BrowseTest {
 protected:
  // Runs the export and hands the streamed body over piece by piece.
  std::vector<std::string> export_pieces(http::Response& res) {
    auto req = http::Request::make("GET", "/export-listings", "HTTP/1.1", {}, "", "127.0.0.1");
    EXPECT_TRUE(req);
    // After serve() the body is still a producer held by res; it runs further down, against a
    // writer that keeps the pieces apart.
    router_->serve(*req, res);
    struct Pieces final : http::BodyWriter {
      std::vector<std::string> list;
      bool write(std::string_view piece) override {
        // Copied into a string, so the list does not depend on the producer's buffer once write()
        // has returned.
        list.emplace_back(piece);
        return true;
      }
    } pieces;
    // EXPECT does not end the function, hence the second check: a reply that is not streamed gives
    // an empty list, and the caller's size check then ends the test.
    EXPECT_TRUE(res.streaming());
    if (res.streaming()) res.producer()(pieces);
    return pieces.list;
  }
};

TEST_F(CsvExport, HeadersAndHeaderLineOnlyForNoListings) {
  Reply r = get("/export-listings");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/csv");
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=listings_export.csv");
  // The size is not known until the rows have been written, so no length can be announced.
  EXPECT_FALSE(r.headers.has("Content-Length"));
  EXPECT_EQ(r.body, kHeaderLine);
}

TEST_F(CsvExport, CellsAndQuoting) {
  std::uint64_t s = seller("alice");
  std::uint64_t quoted = record(
      {.artist = "Simon, Garfunkel", .title = "Say \"Hi\"", .label = " Columbia", .year = 1970, .format = "LP, Album"});
  std::uint64_t plain = record({.artist = "Can", .title = "Tago Mago", .label = "United Artists"});  // no year
  // Becomes id 1 and so the last expected row; 12.5 is printed as 12.50 and the score 0 as 0.00.
  listing({.seller_id = s, .record_id = quoted, .price = 12.5, .condition = "Mint (M)", .score = 0, .kept = true});
  // Id 2: the score 3.14159 is cut to 3.14, and the missing year of its record leaves an empty
  // cell.
  listing({.seller_id = s, .record_id = plain, .price = 7, .condition = "Good (G)", .score = 3.14159, .evaluated = true});
  // A listing whose record and seller rows are gone.
  exec_unchecked(
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) VALUES (999, 999, 1, 'Poor (P)')");
  // A score that is not a number.
  test_database().exec("INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score) VALUES (" +
                       std::to_string(s) + ", " + std::to_string(plain) + ", 0.5, 'Fair (F)', 'NaN')");

  Reply r = get("/export-listings");
  // Newest first, ids 4 down to 1. A comma or a quote in a cell brings quotes around it, with
  // inner quotes doubled, and so does the leading space of " Columbia". Listing 3 keeps its row
  // with six empty cells, so a join must not drop it.
  EXPECT_EQ(r.body, kHeaderLine +
                        "4,Can,Tago Mago,United Artists,LP,,alice,0.50,Fair (F),NaN,false,false\n"
                        "3,,,,,,,1.00,Poor (P),0.00,false,false\n"
                        "2,Can,Tago Mago,United Artists,LP,,alice,7.00,Good (G),3.14,false,true\n"
                        "1,\"Simon, Garfunkel\",\"Say \"\"Hi\"\"\",\" Columbia\",\"LP, Album\",1970,alice,12.50,"
                        "Mint (M),0.00,true,false\n");
}

// The nullable columns: NULL reads as the zero value (no text, 0.00, false),
// as it did when the listings were loaded as records.
TEST_F(CsvExport, NullCellsAsZeroValues) {
  std::uint64_t s = seller("bob");
  // The listing takes its record id from the SELECT. The year is not set at all and comes out as
  // an empty cell, like the NULL label and format.
  test_database().exec(
      "INSERT INTO discogs_record (discogs_id, artist, title, format, label) VALUES ('n1', 'Moondog', 'H''art', NULL, NULL);"
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition, score, kept, evaluated) "
      "SELECT " + std::to_string(s) + ", id, 100.05, 'VG+', NULL, NULL, NULL FROM discogs_record WHERE discogs_id = 'n1'");
  Reply r = get("/export-listings");
  EXPECT_EQ(r.body, kHeaderLine + "1,Moondog,H'art,,,,bob,100.05,VG+,0.00,false,false\n");
}

TEST_F(CsvExport, NewestFiveThousandStreamedInBufferSizedPieces) {
  std::uint64_t s = seller("shop");
  std::uint64_t r = record({});
  // One row more than the export holds, with ids 1 to 5001 from a single statement.
  test_database().exec(
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
      "SELECT " + std::to_string(s) + ", " + std::to_string(r) + ", 9.99, 'Mint (M)' FROM generate_series(1, 5001)");

  http::Response res;
  std::vector<std::string> pieces = export_pieces(res);
  // With a single piece the loop below would check no size, and back() needs at least one piece.
  ASSERT_GE(pieces.size(), 2u);
  std::string body;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i + 1 < pieces.size()) {
      // Pieces are cut where the buffer is full, not at line ends, so a row may be spread over two
      // of them.
      EXPECT_EQ(pieces[i].size(), 4096u) << i;
    }
    body += pieces[i];
  }
  EXPECT_LE(pieces.back().size(), 4096u);

  std::vector<std::string> lines;
  // Text after the last newline would not be collected here; the final check on body.back() covers
  // that.
  for (std::size_t at = 0, end; (end = body.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(body.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 5001u);  // header + 5000
  // The 5000 rows run from id 5001 down to 2, so lines[5000] is listing 2 and listing 1 is
  // missing.
  EXPECT_EQ(lines[1].substr(0, 5), "5001,");
  EXPECT_EQ(lines[5000].substr(0, 2), "2,");  // the oldest listing is left out
  EXPECT_EQ(body.back(), '\n');
}

TEST_F(CsvExport, StopsWritingWhenTheClientGoesAway) {
  std::uint64_t s = seller("shop");
  std::uint64_t r = record({});
  // A row takes more than 40 bytes, so 500 rows fill at least five pieces of 4096. A producer that
  // ignored the false from write() would therefore make more than two calls.
  test_database().exec(
      "INSERT INTO discogs_listing (seller_id, record_id, record_price, media_condition) "
      "SELECT " + std::to_string(s) + ", " + std::to_string(r) + ", 9.99, 'Mint (M)' FROM generate_series(1, 500)");
  http::Response res;
  auto req = http::Request::make("GET", "/export-listings", "HTTP/1.1", {}, "", "127.0.0.1");
  ASSERT_TRUE(req);
  router_->serve(*req, res);
  struct GoneAfterFirst final : http::BodyWriter {
    int calls = 0;
    // Accepts the first piece and turns down the second.
    bool write(std::string_view) override { return ++calls == 1; }
  } gone;
  res.producer()(gone);
  EXPECT_EQ(gone.calls, 2);  // the failed piece is the last one offered
}

TEST_F(CsvExport, DatabaseFailureGivesTheHeaderLine) {
  test_database().exec("ALTER TABLE discogs_listing RENAME TO discogs_listing_away");
  Reply r = get("/export-listings");
  // Renamed back before the checks, so the table is restored whatever they find.
  test_database().exec("ALTER TABLE discogs_listing_away RENAME TO discogs_listing");
  // Status, type and body are the same as for an empty table.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/csv");
  EXPECT_EQ(r.body, kHeaderLine);
}

class Wantlist : public BrowseTest {};

TEST_F(Wantlist, FormFieldRecordIdOnly) {
  const std::string ok = R"({"message":"Added to wantlist!"})";
  const std::string missing = R"({"error":"No record ID provided"})";
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    std::string target;
    std::string content_type;
    std::string body;
    int status;
    std::string reply;
  };
  // A record_id counts as provided when its first form value is not empty; the text need not be a
  // number. A JSON body has no form fields, so its record_id is missing too.
  const Case cases[] = {
      {"/add-to-wantlist/", form, "record_id=42", 200, ok},
      {"/add-to-wantlist/", form, "record_id=not-a-number&record_id=", 200, ok},  // the first value counts
      {"/add-to-wantlist/", "multipart/form-data; boundary=XyZ",
       "--XyZ\r\nContent-Disposition: form-data; name=\"record_id\"\r\n\r\n7\r\n--XyZ--\r\n", 200, ok},
      {"/add-to-wantlist/", form, "record_id=", 400, missing},
      {"/add-to-wantlist/", form, "other=1", 400, missing},
      {"/add-to-wantlist/?record_id=42", form, "", 400, missing},  // the query string is not consulted
      {"/add-to-wantlist/", "application/json", R"({"record_id":42})", 400, missing},
  };
  for (const Case& c : cases) {
    Reply r = serve("POST", c.target, c.body, {{"Content-Type", c.content_type}});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
}

}  // namespace
}  // namespace nd::handlers::test
