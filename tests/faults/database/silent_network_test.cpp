// The database behind a network that drops every packet (a partition, a
// host pulled out): nothing is refused and no error comes, so only the
// client's own deadlines end the wait. The test PostgreSQL is reached
// through a network namespace of the test's own, which the test cuts.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/cancellation.hpp"
#include "database/database.hpp"
#include "database/read_replicas.hpp"
#include "http/router.hpp"
#include "support/http_client.hpp"
#include "support/netns_path.hpp"
#include "support/test_database.hpp"

namespace nd::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines short enough for a test: a statement the network swallows
// fails after about kDeadline.
constexpr auto kDeadline = 3s;
// What the kernel's timers may add on top: keepalive probes go each second,
// and unacknowledged data is noticed only when a retransmission timer fires,
// whose backoff (doubling from 0.2 s) can pass the deadline by one more step
// on a busy machine (seen: 7.6 s). Without the deadlines a statement waits
// for TCP's own give-up, about 15 minutes.
constexpr auto kMargin = 6s;

PoolLimits silent_network_limits() {
  PoolLimits limits;
  limits.max_idle = 8;
  limits.connection.read_timeout = kDeadline;
  limits.connection.connect_timeout = 2s;
  limits.connection.tcp_user_timeout = kDeadline;
  limits.connection.keepalives_idle = 1s;
  limits.connection.keepalives_interval = 1s;
  limits.connection.keepalives_count = 2;
  return limits;
}

class SilentNetworkTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    ND_SKIP_WITHOUT_NETNS();
    DatabaseTest::SetUp();
    path_ = std::make_unique<test::NetnsPath>(static_cast<unsigned short>(std::stoi(test_database().port())));
  }
  void TearDown() override {
    // Everything that holds connections through the path goes before it.
    replicas_.reset();
    through_path_.reset();
    path_.reset();
  }

  std::string conninfo_through_path() const {
    const test::TestDatabase& t = test_database();
    return connection_string(path_->host(), path_->port(), t.user(), t.password(), t.name(), "disable");
  }

  // A handle whose connections run through the path, with `open`
  // connections made beforehand (so statements meet the cut on a connection
  // that is already up).
  DB& open_through_path(int open = 1) {
    auto db = database::open(conninfo_through_path(), silent_network_limits());
    if (!db) throw std::runtime_error("cannot connect through the path: " + db.error().message());
    through_path_ = *db;
    std::vector<Tx> held;
    for (int i = 0; i < open; ++i) {
      auto tx = through_path_->begin();
      EXPECT_TRUE(tx) << tx.error().message();
      if (tx) held.push_back(std::move(*tx));
    }
    for (auto& tx : held) (void)tx.rollback();
    return *through_path_;
  }

  // Waits until `n` statements whose text contains `marker` run on the
  // server (seen on a direct connection).
  void wait_until_running(const std::string& marker, int n) {
    const std::string like = "%" + marker + "%";
    for (int i = 0; i < 500; ++i) {
      auto rows = db().raw(
          "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE ? AND query NOT LIKE "
          "'%pg_stat_activity%'",
          like);
      if (rows && rows->get<std::int64_t>(0, 0).value_or(0) >= n) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << n << " statements with " << marker << " never ran";
  }

  // Runs `work` on a thread of its own and waits for it up to `limit`.
  // Past the limit the test fails and the path heals, so the work can end.
  template <class Work>
  auto finishes_within(std::chrono::milliseconds limit, Work work) {
    auto done = std::async(std::launch::async, std::move(work));
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting " << limit.count() << " ms after the network was cut";
      path_->heal();
    }
    return done.get();
  }

  std::unique_ptr<test::NetnsPath> path_;
  std::shared_ptr<DB> through_path_;
  std::unique_ptr<ReadReplicas> replicas_;
};

// Cut before the statement leaves (its data is never acknowledged:
// tcp_user_timeout ends it) and while it runs on the server (nothing is
// outstanding, the reply just never comes: keepalives end it).
TEST_F(SilentNetworkTest, StatementFailsNearTheDeadline) {
  struct Case {
    const char* name;
    bool cut_while_running;
  };
  for (const Case& c : {Case{"cut before it is sent", false}, Case{"cut while it runs", true}}) {
    SCOPED_TRACE(c.name);
    DB& db = open_through_path();
    const std::string marker = c.cut_while_running ? "nd_running_when_cut" : "nd_sent_into_the_cut";
    const std::string sql = "SELECT pg_sleep(2) AS " + marker;
    std::future<Result<Rows>> running;
    if (c.cut_while_running) {
      running = std::async(std::launch::async, [&] { return db.raw(sql); });
      ASSERT_NO_FATAL_FAILURE(wait_until_running(marker, 1));
    }
    path_->cut();
    const auto cut_at = Clock::now();
    auto rows = finishes_within(kDeadline + kMargin, [&] { return running.valid() ? running.get() : db.raw(sql); });
    const auto took = Clock::now() - cut_at;
    ASSERT_FALSE(rows) << "the reply came through the cut";
    EXPECT_TRUE(rows.error().is(ErrorKind::connection)) << rows.error().message();
    EXPECT_LT(took, kDeadline + kMargin);
    path_->heal();
  }
}

// The thread that cancels (an I/O thread, when a client leaves) returns at
// once although the cancel request cannot reach the server; the statement
// still ends at its deadline, and the handle serves again once the network
// is back.
TEST_F(SilentNetworkTest, CancellingDoesNotWaitForTheUnreachableServer) {
  DB& db = open_through_path();
  auto token = Cancellation::make();
  auto running = std::async(std::launch::async, [&] {
    CancellationScope scope(token);
    return db.raw("SELECT pg_sleep(30) AS nd_cancelled_in_the_cut");
  });
  ASSERT_NO_FATAL_FAILURE(wait_until_running("nd_cancelled_in_the_cut", 1));
  path_->cut();
  const auto before = Clock::now();
  token->cancel();
  EXPECT_LT(Clock::now() - before, 500ms) << "cancel() waited for the cancel request's connect";
  auto rows = finishes_within(kDeadline + kMargin, [&] { return running.get(); });
  ASSERT_FALSE(rows);

  path_->heal();
  auto again = db.raw("SELECT 1");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->get<std::int64_t>(0, 0), 1);
}

// A replica whose packets are dropped fails its check within the check's
// deadline and is taken out; a read that was already on its way there is
// run again on the primary, and later reads go to the primary directly.
TEST_F(SilentNetworkTest, ReplicaThatStopsAnsweringIsMarkedDownAndReadsGoToThePrimary) {
  test::TestDatabase& t = test_database();
  std::vector<std::string> servers;
  std::mutex servers_mutex;
  auto keep = [&](std::string_view line) {
    std::lock_guard lock(servers_mutex);
    servers.emplace_back(line.substr(0, line.find(']') + 1));
  };
  ReplicaCheckSettings check;
  check.interval = 60s;  // checks run when the test says
  check.deadline = 1s;
  replicas_ = std::make_unique<ReadReplicas>(
      t.handle(), connection_string(t.host(), t.port(), t.user(), t.password(), t.name(), "disable"),
      std::vector<ReplicaServer>{{"replica1", "the-replica", conninfo_through_path()}}, silent_network_limits(),
      check);
  auto state = [&] { return replicas_->status().at(0).state; };
  ASSERT_EQ(state(), ReplicaState::up);
  ASSERT_TRUE(replicas_->raw("SELECT 1"));  // a connection to the replica is up
  replicas_->set_statement_listener(keep);
  db().set_statement_listener(keep);

  path_->cut();
  auto in_flight = std::async(std::launch::async, [&] { return replicas_->raw("SELECT 2 AS nd_in_flight"); });
  finishes_within(check.deadline + kMargin, [&] { replicas_->check_now(); });
  EXPECT_EQ(state(), ReplicaState::down);
  auto answered = finishes_within(kDeadline + kMargin, [&] { return in_flight.get(); });
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->get<std::int64_t>(0, 0), 2);

  {
    std::lock_guard lock(servers_mutex);
    servers.clear();
  }
  ASSERT_TRUE(replicas_->raw("SELECT 3"));
  {
    std::lock_guard lock(servers_mutex);
    EXPECT_EQ(servers, std::vector<std::string>{"[server=primary]"});
  }

  path_->heal();
  finishes_within(check.deadline + kMargin, [&] { replicas_->check_now(); });
  EXPECT_EQ(state(), ReplicaState::up);
  db().set_statement_listener(nullptr);
}

// Clients that give up on requests stuck on the cut database cancel their
// statements from the server's I/O threads; liveness keeps answering.
TEST_F(SilentNetworkTest, LivenessAnswersWhileAbandonedRequestsWaitOnTheDatabase) {
  constexpr int kAbandoned = 4;  // two for each I/O thread
  DB& db = open_through_path(kAbandoned);
  std::atomic<int> cancels_done{0};
  http::Router router;
  router.set_access_log([](std::string_view) {});
  router.get("/healthz", [](const http::Request&, http::Response& res) { res.text(200, "ok\n"); });
  router.get("/stuck", [&](const http::Request&, http::Response& res) {
    // Registered before the statement's own: callbacks run newest first,
    // so this one runs once the statement's cancel has returned.
    CancelCallback after_the_statements_cancel([&] { ++cancels_done; });
    auto rows = db.raw("SELECT pg_sleep(30) AS nd_abandoned");
    res.text(rows ? 200 : 503, "done\n");
  });
  http::ServerOptions options;
  options.io_threads = 2;
  test::TestServer server(router, options);  // stops before the router goes

  std::vector<std::unique_ptr<test::Connection>> clients;
  for (int i = 0; i < kAbandoned; ++i) {
    clients.push_back(std::make_unique<test::Connection>(server.port()));
    clients.back()->send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n");
  }
  ASSERT_NO_FATAL_FAILURE(wait_until_running("nd_abandoned", kAbandoned));
  path_->cut();
  clients.clear();  // the clients give up

  for (int i = 0; i < 100 && cancels_done < kAbandoned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(cancels_done, kAbandoned) << "the cancels are still waiting on the unreachable server";
  for (int i = 0; i < 5; ++i) {
    try {
      test::Connection probe(server.port(), 1s);
      probe.send("GET /healthz HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
      EXPECT_EQ(probe.read_reply().status, 200);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "liveness did not answer: " << e.what();
      break;
    }
  }
}

}  // namespace
}  // namespace nd::database
