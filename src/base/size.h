#pragma once
// Byte counts for people.
#include <cstdint>
#include <string>

namespace zaro {

// "%d B" below 1024, else one decimal and the largest of K..E that leaves a
// quotient of at least 1, with "iB": 1536 -> "1.5 KiB".
std::string formatBytes(int64_t n);
// Powers of 1024 as "KB", "MB" or "GB" with one decimal; below 1024 the plain
// count and " B".
std::string formatSize(int64_t n);

}  // namespace zaro
