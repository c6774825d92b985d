/*
 * Hashes files, copies them, guesses media types and measures disk use. Hashing by path opens the
 * file and hands the descriptor to the streaming loop, and both copies end in one replacing copy.
 * Hashing reports trouble by throwing, whereas the disk-use query returns an empty optional.
 */
#include "storage/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/syserror.h"

namespace zaro::storage {
namespace {

constexpr size_t kCopyBufSize = 1 << 20;

}  // namespace

std::string hashFile(const std::string& path) {
    // Looked at before it is opened: a FIFO or device node is refused unopened.
    UniqueFd in = fs::openRegularAt(AT_FDCWD, path, O_RDONLY);
    if (!in) {
        // A directory is reported as a failed read, and ENXIO is put into words because its system
        // text would not say that the file is not regular.
        if (errno == EISDIR) throw pathError("read", path, EISDIR);
        if (errno == ENXIO) throw Error("read " + path + ": not a regular file");
        throw pathError("open", path, errno);
    }
    return hashFd(in.get(), path);
}

std::string hashFd(int fd, std::string_view shown, int64_t* bytes) {
    // One buffer per thread, reused by later calls. The read-ahead hint's result is ignored, since
    // hashing works without it.
    thread_local std::unique_ptr<char[]> buf(new char[kCopyBufSize]);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    crypto::Hasher h;
    int64_t total = 0;
    for (;;) {
        ssize_t r = ::read(fd, buf.get(), kCopyBufSize);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw shown.empty() ? sysError("read", errno) : pathError("read", shown, errno);
        }
        if (r == 0) break;
        h.update(std::string_view(buf.get(), static_cast<size_t>(r)));
        total += r;
    }
    // Set only on success; a throw leaves the caller's value untouched.
    if (bytes) *bytes = total;
    return h.finishHex();
}

std::string sha256String(std::string_view s) { return crypto::sha256Hex(s); }

// A new object file gets 0666 less the umask, as a plain create would.
void copyFile(const std::string& src, const std::string& dst) {
    fs::copyFileReplacing(src, dst, 0666, {.how = fs::CopyMode::LessUmask});
}

void copyFile(int srcFd, const std::string& dst) {
    fs::copyFileReplacing(srcFd, dst, 0666, {.how = fs::CopyMode::LessUmask});
}

std::string detectContentType(std::string_view b) {
    auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    // Signatures come before the NUL scan, which would call most such files plain binary. The tar
    // mark sits at offset 257, so a shorter head can't show it.
    if (b.size() >= 4) {
        if (u(0) == 0x7f && u(1) == 0x45 && u(2) == 0x4c && u(3) == 0x46) return "application/x-elf";
        if (u(0) == 0x1f && u(1) == 0x8b) return "application/gzip";
        if (b.size() >= 263 && b.substr(257, 5) == "ustar") return "application/x-tar";
        if (u(0) == 0x89 && u(1) == 0x50 && u(2) == 0x4e && u(3) == 0x47) return "image/png";
    }
    // Empty input has no NUL and so counts as text.
    size_t n = std::min<size_t>(b.size(), 512);
    for (size_t i = 0; i < n; ++i)
        if (b[i] == '\0') return "application/octet-stream";
    return "text/plain";
}

std::optional<std::string> diskUsage(const std::string& dir) {
    auto du = exec::RunCommandSilent("du", {"-sh", dir});
    if (!du.ok()) return std::nullopt;
    // Output such as "1.5M", a tab and the path yields "1.5M".
    auto words = text::fields(du.output);
    if (words.empty()) return std::nullopt;
    return words[0];
}

}  // namespace zaro::storage
