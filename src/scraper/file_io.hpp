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

// Writes data to a new file beside path, flushes it to disk and renames it
// over path, so readers see either the old content or the new, never a
// part. A new file gets mode (less the umask). A symbolic link at path is
// replaced, not followed.
Status replace_file(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Removes the temporary files that replace_file left beside path when its
// process was killed mid-write: those whose process is gone, and those
// named for this process (a process before it may have had its number), so
// call it at start, before this process replaces the file. Another live
// process's are left alone. Returns how many were removed.
std::size_t remove_stale_replacements(const std::filesystem::path& path);

}  // namespace nd::scraper
