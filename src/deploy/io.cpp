/*
 * Appends to files, polls for a lock until a deadline and runs systemctl, turning failures into
 * exceptions except for a lock still held at the deadline.
 */
#include "deploy/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "unitctl/unitctl.h"

namespace zaro::deploy {

namespace {

// The longest sleep between two tries in lockUntil. The sleep is cut to the time left: with 30 ms
// to go it sleeps 30 ms, then tries a last time.
constexpr auto kLockPoll = std::chrono::milliseconds(100);

}  // namespace

void appendFile(const std::string& path, std::string_view data) {
    // O_NOFOLLOW refuses a path whose last part is a symbolic link, so the bytes cannot land in
    // the link's target.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw pathError("open", path, errno);
    fs::writeAll(fd.get(), data, path);
}

UniqueFd lockUntil(const std::string& path, std::chrono::steady_clock::time_point deadline, bool removable,
                   const std::function<void()>& onWait) {
    bool told = false;
    for (;;) {
        UniqueFd fd = removable ? fs::lockRemovableFile(path, false) : fs::tryLockFile(path);
        // The try comes before the look at the clock, so a deadline already past still gets one
        // attempt.
        if (fd || std::chrono::steady_clock::now() >= deadline) return fd;
        if (!told && onWait) onWait();
        told = true;
        // flock has no timed wait: asked again a few times a second.
        std::this_thread::sleep_until(std::min(deadline, std::chrono::steady_clock::now() + kLockPoll));
    }
}

void runSystemctl(const std::string& verb, const std::string& unit,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    exec::ExecOptions opts;
    opts.deadline = deadline;
    auto r = unitctl::systemctl({verb, unit}, opts);
    if (!r.ok()) throw Error(*r.error);
}

}  // namespace zaro::deploy
