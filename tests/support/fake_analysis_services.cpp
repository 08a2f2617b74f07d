#include "support/fake_analysis_services.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nd::test {
namespace {

// The fake's first line ("PORT <n>"), waiting at most limit.
std::string readFirstLine(int fd, std::chrono::seconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

FakeAnalysisServices::FakeAnalysisServices() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string python = "python3";
  std::string script = std::string(ND_SOURCE_DIR) + "/tests/fakes/analysis_services.py";
  char* argv[] = {python.data(), script.data(), nullptr};
  int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start the fake analysis services");
  }
  out_fd_ = fds[0];
  std::string line = readFirstLine(out_fd_, std::chrono::seconds(60));
  if (!line.starts_with("PORT ")) {
    stop();
    throw std::runtime_error("the fake analysis services did not report a port: " + line);
  }
  url_ = "http://127.0.0.1:" + line.substr(5);
}

FakeAnalysisServices::~FakeAnalysisServices() { stop(); }

void FakeAnalysisServices::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
}

std::string FakeAnalysisServices::control(const std::string& method, const std::string& path, const std::string& body) {
  httpclient::Request request;
  request.method = method;
  request.url = url_ + path;
  request.body = body;
  if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
  auto response = client_.send(request);
  if (!response) throw std::runtime_error("fake analysis services control call failed: " + response.error().message());
  if (response->status != 200) throw std::runtime_error("fake analysis services control call answered " + response->body);
  return response->body;
}

void FakeAnalysisServices::replyJson(std::string_view op, int status, const boost::json::value& body,
                                     double delaySeconds) {
  boost::json::object reply{{"status", status}, {"json", body}, {"delay", delaySeconds}};
  control("PUT", "/_control/reply/" + std::string(op), boost::json::serialize(reply));
}

void FakeAnalysisServices::replyRaw(std::string_view op, int status, std::string_view body, std::string_view contentType) {
  boost::json::object reply{{"status", status}, {"body", body}, {"content_type", contentType}};
  control("PUT", "/_control/reply/" + std::string(op), boost::json::serialize(reply));
}

void FakeAnalysisServices::reset() { control("POST", "/_control/reset"); }

std::vector<boost::json::object> FakeAnalysisServices::requests() {
  boost::json::value log = boost::json::parse(control("GET", "/_control/requests"));
  std::vector<boost::json::object> out;
  for (const auto& r : log.as_array()) out.push_back(r.as_object());
  return out;
}

}  // namespace nd::test
