/*
 * Ties the life of a mkdtemp folder to an object.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace nd::test {

TempDir::TempDir() {
  std::string name = "/tmp/nd-test-XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
  path_ = name;
}

TempDir::~TempDir() {
  // Errors go into ec because an exception leaving a destructor would end the program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace nd::test
