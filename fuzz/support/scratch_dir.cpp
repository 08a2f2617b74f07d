/*
 * Creates one scratch folder per process on first use and removes it at normal exit.
 */
#include <cstdlib>
#include <string>
#include <system_error>

#include "fuzz_input.hpp"

namespace nd::fuzz {
namespace {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    // mkdtemp replaces the X's in place, so this writable string ends up holding the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / "nd-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static ScratchDir dir;
  return dir.path;
}

}  // namespace nd::fuzz
