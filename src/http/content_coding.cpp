/*
 * Decides from Accept-Encoding text whether a reply may be gzipped, marks replies as varying by
 * that header, and compresses them with zlib. The Accept-Encoding reader walks the comma and
 * semicolon lists as views into the caller's text, without copying. Compression goes through one
 * zlib state per stream: push feeds it, finish closes it, and both drain it through the same loop.
 */
#include "http/content_coding.hpp"

#include <charconv>
#include <stdexcept>

#include <zlib.h>

#include "core/ascii.hpp"

namespace nd::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one list member "coding;q=0.5;..." (1 without q; 0 for a
// q-value that is not a number, so a malformed one never turns gzip on).
double weight_of(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
    const auto eq = param.find('=');
    // Other parameters are skipped and the first q decides: "level=1;q=0.3" gives 0.3.
    if (eq == std::string_view::npos || !ascii::iequals(trim(param.substr(0, eq)), "q")) continue;
    const std::string_view value = trim(param.substr(eq + 1));
    double q = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), q);
    // The whole value has to parse, so "0.5x" counts as 0, and so does "1.5", which is not clamped
    // to 1.
    if (ec != std::errc() || end != value.data() + value.size() || q < 0 || q > 1) return 0;
    return q;
  }
  return 1;
}

// gzip wrapper (15 window bits + 16), default level and memory.
constexpr int kGzipWindowBits = 15 + 16;

}  // namespace

bool accepts_gzip(std::string_view accept_encoding) {
  double gzip_q = -1;  // not named
  double any_q = -1;
  while (!accept_encoding.empty()) {
    const auto comma = accept_encoding.find(',');
    std::string_view member = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view{} : accept_encoding.substr(comma + 1);
    const auto semi = member.find(';');
    const std::string_view coding = trim(member.substr(0, semi));
    const double q = weight_of(semi == std::string_view::npos ? std::string_view{} : member.substr(semi + 1));
    if (ascii::iequals(coding, "gzip") || ascii::iequals(coding, "x-gzip")) {
      gzip_q = std::max(gzip_q, q);
    } else if (coding == "*") {
      any_q = std::max(any_q, q);
    }
  }
  // A named gzip overrides the wildcard: "gzip;q=0, *" leaves gzip_q at 0 and any_q at 1, and the
  // answer is false.
  return gzip_q >= 0 ? gzip_q > 0 : any_q > 0;
}

void vary_on_accept_encoding(Headers& headers) {
  for (const auto& value : headers.get_all("Vary")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      // "Vary: *" already covers every request header, so nothing is added to it.
      if (ascii::iequals(trim(rest.substr(0, comma)), "Accept-Encoding") || trim(rest.substr(0, comma)) == "*") return;
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  headers.add("Vary", "Accept-Encoding");
}

struct GzipStream::State {
  z_stream z{};
  bool finished = false;

  // Runs deflate over `plain` with `flush`, appending what comes out.
  std::string run(std::string_view plain, int flush) {
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    char buf[16 * 1024];
    // A full buf means zlib may hold more output, so the loop goes on until a call leaves space in
    // it.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      const int rc = deflate(&z, flush);
      // Z_BUF_ERROR is let through: when output exactly fills buf, the extra call may find nothing
      // left to write.
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0 || z.avail_in > 0);
    return out;
  }
};

GzipStream::GzipStream() : state_(std::make_unique<State>()) {
  if (deflateInit2(&state_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
}

GzipStream::~GzipStream() { deflateEnd(&state_->z); }

std::string GzipStream::push(std::string_view plain) {
  // zlib rejects new input after Z_FINISH, so a late piece yields nothing here instead of making
  // run throw.
  if (plain.empty() || state_->finished) return {};
  return state_->run(plain, Z_NO_FLUSH);
}

std::string GzipStream::finish() {
  if (state_->finished) return {};
  // Set before the run, so a finish that throws is not tried again.
  state_->finished = true;
  return state_->run({}, Z_FINISH);
}

std::string gzip(std::string_view plain) {
  GzipStream stream;
  std::string out = stream.push(plain);
  out += stream.finish();
  return out;
}

}  // namespace nd::http
