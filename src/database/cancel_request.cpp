#include "database/cancel_request.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <thread>

#include <libpq-fe.h>

namespace nd::database {

// The one thread that sends cancel requests, in the order they came.
class CancelSender {
 public:
  // Never destroyed: at exit its thread may still wait in a connect.
  static CancelSender& instance() {
    static CancelSender* sender = new CancelSender;
    return *sender;
  }

  // False when the queue is full.
  bool push(std::shared_ptr<CancelRequest> request) {
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= kMaxQueued) return false;
      queue_.push_back(std::move(request));
    }
    ready_.notify_one();
    return true;
  }

 private:
  // Enough for every statement of a full pool and more; a queue this long
  // only forms while the server does not answer.
  static constexpr std::size_t kMaxQueued = 1024;

  CancelSender() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    for (;;) {
      std::shared_ptr<CancelRequest> next;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      next->deliver();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<CancelRequest>> queue_;
};

CancelRequest::CancelRequest(pg_cancel* cancel) : cancel_(cancel) {}

CancelRequest::~CancelRequest() {
  if (cancel_) PQfreeCancel(cancel_);
}

void CancelRequest::send() {
  {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::unsent || !cancel_) return;
    stage_ = Stage::queued;
  }
  if (CancelSender::instance().push(shared_from_this())) return;
  std::lock_guard lock(mutex_);
  if (stage_ == Stage::queued) stage_ = Stage::withdrawn;
}

bool CancelRequest::settle() {
  std::lock_guard lock(mutex_);
  if (stage_ == Stage::sending) return false;
  if (stage_ != Stage::sent) stage_ = Stage::withdrawn;
  return true;
}

void CancelRequest::deliver() {
  {
    std::lock_guard lock(mutex_);
    if (stage_ != Stage::queued) return;
    stage_ = Stage::sending;
  }
  char ignored[256];
  PQcancel(cancel_, ignored, sizeof ignored);
  std::lock_guard lock(mutex_);
  stage_ = Stage::sent;
}

}  // namespace nd::database
