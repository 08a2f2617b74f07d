#pragma once
// The listening socket: binds an address, accepts connections on its own
// strand and hands each one, registered with the server, to a Connection.
// At the connection cap a new connection is closed at once; near it, the
// connections idle longest are closed first. Internal to the server.

#include <chrono>
#include <cstddef>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "core/error.hpp"
#include "http/server_state.hpp"

namespace nd::http {

class Listener {
 public:
  explicit Listener(ServerState& server);

  // Binds and listens on "host:port"; an empty host means every interface,
  // port 0 an ephemeral port.
  Status listen(std::string_view address);
  // The bound port (after listen).
  unsigned short port() const { return bound_port_; }

  // Starts accepting (from the I/O threads).
  void start();
  // Stops accepting; connections already open stay.
  void close();

 private:
  void accept();
  void on_accept(boost::beast::error_code ec, boost::asio::ip::tcp::socket socket);
  // False when the connection cap is reached; near it, closes the
  // connections idle longest to make room.
  bool make_room();
  void close_idle_connections(std::size_t how_many);

  ServerState& server_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short bound_port_ = 0;  // set by listen, before any I/O thread runs
  std::chrono::steady_clock::time_point last_shed_{};  // on the acceptor's strand
};

}  // namespace nd::http
