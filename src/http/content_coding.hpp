#pragma once
// gzip content coding of replies: what the client accepts (Accept-Encoding
// with its q-values) and the compression itself (zlib's deflate in the gzip
// wrapper), whole or as a stream.

#include <memory>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace nd::http {

// True when the Accept-Encoding text admits gzip: "gzip" or "x-gzip" with a
// q-value above 0, or "*" above 0 with gzip not named. No header, an empty
// one, "identity" or "gzip;q=0" mean plain.
bool accepts_gzip(std::string_view accept_encoding);

// Adds "Vary: Accept-Encoding" unless a Vary field already names it.
void vary_on_accept_encoding(Headers& headers);

// The whole text as one gzip member.
std::string gzip(std::string_view plain);

// A gzip member written piece by piece: push() returns the compressed bytes
// ready so far (often none: deflate keeps its window), finish() the rest and
// the trailer. Memory stays zlib's own (about 256 KiB) whatever the length.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  std::string push(std::string_view plain);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nd::http
