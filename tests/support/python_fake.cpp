/*
 * Spawns a Python script with its standard output on a pipe, waits for the line naming its port,
 * and keeps the process running until stop ends it. The port goes into url_, the base of the
 * control requests sent through client_. The pipe's read end stays open until stop.
 */
#include "support/python_fake.hpp"

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nd::test {
namespace {

// The fake's first line ("PORT <n>"), waiting at most limit.
std::string read_first_line(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the loop, which works out the time left and
    // gives up at the deadline.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

PythonFake::PythonFake(std::string name, const std::string& script, const std::string& python)
    : name_(std::move(name)) {
  int fds[2];
  // Close-on-exec keeps the original ends out of the child; the copy that adddup2 makes as its
  // standard output lacks the flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string interpreter = python;
  std::string path = std::string(ND_SOURCE_DIR) + "/tests/fakes/" + script;
  char* argv[] = {interpreter.data(), path.data(), nullptr};
  int rc = ::posix_spawnp(&pid_, interpreter.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start the " + name_);
  }
  out_fd_ = fds[0];

  // The parent's write end is closed by now, so a script that dies before printing gives end of
  // file at once instead of using up the 60 seconds.
  std::string line = read_first_line(out_fd_, std::chrono::seconds(60));
  if (!line.starts_with("PORT ")) {
    // The destructor does not run when a constructor throws, so the child must be ended here.
    stop();
    throw std::runtime_error("the " + name_ + " did not report its port: " + line);
  }
  url_ = "http://127.0.0.1:" + line.substr(5);
}

PythonFake::~PythonFake() { stop(); }

void PythonFake::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so no zombie is left, and retries when a signal interrupts the wait.
    // Resetting pid_ and out_fd_ makes a second stop do nothing.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::string PythonFake::control(const std::string& method, const std::string& path, const std::string& body) {
  httpclient::Request request;
  request.method = method;
  request.url = url_ + path;
  request.body = body;
  if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
  auto response = client_.send(request);
  if (!response) throw std::runtime_error(name_ + " control call failed: " + response.error().message());
  if (response->status != 200) throw std::runtime_error(name_ + " control call answered " + response->body);
  return response->body;
}

}  // namespace nd::test
