#pragma once
// Byte counts for people.
#include <cstdint>
#include <optional>
#include <string>

namespace zaro {

// "%d B" below 1024, else one decimal and the largest of K..E that leaves a
// quotient of at least 1, with "iB": 1536 -> "1.5 KiB".
std::string formatBytes(int64_t n);
// Powers of 1024 as "KB", "MB" or "GB" with one decimal; below 1024 the plain
// count and " B".
std::string formatSize(int64_t n);
// Bytes of a size as `truncate -s` reads it (K, KB, KiB, M, ... suffixes);
// none for relative or malformed sizes.
std::optional<int64_t> parseSize(const std::string& size);

}  // namespace zaro
