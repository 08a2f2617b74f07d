/*
 * Keeps one process-wide callback in an atomic pointer, so threads can report statements while
 * another replaces it, without a lock.
 */
#include "database/statement_observer.hpp"

#include <atomic>

namespace nd::database {
namespace {

std::atomic<StatementObserver> observer{nullptr};

}  // namespace

void set_statement_observer(StatementObserver o) { observer.store(o, std::memory_order_release); }

void observe_statement(std::string_view name, double seconds, bool succeeded) {
  // Loaded once into a local, so a concurrent reset to null cannot fall between the test and the
  // call.
  if (StatementObserver o = observer.load(std::memory_order_acquire)) o(name, seconds, succeeded);
}

}  // namespace nd::database
