#pragma once
// The application as one object: the database, the routes and the server,
// built from the settings. main() builds it and runs it; tests can build it
// on port 0 and ask which port it got. One per process: it registers its
// figures with the process-wide metrics registry.

#include <memory>

#include "config/config.hpp"
#include "core/error.hpp"

namespace nd::startup {

class App {
 public:
  // Opens and migrates the database, builds the in-process scraper (which
  // may wait at the console for the marketplace authorisation), the
  // handler and the routes, then binds PORT (0: a free port, chosen by the
  // system), logs "Server starting on port N" with the bound port and
  // serves on background threads; then starts the followed sellers'
  // schedule (when the scraper and its tables are there). Fails with the
  // line main() ends on.
  static Result<std::unique_ptr<App>> build(std::shared_ptr<const config::Config> config);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The bound port.
  unsigned short port() const;

  // Serves until SIGTERM or SIGINT, then shuts down().
  void run_until_stopped();

  // The polite stop: readiness answers 503, running crawls stop at their
  // next page, the followed sellers' schedule ends and gives up its lease,
  // requests in progress may finish within the grace period, then the
  // routes, the handler and the database pool go.
  void shutdown();

 private:
  struct Parts;
  explicit App(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
};

}  // namespace nd::startup
