// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

// A streamed reply: pieces go out as chunks (HTTP/1.1) or as raw bytes
// ended by closing the connection (HTTP/1.0).

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "core/request_id.hpp"
#include "http/connection.hpp"
#include "http/reply_head.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// Unsent body bytes a stream may hold before its producer waits.
constexpr std::size_t kStreamBuffer = std::size_t{256} << 10;

}  // namespace

// A streamed body on its way from the worker that produces it to the
// strand that writes it. The worker appends pieces to a bounded buffer and
// goes on; the strand writes what has gathered, one write at a time, each
// under the write time-out. The worker waits only while the buffer is full,
// that is while the client reads slower than the body is made; a client
// that stops reading fails its write within the time-out, and the
// producer's next piece is refused. Each piece is a chunk of its own; with
// a gather size, pieces are held until that many bytes make one chunk (the
// rest goes at the end): fewer, larger sends.
class Connection::Outflow final : public BodyWriter, public std::enable_shared_from_this<Outflow> {
 public:
  Outflow(std::shared_ptr<Connection> c, std::shared_ptr<Exchange> exchange, bool chunked, bool discard,
          std::size_t gather)
      : c_(std::move(c)),
        exchange_(std::move(exchange)),
        chunked_(chunked),
        discard_(discard),
        gather_(gather),
        capacity_(std::max(kStreamBuffer, 2 * gather)) {}

  // Worker thread.
  bool write(std::string_view piece) override {
    std::unique_lock lock(mu_);
    if (discard_ || piece.empty()) return !failed_;
    room_.wait(lock, [this] { return failed_ || held_ < capacity_; });
    if (failed_) return false;
    open_.append(piece);
    held_ += piece.size();
    if (open_.size() < gather_) return true;
    seal();
    if (writing_) return true;
    writing_ = true;
    lock.unlock();
    wake();
    return true;
  }

  // Worker thread: the producer has returned; `complete` is false when it
  // failed (the connection is then closed without ending the body).
  void end(bool complete) {
    {
      std::lock_guard lock(mu_);
      if (!open_.empty()) seal();
      ended_ = true;
      complete_ = complete;
      if (writing_) return;
      writing_ = true;
    }
    wake();
  }

  // Strand: the head has been sent (or failed).
  void on_head(beast::error_code ec) {
    if (ec) return fail();
    pump();
  }

 private:
  void wake() { net::post(c_->stream_.get_executor(), [self = shared_from_this()] { self->pump(); }); }

  // Under mu_: what is gathered becomes one chunk.
  void seal() {
    sealed_.push_back(std::move(open_));
    open_.clear();
  }

  // Strand: sends the next chunk; idle when there is none.
  void pump() {
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (sealed_.empty()) {
        if (!ended_) {
          writing_ = false;
          return;
        }
      } else {
        sending_ = std::move(sealed_.front());
        sealed_.pop_front();
        held_ -= sending_.size();
        room_.notify_all();
        last = sealed_.empty() && ended_ && complete_;
      }
    }
    if (sending_.empty()) return close_body();
    c_->stream_.expires_after(c_->server_.options.write_timeout);
    net::const_buffer buffer(sending_.data(), sending_.size());
    if (chunked_ && last) {
      // The last chunk and the end of the body in one write: one send and
      // one wake-up fewer per reply.
      auto chunks = beast::buffers_cat(bhttp::make_chunk(buffer), bhttp::make_chunk_last());
      return net::async_write(c_->stream_, chunks, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->sending_.clear();
        if (ec) return self->fail();
        self->c_->end_exchange(self->exchange_, true);
      });
    }
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->sending_.clear();
      if (ec) return self->fail();
      self->pump();
    };
    if (chunked_) {
      net::async_write(c_->stream_, bhttp::make_chunk(buffer), done);
    } else {
      net::async_write(c_->stream_, buffer, done);
    }
  }

  // Strand: everything produced is sent.
  void close_body() {
    bool complete = false;
    {
      std::lock_guard lock(mu_);
      complete = complete_;
    }
    if (!complete) {
      c_->keep_alive_ = false;
      return c_->end_exchange(exchange_, false);
    }
    if (!chunked_ || discard_) return c_->end_exchange(exchange_, true);
    c_->stream_.expires_after(c_->server_.options.write_timeout);
    net::async_write(c_->stream_, bhttp::make_chunk_last(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->c_->end_exchange(self->exchange_, !ec);
    });
  }

  // Strand: a write failed (the client left or stopped reading).
  void fail() {
    {
      std::lock_guard lock(mu_);
      failed_ = true;
      room_.notify_all();
    }
    c_->end_exchange(exchange_, false);
  }

  const std::shared_ptr<Connection> c_;
  const std::shared_ptr<Exchange> exchange_;
  const bool chunked_;
  const bool discard_;
  const std::size_t gather_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable room_;
  // Under mu_. The pieces since the last chunk, the chunks not yet sent,
  // and the bytes of both. While writing_, the strand owns the next step
  // (the head is written first).
  std::string open_;
  std::deque<std::string> sealed_;
  std::size_t held_ = 0;
  bool writing_ = true;
  bool ended_ = false;
  bool complete_ = false;
  bool failed_ = false;
  std::string sending_;  // the strand's
};

void Connection::stream(const std::shared_ptr<Exchange>& exchange, Response& response) {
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
  auto out = std::make_shared<Outflow>(shared_from_this(), exchange, chunked, discard, response.gather_bytes());
  exchange->body.release();
  net::dispatch(stream_.get_executor(), [self = shared_from_this(), out, message, keep_alive] {
    self->keep_alive_ = keep_alive;
    // The body goes out in pieces after the head. With Nagle's algorithm a
    // piece's short tail (and the end-of-body marker) waits for the
    // client's acknowledgement of the previous one, which a client that
    // delays its acknowledgements sends up to 40 ms later: every streamed
    // reply took that long. The pieces are gathered here already.
    beast::error_code ignored;
    self->stream_.socket().set_option(net::ip::tcp::no_delay(true), ignored);
    self->stream_.expires_after(self->server_.options.write_timeout);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*message);
    bhttp::async_write_header(self->stream_, *serializer,
                              [out, serializer, message](beast::error_code ec, std::size_t) { out->on_head(ec); });
  });

  bool complete = true;
  try {
    request_id::Scope scope(exchange->request.request_id());
    response.producer()(*out);
  } catch (const std::exception& e) {
    log::info("[recovery] failure while streaming a reply: {}", e.what());
    complete = false;
  } catch (...) {
    log::info("[recovery] failure while streaming a reply");
    complete = false;
  }
  out->end(complete);
}

}  // namespace nd::http
