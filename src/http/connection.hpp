#pragma once
// One client connection. Reads happen on its strand; each request is then
// served on a worker thread, which hands every write back to the strand and
// waits for it. The next request is read only once the reply is sent.
// Internal to the server.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/server_state.hpp"

namespace nd::http {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket&& socket, ServerState& server);

  // Starts reading requests.
  void start();
  // Shuts the socket down from its strand; a worker still serving a request
  // learns it from its next write.
  void close();

 private:
  using Done = std::function<void(boost::beast::error_code)>;
  class PieceWriter;

  // Strand: reading a request.
  void read_header();
  void on_header(boost::beast::error_code ec);
  void read_body();
  void on_read(boost::beast::error_code ec);
  void on_read_error(boost::beast::error_code ec);
  // Strand: a plain-text error, then the connection is closed.
  void reply_and_close(unsigned status, std::string text);
  // Strand: the polite end of a connection after a reply.
  void finish();
  void drain(std::shared_ptr<std::array<char, 4096>> scratch, std::size_t total);

  // Worker thread: routing and sending the reply.
  void serve(Request& request);
  // Starts an operation on the strand and waits for it to complete.
  boost::beast::error_code run_io(const std::function<void(Done)>& start);
  bool send(const Request& request, Response& response);
  bool send_stream(bool head, Response& response);

  boost::beast::tcp_stream stream_;
  ServerState& server_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

}  // namespace nd::http
