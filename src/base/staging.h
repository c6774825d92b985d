#pragma once
// Creating a tree under a name: one create of a name at a time, and never a
// half tree under the name. A create holds the name's lock, fills a staging
// directory beside the tree's place and moves it in whole; a delete holds the
// same lock. Lock files and staging directories begin with a dot, which the
// callers' names never do, so neither is ever listed as a tree.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/fd.h"

namespace zaro::fs {

// The caller's rule for a name (the container backends pass
// validate::WorkloadName): throws zaro::Error for a word that is no name.
// A name that passes must be one path component.
using TreeNameCheck = void (*)(const std::string& name);

// The lock on one name in `baseDir` (the file ".<name>.lock" there), waiting
// for whoever holds it. Throws zaro::Error.
UniqueFd lockTreeName(const std::string& baseDir, const std::string& name, TreeNameCheck check);
// How a wait for a name's lock goes: onWait (when set) is called once, before
// the wait, to say what is waited for; with a deadline, the wait ends there
// with zaro::Error "timed out waiting for <waitingFor>".
struct TreeLockWait {
    std::function<void()> onWait;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::string waitingFor;
};
UniqueFd lockTreeName(const std::string& baseDir, const std::string& name, TreeNameCheck check,
                      const TreeLockWait& wait);
// Removes the name's lock file while `lock` (from lockTreeName) holds it, and
// lets the lock go: for the delete of the name, so no lock file outlives its
// tree. A locker that opened the removed file takes the new one instead.
// fs::removeLockFile's rule: never an error.
void dropTreeNameLock(const std::string& baseDir, const std::string& name, UniqueFd& lock);

// A create in progress: the name's lock and the staging directory
// "<baseDir>/.<name>.create", which the caller makes and fills.
class TreeCreation {
public:
    // Takes the name's lock, makes `baseDir` when missing, and removes the
    // staging directory of a create that was killed. Throws zaro::Error.
    TreeCreation(const std::string& baseDir, const std::string& name, TreeNameCheck check,
                 const TreeLockWait& wait = {});
    // Removes the staging directory unless it was moved into place.
    ~TreeCreation();
    TreeCreation(const TreeCreation&) = delete;
    TreeCreation& operator=(const TreeCreation&) = delete;

    const std::string& staging() const { return staging_; }
    const std::string& target() const { return target_; }
    // Handed to a program that fills the staging directory (exec's heldFd):
    // while it runs, even after we were killed, the lock stays held, so its
    // directory is never taken for a dead create's leftover.
    int lockFd() const { return lock_.get(); }
    // Moves the staging directory to the target in one step, never over
    // anything there: false, and nothing moved, when the target exists.
    // Throws zaro::Error on other failures.
    bool publish();
    // Lets the next create or delete of the name go on.
    void release() { lock_.reset(); }

private:
    std::string target_;
    std::string staging_;
    UniqueFd lock_;
    bool published_ = false;
};

// Removes the staging directories in `baseDir` whose create is gone (their
// name's lock is free), and the lock files no one holds whose name is gone
// (no tree and no staging directory under it); an entry whose name fails
// `check` is not ours and stays. Best effort: what cannot be locked or
// removed (a reader without write access) stays for a later run.
void clearDeadCreations(const std::string& baseDir, TreeNameCheck check);

}  // namespace zaro::fs
