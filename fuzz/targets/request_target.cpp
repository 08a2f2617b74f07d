// A request target as sent on the request line: path and query decoding,
// then routing over route shapes like the server's (fixed segments,
// ":name" parameters, trailing-slash redirects).

#include "fuzz_input.hpp"
#include "http/request.hpp"
#include "http/router.hpp"

namespace {

const nd::http::Router& router() {
  static const nd::http::Router r = [] {
    nd::http::Router r;
    r.set_access_log([](std::string_view) {});
    auto nothing = [](const nd::http::Request& req, nd::http::Response& res) { res.text(200, req.param("seller")); };
    r.get("/dashboard/", nothing);
    r.get("/search/results/", nothing);
    r.post("/data/:seller", nothing);
    r.get("/records/seller/:seller/", nothing);
    r.post("/vote-record-of-the-day/:id/", nothing);
    r.get("/export-listings", nothing);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [method, target] = nd::fuzz::first_line(nd::fuzz::text(data, size));
  auto request = nd::http::Request::make(std::string(method), target, "HTTP/1.1", {}, {}, "127.0.0.1");
  if (!request) return 0;
  nd::http::Response response;
  router().serve(*request, response);
  return 0;
}
