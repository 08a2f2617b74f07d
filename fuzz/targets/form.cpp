// A request body read as form values: the first line is the Content-Type
// header, the rest the body (URL-encoded or multipart, boundary taken from
// the media type's parameter).

#include "fuzz_input.hpp"
#include "http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [content_type, body] = nd::fuzz::first_line(nd::fuzz::text(data, size));
  nd::http::Headers headers;
  headers.add("Content-Type", content_type);
  auto request = nd::http::Request::make("POST", "/", "HTTP/1.1", std::move(headers), std::string(body), "127.0.0.1");
  if (request) request->form_values();
  return 0;
}
