#include "httpclient/http_client.hpp"

#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/ascii.hpp"
#include "core/request_id.hpp"

namespace nd::httpclient {
namespace {

// libcurl's global state must be set up once, before any handle exists,
// and from one thread only.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// "GET" -> "Get", as transport errors name the method.
std::string method_word(std::string_view method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    word += i == 0 ? ascii::to_upper(c) : ascii::to_lower(c);
  }
  return word;
}

// Header lines arrive with their line end.
std::string_view trim(std::string_view s) { return ascii::trim_end(ascii::trim_start(s), " \t\r\n"); }

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

// Returning less than was given makes curl stop with a write error.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  if (size * count > sink->limit - sink->body->size()) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, size * count);
  return size * count;
}

// Header lines arrive one by one; a status line starts a new block (after
// a redirect or an interim 100 reply), so only the final reply's headers
// are kept.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* headers = static_cast<Headers*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers->emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

}  // namespace

// Idle easy handles are pooled: each keeps its own connection cache, so a
// later call on the same handle reuses the open connection to that host.
struct Client::Impl {
  long timeout_ms;
  std::size_t max_reply_bytes;
  mutable std::mutex mu;
  mutable std::vector<Easy> idle;

  Easy take() const {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Easy h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return Easy(curl_easy_init());
  }

  void give_back(Easy h) const {
    curl_easy_reset(h.get());  // keeps live connections and the DNS cache
    std::lock_guard lock(mu);
    idle.push_back(std::move(h));
  }
};

Client::Client(std::chrono::milliseconds timeout, std::size_t max_reply_bytes) : impl_(nullptr) {
  init_curl_once();
  impl_ = new Impl{static_cast<long>(timeout.count()), max_reply_bytes, {}, {}};
}

Client::~Client() { delete impl_; }

Result<Response> Client::send(const Request& request) const {
  auto transport_error = [&](std::string_view text, ErrorKind kind = ErrorKind::generic) {
    return fail(fmt::format("{} \"{}\": {}", method_word(request.method), request.url, text), kind);
  };

  Easy handle = impl_->take();
  if (!handle) return transport_error("cannot create a transfer handle");
  CURL* h = handle.get();

  Response response;
  BodySink sink{&response.body, impl_->max_reply_bytes};
  char error_text[CURL_ERROR_SIZE] = {0};

  // Curl adds a form content type to POST bodies and an Expect header to
  // large ones; callers name their own content type, and we want neither.
  Slist headers;
  bool has_content_type = false;
  bool has_request_id = false;
  for (const auto& [name, value] : request.headers) {
    if (ascii::iequals(name, "Content-Type")) has_content_type = true;
    if (ascii::iequals(name, "X-Request-Id")) has_request_id = true;
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (!has_content_type) headers.reset(curl_slist_append(headers.release(), "Content-Type:"));
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  // A call made for a request carries its id, so the other side's logs
  // can be joined with ours.
  if (const std::string& id = request_id::current(); !id.empty() && !has_request_id) {
    headers.reset(curl_slist_append(headers.release(), ("X-Request-Id: " + id).c_str()));
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Refuses a reply announced as too large before reading any of it.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(impl_->max_reply_bytes));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  // The options point at this call's buffers: clear them before the handle
  // goes back to the pool.
  impl_->give_back(std::move(handle));

  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return transport_error(fmt::format("reply body larger than {} bytes", impl_->max_reply_bytes));
  }
  if (rc != CURLE_OK) {
    std::string text = error_text[0] ? error_text : curl_easy_strerror(rc);
    return transport_error(text, rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::generic);
  }
  return response;
}

}  // namespace nd::httpclient
