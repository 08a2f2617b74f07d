/*
 * Holds a reply in one body form at a time: text, producer or subscriber. Choosing a form clears
 * the other two, so the last choice wins, while headers set earlier stay. collect_body runs a
 * producer to its end on the calling thread.
 */
#include "http/response.hpp"

namespace nd::http {

void Response::write(int status, std::string_view content_type, std::string body) {
  status_ = status;
  headers_.set("Content-Type", content_type);
  body_ = std::move(body);
  producer_ = nullptr;
  subscriber_ = nullptr;
  written_ = true;
}

void Response::empty(int status) {
  status_ = status;
  body_.clear();
  producer_ = nullptr;
  subscriber_ = nullptr;
  written_ = true;
}

void Response::stream(int status, BodyProducer producer, std::size_t gather_bytes) {
  status_ = status;
  body_.clear();
  producer_ = std::move(producer);
  subscriber_ = nullptr;
  gather_bytes_ = gather_bytes;
  written_ = true;
}

void Response::subscribe(int status, Subscriber subscriber) {
  status_ = status;
  body_.clear();
  producer_ = nullptr;
  subscriber_ = std::move(subscriber);
  written_ = true;
}

// Leaves written_ and the status alone, so a caller picks the status itself.
void Response::discard_body() {
  body_.clear();
  producer_ = nullptr;
  subscriber_ = nullptr;
}

std::string collect_body(const Response& response) {
  if (!response.streaming()) return response.body();
  struct Collector final : BodyWriter {
    std::string text;
    // Returning true tells the producer that the reader is still there, so it does not stop early.
    bool write(std::string_view piece) override {
      text.append(piece);
      return true;
    }
  } collector;
  response.producer()(collector);
  return std::move(collector.text);
}

}  // namespace nd::http
