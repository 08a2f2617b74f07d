/*
 * Keeps the current request id in a thread-local string that scopes swap in and put back. Threads
 * never see each other's id, so work handed to another thread needs a scope there.
 */
#include "core/request_id.hpp"

#include <cstdint>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace nd::request_id {
namespace {

thread_local std::string current_id;

}  // namespace

std::string generate() {
  // One generator per thread, seeded from the system's random source.
  thread_local std::mt19937_64 bits([] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }());
  return fmt::format("{:016x}{:016x}", bits(), bits());
}

bool acceptable(std::string_view id) {
  if (id.empty() || id.size() > kMaxLength) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The reference follows the thread's variable: copy it to keep an id beyond a scope change.
const std::string& current() { return current_id; }

Scope::Scope(std::string id) : previous_(std::exchange(current_id, std::move(id))) {}

// Nested scopes must end in reverse order, on the thread that opened them.
Scope::~Scope() { current_id = std::move(previous_); }

}  // namespace nd::request_id
