/*
 * Feeds wantlist matches from the database to many subscribers through a single polling thread. A
 * caller takes a seat with reserve() and turns it into a subscriber with join(); run() then waits
 * for the poll period or a newcomer and calls deliver(), which reads once from the lowest cursor
 * and sends each subscriber what lies past its own. mu_ guards the list, the seat count and the
 * flags, and is not held while reading or sending.
 */
#include "services/match_stream.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "database/database.hpp"
#include "json/writer.hpp"
#include "models/wantlist_queries.hpp"

namespace nd::services {
namespace {

// Matches read at once; a subscriber far behind catches up over rounds.
constexpr std::int64_t kBatch = 200;

// The match id doubles as the event id, which a browser returns in Last-Event-ID when it
// reconnects; the blank line ends the event.
std::string event_text(const models::WantlistMatch& m) {
  json::Writer w;
  models::write_json(w, m);
  return fmt::format("id: {}\ndata: {}\n\n", m.ID, w.str());
}

}  // namespace

class MatchStream::Seat {
 public:
  explicit Seat(MatchStream& owner) : owner_(owner) {}
  // Takes mu_, so the last reference to a seat must not be dropped while that lock is held.
  ~Seat() {
    std::lock_guard lock(owner_.mu_);
    --owner_.seats_;
  }

 private:
  MatchStream& owner_;
};

// thread_ is the last member declared, so everything run() uses is built before the thread starts.
MatchStream::MatchStream(std::shared_ptr<database::DB> db, Options options)
    : db_(std::move(db)), options_(options), thread_([this] { run(); }) {}

MatchStream::~MatchStream() {
  stop();
  thread_.join();
}

std::shared_ptr<MatchStream::Seat> MatchStream::reserve() {
  std::lock_guard lock(mu_);
  if (stopped_ || seats_ >= options_.max_subscribers) return nullptr;
  ++seats_;
  return std::make_shared<Seat>(*this);
}

void MatchStream::join(std::shared_ptr<Seat> seat, Sink sink, std::int64_t after) {
  auto subscriber = std::make_shared<Subscriber>(
      Subscriber{std::move(sink), after, std::chrono::steady_clock::now(), std::move(seat)});
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      subscribers_.push_back(subscriber);
      joined_ = true;
      wake_.notify_all();
      return;
    }
  }
  subscriber->sink.end();
}

void MatchStream::stop() {
  // Swapped out under the lock, then ended and destroyed after it, because destroying a subscriber
  // can release its seat, which locks mu_ again.
  std::list<std::shared_ptr<Subscriber>> ended;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ended.swap(subscribers_);
    wake_.notify_all();
  }
  for (auto& s : ended) s->sink.end();
}

int MatchStream::subscribers() const {
  std::lock_guard lock(mu_);
  return seats_;
}

void MatchStream::run() {
  bool behind = false;
  std::unique_lock lock(mu_);
  for (;;) {
    auto period = std::min(options_.poll_interval, options_.heartbeat);
    // After a full batch the wait is skipped, so a backlog drains without a poll period between
    // reads.
    if (!behind) {
      // A subscriber that just joined is served at once.
      wake_.wait_for(lock, period, [this] { return stopped_ || joined_; });
    }
    // With nobody subscribed the thread sleeps here and the table is not read.
    wake_.wait(lock, [this] { return stopped_ || !subscribers_.empty(); });
    if (stopped_) return;
    // Cleared before unlocking, so a join during deliver() sets it again and cuts the next wait
    // short.
    joined_ = false;
    lock.unlock();
    behind = deliver();
    lock.lock();
  }
}

bool MatchStream::deliver() {
  std::vector<std::shared_ptr<Subscriber>> listening;
  {
    std::lock_guard lock(mu_);
    listening.assign(subscribers_.begin(), subscribers_.end());
  }
  if (listening.empty()) return false;
  std::int64_t from = listening.front()->cursor;
  // With cursors at 10 and 50 the read starts after 10, and the second subscriber skips the ids up
  // to 50 below.
  for (const auto& s : listening) from = std::min(from, s->cursor);
  auto matches = models::matches_after(*db_, from, kBatch);
  // The next round tries again (the cursors have not moved); one line per
  // change, not per round.
  if (!matches && !failing_) log::info("Live matches: reading new matches failed: {}", matches.error().message());
  if (matches && failing_) log::info("Live matches: reading new matches works again");
  failing_ = !matches;
  std::vector<std::string> texts;
  if (matches) {
    for (const auto& m : *matches) texts.push_back(event_text(m));
  }
  std::vector<std::shared_ptr<Subscriber>> gone;
  auto now = std::chrono::steady_clock::now();
  for (const auto& s : listening) {
    bool ok = s->sink.open();
    if (ok && matches) {
      for (std::size_t i = 0; i < matches->size(); ++i) {
        std::int64_t id = (*matches)[i].ID;
        if (id <= s->cursor) continue;
        ok = s->sink.send(texts[i]);
        if (!ok) break;
        // Moves only after a successful send, so the cursor marks the last match queued for this
        // subscriber.
        s->cursor = id;
        s->last_sent = now;
      }
    }
    if (ok && now - s->last_sent >= options_.heartbeat) {
      ok = s->sink.send(": keep-alive\n\n");
      s->last_sent = now;
    }
    if (!ok) gone.push_back(s);
  }
  if (!gone.empty()) {
    std::lock_guard lock(mu_);
    // gone and listening still refer to the erased subscribers, so their seats are released only
    // after the lock is.
    std::erase_if(subscribers_, [&gone](const auto& s) { return std::ranges::find(gone, s) != gone.end(); });
  }
  return matches && static_cast<std::int64_t>(matches->size()) == kBatch;
}

}  // namespace nd::services
