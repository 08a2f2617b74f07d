#include "support/fake_marketplace.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>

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

std::string fakePath() { return std::string(ND_SOURCE_DIR) + "/tests/fakes/marketplace.py"; }

// Reads the fake's first line ("PORT <n>"), waiting at most limit.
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

std::string text(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (v == nullptr) return "<absent>";
  if (v->is_string()) return std::string(v->get_string());
  return boost::json::serialize(*v);
}

std::string pythonWithOauthlib() {
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("ND_PYTHON3"); env && *env) candidates.emplace_back(env);
  candidates.emplace_back("/usr/bin/python3");
  candidates.emplace_back("python3");
  for (const auto& py : candidates) {
    std::string probe = "'" + py + "' -c 'import oauthlib' >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return py;
  }
  return "";
}

FakeMarketplace::FakeMarketplace() {
  std::string python = pythonWithOauthlib();
  if (python.empty()) throw std::runtime_error("no python3 with oauthlib (install python3-oauthlib)");

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::string script = fakePath();
  char* argv[] = {python.data(), script.data(), nullptr};
  int rc = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start the fake marketplace");
  }
  out_fd_ = fds[0];

  std::string line = readFirstLine(out_fd_, std::chrono::seconds(60));
  if (!line.starts_with("PORT ")) {
    stop();
    throw std::runtime_error("the fake marketplace did not report its port: " + line);
  }
  url_ = "http://127.0.0.1:" + line.substr(5);
}

FakeMarketplace::~FakeMarketplace() { stop(); }

void FakeMarketplace::stop() {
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

std::string FakeMarketplace::control(const std::string& method, const std::string& path, const std::string& body) {
  httpclient::Request request;
  request.method = method;
  request.url = url_ + path;
  request.body = body;
  if (!body.empty()) request.headers = {{"Content-Type", "application/json"}};
  auto response = client_.send(request);
  if (!response) throw std::runtime_error("fake marketplace control call failed: " + response.error().message());
  if (response->status != 200) throw std::runtime_error("fake marketplace control call answered " + response->body);
  return response->body;
}

void FakeMarketplace::configure(const boost::json::object& config) {
  control("PUT", "/_control/config", boost::json::serialize(config));
}

void FakeMarketplace::reset() { control("POST", "/_control/reset"); }

boost::json::array FakeMarketplace::requests() {
  return boost::json::parse(control("GET", "/_control/requests")).as_array();
}

boost::json::object FakeMarketplace::stats() {
  return boost::json::parse(control("GET", "/_control/stats")).as_object();
}

void FakeMarketplace::release(const std::string& seller, const std::vector<int>& pages) {
  boost::json::object body;
  body["seller"] = seller;
  boost::json::array list;
  for (int p : pages) list.push_back(p);
  body["pages"] = std::move(list);
  control("POST", "/_control/release", boost::json::serialize(body));
}

bool FakeMarketplace::waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

std::vector<boost::json::object> FakeMarketplace::requestsOf(std::string_view route) {
  std::vector<boost::json::object> out;
  for (const auto& r : requests()) {
    const auto& obj = r.as_object();
    if (obj.at("route").as_string() == route) out.push_back(obj);
  }
  return out;
}

}  // namespace nd::test
