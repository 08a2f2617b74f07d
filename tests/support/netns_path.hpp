#pragma once
// A TCP path to a server on 127.0.0.1 that runs through a network namespace
// the test makes itself, so that the test can cut it the way a partition
// does: every packet dropped (nftables inside the namespace), nothing
// refused, no error to anyone. The namespace holds one end of a veth pair
// and a link-local address (169.254.x.y); a forwarder in the test process
// listens there and relays each connection to 127.0.0.1:<port>.
//
// Needs root, `ip netns` (iproute2) and `nft` (nftables); tests skip with
// ND_SKIP_WITHOUT_NETNS() where these are missing. The namespace goes when
// the object does; one left by a test process that was killed is removed
// by the next one.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace nd::test {

class NetnsPath {
 public:
  // Why a path cannot be made here, or empty when it can.
  static std::string unavailable();

  // Throws std::runtime_error when the namespace cannot be set up.
  explicit NetnsPath(unsigned short target_port);
  ~NetnsPath();
  NetnsPath(const NetnsPath&) = delete;
  NetnsPath& operator=(const NetnsPath&) = delete;

  // Where to connect: an address inside the namespace.
  const std::string& host() const { return ns_address_; }
  std::string port() const { return std::to_string(port_); }

  // Drops every packet in and out of the namespace from now on; heal()
  // lets them through again (and does nothing when not cut).
  void cut();
  void heal();

 private:
  void accept_until_stopped();
  void relay(int client, int server);
  void teardown();

  std::string ns_;
  std::string host_if_;
  std::string ns_address_;
  unsigned short target_port_;
  unsigned short port_ = 0;
  std::atomic<bool> cut_{false};
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;
  std::mutex relays_mutex_;
  std::vector<std::thread> relays_;
  std::vector<int> relay_fds_;
};

}  // namespace nd::test

#define ND_SKIP_WITHOUT_NETNS()                                                                    \
  do {                                                                                             \
    if (std::string why = ::nd::test::NetnsPath::unavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (false)
