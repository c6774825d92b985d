/*
 * Removes and swaps directory trees, with the mount table as the guard. replaceTree hands the
 * displaced tree to removeTree, which asks mountsBeneath before it deletes anything; stagingBeside
 * names a place in the target's own directory, where the fresh tree can be built for that swap.
 */
#include "backend/rootpath.h"

#include "backend/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <sstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::backend {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Only a backslash with three octal digits after it is decoded: \040 gives 0*64 + 4*8 + 0
        // = 32, a blank. Anything else is copied as it stands.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo) {
    std::vector<std::string> out;
    std::string base = fs::clean(dir);
    std::string content;
    try {
        content = fs::readFile(mountInfo);
    } catch (const Error& e) {
        // An unreadable table must not pass for an empty one: removeTree would take that as no
        // mounts and go ahead.
        throw Error::wrap("cannot read the mount table", e);
    }
    for (const auto& line : text::lines(content)) {
        std::istringstream fields(line);
        std::string id, parent, dev, rootField, point;
        // The mount point is the fifth field; a line with fewer is skipped.
        if (!(fields >> id >> parent >> dev >> rootField >> point)) continue;
        point = unescapeOctal(point);
        // The added slash keeps siblings out: for /a/web it matches /a/web/data but not /a/web2.
        if (point == base || point.rfind(base + "/", 0) == 0) out.push_back(point);
    }
    return out;
}

void removeTree(const std::string& path) {
    auto mounts = mountsBeneath(path, kMountInfo);
    if (!mounts.empty()) {
        throw Error("mounts are inside the tree (" + text::join(mounts, ", ") + ") — unmount them first");
    }
    try {
        // A path that does not exist is no error, so callers need not check first.
        std::filesystem::remove_all(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw pathError("unlinkat", e.path1().string(), e.code().value());
    }
}

void replaceTree(const std::string& fresh, const std::string& dir) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        // Saved at once, as later calls may change errno.
        int err = errno;
        // An exchange needs both paths, so ENOENT normally means that nothing is at `dir` yet. If
        // `fresh` is the missing one, the second rename fails too and throws.
        if (err != ENOENT) throw pathError("rename", fresh + " " + dir, err);
        // Should something appear at `dir` between the two calls, this fails and does not
        // overwrite it.
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0)
            throw pathError("rename", fresh + " " + dir, errno);
        return;
    }
    removeTree(fresh);  // the old tree, now under the fresh name
}

// For /srv/c/web and the tag "create" this gives /srv/c/.web.create.
std::string stagingBeside(const std::string& dir, const std::string& tag) {
    std::string clean = fs::clean(dir);
    return fs::join(fs::clean(clean + "/.."), "." + fs::baseName(clean) + "." + tag);
}

}  // namespace zaro::backend
