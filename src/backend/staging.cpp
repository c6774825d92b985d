#include "backend/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "backend/rootpath.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "validate/name.h"

namespace zaro::backend {

namespace {

constexpr const char* kStagingTag = "create";

std::string stagingLockPath(const std::string& baseDir, const std::string& name) {
    return fs::join(baseDir, "." + name + ".lock");
}

}  // namespace

UniqueFd lockContainerName(const std::string& baseDir, const std::string& name) {
    validate::WorkloadName(name);
    return fs::lockFile(stagingLockPath(baseDir, name));
}

TreeCreation::TreeCreation(const std::string& baseDir, const std::string& name)
    : target_(fs::join(baseDir, name)), staging_(stagingBeside(target_, kStagingTag)) {
    validate::WorkloadName(name);
    fs::mkdirAll(baseDir, 0755);
    lock_ = lockContainerName(baseDir, name);
    // Whoever made it is gone: a live create would hold the lock.
    if (fs::lexists(staging_)) removeTree(staging_);
}

TreeCreation::~TreeCreation() {
    if (published_ || !fs::lexists(staging_)) return;
    try {
        removeTree(staging_);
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

void clearDeadCreations(const std::string& baseDir) {
    const std::string suffix = std::string(".") + kStagingTag;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(baseDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (entry.size() <= 1 + suffix.size() || entry[0] != '.' || !text::endsWith(entry, suffix)) continue;
        std::string name = entry.substr(1, entry.size() - 1 - suffix.size());
        try {
            validate::WorkloadName(name);
            UniqueFd lock = fs::tryLockFile(stagingLockPath(baseDir, name));
            if (lock) removeTree(fs::join(baseDir, entry));
        } catch (const Error&) {
            // Not ours, or not ours to remove (no write access): left for a later run.
        }
    }
}

}  // namespace zaro::backend
