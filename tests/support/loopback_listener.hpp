#pragma once
// A TCP socket listening on 127.0.0.1 on a port of the kernel's choosing.
// Connections queue in the backlog until someone accepts them, so a peer
// that never accepts looks like a host that never answers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace nd::test {

class LoopbackListener {
 public:
  LoopbackListener() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    fd_ = fd;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int fd() const { return fd_.load(); }
  int port() const { return port_; }
  // Stops listening; a thread blocked in accept() returns.
  // Safe while another thread reads fd().
  void close() {
    int fd = fd_.exchange(-1);
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

 private:
  std::atomic<int> fd_{-1};
  int port_ = 0;
};

}  // namespace nd::test
