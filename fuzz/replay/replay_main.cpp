// Replays corpus files through a harness without libFuzzer, so the ordinary
// (and the sanitizer) build checks every stored input on each test run.
//
//   replay [--skip NAME]... PATH...
//
// PATH is a file or a folder (read recursively, in name order). A file
// whose name is given with --skip is left out: known faults stay in the
// corpus while a separate test covers them. No input at all is an error,
// so a mistyped corpus folder cannot pass silently.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> collect(const std::vector<std::string>& args, const std::set<std::string>& skip) {
  std::vector<fs::path> files;
  for (const auto& arg : args) {
    if (fs::is_directory(arg)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::recursive_directory_iterator(arg)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(arg)) {
      files.emplace_back(arg);
    } else {
      std::fprintf(stderr, "replay: no such file or folder: %s\n", arg.c_str());
      std::exit(2);
    }
  }
  std::erase_if(files, [&](const fs::path& p) { return skip.contains(p.filename().string()); });
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  std::set<std::string> skip;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--skip" && i + 1 < argc) {
      skip.insert(argv[++i]);
    } else {
      paths.push_back(arg);
    }
  }
  auto files = collect(paths, skip);
  if (files.empty()) {
    std::fprintf(stderr, "replay: no inputs\n");
    return 2;
  }
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A buffer of exactly the input's size, so a read past its end is caught.
    auto* data = new std::uint8_t[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), data);
    std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
    LLVMFuzzerTestOneInput(data, bytes.size());
    delete[] data;
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
