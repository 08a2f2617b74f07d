#pragma once
// The reply a handler builds. Nothing reaches the client until the
// middleware chain has finished; a streamed body is then produced while it
// is being sent.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.hpp"

namespace nd::http {

inline constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// Where a streamed body goes, one piece at a time.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Takes the piece for sending; waits while many bytes are still unsent
  // (a client reading slower than the body is made). False once the
  // client has gone away or stopped reading; later pieces are then
  // dropped.
  virtual bool write(std::string_view piece) = 0;
};

// Where the events of a subscription go, from any thread, for as long as
// the client stays: no thread waits on it.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Queues the piece for sending at once. False once the stream has ended
  // (the client went away, read too slowly, or end() was called); later
  // pieces are dropped.
  virtual bool send(std::string piece) = 0;
  // Ends the body once what is queued is sent.
  virtual void end() = 0;
  // False once the stream has ended or the client has gone.
  virtual bool open() const = 0;
};

// Takes the sink of a subscribed reply, after its handler has returned; it
// keeps the sink for as long as it feeds it.
using Subscriber = std::function<void(std::shared_ptr<EventSink>)>;

// Writes a streamed body; runs after the handler has returned, on the
// request's own thread, so it must own (capture) everything it reads.
using BodyProducer = std::function<void(BodyWriter&)>;

class Response {
 public:
  int status() const { return status_; }
  void set_status(int status) { status_ = status; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  const std::string& body() const { return body_; }

  // A whole body with its status and content type.
  void write(int status, std::string_view content_type, std::string body);
  // Encoded JSON with "application/json; charset=utf-8".
  void json(int status, std::string encoded) { write(status, kJsonContentType, std::move(encoded)); }
  // Plain text with "text/plain; charset=utf-8".
  void text(int status, std::string body) { write(status, kTextContentType, std::move(body)); }
  // Status and headers only.
  void empty(int status);

  // A body sent in pieces (chunked transfer) as the producer writes them.
  // Set the headers first; the status and headers go out before the first
  // piece. With `gather_bytes`, the server holds the pieces back until at
  // least that many bytes wait (and sends the rest at the end): fewer,
  // larger sends for a download whose reader needs no piece early.
  void stream(int status, BodyProducer producer, std::size_t gather_bytes = 0);
  bool streaming() const { return static_cast<bool>(producer_); }
  const BodyProducer& producer() const { return producer_; }
  std::size_t gather_bytes() const { return gather_bytes_; }

  // A body of events sent as something else produces them (chunked
  // transfer): the server sends the status and headers, hands the
  // subscriber a sink and frees the thread. The body lasts until the sink
  // is ended or the client goes.
  void subscribe(int status, Subscriber subscriber);
  bool subscribing() const { return static_cast<bool>(subscriber_); }
  const Subscriber& subscriber() const { return subscriber_; }

  // True once a handler chose a reply (write, json, text, empty, stream).
  bool written() const { return written_; }
  // Forgets the body and the producer (the headers stay), for the failure
  // guard's 500.
  void discard_body();

  // The version of the stored data the reply was built from (opaque text;
  // empty: none). The conditional-reply middleware tags such a reply and
  // answers a request that already holds it 304.
  void set_data_version(std::string version) { data_version_ = std::move(version); }
  const std::string& data_version() const { return data_version_; }

  // Error texts recorded while serving the request; the request log prints
  // them.
  void record_error(std::string text) { errors_.push_back(std::move(text)); }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  BodyProducer producer_;
  Subscriber subscriber_;
  std::size_t gather_bytes_ = 0;
  bool written_ = false;
  std::string data_version_;
  std::vector<std::string> errors_;
};

// Runs a streamed body into one text (for callers that need it whole, such
// as tests); a plain body is returned as it is.
std::string collect_body(const Response& response);

}  // namespace nd::http
