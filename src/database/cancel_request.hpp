#pragma once
// A request to cancel one running statement, sent from a thread of its own.
// Sending it opens a new connection to the server (libpq's PQcancel, which
// blocks until it is through), and a server behind a silent network keeps
// that connect waiting: the thread that cancels (an I/O thread, when a
// client leaves) only queues the request and goes on.
//
// What bounds a send: libpq opens the cancel connection with the keepalive
// and tcp_user_timeout settings of the connection it came from, and Linux
// gives up a connect whose handshake goes unanswered past tcp_user_timeout.
// While the sending thread waits, further requests queue up to a bound;
// beyond it they are dropped, and their statements end at their own
// deadline (the same tcp_user_timeout) instead.

#include <memory>
#include <mutex>

struct pg_cancel;

namespace nd::database {

class CancelRequest : public std::enable_shared_from_this<CancelRequest> {
 public:
  // Takes `cancel` (from PQgetCancel; null makes a request that sends
  // nothing).
  explicit CancelRequest(pg_cancel* cancel);
  ~CancelRequest();
  CancelRequest(const CancelRequest&) = delete;
  CancelRequest& operator=(const CancelRequest&) = delete;

  // Queues the request for sending; returns at once. Once only: later
  // calls, and calls after settle(), do nothing.
  void send();

  // Called when the statement's results are in. A request still queued is
  // withdrawn. True when nothing can reach the server any more; false while
  // the request is being sent, when it may yet cancel whatever the
  // connection runs next.
  bool settle();

 private:
  enum class Stage { unsent, queued, sending, sent, withdrawn };
  friend class CancelSender;
  // On the sending thread.
  void deliver();

  std::mutex mutex_;
  Stage stage_ = Stage::unsent;
  pg_cancel* cancel_;
};

}  // namespace nd::database
