#pragma once
// The open-file limit and the connection cap: every connection is a
// descriptor, and the process needs more (database connections, the
// listening socket, outgoing HTTP, files) that must never be starved.

#include <cstdint>

namespace nd::http {

// Raises the process's soft limit on open files to its hard limit; returns
// the soft limit now in force (0 when it cannot be read).
std::uint64_t raise_open_file_limit();

// The most connections to keep open under a soft limit of `file_limit`
// descriptors: `wanted`, lowered to leave room for the rest of the process.
int connection_cap(int wanted, std::uint64_t file_limit);

// The same under the current soft limit.
int connection_cap(int wanted);

}  // namespace nd::http
