// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

// The send path of a connection: the reply a worker hands over, the 503s
// and errors answered from the strand, and the polite end of a connection.
// Every write runs on the strand with the write time-out; no thread waits
// for one, except a worker producing a streamed body faster than the
// client reads it (connection_stream.cpp).

#include <array>
#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "http/connection.hpp"
#include "http/dispatch.hpp"
#include "http/log_field.hpp"
#include "http/reply_head.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using Reply = bhttp::response<bhttp::string_body>;

// A whole (not streamed) reply as it goes on the wire.
Reply wire_reply(const Response& response, unsigned version, bool keep_alive) {
  unsigned status = wire_status(response.status());
  Reply message;
  message.result(status);
  message.version(version);
  copy_headers(response.headers(), message);
  message.keep_alive(keep_alive);
  if (!bodyless_status(status)) {
    message.body() = response.body();
    message.prepare_payload();
  }
  return message;
}

// Writes the reply (its head only for HEAD) and then calls done(ec); the
// reply is kept until then.
template <class Stream, class Done>
void async_write_reply(Stream& stream, std::shared_ptr<Reply> message, bool head, Done done) {
  if (head) {
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*message);
    bhttp::async_write_header(stream, *serializer, [done, serializer, message](beast::error_code e, std::size_t) {
      done(e);
    });
  } else {
    bhttp::async_write(stream, *message, [done, message](beast::error_code e, std::size_t) { done(e); });
  }
}

// Retry-After for a request turned away: about as long as a request may
// wait in the queue.
std::string retry_after(const ServerOptions& options) {
  auto wait = std::chrono::ceil<std::chrono::seconds>(options.queue_wait).count();
  return std::to_string(std::max<std::int64_t>(1, wait));
}

}  // namespace

void Connection::serve(const std::shared_ptr<Exchange>& exchange) {
  CancellationScope scope(exchange->cancellation);
  Response response = route(server_.router, exchange->request);
  // A whole reply leaves the worker with nothing but cleanup: the client
  // may send its next request as soon as the reply reaches it. A streamed
  // one keeps the worker producing its body.
  if (!response.streaming()) WorkerPool::release_current();
  respond(exchange, response);
}

// Liveness and readiness answer however busy the workers are: the route
// waits (without blocking) until it can answer, then runs on the strand.
// The queue timer keeps the connection meanwhile, and bounds the wait.
void Connection::serve_here(std::shared_ptr<Exchange> exchange) {
  exchange_ = exchange;
  queue_timer_.expires_after(server_.options.queue_wait);
  queue_timer_.async_wait([self = shared_from_this(), exchange](beast::error_code wec) {
    if (!wec && self->exchange_ == exchange) self->turn_away(exchange, "not ready to answer in time");
  });
  // The step may keep its continuation past the connection, even past the
  // server: it holds neither.
  std::weak_ptr<Connection> weak = shared_from_this();
  std::weak_ptr<Exchange> weak_exchange = exchange;
  server_.router.when_ready(exchange->request, [weak, weak_exchange] {
    auto self = weak.lock();
    if (!self) return;
    net::dispatch(self->stream_.get_executor(), [self, weak_exchange] {
      auto exchange = weak_exchange.lock();
      if (!exchange || self->exchange_ != exchange) return;  // closed meanwhile
      Response response;
      {
        CancellationScope scope(exchange->cancellation);
        response = route(self->server_.router, exchange->request);
      }
      if (response.streaming() || response.subscribing()) {
        // The producer would wait for this very strand.
        log::info("[http] a reply answered on the I/O thread may not be streamed");
        response = Response();
        response.empty(500);
      }
      self->respond(exchange, response);
    });
  });
}

void Connection::respond(const std::shared_ptr<Exchange>& exchange, Response& response) {
  if (response.streaming()) return stream(exchange, response);
  if (response.subscribing()) return subscribe(exchange, response);
  auto message = std::make_shared<Reply>(wire_reply(response, exchange->version, exchange->keep_alive));
  bool head = exchange->request.method() == "HEAD";
  exchange->body.release();
  net::dispatch(stream_.get_executor(), [self = shared_from_this(), exchange, message, head] {
    self->keep_alive_ = exchange->keep_alive;
    self->stream_.expires_after(self->server_.options.write_timeout);
    async_write_reply(self->stream_, message, head,
                      [self, exchange](beast::error_code ec) { self->end_exchange(exchange, !ec); });
  });
}

// 503 (the route's own form, else plain text) with Retry-After; the
// connection is closed afterwards, which frees its socket too.
void Connection::turn_away(std::shared_ptr<Exchange> exchange, std::string_view why) {
  exchange_.reset();
  queue_timer_.cancel();
  const Request& request = exchange->request;
  server_.rejected_overload.fetch_add(1, std::memory_order_relaxed);
  server_.rejections.write(
      fmt::format("503 for {} {} ({})", request.method(), escape_log_field(request.raw_path()), why));
  Response response;
  try {
    server_.router.reply_overloaded(request, response);
  } catch (const std::exception& e) {
    log::info("[recovery] failure while answering an overloaded request: {}", e.what());
    response = Response();
    response.text(503, "503 Service Unavailable");
  }
  response.headers().set("Retry-After", retry_after(server_.options));
  response.headers().set("X-Request-Id", server_.router.request_id_of(request));
  keep_alive_ = false;
  auto message = std::make_shared<Reply>(wire_reply(response, version_, false));
  bool head = request.method() == "HEAD";
  exchange.reset();  // the body and its budget go now
  stream_.expires_after(server_.options.write_timeout);
  async_write_reply(stream_, message, head, [self = shared_from_this()](beast::error_code) { self->finish(); });
}

void Connection::refuse_over_budget() {
  body_.release();
  server_.rejected_overload.fetch_add(1, std::memory_order_relaxed);
  server_.rejections.write(fmt::format("503 for a request body from {} (request bodies at their budget)", peer_));
  reply_and_close(503, "503 Service Unavailable", true);
}

void Connection::reply_and_close(unsigned status, std::string text, bool retry_later) {
  auto reply = std::make_shared<Reply>(static_cast<bhttp::status>(status), 11);
  reply->set(bhttp::field::content_type, kTextContentType);
  reply->set(bhttp::field::date, http_date());
  if (retry_later) reply->set(bhttp::field::retry_after, retry_after(server_.options));
  reply->keep_alive(false);
  reply->body() = std::move(text);
  reply->prepare_payload();
  stream_.expires_after(server_.options.write_timeout);
  async_write_reply(stream_, reply, false, [self = shared_from_this()](beast::error_code) { self->finish(); });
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

// The reply is sent (or failed); the strand goes on with the connection.
void Connection::end_exchange(const std::shared_ptr<Exchange>& exchange, bool sent) {
  if (exchange_ == exchange) exchange_.reset();
  queue_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().cancel(ignored);  // the watch
  if (sent && keep_alive_ && !server_.is_stopping()) {
    await_request();
  } else {
    finish();
  }
}

}  // namespace nd::http
