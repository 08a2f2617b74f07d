#pragma once
// Whole-file access for the token and history files, with the permission
// bits given at creation (so a file never exists with looser bits).

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "core/error.hpp"

namespace nd::scraper {

// True only when the file system says the file does not exist; any other
// outcome (a failed status query included) is left to the read to report.
bool file_missing(const std::filesystem::path& path);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// Opens (creating with mode, or truncating) and writes data whole.
Status write_whole_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Writes data to a new file beside path, flushes it to disk and renames it
// over path, so readers see either the old content or the new, never a
// part. A new file gets mode (less the umask).
Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace nd::scraper
