#include "base/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"

namespace zaro::fs {

namespace {

constexpr const char* kStagingTag = "create";

std::string stagingLockPath(const std::string& baseDir, const std::string& name) {
    return fs::join(baseDir, "." + name + ".lock");
}

// The caller's rule first, then ours: the name is one component beside the others.
void checkTreeName(const std::string& name, TreeNameCheck check) {
    check(name);
    if (!safeComponent(name) || name[0] == '.') throw Error("invalid tree name " + text::quote(name));
}

}  // namespace

UniqueFd lockTreeName(const std::string& baseDir, const std::string& name, TreeNameCheck check) {
    checkTreeName(name, check);
    return fs::lockRemovableFile(stagingLockPath(baseDir, name), true);
}

UniqueFd lockTreeName(const std::string& baseDir, const std::string& name, TreeNameCheck check,
                      const TreeLockWait& wait) {
    if (!wait.onWait && !wait.deadline) return lockTreeName(baseDir, name, check);
    checkTreeName(name, check);
    const std::string path = stagingLockPath(baseDir, name);
    for (bool told = false;;) {
        UniqueFd fd = fs::lockRemovableFile(path, false);
        if (fd) return fd;
        if (!told && wait.onWait) wait.onWait();
        told = true;
        auto now = std::chrono::steady_clock::now();
        if (wait.deadline && now >= *wait.deadline) throw Error("timed out waiting for " + wait.waitingFor);
        // A held lock has no wake-up for a second waiter: asked again a few times a second.
        auto step = std::chrono::milliseconds(100);
        if (wait.deadline && *wait.deadline - now < step)
            step = std::chrono::duration_cast<std::chrono::milliseconds>(*wait.deadline - now) + std::chrono::milliseconds(1);
        std::this_thread::sleep_for(step);
    }
}

void dropTreeNameLock(const std::string& baseDir, const std::string& name, UniqueFd& lock) {
    // Taken through lockRemovableFile and only ever removed by its holder:
    // the file at the path is the one we hold.
    fs::removeLockFile(stagingLockPath(baseDir, name), lock);
}

TreeCreation::TreeCreation(const std::string& baseDir, const std::string& name, TreeNameCheck check,
                           const TreeLockWait& wait)
    : target_(fs::join(baseDir, name)), staging_(stagingBeside(target_, kStagingTag)) {
    checkTreeName(name, check);
    fs::mkdirAll(baseDir, 0755);
    lock_ = lockTreeName(baseDir, name, check, wait);
    // Whoever made it is gone: a live create would hold the lock.
    if (fs::lexists(staging_)) removeTree(staging_);
}

TreeCreation::~TreeCreation() {
    if (published_) return;
    try {
        if (fs::lexists(staging_)) removeTree(staging_);
        // Nothing was made under the name: its lock file goes too.
        dropTreeNameLock(fs::clean(target_ + "/.."), fs::baseName(target_), lock_);
    } catch (const Error&) {
        // Left for the next create or list of the name, which removes it once the lock is free.
    }
}

bool TreeCreation::publish() {
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        if (err == EEXIST || err == ENOTEMPTY) return false;
        throw pathError("rename", staging_ + " " + target_, err);
    }
    published_ = true;
    return true;
}

void clearDeadCreations(const std::string& baseDir, TreeNameCheck check) {
    const std::string suffix = std::string(".") + kStagingTag;
    const std::string lockSuffix = ".lock";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(baseDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (entry.size() <= 1 + lockSuffix.size() || entry[0] != '.') continue;
        bool staging = text::endsWith(entry, suffix) && entry.size() > 1 + suffix.size();
        // A lock file alone is left when a command was killed holding the
        // name before it made anything (or after it removed the tree).
        bool lockOnly = !staging && text::endsWith(entry, lockSuffix);
        if (!staging && !lockOnly) continue;
        std::string name = entry.substr(1, entry.size() - 1 - (staging ? suffix : lockSuffix).size());
        try {
            checkTreeName(name, check);
            const std::string tree = fs::join(baseDir, name);
            // The lock of a tree, or of a staging directory cleared on its own.
            if (lockOnly && (lexists(tree) || lexists(stagingBeside(tree, kStagingTag)))) continue;
            UniqueFd lock = fs::lockRemovableFile(stagingLockPath(baseDir, name), false);
            if (!lock) continue;
            if (staging) {
                removeTree(fs::join(baseDir, entry));
            } else if (lexists(tree)) {
                continue;  // made by a create that held the lock until just now
            }
            dropTreeNameLock(baseDir, name, lock);  // nothing was made under the name
        } catch (const Error&) {
            // Not ours, or not ours to remove (no write access): left for a later run.
        }
    }
}

}  // namespace zaro::fs
