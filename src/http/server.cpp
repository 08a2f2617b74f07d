#include "http/server.hpp"

// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see.
#pragma GCC diagnostic ignored "-Wtsan"

#include <array>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "http/trusted_proxies.hpp"

namespace nd::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

using Done = std::function<void(beast::error_code)>;

std::string http_date() { return rfc1123(Timestamp::from_sys(std::chrono::system_clock::now(), 0), "GMT"); }

bool safe_header(std::string_view name, std::string_view value) {
  if (name.empty() || name.find_first_of("\r\n:") != std::string_view::npos) return false;
  return value.find_first_of("\r\n") == std::string_view::npos;
}

// Framing headers belong to the server, not to handlers.
bool framing_header(std::string_view name) {
  return iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding") || iequals(name, "Connection");
}

template <class Message>
void copy_headers(const Headers& from, Message& to) {
  for (const auto& [name, value] : from.fields()) {
    if (safe_header(name, value) && !framing_header(name)) to.insert(name, value);
  }
  if (!from.has("Date")) to.set(bhttp::field::date, http_date());
}

unsigned wire_status(int status) { return status >= 100 && status <= 999 ? static_cast<unsigned>(status) : 500; }

bool bodyless_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

}  // namespace

struct Server::Impl {
  class Connection;

  Impl(const Router& r, ServerOptions o) : router(r), options(o), acceptor(net::make_strand(ioc)) {}

  const Router& router;
  ServerOptions options;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  unsigned short bound_port = 0;  // set by listen, before any I/O thread runs
  std::vector<std::thread> io_threads;

  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> connections;

  Status listen(std::string_view address);
  void accept();
  void on_accept(beast::error_code ec, tcp::socket socket);
  void spawn(std::move_only_function<void()> task);
  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

// One client connection. Reads happen on its strand; each request is then
// served on a worker thread, which hands every write back to the strand and
// waits for it. The next request is read only once the reply is sent.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket&& socket, Impl& server) : stream_(std::move(socket)), server_(server) {
    beast::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = normalize_ip(endpoint.address().to_string()).value_or(endpoint.address().to_string());
  }

  void start() { net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); }); }

  void close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void read_header() {
    parser_.emplace();  // the default limits: 1 MiB body, 8 KiB header
    stream_.expires_after(server_.options.read_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) return on_read_error(ec);
    const auto& head = parser_->get();
    if (head.version() >= 11 && iequals(head[bhttp::field::expect], "100-continue")) {
      auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
      bhttp::async_write(stream_, *interim,
                         [self = shared_from_this(), interim](beast::error_code wec, std::size_t) {
                           if (wec) return self->stream_.close();
                           self->read_body();
                         });
      return;
    }
    read_body();
  }

  void read_body() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read_error(beast::error_code ec) {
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

  void on_read(beast::error_code ec) {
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
    server_.spawn([self = shared_from_this(), request = std::move(*request)]() mutable { self->serve(request); });
  }

  // A plain-text error from the strand, then the connection is closed.
  void reply_and_close(unsigned status, std::string text) {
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

  // Ends the connection after a reply: stop sending, then read off (a
  // bounded amount of) whatever the client still sends, so that closing
  // does not reset the connection before the client has read the reply.
  void finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(5));
    drain(std::make_shared<std::array<char, 4096>>(), 0);
  }

  void drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t total) {
    constexpr std::size_t kDrainLimit = 4 << 20;
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch, total](beast::error_code ec,
                                                                                               std::size_t n) {
      if (ec || total + n > kDrainLimit) return self->stream_.close();
      self->drain(scratch, total + n);
    });
  }

  // Worker thread from here on.
  void serve(Request& request) {
    Response response;
    try {
      server_.router.serve(request, response);
    } catch (const std::exception& e) {
      // The router's failure guard covers handlers; this covers the rest.
      log::info("[recovery] failure while routing {} {}: {}", request.method(), request.raw_path(), e.what());
      response = Response();
      response.empty(500);
    } catch (...) {
      log::info("[recovery] failure while routing {} {}", request.method(), request.raw_path());
      response = Response();
      response.empty(500);
    }
    bool sent = send(request, response);
    if (sent && keep_alive_ && !server_.is_stopping()) {
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    } else {
      net::post(stream_.get_executor(), [self = shared_from_this()] { self->finish(); });
    }
  }

  // Starts an operation on the strand and waits for it to complete.
  beast::error_code run_io(const std::function<void(Done)>& start) {
    std::promise<beast::error_code> promise;
    auto result = promise.get_future();
    net::post(stream_.get_executor(), [this, &start, &promise] {
      stream_.expires_after(server_.options.write_timeout);
      start([&promise](beast::error_code ec) { promise.set_value(ec); });
    });
    return result.get();
  }

  bool send(const Request& request, Response& response) {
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
        bhttp::async_write_header(stream_, *serializer,
                                  [done, serializer](beast::error_code e, std::size_t) { done(e); });
      } else {
        bhttp::async_write(stream_, message, handler);
      }
    });
    return !ec;
  }

  // Pieces go out as chunks (HTTP/1.1) or as raw bytes ended by closing
  // the connection (HTTP/1.0).
  class PieceWriter final : public BodyWriter {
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

  bool send_stream(bool head, Response& response) {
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

  beast::tcp_stream stream_;
  Impl& server_;
  std::string peer_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

Status Server::Impl::listen(std::string_view address) {
  auto fail_listen = [&](std::string_view what) { return failf("listen tcp {}: {}", address, what); };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail_listen("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return fail_listen("invalid port");
  }

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone where the
    // machine has no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      ec = {};
    } else {
      acceptor.set_option(net::ip::v6_only(false), ec);
      ec = {};
    }
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(std::string(host), std::string(port_text), tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail_listen(fmt::format("lookup {}: {}", host, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  if (!acceptor.is_open()) {
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail_listen(fmt::format("socket: {}", ec.message()));
  }
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    return fail_listen(fmt::format("bind: {}", ec.message()));
  }
  acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return fail_listen(fmt::format("listen: {}", ec.message()));
  }
  bound_port = acceptor.local_endpoint(ec).port();
  return ok();
}

void Server::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc),
                        [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Server::Impl::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: pause a little instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) {
      if (acceptor.is_open()) accept();
    });
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(socket), *this);
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
    connections.push_back(connection);
  }
  connection->start();
  accept();
}

void Server::Impl::spawn(std::move_only_function<void()> task) {
  {
    std::lock_guard lock(mu);
    ++in_flight;
  }
  auto finish = [this] {
    std::lock_guard lock(mu);
    if (--in_flight == 0) cv.notify_all();
  };
  try {
    std::thread([task = std::move(task), finish]() mutable {
      task();
      task = nullptr;  // drop the connection before the server may go away
      finish();
    }).detach();
  } catch (const std::system_error& e) {
    log::info("[http] cannot start a worker for a request: {}", e.what());
    finish();
  }
}

Server::Server(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, options)) {}

Server::~Server() { stop(); }

Status Server::listen(std::string_view address) { return impl_->listen(address); }

unsigned short Server::port() const { return impl_->bound_port; }

void Server::start() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return;
    s.started = true;
  }
  s.work.emplace(s.ioc.get_executor());
  net::dispatch(s.acceptor.get_executor(), [&s] { s.accept(); });
  int n = std::max(1, s.options.io_threads);
  for (int i = 0; i < n; ++i) {
    s.io_threads.emplace_back([&s] {
      for (;;) {
        try {
          s.ioc.run();
          return;
        } catch (const std::exception& e) {
          log::info("[http] I/O failure: {}", e.what());
        }
      }
    });
  }
}

void Server::serve() {
  start();
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped; });
}

void Server::stop() {
  auto& s = *impl_;
  std::vector<std::shared_ptr<Impl::Connection>> open;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    if (!s.started) return;
    for (auto& weak : s.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    s.connections.clear();
  }
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  for (auto& c : open) c->close();
  open.clear();
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&s] { return s.in_flight == 0; });
  }
  s.work.reset();
  for (auto& t : s.io_threads) t.join();
  s.io_threads.clear();
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  s.cv.notify_all();
}

}  // namespace nd::http
