/*
 * Speaks HTTP/1.x over blocking loopback sockets and parses replies by hand, so tests see the
 * bytes as the server framed them. Connection gathers input in one buffer through fill(), and its
 * read methods differ in when they stop and in what they take out of that buffer. The free
 * function request() does a whole exchange on a fresh connection and hands the collected text to
 * parse_reply. Failures surface as std::runtime_error, often with the text received so far.
 * TestServer supplies the port to connect to.
 */
#include "support/http_client.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http/headers.hpp"

namespace nd::test {
namespace {

// Reads errno, so call it directly after the failed system call, before anything else can
// overwrite it.
[[noreturn]] void fail_io(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// The offset returned is that of the first body byte, just past the blank line, or npos while the
// head is still incomplete.
std::size_t header_end(const std::string& text) {
  auto end = text.find("\r\n\r\n");
  return end == std::string::npos ? end : end + 4;
}

// Parses "Name: value" lines after the status line.
void parse_head(const std::string& head, HttpReply& reply) {
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    throw std::runtime_error("bad status line: " + status_line);
  }
  // In "HTTP/1.1 404 Not Found" the code occupies offsets 9 to 11, which is why the check above
  // asks for at least 12 characters.
  reply.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next - pos);
    pos = next + 2;
    if (line.empty()) break;
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.emplace_back(line.substr(0, colon), value);
  }
}

// Decodes a complete chunked body; nothing when it is incomplete.
std::optional<std::pair<std::string, std::size_t>> dechunk(const std::string& text, std::size_t pos) {
  // Traced for "5\r\nhello\r\n0\r\n\r\n" from offset 0: the size line gives 5 and moves pos to 3,
  // the data and its line end move it to 10, and the zero chunk ends the body. The result is
  // "hello" with 15, the offset just past the body.
  std::string body;
  for (;;) {
    auto line_end = text.find("\r\n", pos);
    if (line_end == std::string::npos) return std::nullopt;
    // Chunk sizes are hexadecimal, so "1a" means 26 bytes. Parsing stops at the first character
    // that is not a hex digit, which skips a chunk extension after a semicolon.
    std::size_t size = std::stoul(text.substr(pos, line_end - pos), nullptr, 16);
    pos = line_end + 2;
    if (size == 0) {
      auto trailer_end = text.find("\r\n", pos);
      if (trailer_end == std::string::npos) return std::nullopt;
      return std::make_pair(body, trailer_end + 2);
    }
    if (text.size() < pos + size + 2) return std::nullopt;
    body += text.substr(pos, size);
    pos += size + 2;
  }
}

bool is_chunked(const HttpReply& reply) { return http::iequals(reply.header("Transfer-Encoding"), "chunked"); }

// These replies end at the blank line whatever their headers say. A HEAD reply may announce a
// Content-Length with no bytes behind it, and waiting for them would run into the time limit.
bool bodyless(const HttpReply& reply, bool head_request) {
  return head_request || reply.status / 100 == 1 || reply.status == 204 || reply.status == 304;
}

}  // namespace

std::string HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::iequals(n, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpReply::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (http::iequals(n, name)) out.push_back(v);
  }
  return out;
}

bool HttpReply::has_header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (http::iequals(n, name)) return true;
  }
  return false;
}

HttpReply parse_reply(const std::string& text, bool head_request) {
  auto end = header_end(text);
  if (end == std::string::npos) throw std::runtime_error("reply without a complete head: " + text);
  HttpReply reply;
  parse_head(text.substr(0, end), reply);
  if (bodyless(reply, head_request)) return reply;
  // Chunked framing is tested first, so it wins when a reply also carries a Content-Length.
  if (is_chunked(reply)) {
    auto body = dechunk(text, end);
    if (!body) throw std::runtime_error("incomplete chunked body");
    reply.body = std::move(body->first);
  } else if (reply.has_header("Content-Length")) {
    reply.body = text.substr(end, std::stoul(reply.header("Content-Length")));
  } else {
    reply.body = text.substr(end);
  }
  return reply;
}

Connection::Connection(unsigned short port, std::chrono::seconds limit, int receive_buffer) : limit_(limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) fail_io("socket");
  if (receive_buffer > 0 && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
    fail_io("setsockopt");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail_io("connect");
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error; without it SIGPIPE could end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_io("send");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Closes only the sending half: the server sees end of input while its reply can still be read.
void Connection::close_write() { ::shutdown(fd_, SHUT_WR); }

bool Connection::fill() {
  pollfd p{fd_, POLLIN, 0};
  // The limit covers one wait for data, not a whole reply, so a server that keeps trickling bytes
  // can take longer in total.
  int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit_).count()));
  if (ready == 0) throw std::runtime_error("no reply within the time limit; got so far: " + buffer_);
  if (ready < 0) fail_io("poll");
  char chunk[8192];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) {
    // A reset counts as end of stream, so bytes already buffered are still available to the
    // caller.
    if (errno == ECONNRESET) return false;
    fail_io("recv");
  }
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return n > 0;
}

std::string Connection::read_until(std::string_view marker) {
  // Searches the whole buffer and removes nothing, so a marker left from an earlier read matches
  // at once.
  while (buffer_.find(marker) == std::string::npos) {
    if (!fill()) throw std::runtime_error("connection closed before \"" + std::string(marker) + "\": " + buffer_);
  }
  return buffer_;
}

std::string Connection::read_all() {
  while (fill()) {
  }
  // Hands over the buffer and leaves it empty, including bytes that earlier read_until calls left
  // there.
  return std::exchange(buffer_, {});
}

HttpReply Connection::read_reply(bool head_request) {
  for (;;) {
    auto end = header_end(buffer_);
    if (end != std::string::npos) {
      HttpReply reply;
      parse_head(buffer_.substr(0, end), reply);
      // npos means the body is not complete yet. In that case the loop reads more and parses again
      // from the start of the buffer.
      std::size_t consumed = std::string::npos;
      if (bodyless(reply, head_request)) {
        consumed = end;
      } else if (is_chunked(reply)) {
        if (auto body = dechunk(buffer_, end)) {
          reply.body = std::move(body->first);
          consumed = body->second;
        }
      } else {
        // Without a Content-Length the body is taken as empty, because on a connection that stays
        // open nothing else marks its end.
        std::size_t length = std::stoul(reply.header("Content-Length").empty() ? "0" : reply.header("Content-Length"));
        if (buffer_.size() >= end + length) {
          reply.body = buffer_.substr(end, length);
          consumed = end + length;
        }
      }
      if (consumed != std::string::npos) {
        // Removes just this reply, so the start of a following one on the same connection stays
        // for the next call.
        buffer_.erase(0, consumed);
        return reply;
      }
    }
    if (!fill()) throw std::runtime_error("connection closed inside a reply: " + buffer_);
  }
}

HttpReply request(unsigned short port, std::string_view method, std::string_view target,
                  const std::vector<std::string>& header_lines, std::string_view body) {
  // Connection: close is what lets read_all below finish, as it reads until the server hangs up.
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n", method, target, port);
  for (const auto& line : header_lines) text += line + "\r\n";
  if (!body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  Connection c(port);
  c.send(text);
  return parse_reply(c.read_all(), method == "HEAD");
}

TestServer::TestServer(const http::Router& router, http::ServerOptions options) : server_(router, options) {
  // Port 0 lets the system pick a free port, so the real number can be asked for only after listen
  // succeeds.
  auto listening = server_.listen("127.0.0.1:0");
  if (!listening) throw std::runtime_error(listening.error().message());
  port_ = server_.port();
  server_.start();
}

TestServer::~TestServer() { server_.stop(); }

}  // namespace nd::test
