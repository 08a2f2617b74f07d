// Which routes read from a replica: the handlers ask for the read-only
// session where a replica's lag is harmless, and the primary everywhere
// else. The "replica" here is the test database itself under another name,
// so every route answers as usual and the statement log tells the servers
// apart.

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browse_fixture.hpp"
#include "database/database.hpp"
#include "database/read_replicas.hpp"
#include "services/external_service.hpp"
#include "services/readiness.hpp"
#include "support/test_database.hpp"

namespace nd::handlers::test {
namespace {

using namespace std::chrono_literals;

class ReplicaRouting : public BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    handler_->external_service = services::NewExternalService(handler_->config, 500ms);
    handler_->replicas = replicas_on(test_database().port());
  }

  // One replica "replica1" on the test database at `port`.
  std::shared_ptr<database::ReadReplicas> replicas_on(const std::string& port) {
    nd::test::TestDatabase& t = test_database();
    const std::string conninfo = database::connection_string(t.host(), port, t.user(), t.password(), t.name(), "disable");
    database::ReplicaCheckSettings check;
    check.interval = 60s;  // the constructor's check is the one that counts
    auto replicas = std::make_shared<database::ReadReplicas>(
        handler_->db, database::connection_string(t.host(), t.port(), t.user(), t.password(), t.name(), "disable"),
        std::vector<database::ReplicaServer>{{"replica1", "here:" + port, conninfo}}, database::PoolLimits{}, check);
    replicas->set_statement_listener([this](std::string_view line) { keep(line); });
    return replicas;
  }

  void keep(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }

  // The servers named by the statement-log lines of one request.
  std::set<std::string> servers_of(const std::string& method, const std::string& target, const std::string& body) {
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    db().set_statement_listener([this](std::string_view line) { keep(line); });
    serve(method, target, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    db().set_statement_listener(nullptr);
    std::lock_guard lock(mutex_);
    std::set<std::string> servers;
    for (const std::string& line : lines_) servers.insert(line.substr(0, line.find(']') + 1));
    return servers;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
};

const std::set<std::string> kReplica = {"[server=replica1]"};
const std::set<std::string> kPrimary = {"[server=primary]"};

TEST_F(ReplicaRouting, LagTolerantReadsGoToTheReplicaTheRestToThePrimary) {
  const std::uint64_t s = seller("shop");
  const std::uint64_t r = record({.genres = {"Rock"}, .styles = {"Punk"}});
  listing({.seller_id = s, .record_id = r, .score = 0.5});

  struct Route {
    const char* method;
    const char* target;
    const char* body;
    const std::set<std::string>& servers;
  };
  const Route routes[] = {
      {"GET", "/search/results/?q=Artist", "", kReplica},
      {"GET", "/search/results/", "", kReplica},
      {"GET", "/autocomplete/genre/?term=ro", "", kReplica},
      {"GET", "/autocomplete/styles/?term=pu", "", kReplica},
      {"GET", "/autocomplete/condition/?term=mint", "", kReplica},
      {"POST", "/by-seller/search/", R"({"seller":"shop"})", kReplica},
      {"GET", "/records/seller/shop/", "", kReplica},
      {"GET", "/export-listings", "", kReplica},
      {"GET", "/model-performance-stats/", "", kReplica},
      // Writes, and reads that must see the writes just made.
      {"GET", "/dashboard/", "", kPrimary},
      {"GET", "/api/dashboard/listings/", "", kPrimary},
      {"POST", "/vote-record-of-the-day/1/", "desirability=1&novelty=1", kPrimary},
      {"GET", "/readyz", "", kPrimary},
  };
  for (const Route& route : routes) {
    EXPECT_EQ(servers_of(route.method, route.target, route.body), route.servers) << route.method << " " << route.target;
  }
}

TEST_F(ReplicaRouting, ReplicaThatCannotBeReachedLeavesTheReadsToThePrimary) {
  handler_->replicas = replicas_on("1");  // nothing listens on port 1
  ASSERT_EQ(handler_->replicas->status().at(0).state, database::ReplicaState::down);
  const std::uint64_t s = seller("shop");
  listing({.seller_id = s, .record_id = record({})});

  EXPECT_EQ(servers_of("GET", "/records/seller/shop/", ""), kPrimary);
  EXPECT_EQ(get("/records/seller/shop/").json().as_array().size(), 1u);
}

}  // namespace
}  // namespace nd::handlers::test
