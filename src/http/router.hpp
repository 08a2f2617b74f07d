#pragma once
// Method-and-path routing with ":name" segments and a middleware chain.
//
// A request passes, in order: the access log (one line on standard output),
// the failure guard (an exception thrown further in answers 500), the
// middleware added with use(), then the route's handler. A path that only
// matches a route of its method with a trailing slash added or removed is
// redirected to that form before any of this (301 for GET, 307 otherwise).
// Anything else unmatched, path or method, answers 404 "404 page not found"
// at the end of the chain.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "http/admission.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/trusted_proxies.hpp"

namespace nd::http {

using Handler = std::function<void(const Request&, Response&)>;
// Runs the rest of the chain; a middleware that does not call it ends the
// request there.
using Next = std::function<void()>;
using Middleware = std::function<void(const Request&, Response&, const Next&)>;
using LineSink = std::function<void(std::string_view)>;

// Scheduling of a route's requests (admission.hpp) and its reply when the
// server has no room for one.
struct RouteOptions {
  // Lane::io runs the whole chain on an I/O thread: the handler must
  // neither block nor take long.
  Lane lane = Lane::standard;
  // Lane::io only: runs first, on the I/O thread, and calls its
  // continuation (once, from any thread) when the handler can answer
  // without blocking. Empty means at once.
  std::function<void(const Request&, std::function<void()>)> ready;
  // The cost of one request; empty means cheap. Runs on an I/O thread
  // before the handler is scheduled, so it only looks at the request.
  std::function<Cost(const Request&)> cost;
  // The reply to a request turned away for lack of capacity; empty means a
  // plain-text 503. The server adds Retry-After either way.
  Handler overloaded;
};

// Told of each registered route and of each request served, so that
// figures can be kept per route pattern without a lookup per request.
class RequestObserver {
 public:
  // The route index given for a request that matched no route (404s and
  // trailing-slash redirects).
  static constexpr std::size_t kUnmatched = static_cast<std::size_t>(-1);

  virtual ~RequestObserver() = default;
  // Once per route, in registration order (index 0, 1, ...), before any
  // request; `pattern` is the path as registered, ":name" segments kept.
  virtual void route_added(std::size_t index, std::string_view method, std::string_view pattern) = 0;
  virtual void request_started() = 0;
  virtual void request_finished(std::size_t route, std::string_view method, int status,
                                std::chrono::nanoseconds took) = 0;
};

class Router {
 public:
  Router();

  // Appends a middleware after those already added.
  void use(Middleware middleware);

  // Registers a route. path segments starting with ':' match any one
  // segment of the decoded path (an empty one included) and are read with
  // Request::param. Registering the same method and path twice is a
  // programming error (std::logic_error).
  void add(std::string method, std::string_view path, Handler handler, RouteOptions options = {});
  void get(std::string_view path, Handler handler, RouteOptions options = {}) {
    add("GET", path, std::move(handler), std::move(options));
  }
  void post(std::string_view path, Handler handler, RouteOptions options = {}) {
    add("POST", path, std::move(handler), std::move(options));
  }
  void put(std::string_view path, Handler handler, RouteOptions options = {}) {
    add("PUT", path, std::move(handler), std::move(options));
  }
  void patch(std::string_view path, Handler handler, RouteOptions options = {}) {
    add("PATCH", path, std::move(handler), std::move(options));
  }
  void del(std::string_view path, Handler handler, RouteOptions options = {}) {
    add("DELETE", path, std::move(handler), std::move(options));
  }

  // A registered route as given to add(), for listing the route table.
  struct RouteName {
    std::string method;
    std::string path;
  };
  // Every registered route, in registration order.
  std::vector<RouteName> routes() const;

  // Peers whose forwarding headers are believed; by default none.
  void set_trusted_proxies(TrustedProxies proxies) { proxies_ = std::move(proxies); }
  // Where the access log goes; standard output by default.
  void set_access_log(LineSink sink) { access_log_ = std::move(sink); }
  // Who hears of routes and requests; told of the routes already added.
  // Set before serving; the observer must outlive the router's use.
  void set_observer(RequestObserver* observer);

  // Serves one request: gives it its id (echoed as X-Request-Id and
  // current on this thread meanwhile), routes it, runs the chain, fills
  // the response. Safe to call from many threads once registration is done.
  void serve(Request& request, Response& response) const;

  // The lane and cost of the request's route (standard and cheap when no
  // route matches). Like serve(), safe from many threads.
  Admission admission(const Request& request) const;
  // Lane::io: calls `go` once the route's handler can answer without
  // blocking (its RouteOptions::ready), at once when it has no such step.
  void when_ready(const Request& request, std::function<void()> go) const;
  // The id the request gets (X-Request-Id): a trusted proxy's when usable,
  // else a generated one.
  std::string request_id_of(const Request& request) const;
  // The reply to a request the server has no room for: the route's own,
  // else a plain-text 503. No middleware runs.
  void reply_overloaded(const Request& request, Response& response) const;

 private:
  struct Segment {
    std::string text;
    bool param = false;
  };
  struct Route {
    std::string method;
    std::string path;
    std::vector<Segment> segments;
    int static_segments = 0;
    Handler handler;
    RouteOptions options;
  };

  const Route* match(std::string_view method, std::string_view path,
                     std::map<std::string, std::string, std::less<>>* params) const;
  void observe(Request& request, Response& response) const;
  void serve_routed(Request& request, Response& response, std::size_t* route_index) const;
  void run_chain(const Request& request, Response& response, const Handler& last) const;

  std::vector<Route> routes_;
  std::vector<Middleware> middleware_;
  TrustedProxies proxies_;
  LineSink access_log_;
  RequestObserver* observer_ = nullptr;
};

}  // namespace nd::http
