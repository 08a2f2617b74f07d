#pragma once
// One client connection. Reads and writes happen on its strand; each
// request is handed to the worker pool (or, on Lane::io, answered on the
// strand itself). A worker routes the request, hands the reply to the
// strand's asynchronous write and is free again; a streamed body passes
// through a bounded buffer that the strand drains; a subscribed one (an
// event stream) is fed by whoever holds its sink, with no worker. While a request waits or
// runs, the strand watches the socket: a client that goes away has the
// request's Cancellation cancelled (and a waiting request withdrawn). The
// next request is read only once the reply is sent, so a client that
// pipelines requests and never reads holds one reply and no worker.
// Reading is here, the send path in connection_send.cpp. Internal to the
// server.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/cancellation.hpp"
#include "http/body_budget.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server_state.hpp"

namespace nd::http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket&& socket, ServerState& server);
  ~Connection();

  // Starts reading requests.
  void start();
  // Shuts the socket down from its strand and abandons the request in
  // progress (cancelled; withdrawn when still waiting). A worker still
  // serving it finds its reply's write failing (a streamed body's next
  // piece refused).
  void close();
  // close(), unless a request has been handed to a worker (polite stop).
  void close_unless_serving();
  // close(), if the connection still waits for a request with nothing of
  // it received (making room near the connection cap).
  void close_if_idle();
  // Cancels the request in progress, if any (the grace period is over).
  void cancel_request();
  // Since when (steady clock, nanoseconds) the connection has waited for a
  // request with nothing received; 0 while busy. Read from any thread.
  std::int64_t idle_since() const { return idle_since_.load(std::memory_order_relaxed); }

 private:
  class Outflow;
  class Feed;
  // One request handed to the pool (or answered on the strand).
  struct Exchange {
    Request request;
    std::shared_ptr<Cancellation> cancellation;
    BodyBudget::Lease body;
    std::uint64_t ticket = 0;
    unsigned version = 11;
    bool keep_alive = false;
    OpenExchanges::Mark open;
    // Strand: what a subscribed reply does when the client goes.
    std::function<void()> on_gone;
  };

  // Strand: waiting for and reading a request.
  void await_request();
  void await_bytes();
  void read_header();
  void on_header(boost::beast::error_code ec);
  bool reserve_body();
  void read_body();
  void on_read(boost::beast::error_code ec);
  void on_read_error(boost::beast::error_code ec);
  // Strand: a plain-text error, then the connection is closed.
  void reply_and_close(unsigned status, std::string text, bool retry_later = false);
  void refuse_over_budget();
  // Strand: the polite end of a connection after a reply.
  void finish();
  void drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t total);

  // Strand: handing a request to the pool and following it there.
  void dispatch(Request request);
  void serve_here(std::shared_ptr<Exchange> exchange);
  void watch_client(std::shared_ptr<Exchange> exchange);
  void abandon(const std::shared_ptr<Exchange>& exchange);
  void on_queue_timeout(const std::shared_ptr<Exchange>& exchange);
  void turn_away(std::shared_ptr<Exchange> exchange, std::string_view why);
  void end_exchange(const std::shared_ptr<Exchange>& exchange, bool sent);
  void shut();

  // Worker thread: routing the request and handing the reply on.
  void serve(const std::shared_ptr<Exchange>& exchange);
  // Any thread: a whole reply goes to the strand's write; a streamed one
  // has its head sent from the strand and its body produced here.
  void respond(const std::shared_ptr<Exchange>& exchange, Response& response);
  void stream(const std::shared_ptr<Exchange>& exchange, Response& response);
  void subscribe(const std::shared_ptr<Exchange>& exchange, Response& response);

  boost::beast::tcp_stream stream_;
  ServerState& server_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  // Takes each chunk's share of the body budget (the parser keeps a
  // reference to it).
  std::function<void(std::uint64_t, std::string_view, boost::beast::error_code&)> on_chunk_;
  BodyBudget::Lease body_;
  bool over_budget_ = false;
  std::size_t head_fields_ = 0;  // fields of the head; any after are trailer fields
  // The request in the pool (or waiting to be answered on the strand)
  // until its reply is sent.
  std::shared_ptr<Exchange> exchange_;
  // The queue wait (or, on Lane::io, the wait for the route's ready step).
  boost::asio::steady_timer queue_timer_;
  // Strand: whether the connection stays open after the reply being sent.
  bool keep_alive_ = false;
  unsigned version_ = 11;
  std::atomic<std::int64_t> idle_since_{0};
};

}  // namespace nd::http
