#pragma once
// Reading a whole file into memory with POSIX calls, so that a directory or
// an unreadable file is an error rather than an empty text.

#include <expected>
#include <filesystem>
#include <string>

namespace nd {

// Which call failed and its errno; callers word the message their way.
struct FileFailure {
  const char* op;  // "open" or "read"
  int err;
};

std::expected<std::string, FileFailure> read_file_text(const std::filesystem::path& path);

}  // namespace nd
