#pragma once
// The one owner for file descriptors and directory streams. Every descriptor
// the program holds beyond a single system call lives in a UniqueFd or a
// UniqueDir, so a throw on any path closes it.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <utility>

namespace zaro {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing.
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A directory stream. Built from a descriptor it takes that descriptor over
// (closedir closes it); fromFd leaves the caller's descriptor open by reading
// through a duplicate.
class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR* d) noexcept : dir_(d) {}
    ~UniqueDir() { reset(); }
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    UniqueDir(UniqueDir&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}
    UniqueDir& operator=(UniqueDir&& o) noexcept {
        if (this != &o) reset(std::exchange(o.dir_, nullptr));
        return *this;
    }

    // Opens a stream over a duplicate of fd (fd stays the caller's). An empty
    // UniqueDir with errno set when either step fails.
    static UniqueDir fromFd(int fd) noexcept;
    // opendir(path) with O_CLOEXEC semantics; empty with errno set on failure.
    static UniqueDir open(const char* path) noexcept;

    DIR* get() const noexcept { return dir_; }
    explicit operator bool() const noexcept { return dir_ != nullptr; }
    void reset(DIR* d = nullptr) noexcept {
        if (dir_) ::closedir(dir_);
        dir_ = d;
    }

private:
    DIR* dir_ = nullptr;
};

// A descriptor of process pid (pidfd_open): it pins that process, so a check
// and a signal through it reach the same one even if the number is reused.
// Empty with errno set when the process is gone (ESRCH) or the kernel has no
// pidfds.
UniqueFd openPidfd(pid_t pid) noexcept;
// Sends sig to the process behind a pidfd; false with errno set on failure.
bool signalPidfd(const UniqueFd& pidfd, int sig) noexcept;

}  // namespace zaro
