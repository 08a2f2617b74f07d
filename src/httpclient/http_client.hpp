#pragma once
// Outgoing HTTP over libcurl: the marketplace crawler and the analysis
// services client both speak through this. One client is built at start-up
// and shared by every request task; it reuses connections between calls.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace nd::httpclient {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;  // read whole; nothing stays open after send returns
};

// The largest reply body read unless the client is told otherwise.
inline constexpr std::size_t kDefaultMaxReplyBytes = std::size_t{16} << 20;

class Client {
 public:
  // timeout bounds the whole exchange: connect, send, wait and read. A
  // reply body longer than max_reply_bytes fails the call (and is not read
  // further), so a misbehaving service cannot exhaust memory.
  explicit Client(std::chrono::milliseconds timeout, std::size_t max_reply_bytes = kDefaultMaxReplyBytes);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from many threads at once. Fails only when no complete
  // reply arrived (refused, reset, timed out: ErrorKind::timeout); any
  // status code is a successful exchange.
  Result<Response> send(const Request& request) const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace nd::httpclient
