#include "storage/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/syserror.h"

namespace zaro::storage {
namespace {

constexpr size_t kBufSize = 1 << 20;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string hashFile(const std::string& path) {
    // O_NONBLOCK: a FIFO in place of a file fails at once instead of waiting.
    Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (in.fd < 0) throw pathError("open", path, errno);
    struct stat st;
    if (::fstat(in.fd, &st) != 0) throw pathError("stat", path, errno);
    if (S_ISDIR(st.st_mode)) throw pathError("read", path, EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error("read " + path + ": not a regular file");
    try {
        return hashFd(in.fd);
    } catch (const std::exception& e) {
        throw Error("read " + path + ": " + e.what());
    }
}

std::string hashFd(int fd) {
    thread_local std::unique_ptr<char[]> buf(new char[kBufSize]);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    crypto::Hasher h;
    for (;;) {
        ssize_t r = ::read(fd, buf.get(), kBufSize);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error(errnoText(errno));
        }
        if (r == 0) break;
        h.update(std::string_view(buf.get(), static_cast<size_t>(r)));
    }
    return h.finishHex();
}

std::string sha256String(std::string_view s) { return crypto::sha256Hex(s); }

void copyFile(const std::string& src, const std::string& dst) {
    Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    if (in.fd < 0) throw pathError("open", src, errno);
    copyFile(in.fd, dst);
}

void copyFile(int srcFd, const std::string& dst) {
    auto slash = dst.rfind('/');
    // A "." name stays out of the store's object listings while it is written.
    std::string tmp = (slash == std::string::npos ? std::string() : dst.substr(0, slash + 1)) + "." +
          (slash == std::string::npos ? dst : dst.substr(slash + 1)) + ".tmp-" +
          crypto::hexEncode(crypto::randomBytes(6));
    Fd out{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)};  // less the umask
    if (out.fd < 0) throw pathError("open", dst, errno);
    bool ok = false;
    struct Cleanup {
        const std::string& p;
        bool& ok;
        ~Cleanup() {
            if (!ok) ::unlink(p.c_str());
        }
    } cleanup{tmp, ok};
    for (;;) {
        ssize_t n = ::copy_file_range(srcFd, nullptr, out.fd, nullptr, 1 << 30, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
                throw pathError("write", dst, errno);
            std::vector<char> buf(1 << 20);
            for (;;) {
                ssize_t r = ::read(srcFd, buf.data(), buf.size());
                if (r < 0) {
                    if (errno == EINTR) continue;
                    throw sysError("read", errno);
                }
                if (r == 0) break;
                for (ssize_t off = 0; off < r;) {
                    ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(r - off));
                    if (w < 0) {
                        if (errno == EINTR) continue;
                        throw pathError("write", dst, errno);
                    }
                    off += w;
                }
            }
            break;
        }
        if (n == 0) break;
    }
    int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw pathError("close", dst, errno);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) throw pathError("rename", dst, errno);
    ok = true;
}

std::string detectContentType(std::string_view b) {
    auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
    if (b.size() >= 4) {
        if (u(0) == 0x7f && u(1) == 0x45 && u(2) == 0x4c && u(3) == 0x46) return "application/x-elf";
        if (u(0) == 0x1f && u(1) == 0x8b) return "application/gzip";
        if (b.size() >= 263 && b.substr(257, 5) == "ustar") return "application/x-tar";
        if (u(0) == 0x89 && u(1) == 0x50 && u(2) == 0x4e && u(3) == 0x47) return "image/png";
    }
    size_t n = std::min<size_t>(b.size(), 512);
    for (size_t i = 0; i < n; ++i)
        if (b[i] == '\0') return "application/octet-stream";
    return "text/plain";
}

}  // namespace zaro::storage
