/*
 * Builds a network namespace joined to the host by a veth pair, and relays TCP connections
 * accepted on the namespace's address to a loopback port. The constructor shells out to ip for the
 * setup and starts an acceptor thread, which starts a relay thread per connection. A byte written
 * to stop_pipe_ is never read back, so it stays readable and stops all of these threads. Sockets
 * in relay_fds_ stay open until the threads are joined; teardown() then closes them and removes
 * the namespace, and also cleans up after a constructor that failed half way.
 */
#include "support/netns_path.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

namespace nd::test {
namespace {

constexpr const char* kPrefix = "ndtest-";

struct Command {
  // Stays -1 when popen() fails. Otherwise it is the raw wait status, so exit code 1 arrives as
  // 256; compare it with 0 only.
  int status = -1;
  std::string output;
};

// Runs a shell command line, with its standard error in the output.
Command run(const std::string& line) {
  Command c;
  FILE* pipe = ::popen((line + " 2>&1").c_str(), "r");
  if (!pipe) return c;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) c.output.append(buf, n);
  c.status = ::pclose(pipe);
  return c;
}

// For steps that later ones build on. Cleanup calls run() directly, because there a failure is
// acceptable.
void must(const std::string& line) {
  Command c = run(line);
  if (c.status != 0) throw std::runtime_error(fmt::format("`{}` failed: {}", line, c.output));
}

// Signal 0 only tests for existence. EPERM means that the process lives under another user, so
// ESRCH alone counts as gone. The pid > 0 test matters because strtol() yields 0 for a name
// without digits, and kill() takes 0 and negative values as process groups.
bool gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Namespaces named "ndtest-<pid>-<n>", and host ends of veth pairs named
// "ndt<pid>h<n>", whose process is gone. (A namespace whose sockets still
// retransmit outlives its name, and keeps its veth pair until the host end
// is deleted.)
void remove_stale_namespaces() {
  // With an error_code, a missing directory gives an empty loop instead of an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    // strtol() stops at the second dash: "ndtest-4321-0" gives 4321.
    if (gone(std::strtol(name.c_str() + std::string_view(kPrefix).size(), nullptr, 10))) run("ip netns del " + name);
  }
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    const std::string name = entry.path().filename().string();
    char* end = nullptr;
    if (!name.starts_with("ndt")) continue;
    const long pid = std::strtol(name.c_str() + 3, &end, 10);
    // For "ndt4321h0" the number ends at the 'h', which marks a host end.
    if (end && *end == 'h' && gone(pid)) run("ip link del " + name);
  }
}

// A /30 of 169.254.1.0 - 169.254.168.255 for this path, not yet on any
// interface (169.254.169.254 and above are left alone).
std::string free_subnet_base(unsigned seed) {
  const std::string in_use = run("ip -4 -o addr show").output;
  constexpr unsigned kSubnets = 168 * 64;
  for (unsigned i = 0; i < kSubnets; ++i) {
    // Starting at the seed and wrapping around tries each subnet once, while different seeds start
    // at different places.
    const unsigned idx = (seed + i) % kSubnets;
    const std::string base = fmt::format("169.254.{}.", 1 + idx / 64);
    // Each third octet holds 64 subnets of four addresses. Index 130 gives 169.254.3. and 8, so
    // the host end takes .9 and the namespace .10.
    const unsigned first = (idx % 64) * 4;
    // The trailing slash ends the address in the listing; without it, a search for .1 would also
    // match .17.
    if (in_use.find(fmt::format("{}{}/", base, first + 1)) == std::string::npos) return base + std::to_string(first);
  }
  throw std::runtime_error("no free link-local subnet");
}

// A listening TCP socket on `address` inside the namespace: made on a
// thread that enters the namespace, so the rest of the process stays out.
int listen_inside(const std::string& ns, const std::string& address) {
  int fd = -1;
  std::string error;
  // setns() moves only the calling thread, and a socket belongs for good to the namespace it was
  // created in, so the descriptor works from any thread afterwards. The immediate join makes the
  // captures by reference valid.
  std::thread([&] {
    const int ns_fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0 || ::setns(ns_fd, CLONE_NEWNET) != 0) {
      error = fmt::format("cannot enter {}: {}", ns, std::strerror(errno));
      if (ns_fd >= 0) ::close(ns_fd);
      return;
    }
    ::close(ns_fd);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks one; the constructor reads it back with getsockname().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
      error = fmt::format("cannot listen on {}: {}", address, std::strerror(errno));
    }
  }).join();
  if (!error.empty()) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(error);
  }
  return fd;
}

// Reports failure as -1 instead of throwing, since it runs on the acceptor thread, where an
// escaping exception would end the process.
int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

std::string NetnsPath::unavailable() {
  if (::geteuid() != 0) return "needs root to make a network namespace (CI runs as root)";
  if (run("ip netns list").status != 0) return "`ip netns` is unavailable (package iproute2)";
  if (run("nft --version").status != 0) return "`nft` is unavailable (package nftables; scripts/setup installs it)";
  return {};
}

NetnsPath::NetnsPath(unsigned short target_port) : target_port_(target_port) {
  // Tells apart several paths made by one process, whose names share the pid.
  static std::atomic<unsigned> made{0};
  const unsigned n = made.fetch_add(1);
  const unsigned pid = static_cast<unsigned>(::getpid());
  ns_ = fmt::format("{}{}-{}", kPrefix, pid, n);
  host_if_ = fmt::format("ndt{}h{}", pid, n);
  // Linux allows 15 characters in an interface name, hence the short prefix: "ndt4194304n0" takes
  // 12.
  const std::string ns_if = fmt::format("ndt{}n{}", pid, n);
  remove_stale_namespaces();
  try {
    must("ip netns add " + ns_);
    const std::string base = free_subnet_base(pid * 4 + n);
    const std::string prefix = base.substr(0, base.rfind('.') + 1);
    const unsigned first = static_cast<unsigned>(std::stoul(base.substr(base.rfind('.') + 1)));
    const std::string host_address = prefix + std::to_string(first + 1);
    ns_address_ = prefix + std::to_string(first + 2);
    must(fmt::format("ip link add {} type veth peer name {} netns {}", host_if_, ns_if, ns_));
    must(fmt::format("ip addr add {}/30 dev {}", host_address, host_if_));
    must(fmt::format("ip link set {} up", host_if_));
    must(fmt::format("ip -n {} addr add {}/30 dev {}", ns_, ns_address_, ns_if));
    must(fmt::format("ip -n {} link set {} up", ns_, ns_if));
    // Needs the address assigned above, as bind() fails on an address that the namespace does not
    // have.
    listen_fd_ = listen_inside(ns_, ns_address_);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so what was made so far is
    // removed here.
    teardown();
    throw;
  }
  // Started last, because the thread reads listen_fd_ and stop_pipe_ without a lock.
  acceptor_ = std::thread([this] { accept_until_stopped(); });
}

NetnsPath::~NetnsPath() {
  // Healed first, so that whatever the process still has on its way
  // through the path (a cancel request's connect, say) gets through and
  // ends here, instead of being retried toward another route once the
  // namespace is gone.
  if (cut_) run(fmt::format("ip netns exec {} nft delete table inet cut", ns_));
  const std::string open_sockets = fmt::format("ss -Htn state all exclude time-wait dst {}", ns_address_);
  // Waits at most 200 times 50 ms, about 10 seconds plus the time the commands take, for the host
  // side's sockets to this address to finish.
  for (int i = 0; i < 200 && !run(open_sockets).output.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (stop_pipe_[1] >= 0) (void)!::write(stop_pipe_[1], "x", 1);
  // Once the acceptor is joined, relays_ and relay_fds_ no longer grow, so the loop that joins the
  // relays needs no lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(relays_mutex_);
    for (int fd : relay_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : relays_) t.join();
  teardown();
}

void NetnsPath::teardown() {
  // Closing only after the joins keeps a descriptor number from being reused while a relay still
  // works with it.
  for (int fd : relay_fds_) ::close(fd);
  relay_fds_.clear();
  for (int& fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // Deleting the namespace deletes its end of the veth pair, and so both.
  run("ip netns del " + ns_);
  // Matters when the namespace outlives its name. Otherwise the link is usually gone already, and
  // run() lets that failure pass.
  run("ip link del " + host_if_);
}

void NetnsPath::cut() {
  // Set before the command, so the destructor tries to delete the table even if this call throws.
  cut_ = true;
  // The doubled braces are fmt escapes for single ones. Both chains go to nft as one ruleset, so
  // the two directions are cut together.
  must(fmt::format("printf '%s' 'table inet cut {{ chain in {{ type filter hook input priority 0; policy drop; }} "
                   "; chain out {{ type filter hook output priority 0; policy drop; }}; }}' "
                   "| ip netns exec {} nft -f -",
                   ns_));
}

void NetnsPath::heal() {
  if (!cut_) return;
  must(fmt::format("ip netns exec {} nft delete table inet cut", ns_));
  // Cleared only after success; if the delete throws, the destructor tries again.
  cut_ = false;
}

void NetnsPath::accept_until_stopped() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno == EINTR) continue;
    // Checked before accepting, so a connection still in the backlog does not hold up the stop.
    if (p[1].revents) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_loopback(target_port_);
    // When the target refuses, the peer sees its connection open and then close; the path keeps
    // accepting.
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard lock(relays_mutex_);
    relay_fds_.push_back(client);
    relay_fds_.push_back(server);
    relays_.emplace_back([this, client, server] { relay(client, server); });
  }
}

// Copies both ways until either side ends; the sockets are closed by the
// destructor.
void NetnsPath::relay(int client, int server) {
  char buf[16384];
  for (;;) {
    pollfd p[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) break;
    bool ended = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      // An error or hang-up also sets revents, and the read() below then reports it as the end.
      if (!p[i].revents) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        // The end of one direction ends both; a half-closed connection is not kept going.
        ended = true;
        break;
      }
      for (ssize_t off = 0; off < n && !ended;) {
        // send() may take only part of the data, so the loop goes on from the offset. MSG_NOSIGNAL
        // turns a vanished peer into an error instead of a SIGPIPE that would kill the test
        // process.
        const ssize_t w = ::send(p[1 - i].fd, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) ended = true;
        off += w;
      }
    }
    if (ended) break;
  }
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
}

}  // namespace nd::test
