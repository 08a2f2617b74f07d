// needledrop: settings, then the application (database, routes, server),
// served until SIGTERM or SIGINT, and stopped politely: no new connections,
// the requests in progress finish (within the grace period), a running
// crawl stops at its next page, the database pool closes, exit status 0. A
// second signal ends the process at once.

#include "config/config.hpp"
#include "config/dotenv.hpp"
#include "config/effective_settings.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "http/file_limit.hpp"
#include "startup/app.hpp"

int main() {
  using namespace nd;

  catch_stop_signals();
  http::raise_open_file_limit();
  config::seed_environment();
  auto cfg = config::Load();
  config::log_effective_settings(*cfg);

  auto app = startup::App::build(cfg);
  if (!app) log::fatal("{}", app.error().message());
  (*app)->run_until_stopped();
  return 0;
}
