#pragma once
// The HTTP server's options taken from the start-up settings: the one
// place they are filled.

#include "config/config.hpp"
#include "http/server.hpp"

namespace nd::startup {

http::ServerOptions server_options(const config::OverloadSettings& s);

}  // namespace nd::startup
