#pragma once
// The live stream of wantlist matches, one per instance, shared by its
// subscribers. One thread reads the matches table by id (`id > last`)
// while someone listens and hands each subscriber the matches after its
// own cursor as Server-Sent Events, with a comment when it has been quiet
// for the heartbeat period. Reading the table, rather than a notification,
// makes a match stored by any instance (or any writer) reach every
// instance's subscribers, and a reconnect resume from its Last-Event-ID
// with the same query; match ids grow in commit order, so none is skipped.
// Nothing here waits on a client: sending only queues.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nd::database {
class DB;
}

namespace nd::services {

class MatchStream {
 public:
  struct Options {
    int max_subscribers = 256;
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds poll_interval{1000};
  };
  // Where one subscriber's events go. send() queues a piece and is false
  // once the client has gone; end() closes its stream; open() is false once
  // the client has gone (its seat is then given back on the next round).
  struct Sink {
    std::function<bool(std::string)> send;
    std::function<void()> end;
    std::function<bool()> open;
  };
  // A place among the subscribers, held from the request until join(); it
  // is given back if never used.
  class Seat;

  MatchStream(std::shared_ptr<database::DB> db, Options options);
  ~MatchStream();
  MatchStream(const MatchStream&) = delete;
  MatchStream& operator=(const MatchStream&) = delete;

  // A seat, or null when every seat is taken or the stream has stopped.
  std::shared_ptr<Seat> reserve();
  // Sends the sink every match with an id above `after`, then each new one.
  void join(std::shared_ptr<Seat> seat, Sink sink, std::int64_t after);
  // Ends every subscriber's stream and refuses new ones (shutdown).
  void stop();

  int subscribers() const;

 private:
  struct Subscriber {
    Sink sink;
    std::int64_t cursor = 0;
    std::chrono::steady_clock::time_point last_sent;
    std::shared_ptr<Seat> seat;
  };

  void run();
  // One round: new matches to every subscriber, heartbeats to the quiet
  // ones. True when more matches wait than one read took.
  bool deliver();

  const std::shared_ptr<database::DB> db_;
  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;  // under mu_
  int seats_ = 0;                                       // under mu_
  bool stopped_ = false;                                // under mu_
  bool joined_ = false;  // under mu_: someone joined since the last round
  bool failing_ = false;  // the poller's: the last read failed
  std::thread thread_;
};

}  // namespace nd::services
