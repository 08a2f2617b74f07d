// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

// A subscribed reply (an event stream): the head goes out from the strand,
// the subscriber gets a sink and the worker is free. Whoever feeds the sink
// queues pieces from any thread; the strand writes them, one write at a
// time under the write time-out. Nothing waits: a client that reads too
// slowly for the queue's bound, or goes away, ends the stream.

#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "http/connection.hpp"
#include "http/reply_head.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// Unsent bytes a subscriber may hold; beyond them the client is too slow.
constexpr std::size_t kFeedBuffer = std::size_t{1} << 20;

}  // namespace

class Connection::Feed final : public EventSink, public std::enable_shared_from_this<Feed> {
 public:
  Feed(std::shared_ptr<Connection> c, std::shared_ptr<Exchange> exchange, bool chunked, bool discard)
      : c_(std::move(c)), exchange_(std::move(exchange)), chunked_(chunked), discard_(discard) {}

  // Any thread.
  bool send(std::string piece) override {
    std::unique_lock lock(mu_);
    if (failed_ || ended_) return false;
    if (discard_ || piece.empty()) return true;
    if (held_ + piece.size() > kFeedBuffer) {
      failed_ = true;
    } else {
      held_ += piece.size();
      queue_.push_back(std::move(piece));
    }
    bool ok = !failed_;
    if (writing_) return ok;
    writing_ = true;
    lock.unlock();
    wake();
    return ok;
  }

  // Any thread.
  void end() override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || failed_) return;
      ended_ = true;
      if (writing_) return;
      writing_ = true;
    }
    wake();
  }

  // Any thread.
  bool open() const override {
    std::lock_guard lock(mu_);
    return !failed_ && !ended_;
  }

  // Strand: the client has gone (its socket closed while streaming).
  void client_gone() {
    {
      std::lock_guard lock(mu_);
      failed_ = true;
      if (writing_) return;
      writing_ = true;
    }
    pump();
  }

  // Strand: the head has been sent (or failed).
  void on_head(beast::error_code ec) {
    if (ec) {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    pump();
  }

 private:
  void wake() { net::post(c_->stream_.get_executor(), [self = shared_from_this()] { self->pump(); }); }

  // Strand: sends the next piece; idle when there is none; the stream's
  // end when it has ended.
  void pump() {
    bool failed = false;
    bool ended = false;
    {
      std::lock_guard lock(mu_);
      failed = failed_;
      if (!failed && !queue_.empty()) {
        sending_ = std::move(queue_.front());
        queue_.pop_front();
        held_ -= sending_.size();
      } else if (!failed && !ended_) {
        writing_ = false;
        return;
      }
      ended = ended_;
    }
    if (failed) return finish(false);
    if (sending_.empty() && ended) return finish(true);
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->sending_.clear();
      if (ec) {
        std::lock_guard lock(self->mu_);
        self->failed_ = true;
      }
      self->pump();
    };
    c_->stream_.expires_after(c_->server_.options.write_timeout);
    net::const_buffer buffer(sending_.data(), sending_.size());
    if (chunked_) {
      net::async_write(c_->stream_, bhttp::make_chunk(buffer), done);
    } else {
      net::async_write(c_->stream_, buffer, done);
    }
  }

  // Strand: once, the exchange ends; an ended chunked body gets its last
  // chunk and the connection may serve another request.
  // The sink lets go of the connection and the exchange here: whoever
  // holds it may keep it past the connection, even past the server.
  void finish(bool complete) {
    if (finished_) return;
    finished_ = true;
    auto c = std::move(c_);
    auto exchange = std::move(exchange_);
    if (!complete || !chunked_ || discard_) {
      if (!complete || !chunked_) c->keep_alive_ = false;
      return c->end_exchange(exchange, complete);
    }
    c->stream_.expires_after(c->server_.options.write_timeout);
    net::async_write(c->stream_, bhttp::make_chunk_last(), [c, exchange](beast::error_code ec, std::size_t) {
      c->end_exchange(exchange, !ec);
    });
  }

  // Let go of when finished; the flags below keep every later call away.
  std::shared_ptr<Connection> c_;
  std::shared_ptr<Exchange> exchange_;
  const bool chunked_;
  const bool discard_;
  mutable std::mutex mu_;
  // Under mu_. While writing_, the strand owns the next step (the head is
  // written first).
  std::deque<std::string> queue_;
  std::size_t held_ = 0;
  bool writing_ = true;
  bool ended_ = false;
  bool failed_ = false;
  // The strand's.
  std::string sending_;
  bool finished_ = false;
};

void Connection::subscribe(const std::shared_ptr<Exchange>& exchange, Response& response) {
  unsigned status = wire_status(response.status());
  bool chunked = exchange->version >= 11 && !bodyless_status(status);
  bool keep_alive = chunked && exchange->keep_alive;
  auto message = std::make_shared<bhttp::response<bhttp::empty_body>>();
  message->result(status);
  message->version(exchange->version);
  copy_headers(response.headers(), *message);
  message->keep_alive(keep_alive);
  if (chunked) message->chunked(true);
  bool discard = exchange->request.method() == "HEAD" || bodyless_status(status);
  auto feed = std::make_shared<Feed>(shared_from_this(), exchange, chunked, discard);
  exchange->body.release();
  net::dispatch(stream_.get_executor(), [self = shared_from_this(), exchange, feed, message, keep_alive] {
    self->keep_alive_ = keep_alive;
    exchange->on_gone = [weak = std::weak_ptr<Feed>(feed)] {
      if (auto f = weak.lock()) f->client_gone();
    };
    self->stream_.expires_after(self->server_.options.write_timeout);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
    bhttp::async_write_header(self->stream_, *serializer,
                              [feed, serializer, message](beast::error_code ec, std::size_t) { feed->on_head(ec); });
  });
  if (discard) feed->end();
  try {
    response.subscriber()(feed);
  } catch (const std::exception& e) {
    log::info("[recovery] failure while subscribing a reply: {}", e.what());
    feed->end();
  }
}

}  // namespace nd::http
