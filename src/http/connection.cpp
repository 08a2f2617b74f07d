// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <future>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "http/dispatch.hpp"
#include "http/log_field.hpp"
#include "http/reply_head.hpp"
#include "http/request_framing.hpp"
#include "http/trusted_proxies.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using Reply = bhttp::response<bhttp::string_body>;

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
// reply must live until then.
template <class Stream>
void async_write_reply(Stream& stream, Reply& message, bool head, std::function<void(beast::error_code)> done) {
  if (head) {
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(message);
    bhttp::async_write_header(stream, *serializer,
                              [done, serializer](beast::error_code e, std::size_t) { done(e); });
  } else {
    bhttp::async_write(stream, message, [done](beast::error_code e, std::size_t) { done(e); });
  }
}

// Retry-After for a request turned away: about as long as a request may
// wait in the queue.
std::string retry_after(const ServerOptions& options) {
  auto wait = std::chrono::ceil<std::chrono::seconds>(options.queue_wait).count();
  return std::to_string(std::max<std::int64_t>(1, wait));
}

}  // namespace

// Unparsed bytes held at once. The parser takes body bytes as they come,
// so only a head, a chunk line or a trailer must fit whole: one a little
// over the 8 KiB header limit. (The parser sets no limit on trailers.)
constexpr std::size_t kReadBufferLimit = 9 * 1024;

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
  parser_.emplace();  // the default limits: 1 MiB body, 8 KiB header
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

void Connection::refuse_over_budget() {
  body_.release();
  server_.rejected_overload.fetch_add(1, std::memory_order_relaxed);
  server_.rejections.write(fmt::format("503 for a request body from {} (request bodies at their budget)", peer_));
  reply_and_close(503, "503 Service Unavailable", true);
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
  auto exchange = std::make_shared<Exchange>(Exchange{std::move(request), Cancellation::make(), std::move(body_), 0});
  Admission admission;
  try {
    admission = server_.router.admission(exchange->request);
  } catch (const std::exception& e) {
    log::info("[http] cost rule failed for {} {}: {}", exchange->request.method(),
              escape_log_field(exchange->request.raw_path()), e.what());
  }
  exchange->ticket = server_.pool.submit(admission, [self = shared_from_this(), exchange] { self->serve(exchange); });
  if (exchange->ticket == 0) {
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
  if (exchange_ == exchange && server_.pool.withdraw(exchange->ticket)) {
    exchange_.reset();
    shut();
  }
}

void Connection::on_queue_timeout(const std::shared_ptr<Exchange>& exchange) {
  if (exchange_ != exchange || !server_.pool.withdraw(exchange->ticket)) return;
  turn_away(exchange, fmt::format("waited {} for a worker", duration_text(server_.options.queue_wait)));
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
  keep_alive_ = false;
  auto message = std::make_shared<Reply>(wire_reply(response, version_, false));
  bool head = request.method() == "HEAD";
  exchange.reset();  // the body and its budget go now
  stream_.expires_after(server_.options.write_timeout);
  async_write_reply(stream_, *message, head, [self = shared_from_this(), message](beast::error_code) { self->finish(); });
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

// The reply is sent; the strand goes on with the connection.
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

void Connection::serve(const std::shared_ptr<Exchange>& exchange) {
  bool sent = false;
  {
    CancellationScope scope(exchange->cancellation);
    Response response = route(server_.router, exchange->request);
    sent = send(exchange->request, response);
  }
  exchange->body.release();
  net::post(stream_.get_executor(),
            [self = shared_from_this(), exchange, sent] { self->end_exchange(exchange, sent); });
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
  Reply message = wire_reply(response, version_, keep_alive_);
  auto ec = run_io([&](Done done) { async_write_reply(stream_, message, head, done); });
  return !ec;
}
// Pieces go out as chunks (HTTP/1.1) or as raw bytes ended by closing the
// connection (HTTP/1.0). With a gather size, pieces wait in a buffer until
// that many bytes are there (finish() sends the rest): each send is a wait
// of the request thread for the I/O thread.
class Connection::PieceWriter final : public BodyWriter {
 public:
  PieceWriter(Connection& c, bool chunked, bool discard, std::size_t gather)
      : c_(c), chunked_(chunked), discard_(discard), gather_(gather) {
    if (gather_ && !discard_) pending_.reserve(gather_);
  }
  bool write(std::string_view piece) override {
    if (!ok_) return false;
    if (discard_ || piece.empty()) return true;
    if (!gather_) return send(piece);
    pending_.append(piece);
    if (pending_.size() < gather_) return true;
    return send_pending();
  }
  // Sends what is still gathered; false once a send has failed.
  bool finish() { return ok_ && (pending_.empty() || send_pending()); }
  bool ok() const { return ok_; }
  void fail() { ok_ = false; }

 private:
  bool send_pending() {
    send(pending_);
    pending_.clear();
    return ok_;
  }
  bool send(std::string_view piece) {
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

  Connection& c_;
  bool chunked_;
  bool discard_;
  std::size_t gather_;
  std::string pending_;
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

  PieceWriter writer(*this, chunked, head || bodyless_status(status), response.gather_bytes());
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
  if (!writer.finish()) return false;
  if (chunked && !head) {
    ec = run_io([&](Done done) {
      net::async_write(stream_, bhttp::make_chunk_last(), [done](beast::error_code e, std::size_t) { done(e); });
    });
  }
  return !ec;
}

}  // namespace nd::http
