// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "http/log_field.hpp"
#include "http/request_framing.hpp"
#include "http/trusted_proxies.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A request's head (request line and fields) at most.
constexpr std::uint32_t kHeaderLimit = 8 * 1024;
// Unparsed bytes held at once. The parser takes body bytes as they come,
// so only a head, a chunk line or a trailer must fit whole: one a little
// over the header limit. (The parser sets no limit on trailers.)
constexpr std::size_t kReadBufferLimit = kHeaderLimit + 1024;

Connection::Connection(tcp::socket&& socket, ServerState& server)
    : stream_(std::move(socket)),
      server_(server),
      buffer_(kReadBufferLimit),
      body_(server.bodies),
      queue_timer_(stream_.get_executor()) {
  server_.open_connections.fetch_add(1, std::memory_order_relaxed);
  beast::error_code ec;
  auto endpoint = stream_.socket().remote_endpoint(ec);
  if (!ec) peer_ = normalize_ip(endpoint.address().to_string()).value_or(endpoint.address().to_string());
}

Connection::~Connection() { server_.open_connections.fetch_sub(1, std::memory_order_relaxed); }

void Connection::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->await_request(); });
}

void Connection::close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (auto exchange = self->exchange_) {
      exchange->cancellation->cancel();
      if (self->server_.pool.withdraw(exchange->ticket)) self->exchange_.reset();
      if (exchange->on_gone) exchange->on_gone();
    }
    self->shut();
  });
}

void Connection::close_unless_serving() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->exchange_) self->shut();
  });
}

void Connection::close_if_idle() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (!self->exchange_ && self->idle_since() != 0) self->shut();
  });
}

void Connection::cancel_request() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    if (self->exchange_) self->exchange_->cancellation->cancel();
  });
}

void Connection::shut() {
  idle_since_.store(0, std::memory_order_relaxed);
  queue_timer_.cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void Connection::await_request() {
  parser_.reset();
  stream_.expires_after(server_.options.read_timeout);
  await_bytes();
}

// Blank lines before a request line are skipped (as RFC 9112 asks of a
// server); until something else arrives the connection counts as idle.
void Connection::await_bytes() {
  auto data = buffer_.data();
  std::string_view seen(static_cast<const char*>(data.data()), data.size());
  std::size_t blank = 0;
  while (blank < seen.size()) {
    if (seen[blank] == '\n') {
      ++blank;
    } else if (seen.substr(blank, 2) == "\r\n") {
      blank += 2;
    } else {
      break;
    }
  }
  buffer_.consume(blank);
  seen.remove_prefix(blank);
  if (!seen.empty() && seen != "\r") return read_header();
  if (seen.empty() && idle_since() == 0) idle_since_.store(steady_now_ns(), std::memory_order_relaxed);
  stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
    if (ec) return self->on_read_error(ec);
    self->buffer_.commit(n);
    self->await_bytes();
  });
}

void Connection::read_header() {
  idle_since_.store(0, std::memory_order_relaxed);
  parser_.emplace();
  parser_->body_limit(server_.options.body_limit);
  parser_->header_limit(kHeaderLimit);
  over_budget_ = false;
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
}

void Connection::on_header(beast::error_code ec) {
  if (ec) return on_read_error(ec);
  const auto& head = parser_->get();
  if (auto status = refuse_head(head, parser_->chunked())) {
    return reply_and_close(*status, *status == 501 ? "501 Not Implemented" : "400 Bad Request");
  }
  head_fields_ = static_cast<std::size_t>(std::distance(head.begin(), head.end()));
  if (!reserve_body()) return refuse_over_budget();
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

// The body's share of the budget: its declared length now, or each chunk
// as its size arrives.
bool Connection::reserve_body() {
  body_ = BodyBudget::Lease(server_.bodies);
  if (auto length = parser_->content_length()) return body_.grow(*length);
  if (parser_->chunked()) {
    on_chunk_ = [this](std::uint64_t size, std::string_view, beast::error_code& ec) {
      if (!body_.grow(size)) {
        over_budget_ = true;
        ec = bhttp::error::body_limit;
      }
    };
    parser_->on_chunk_header(on_chunk_);
  }
  return true;
}

void Connection::read_body() {
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
}

void Connection::on_read_error(beast::error_code ec) {
  body_.release();
  if (over_budget_) return refuse_over_budget();
  if (ec == bhttp::error::body_limit) return reply_and_close(413, "413 Request Entity Too Large");
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return reply_and_close(431, "431 Request Header Fields Too Large");
  }
  bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
  if (malformed) return reply_and_close(400, "400 Bad Request");
  // Closed by the client, timed out, reset or shut down: nothing to answer.
  shut();
}

void Connection::on_read(beast::error_code ec) {
  if (ec) return on_read_error(ec);
  // The handler may run for minutes; each write sets its own limit.
  stream_.expires_never();
  auto message = parser_->release();
  drop_trailer_fields(message, head_fields_);
  keep_alive_ = message.keep_alive() && !closes_after(message);
  version_ = message.version();
  Headers headers;
  for (const auto& field : message) headers.add(field.name_string(), field.value());
  auto request = Request::make(std::string(message.method_string()), message.target(),
                               fmt::format("HTTP/{}.{}", version_ / 10, version_ % 10), std::move(headers),
                               std::move(message.body()), peer_);
  if (!request) {
    body_.release();
    return reply_and_close(400, "400 Bad Request");
  }
  dispatch(std::move(*request));
}

void Connection::dispatch(Request request) {
  auto exchange = std::make_shared<Exchange>(
      Exchange{std::move(request), Cancellation::make(), std::move(body_), 0, version_, keep_alive_,
               OpenExchanges::Mark(server_.exchanges), nullptr});
  Admission admission;
  try {
    admission = server_.router.admission(exchange->request);
  } catch (const std::exception& e) {
    log::info("[http] cost rule failed for {} {}: {}", exchange->request.method(),
              escape_log_field(exchange->request.raw_path()), e.what());
  }
  if (admission.lane == Lane::io) return serve_here(std::move(exchange));
  exchange->ticket = server_.pool.submit(admission, [self = shared_from_this(), exchange] { self->serve(exchange); });
  if (exchange->ticket == 0) {
    // The server is stopping and its workers are gone (a request that
    // arrived as the connections were being closed): the connection
    // closes unanswered, as it would have a moment later, so that a client
    // or proxy may send the request again elsewhere. It never ran.
    if (server_.pool.stopping()) return shut();
    return turn_away(exchange, admission.cost == Cost::expensive ? "expensive requests at their limit"
                                                                 : "every worker busy and the queue full");
  }
  exchange_ = exchange;
  queue_timer_.expires_after(server_.options.queue_wait);
  queue_timer_.async_wait([self = shared_from_this(), exchange](beast::error_code wec) {
    if (!wec) self->on_queue_timeout(exchange);
  });
  watch_client(exchange);
}

// Waits for the socket to turn readable while the request is in the pool:
// an orderly close or a reset means the client has gone. Bytes of a next
// request mean it is still there, and the watch ends.
void Connection::watch_client(std::shared_ptr<Exchange> exchange) {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this(), exchange](beast::error_code ec) {
    if (ec || self->exchange_ != exchange) return;
    char byte = 0;
    ssize_t n = ::recv(self->stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_client(exchange);
    self->abandon(exchange);
  });
}

// The client left: its request is cancelled, and one still waiting never
// runs.
void Connection::abandon(const std::shared_ptr<Exchange>& exchange) {
  exchange->cancellation->cancel();
  if (exchange->on_gone) exchange->on_gone();
  if (exchange_ == exchange && server_.pool.withdraw(exchange->ticket)) {
    exchange_.reset();
    shut();
  }
}

void Connection::on_queue_timeout(const std::shared_ptr<Exchange>& exchange) {
  if (exchange_ != exchange || !server_.pool.withdraw(exchange->ticket)) return;
  turn_away(exchange, fmt::format("waited {} for a worker", duration_text(server_.options.queue_wait)));
}

}  // namespace nd::http
