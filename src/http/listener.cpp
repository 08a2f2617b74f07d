// Under ThreadSanitizer GCC warns about the memory fences inside Asio; they
// sit beside Asio's own locks, which the sanitizer does see. (Before any
// include: the warning points into the standard headers.)
#pragma GCC diagnostic ignored "-Wtsan"

#include "http/listener.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "http/connection.hpp"

namespace nd::http {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

Listener::Listener(ServerState& server) : server_(server), acceptor_(net::make_strand(server.ioc)) {}

Status Listener::listen(std::string_view address) {
  auto fail_listen = [&](std::string_view what) { return failf("listen tcp {}: {}", address, what); };
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail_listen("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return fail_listen("invalid port");
  }

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone where the
    // machine has no IPv6.
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
      endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
      ec = {};
    } else {
      acceptor_.set_option(net::ip::v6_only(false), ec);
      ec = {};
    }
  } else {
    tcp::resolver resolver(server_.ioc);
    auto results = resolver.resolve(std::string(host), std::string(port_text), tcp::resolver::passive, ec);
    if (ec || results.empty()) return fail_listen(fmt::format("lookup {}: {}", host, ec.message()));
    endpoint = results.begin()->endpoint();
  }
  if (!acceptor_.is_open()) {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail_listen(fmt::format("socket: {}", ec.message()));
  }
  acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    acceptor_.close();
    return fail_listen(fmt::format("bind: {}", ec.message()));
  }
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor_.close();
    return fail_listen(fmt::format("listen: {}", ec.message()));
  }
  bound_port_ = acceptor_.local_endpoint(ec).port();
  return ok();
}

void Listener::start() {
  net::dispatch(acceptor_.get_executor(), [this] { accept(); });
}

void Listener::close() {
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
}

void Listener::accept() {
  acceptor_.async_accept(net::make_strand(server_.ioc),
                         [this](beast::error_code ec, tcp::socket socket) { on_accept(ec, std::move(socket)); });
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: pause a little instead of spinning.
    auto timer = std::make_shared<net::steady_timer>(acceptor_.get_executor(), std::chrono::milliseconds(50));
    timer->async_wait([this, timer](beast::error_code) {
      if (acceptor_.is_open()) accept();
    });
    return;
  }
  if (!make_room()) {
    beast::error_code ignored;
    socket.close(ignored);
    return accept();
  }
  auto connection = std::make_shared<Connection>(std::move(socket), server_);
  {
    std::lock_guard lock(server_.mu);
    if (server_.stopping) return;
    // Forgetting closed connections costs a pass over all of them: done
    // once the list is twice the open count.
    auto open = static_cast<std::size_t>(server_.open_connections.load(std::memory_order_relaxed));
    if (server_.connections.size() > 2 * open + 16) {
      std::erase_if(server_.connections, [](const auto& weak) { return weak.expired(); });
    }
    server_.connections.push_back(connection);
  }
  connection->start();
  accept();
}

bool Listener::make_room() {
  const std::int64_t open = server_.open_connections.load(std::memory_order_relaxed);
  const std::int64_t cap = server_.max_connections.load(std::memory_order_relaxed);
  // Past nine tenths of the cap, idle connections go until four fifths are
  // left, the arriving one included, at most every 100 ms (each pass looks
  // at every connection).
  auto now = std::chrono::steady_clock::now();
  if (open >= cap - cap / 10 && now - last_shed_ >= std::chrono::milliseconds(100)) {
    last_shed_ = now;
    close_idle_connections(static_cast<std::size_t>(open + 1 - (cap - cap / 5)));
  }
  if (open < cap) return true;
  server_.connections_refused.fetch_add(1, std::memory_order_relaxed);
  server_.rejections.write(fmt::format("connection closed at once: {} open, the cap", open));
  return false;
}

void Listener::close_idle_connections(std::size_t how_many) {
  std::vector<std::pair<std::int64_t, std::shared_ptr<Connection>>> idle;
  for (auto& c : server_.live_connections()) {
    if (auto since = c->idle_since(); since != 0) idle.emplace_back(since, std::move(c));
  }
  how_many = std::min(how_many, idle.size());
  std::partial_sort(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(how_many), idle.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < how_many; ++i) idle[i].second->close_if_idle();
}

}  // namespace nd::http
