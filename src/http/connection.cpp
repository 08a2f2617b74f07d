// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/connection.hpp"

#include <chrono>
#include <exception>
#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "http/dispatch.hpp"
#include "http/reply_head.hpp"
#include "http/trusted_proxies.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

Connection::Connection(tcp::socket&& socket, ServerState& server) : stream_(std::move(socket)), server_(server) {
  beast::error_code ec;
  auto endpoint = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = normalize_ip(endpoint.address().to_string()).value_or(endpoint.address().to_string());
}

void Connection::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
}

void Connection::close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    self->stream_.close();
  });
}

void Connection::read_header() {
  parser_.emplace();  // the default limits: 1 MiB body, 8 KiB header
  stream_.expires_after(server_.options.read_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(beast::error_code ec) {
  if (ec) return on_read_error(ec);
  const auto& head = parser_->get();
  if (head.version() >= 11 && iequals(head[bhttp::field::expect], "100-continue")) {
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    bhttp::async_write(stream_, *interim, [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
      if (wec) return self->stream_.close();
      self->read_body();
    });
    return;
  }
  read_body();
}

void Connection::read_body() {
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void Connection::on_read_error(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return reply_and_close(413, "413 Request Entity Too Large");
  if (ec == bhttp::error::header_limit) return reply_and_close(431, "431 Request Header Fields Too Large");
  bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  if (malformed) return reply_and_close(400, "400 Bad Request");
  // Closed by the client, timed out, reset or shut down: nothing to answer.
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void Connection::on_read(beast::error_code ec) {
  if (ec) return on_read_error(ec);
  // The handler may run for minutes; each write sets its own limit.
  stream_.expires_never();
  auto message = parser_->release();
  keep_alive_ = message.keep_alive();
  version_ = message.version();
  Headers headers;
  for (const auto& field : message) headers.add(field.name_string(), field.value());
  auto request = Request::make(std::string(message.method_string()), message.target(),
                               fmt::format("HTTP/{}.{}", version_ / 10, version_ % 10), std::move(headers),
                               std::move(message.body()), peer_);
  if (!request) return reply_and_close(400, "400 Bad Request");
  run_on_worker(server_, [self = shared_from_this(), request = std::move(*request)]() mutable { self->serve(request); });
}

void Connection::reply_and_close(unsigned status, std::string text) {
  auto reply = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
  reply->set(bhttp::field::content_type, kTextContentType);
  reply->set(bhttp::field::date, http_date());
  reply->keep_alive(false);
  reply->body() = std::move(text);
  reply->prepare_payload();
  stream_.expires_after(server_.options.write_timeout);
  bhttp::async_write(stream_, *reply,
                     [self = shared_from_this(), reply](beast::error_code, std::size_t) { self->finish(); });
}

// Stop sending, then read off (a bounded amount of) whatever the client
// still sends, so that closing does not reset the connection before the
// client has read the reply.
void Connection::finish() {
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(std::chrono::seconds(5));
  drain(std::make_shared<std::array<char, 4096>>(), 0);
}

void Connection::drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t total) {
  constexpr std::size_t kDrainLimit = 4 << 20;
  stream_.async_read_some(net::buffer(*scratch),
                          [self = shared_from_this(), scratch, total](beast::error_code ec, std::size_t n) {
                            if (ec || total + n > kDrainLimit) return self->stream_.close();
                            self->drain(scratch, total + n);
                          });
}

void Connection::serve(Request& request) {
  Response response = route(server_.router, request);
  bool sent = send(request, response);
  if (sent && keep_alive_ && !server_.is_stopping()) {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
  } else {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->finish(); });
  }
}

beast::error_code Connection::run_io(const std::function<void(Done)>& start) {
  std::promise<beast::error_code> promise;
  auto result = promise.get_future();
  net::post(stream_.get_executor(), [this, &start, &promise] {
    stream_.expires_after(server_.options.write_timeout);
    start([&promise](beast::error_code ec) { promise.set_value(ec); });
  });
  return result.get();
}

bool Connection::send(const Request& request, Response& response) {
  bool head = request.method() == "HEAD";
  if (response.streaming()) return send_stream(head, response);

  unsigned status = wire_status(response.status());
  bhttp::response<bhttp::string_body> message;
  message.result(status);
  message.version(version_);
  copy_headers(response.headers(), message);
  message.keep_alive(keep_alive_);
  if (!bodyless_status(status)) {
    message.body() = response.body();
    message.prepare_payload();
  }
  auto ec = run_io([&](Done done) {
    auto handler = [done](beast::error_code e, std::size_t) { done(e); };
    if (head) {
      auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(message);
      bhttp::async_write_header(stream_, *serializer, [done, serializer](beast::error_code e, std::size_t) { done(e); });
    } else {
      bhttp::async_write(stream_, message, handler);
    }
  });
  return !ec;
}

// Pieces go out as chunks (HTTP/1.1) or as raw bytes ended by closing the
// connection (HTTP/1.0).
class Connection::PieceWriter final : public BodyWriter {
 public:
  PieceWriter(Connection& c, bool chunked, bool discard) : c_(c), chunked_(chunked), discard_(discard) {}
  bool write(std::string_view piece) override {
    if (!ok_) return false;
    if (discard_ || piece.empty()) return true;
    auto ec = c_.run_io([&](Done done) {
      auto handler = [done](beast::error_code e, std::size_t) { done(e); };
      net::const_buffer buffer(piece.data(), piece.size());
      if (chunked_) {
        net::async_write(c_.stream_, bhttp::make_chunk(buffer), handler);
      } else {
        net::async_write(c_.stream_, buffer, handler);
      }
    });
    ok_ = !ec;
    return ok_;
  }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  Connection& c_;
  bool chunked_;
  bool discard_;
  bool ok_ = true;
};

bool Connection::send_stream(bool head, Response& response) {
  unsigned status = wire_status(response.status());
  bool chunked = version_ >= 11 && !bodyless_status(status);
  if (!chunked) keep_alive_ = false;
  bhttp::response<bhttp::empty_body> message;
  message.result(status);
  message.version(version_);
  copy_headers(response.headers(), message);
  message.keep_alive(keep_alive_);
  if (chunked) message.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> serializer(message);
  auto ec = run_io([&](Done done) {
    bhttp::async_write_header(stream_, serializer, [done](beast::error_code e, std::size_t) { done(e); });
  });

  PieceWriter writer(*this, chunked, head || bodyless_status(status));
  if (ec) writer.fail();
  try {
    response.producer()(writer);
  } catch (const std::exception& e) {
    log::info("[recovery] failure while streaming a reply: {}", e.what());
    writer.fail();
    keep_alive_ = false;
    return false;
  } catch (...) {
    log::info("[recovery] failure while streaming a reply");
    writer.fail();
    keep_alive_ = false;
    return false;
  }
  if (!writer.ok()) return false;
  if (chunked && !head) {
    ec = run_io([&](Done done) {
      net::async_write(stream_, bhttp::make_chunk_last(), [done](beast::error_code e, std::size_t) { done(e); });
    });
  }
  return !ec;
}

}  // namespace nd::http
