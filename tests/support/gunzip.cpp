/*
 * Inflates a gzip body held in memory, 4096 output bytes at a time, and returns a marker text
 * instead of throwing when the input is not exactly one whole member.
 */
#include "support/gunzip.hpp"

#include <zlib.h>

namespace nd::test {

std::string gunzip(const std::string& coded) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept only a gzip wrapper.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<not gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
  z.avail_in = static_cast<uInt>(coded.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Cut-short input never reaches the stream end, and trailing bytes leave avail_in above zero.
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return whole ? out : "<not gzip>";
}

}  // namespace nd::test
