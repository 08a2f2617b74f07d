#pragma once
// Runs one of the Python fakes in tests/fakes/ (a real HTTP server on
// 127.0.0.1) as a child process for the lifetime of the object. The fake
// prints "PORT <n>" first and is programmed through its /_control/ routes.

#include <chrono>
#include <string>

#include <sys/types.h>

#include "httpclient/http_client.hpp"

namespace nd::test {

class PythonFake {
 public:
  // Starts tests/fakes/<script> with the given interpreter; throws when the
  // fake does not come up.
  PythonFake(std::string name, const std::string& script, const std::string& python);
  ~PythonFake();
  PythonFake(const PythonFake&) = delete;
  PythonFake& operator=(const PythonFake&) = delete;

  // http://127.0.0.1:<port>, no trailing slash.
  const std::string& url() const { return url_; }

  // Sends a control request and returns its body; throws unless it answers 200.
  std::string control(const std::string& method, const std::string& path, const std::string& body = "");

 private:
  void stop();

  std::string name_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string url_;
  httpclient::Client client_{std::chrono::seconds(10)};
};

}  // namespace nd::test
