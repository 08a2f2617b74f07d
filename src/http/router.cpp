/*
 * Matches requests to registered routes and runs them through a chain of middleware. serve fixes
 * the request id, observe times the request for an optional observer, serve_routed picks the route
 * or a redirect, and run_chain calls the log, the guard, the added middleware and the handler.
 * admission, when_ready and reply_overloaded repeat the match on their own, so they do not depend
 * on serve having run. Serving only reads the route table, which must therefore be complete before
 * threads share the router.
 */
#include "http/router.hpp"

#include <chrono>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <typeinfo>

#include <cxxabi.h>

#include "core/duration_text.hpp"
#include "core/log.hpp"
#include "core/request_id.hpp"
#include "http/log_field.hpp"

namespace nd::http {
namespace {

using Params = std::map<std::string, std::string, std::less<>>;

// "/a/:b/" -> "a", ":b", "" (the path must start with '/').
std::vector<std::string_view> split_path(std::string_view path) {
  // "/" gives one empty part, so the root counts as a path of one segment.
  std::vector<std::string_view> parts;
  path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

std::string local_clock_text(std::chrono::system_clock::time_point tp) {
  std::time_t secs = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  // localtime_r fills the caller's tm; localtime would share one static buffer between the serving
  // threads.
  localtime_r(&secs, &tm);
  return fmt::format("{:04}/{:02}/{:02} - {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string demangle(const char* name) {
  int status = 0;
  // The text comes from malloc, hence std::free; on failure it is null, which free accepts, and
  // the mangled name is returned.
  char* text = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && text ? text : name;
  std::free(text);
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The router's own access line; the request log has its own format.
Middleware access_log(const LineSink* sink) {
  // Keeps only the pointer, so the sink must outlive the middleware. The line is written after
  // next() returns, when status and errors are final; an exception passing through would skip it,
  // which is why the guard sits directly inside this one.
  return [sink](const Request& request, Response& response, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    auto took = std::chrono::steady_clock::now() - start;
    std::string line = fmt::format("[http] {} | {:3} | {:>12} | {:>15} | {:<7} \"{}\"",
                                   local_clock_text(std::chrono::system_clock::now()), response.status(),
                                   duration_text(took), request.client_ip(), request.method(),
                                   escape_log_field(request.raw_target()));
    for (const auto& error : response.errors()) line += " | error: " + error;
    if (*sink) {
      (*sink)(line);
    } else {
      log::write_stdout(line);
    }
  };
}

// An exception from anything after it answers 500 with an empty body
// (unless a reply was already chosen); the server goes on serving.
void failure_guard(const Request& request, Response& response, const Next& next) {
  std::string what;
  std::string type;
  try {
    next();
    return;
  } catch (const std::exception& e) {
    what = e.what();
    type = demangle(typeid(e).name());
  } catch (...) {
    what = "unknown failure";
    // A catch (...) has no object to ask for its type, so the runtime is asked while the exception
    // is still being handled. It may return null for an exception not thrown by C++.
    const std::type_info* info = abi::__cxa_current_exception_type();
    type = info ? demangle(info->name()) : "unknown";
  }
  log::info("[recovery] failure while serving {} {}: {}\n  thrown as {} out of the handler chain", request.method(),
            request.raw_target(), what, type);
  if (!response.written()) {
    response.set_status(500);
    response.discard_body();
  }
}

}  // namespace

Router::Router() = default;

void Router::use(Middleware middleware) { middleware_.push_back(std::move(middleware)); }

void Router::add(std::string method, std::string_view path, Handler handler, RouteOptions options) {
  if (!path.starts_with("/")) throw std::logic_error("route path must begin with '/': " + std::string(path));
  // Duplicates are compared as text: "/a/:x" and "/a/:y" are both accepted, and match then prefers
  // the one added first.
  for (const auto& route : routes_) {
    if (route.method == method && route.path == path) {
      throw std::logic_error("route registered twice: " + method + " " + std::string(path));
    }
  }
  Route route{std::move(method), std::string(path), {}, 0, std::move(handler), std::move(options)};
  for (auto part : split_path(path)) {
    bool param = part.starts_with(":");
    // "/a/:b/" becomes "a", parameter "b" and an empty fixed segment, so static_segments is 2.
    route.segments.push_back({std::string(param ? part.substr(1) : part), param});
    if (!param) ++route.static_segments;
  }
  routes_.push_back(std::move(route));
  // Reads routes_.back() because route has been moved from. The index is the position in routes_,
  // which stays valid as routes are only appended.
  if (observer_) observer_->route_added(routes_.size() - 1, routes_.back().method, routes_.back().path);
}

void Router::set_observer(RequestObserver* observer) {
  observer_ = observer;
  if (!observer_) return;
  // Replays the routes added before the observer was set; add reports the later ones.
  for (std::size_t i = 0; i < routes_.size(); ++i) observer_->route_added(i, routes_[i].method, routes_[i].path);
}

std::vector<Router::RouteName> Router::routes() const {
  std::vector<RouteName> names;
  names.reserve(routes_.size());
  for (const auto& route : routes_) names.push_back({route.method, route.path});
  return names;
}

const Router::Route* Router::match(std::string_view method, std::string_view path, Params* params) const {
  auto parts = split_path(path);
  const Route* best = nullptr;
  // Every route is tried and the one with the most fixed segments wins: for "/a/c", "/a/c" (2)
  // beats "/a/:b" (1). The strict comparison leaves ties to the earlier registration, as with
  // "/:x/b" and "/a/:y" for "/a/b".
  for (const auto& route : routes_) {
    if (route.method != method || route.segments.size() != parts.size()) continue;
    bool ok = true;
    for (std::size_t i = 0; ok && i < parts.size(); ++i) {
      ok = route.segments[i].param || route.segments[i].text == parts[i];
    }
    // A fixed segment beats a parameter in the same place.
    if (ok && (!best || route.static_segments > best->static_segments)) best = &route;
  }
  // Filled only once the winner is known, so a losing candidate leaves no values behind. The parts
  // are views into path and are copied to outlive it.
  if (best && params) {
    params->clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (best->segments[i].param) (*params)[best->segments[i].text] = std::string(parts[i]);
    }
  }
  return best;
}

void Router::serve(Request& request, Response& response) const {
  request.set_request_id(request_id_of(request));
  request_id::Scope scope(request.request_id());
  observe(request, response);
  // Set after the chain, so the router's id is the last one written to this header.
  response.headers().set("X-Request-Id", request.request_id());
}

// A trusted proxy's id is kept when usable; anyone else's is replaced, so
// a client cannot pass itself off as another request in the logs.
std::string Router::request_id_of(const Request& request) const {
  // Trust is judged by the connected peer, since client_ip is not yet determined at this point.
  if (proxies_.contains(request.peer_address())) {
    const std::string sent = request.header("X-Request-Id");
    if (request_id::acceptable(sent)) return sent;
  }
  return request_id::generate();
}

void Router::observe(Request& request, Response& response) const {
  if (!observer_) return serve_routed(request, response, nullptr);
  observer_->request_started();
  auto start = std::chrono::steady_clock::now();
  std::size_t route = RequestObserver::kUnmatched;
  // A failure is reported as 500 before it is passed on, so request_started is matched by
  // request_finished on this way out too. route is filled in before the chain runs and is
  // therefore known here.
  try {
    serve_routed(request, response, &route);
  } catch (...) {
    observer_->request_finished(route, request.method(), 500, std::chrono::steady_clock::now() - start);
    throw;
  }
  observer_->request_finished(route, request.method(), response.status(), std::chrono::steady_clock::now() - start);
}

void Router::serve_routed(Request& request, Response& response, std::size_t* route_index) const {
  Params params;
  const Route* route = match(request.method(), request.path(), &params);
  // routes_ is contiguous, so the pointer difference is the registration index given to the
  // observer.
  if (route && route_index) *route_index = static_cast<std::size_t>(route - routes_.data());
  // "/" is left out because removing its slash would leave an empty path, which split_path cannot
  // take.
  if (!route && request.path() != "/") {
    // The registered form with or without the trailing slash.
    const std::string& path = request.path();
    std::string other = path.ends_with('/') ? path.substr(0, path.size() - 1) : path + "/";
    if (match(request.method(), other, nullptr)) {
      const std::string& raw = request.raw_path();
      // Built from the raw path to keep its escapes: "/a%20b/" with query "q=1" gives
      // "/a%20b?q=1".
      std::string location = raw.ends_with('/') ? raw.substr(0, raw.size() - 1) : raw + "/";
      if (!request.raw_query().empty()) location += "?" + request.raw_query();
      // Clients may turn a POST into a GET on 301; 307 makes them repeat the method and body.
      bool get = request.method() == "GET";
      response.headers().set("Location", location);
      if (get) {
        response.write(301, "text/html; charset=utf-8", "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n");
      } else {
        response.empty(307);
      }
      return;
    }
  }

  // Both values must be set before the chain, which sees the request as const; the access line
  // prints the client address.
  request.set_params(std::move(params));
  request.set_client_ip(proxies_.client_ip(request.headers(), request.peer_address()));

  // A static const Handler lets both arms below be lvalues of one type, so run_chain gets a
  // reference and no handler is copied per request.
  static const Handler not_found = [](const Request&, Response& res) {
    res.write(404, "text/plain", "404 page not found");
  };
  run_chain(request, response, route ? route->handler : not_found);
}

Admission Router::admission(const Request& request) const {
  const Route* route = match(request.method(), request.path(), nullptr);
  if (!route) return {};
  Admission a{route->options.lane, Cost::cheap, static_cast<std::size_t>(route - routes_.data())};
  if (route->options.cost) a.cost = route->options.cost(request);
  return a;
}

void Router::when_ready(const Request& request, std::function<void()> go) const {
  const Route* route = match(request.method(), request.path(), nullptr);
  // go is moved away here, so this branch must return without touching it again.
  if (route && route->options.ready) return route->options.ready(request, std::move(go));
  go();
}

void Router::reply_overloaded(const Request& request, Response& response) const {
  const Route* route = match(request.method(), request.path(), nullptr);
  if (route && route->options.overloaded) {
    route->options.overloaded(request, response);
    // A custom handler that chose no reply falls through to the plain 503.
    if (response.written()) return;
  }
  // Starts afresh, dropping headers or errors the custom handler may have left.
  response = Response();
  response.text(503, "503 Service Unavailable");
}

void Router::run_chain(const Request& request, Response& response, const Handler& last) const {
  const Middleware log = access_log(&access_log_);
  // Holds pointers to avoid copying middleware; log is a local and lives until the chain has
  // returned.
  std::vector<const Middleware*> chain;
  chain.reserve(middleware_.size() + 2);
  chain.push_back(&log);
  static const Middleware guard = failure_guard;
  chain.push_back(&guard);
  for (const auto& m : middleware_) chain.push_back(&m);

  // step(i) runs entry i and hands it a Next that runs step(i + 1). With no added middleware the
  // size is 2: step(0) logs, step(1) guards, step(2) calls the handler. Next refers to this local
  // step, so a middleware must call it before returning and not keep it. One that never calls it
  // stops the inner entries, while the outer ones still finish.
  std::function<void(std::size_t)> step = [&](std::size_t i) {
    if (i == chain.size()) {
      last(request, response);
      return;
    }
    (*chain[i])(request, response, [&step, i] { step(i + 1); });
  };
  step(0);
}

}  // namespace nd::http
