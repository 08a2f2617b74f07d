#pragma once
// Decodes a gzip-coded body in tests, independently of the server's coder.

#include <string>

namespace nd::test {

// The plain text of one whole gzip member; "<not gzip>" when it is not one
// (or is cut short or followed by more bytes).
std::string gunzip(const std::string& coded);

}  // namespace nd::test
