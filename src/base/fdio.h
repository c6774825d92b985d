#pragma once
// Whole writes and locks on a descriptor the caller already holds; base/fs
// opens by path and uses these itself.
#include <string>
#include <string_view>

namespace zaro::fs {

// Writes all of data to fd (a short write goes on, EINTR is retried);
// throws zaro::Error("write <path>: ...").
void writeAll(int fd, std::string_view data, const std::string& path);
// The wait of lockFile on a descriptor the caller opened (a file locked by
// itself, such as one appended to); path names it in the error.
void lockDescriptor(int fd, const std::string& path, bool exclusive = true);

}  // namespace zaro::fs
