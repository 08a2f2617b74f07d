// The runtime option structs keep defaults for the tests that build a
// server or a pool by hand; they must be the settings table's.

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "database/pool_settings.hpp"
#include "startup/server_options.hpp"

namespace nd::startup {
namespace {

// One side goes through the settings table and server_options, the other is a default-constructed
// struct. No number is written here, so a default changed in both places needs no edit, while one
// changed in a single place fails on its own line.
TEST(RuntimeOptions, ServerDefaultsAreTheSettingsDefaults) {
  const http::ServerOptions built = server_options(config::defaults().Overload);
  const http::ServerOptions plain;
  EXPECT_EQ(built.workers, plain.workers);
  EXPECT_EQ(built.long_workers, plain.long_workers);
  EXPECT_EQ(built.queue_limit, plain.queue_limit);
  EXPECT_EQ(built.queue_wait, plain.queue_wait);
  EXPECT_EQ(built.expensive_limit, plain.expensive_limit);
  EXPECT_EQ(built.route_share_percent, plain.route_share_percent);
  EXPECT_EQ(built.max_connections, plain.max_connections);
  EXPECT_EQ(built.body_budget, plain.body_budget);
  EXPECT_EQ(built.database_connections, plain.database_connections);
}

// Fields are compared one by one, the connection's timeouts included, so a new limit is covered
// only once it has a line here. A mismatch can come from either set of defaults or from the
// conversion in pool_limits.
TEST(RuntimeOptions, DatabasePoolDefaultsAreTheSettingsDefaults) {
  const database::PoolLimits built = database::pool_limits(config::defaults().Backend);
  const database::PoolLimits plain;
  EXPECT_EQ(built.acquire_timeout, plain.acquire_timeout);
  EXPECT_EQ(built.idle_close_after, plain.idle_close_after);
  EXPECT_EQ(built.connection.read_timeout, plain.connection.read_timeout);
  EXPECT_EQ(built.connection.write_timeout, plain.connection.write_timeout);
  EXPECT_EQ(built.connection.lock_timeout, plain.connection.lock_timeout);
  EXPECT_EQ(built.connection.connect_timeout, plain.connection.connect_timeout);
}

}  // namespace
}  // namespace nd::startup
