#pragma once
// Small file helpers of the store commands, shared with the registry.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zaro::storage {

// Lower-case hex SHA-256 of a file's content, streamed. Throws Error with
// the file system's message.
std::string hashFile(const std::string& path);
// The same for an open file, from its current offset; reads with a large
// buffer. Throws Error("read <shown>: ...", or "read: ..." without a name).
// With `bytes`, the number of bytes hashed is stored there.
std::string hashFd(int fd, std::string_view shown = {}, int64_t* bytes = nullptr);
// Lower-case hex SHA-256 of the bytes.
std::string sha256String(std::string_view s);
// Copies src to dst (new file mode 0666 less umask) through a temporary file
// in dst's directory and a rename: an existing dst is replaced, never opened
// for writing, and a failed copy leaves nothing under dst's name.
void copyFile(const std::string& src, const std::string& dst);
// copyFile from an open file, from its current offset.
void copyFile(int srcFd, const std::string& dst);
// A media type from the first bytes (up to 512) of a file.
std::string detectContentType(std::string_view head);

// The disk use of a tree as `du -sh` gives it ("1.5M"); none when du fails.
std::optional<std::string> diskUsage(const std::string& dir);

}  // namespace zaro::storage
