#include "base/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/outfile.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"

namespace zaro::fs {

namespace {

std::string procPath(int fd) {
    return "/proc/self/fd/" + std::to_string(fd);
}

// A descriptor's own node again, opened for reading: no second lookup by name.
UniqueFd reopen(int pathFd, int flags) {
    return UniqueFd(::open(procPath(pathFd).c_str(), flags | O_CLOEXEC | O_NOCTTY));
}

struct stat statOf(int fd, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw pathError("stat", shown, errno);
    return st;
}

bool sameNode(const struct stat& a, dev_t dev, ino_t ino) { return a.st_dev == dev && a.st_ino == ino; }

// The entry `name` of dir as it is now, never followed; nullopt when there is none.
std::optional<struct stat> entryAt(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
    if (errno != ENOENT) throw pathError("stat", name, errno);
    return std::nullopt;
}

// Removes the entry `name` of dir, a tree as a tree (never through a link
// or onto another mount).
void removeEntry(int dir, const std::string& name, const struct stat& st, const std::string& shown) {
    if (S_ISDIR(st.st_mode)) return removeTreeAt(dir, name, shown);
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) throw pathError("remove", shown, errno);
}

std::string parentShown(const std::string& shown) {
    auto slash = shown.rfind('/');
    return slash == std::string::npos ? "" : shown.substr(0, slash + 1);
}

// A directory's place below the copy's target directory, by names. A new
// tree is filled under a temporary name; once it is put in place its name
// changes here, and what lies beneath it follows.
struct DirName {
    std::shared_ptr<DirName> parent;
    std::string name;
};
using DirRef = std::shared_ptr<DirName>;

std::string relOf(const DirRef& dir) {
    std::string rel;
    for (const DirName* d = dir.get(); d; d = d->parent.get()) rel = rel.empty() ? d->name : d->name + "/" + rel;
    return rel;
}

// A directory the copy went into, again: beneath its target directory and
// through no link, into a mount only where the copy itself went (removals
// there never cross one).
UniqueFd openBelow(int top, const std::string& rel, int flags) {
    return fs::openat2(top, rel.empty() ? "." : rel, flags | O_DIRECTORY | O_NOFOLLOW,
                       RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

// One change a copy makes beside its target, as its record holds it.
// Temporary: `tmp` is the copy's own until it is renamed to `name` (an
// entry put in place whole; what it replaces goes). Placing: the node made
// at `tmp` takes `name`'s place and what stood there is kept (at `tmp`
// after an exchange, else at `aside`) until the copy ends. Merged: a
// directory the copy went into, with its owner, mode and times before.
struct Step {
    enum Kind { Temporary, Placing, Merged } kind;
    std::string rel, name, tmp, aside;
    bool made = false;  // the node made is known by dev and ino
    dev_t dev = 0;
    ino_t ino = 0;
    struct stat old {};
    std::string shown;  // the target as errors name it
};

// Takes one step back (`undo`) or clears what it kept once the copy is
// whole. Returns what could not be done, in words ("" when all was).
std::string settle(int top, const Step& s, bool undo) {
    std::string where = parentShown(s.shown);
    try {
        UniqueFd dir = openBelow(top, s.rel, O_RDONLY);
        if (!dir) {
            if (errno == ENOENT || errno == ENOTDIR) return "";  // gone with what was in it
            throw pathError("open", where.empty() ? "." : where, errno);
        }
        if (s.kind == Step::Merged) {
            if (!undo) return "";
            UniqueFd merged(::openat(dir.get(), s.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!merged) return "";
            if (::fchown(merged.get(), s.old.st_uid, s.old.st_gid) != 0 ||
                ::fchmod(merged.get(), s.old.st_mode & 07777) != 0)
                throw pathError("putting back the mode of", s.shown, errno);
            const struct timespec times[2] = {s.old.st_atim, s.old.st_mtim};
            ::futimens(merged.get(), times);
            return "";
        }
        auto ours = [&](const std::optional<struct stat>& st) { return st && s.made && sameNode(*st, s.dev, s.ino); };
        // What still holds the node made (never put in place) goes; what
        // holds anything else is the entry the node replaced.
        std::string holder;
        for (const std::string* n : {&s.tmp, &s.aside}) {
            if (n->empty()) continue;
            auto st = entryAt(dir.get(), *n);
            if (!st) continue;
            if (!undo || s.kind == Step::Temporary || ours(st) || (!s.made && n == &s.tmp)) {
                removeEntry(dir.get(), *n, *st, where + *n);
            } else if (holder.empty()) {
                holder = *n;
            }
        }
        if (!undo || s.kind == Step::Temporary) return "";
        auto now = entryAt(dir.get(), s.name);
        if (ours(now)) {
            if (holder.empty()) {
                removeEntry(dir.get(), s.name, *now, s.shown);  // it added the name: the name goes
            } else if (::renameat(dir.get(), holder.c_str(), dir.get(), s.name.c_str()) != 0) {
                return "putting back " + s.shown + " failed: " + sysError("rename", errno).what() +
                       "; the old " + s.shown + " is at " + where + holder;
            } else if (auto left = entryAt(dir.get(), holder)) {
                removeEntry(dir.get(), holder, *left, where + holder);
            }
        } else if (!holder.empty()) {
            // The name is empty (the old entry was moved aside) or holds what
            // a later copy put there, which stands.
            if (!now && ::renameat2(dir.get(), holder.c_str(), dir.get(), s.name.c_str(), RENAME_NOREPLACE) == 0)
                return "";
            if (!now && errno != EEXIST)
                return "putting back " + s.shown + " failed: " + sysError("rename", errno).what() +
                       "; the old " + s.shown + " is at " + where + holder;
            if (auto left = entryAt(dir.get(), holder)) removeEntry(dir.get(), holder, *left, where + holder);
        }
        return "";
    } catch (const std::exception& e) {
        return std::string(undo ? "putting back " : "clearing beside ") + s.shown + " failed: " + e.what();
    }
}

// What one copy does beside its target, kept in memory and in a record on
// the host, each step written before it is taken. The record lives in a
// directory of its own per target directory (by device and inode) and is
// locked while the copy runs: a record found unlocked is a killed copy's,
// and is settled (undone, or cleared past its end) before a copy there
// starts. Only names a record holds are ever touched, and only while what
// they hold is what the copy made or kept.
class CopyRecord {
public:
    CopyRecord(int top, const std::string& recordDir, const CopyReport& report) : top_(top), report_(report) {
        struct stat st = statOf(top, ".");
        key_ = std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
               std::to_string(static_cast<unsigned long long>(st.st_ino));
        mkdirPrivate(recordDir);
        base_ = UniqueFd(::open(recordDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!base_) throw pathError("open", recordDir, errno);
        shown_ = recordDir + "/" + key_;
        // The directory may go with its last record meanwhile: then anew.
        for (int attempt = 0;; ++attempt) {
            if (::mkdirat(base_.get(), key_.c_str(), 0700) != 0 && errno != EEXIST)
                throw pathError("mkdir", shown_, errno);
            dir_ = UniqueFd(::openat(base_.get(), key_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (dir_) {
                settleKilled();
                if (open()) break;
            } else if (errno != ENOENT) {
                throw pathError("open", shown_, errno);
            }
            if (attempt == 100) throw pathError("open", shown_, ENOENT);
        }
    }
    CopyRecord(const CopyRecord&) = delete;
    CopyRecord& operator=(const CopyRecord&) = delete;

    Step& temporary(const std::string& rel, const std::string& tmp, const std::string& shown) {
        write({"T", rel, tmp});
        steps_.push_back({Step::Temporary, rel, "", tmp, "", false, 0, 0, {}, shown});
        return steps_.back();
    }
    Step& placing(const std::string& rel, const std::string& name, const std::string& tmp, const std::string& aside,
                  const std::string& shown) {
        write({"P", rel, name, tmp, aside});
        steps_.push_back({Step::Placing, rel, name, tmp, aside, false, 0, 0, {}, shown});
        return steps_.back();
    }
    // The node made for the newest step.
    void made(Step& s, const struct stat& st) {
        write({"I", std::to_string(static_cast<unsigned long long>(st.st_dev)),
               std::to_string(static_cast<unsigned long long>(st.st_ino))});
        s.made = true;
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    // Kept in memory only: a killed copy's merged directories keep what it set.
    void merged(const std::string& rel, const std::string& name, const struct stat& old, const std::string& shown) {
        steps_.push_back({Step::Merged, rel, name, "", "", false, 0, 0, old, shown});
    }

    // The copy is whole: marked so, the step that may still fail.
    void seal() { write({"C"}); }
    // Then what it kept goes, and the record.
    void commit() {
        std::vector<std::string> problems;
        for (const Step& s : steps_) {
            std::string p = settle(top_, s, false);
            if (!p.empty()) problems.push_back(p);
        }
        for (const auto& p : problems) tell(p);
        close(problems.empty());
    }

    // Newest first; what could not be done, in words. The record stays
    // when something could not, for the next copy there to try again.
    std::vector<std::string> rollback() {
        std::vector<std::string> problems;
        for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
            std::string p = settle(top_, *it, true);
            if (!p.empty()) problems.push_back(p);
        }
        close(problems.empty());
        return problems;
    }

private:
    void tell(const std::string& line) const {
        if (report_) report_(text::escapeControls(line));
    }

    // Made fresh and locked; false when a settler took it meanwhile (it was
    // empty and unlocked for a moment), so the caller makes another.
    bool open() {
        name_ = crypto::hexEncode(crypto::randomBytes(8));
        fd_ = UniqueFd(::openat(dir_.get(), name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                                0600));
        if (!fd_) {
            if (errno == ENOENT || errno == EEXIST) return false;
            throw pathError("open", shown_ + "/" + name_, errno);
        }
        if (::flock(fd_.get(), LOCK_EX) != 0) throw pathError("lock", shown_ + "/" + name_, errno);
        struct stat held = statOf(fd_.get(), name_);
        auto named = entryAt(dir_.get(), name_);
        if (named && sameNode(*named, held.st_dev, held.st_ino)) return true;
        fd_.reset();
        return false;
    }

    void write(const std::vector<std::string>& fields) {
        std::string line;
        for (const auto& f : fields) line.append(f).push_back('\0');
        writeAll(fd_.get(), line, shown_ + "/" + name_);
    }

    // Ends the record: removed when `done`, else left (unlocked) to the next
    // copy; its directory goes with the last record.
    void close(bool done) {
        if (done) ::unlinkat(dir_.get(), name_.c_str(), 0);
        fd_.reset();
        ::unlinkat(base_.get(), key_.c_str(), AT_REMOVEDIR);
    }

    // The records of killed copies into this directory: each settled, and
    // removed once all of it is; those live copies hold are left alone.
    void settleKilled() {
        UniqueFd reader(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        UniqueDir entries = reader ? UniqueDir::fromFd(reader.get()) : UniqueDir();
        if (!entries) throw pathError("open", shown_, errno);
        std::vector<std::string> names;
        while (struct dirent* ent = ::readdir(entries.get())) {
            std::string n = ent->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        for (const auto& n : names) {
            UniqueFd held(::openat(dir_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (!held) continue;
            struct stat st {};
            if (::fstat(held.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live copy's
            auto named = entryAt(dir_.get(), n);
            if (!named || !sameNode(*named, st.st_dev, st.st_ino)) continue;  // settled by another meanwhile
            auto text = readFileCappedAtIfExists(dir_.get(), n, shown_ + "/" + n, kMaxStateFile);
            if (!text) continue;
            std::vector<std::string> problems;
            Killed killed = parse(*text);
            // Cut short before its end, it is undone; past it, what it kept goes.
            for (auto it = killed.steps.rbegin(); it != killed.steps.rend(); ++it) {
                std::string p = settle(top_, *it, !killed.whole);
                if (!p.empty()) problems.push_back(p);
            }
            if (problems.empty()) {
                ::unlinkat(dir_.get(), n.c_str(), 0);
            } else {
                for (const auto& p : problems) tell("a killed copy's leftovers stay: " + p);
            }
        }
    }

    struct Killed {
        std::deque<Step> steps;  // oldest first
        bool whole = false;      // it reached its end
    };
    // What a kill cut short at the end of a record is left out.
    static Killed parse(const std::string& text) {
        std::vector<std::string> f;
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\0', at);
            if (end == std::string::npos) break;
            f.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        Killed killed;
        std::deque<Step>& steps = killed.steps;
        for (std::size_t i = 0; i < f.size();) {
            std::size_t left = f.size() - i;
            if (f[i] == "T" && left >= 3) {
                steps.push_back({Step::Temporary, f[i + 1], "", f[i + 2], "", false, 0, 0, {}, f[i + 2]});
                i += 3;
            } else if (f[i] == "P" && left >= 5) {
                steps.push_back({Step::Placing, f[i + 1], f[i + 2], f[i + 3], f[i + 4], false, 0, 0, {}, f[i + 2]});
                i += 5;
            } else if (f[i] == "I" && left >= 3 && !steps.empty()) {
                steps.back().made = true;
                steps.back().dev = static_cast<dev_t>(std::stoull(f[i + 1]));
                steps.back().ino = static_cast<ino_t>(std::stoull(f[i + 2]));
                i += 3;
            } else {
                killed.whole = f[i] == "C";
                break;
            }
        }
        return killed;
    }

    int top_;
    const CopyReport& report_;
    std::string key_, shown_, name_;
    UniqueFd base_, dir_, fd_;
    std::deque<Step> steps_;
};

// The first copy made of a file that has more names in the source tree.
struct Linked {
    DirRef dir;
    std::string name;
    dev_t dev;
    ino_t ino;
};

// One copy: its target directory, its record, its direction, and the first
// copies of files with more than one name (memory grows with those only).
struct Copy {
    Copy(int topFd, bool outOfTree, const CopyOptions& options)
        : top(topFd), fromGuest(outOfTree), report(options.report), record(topFd, options.recordDir, report) {}
    int top;
    bool fromGuest;
    const CopyReport& report;
    CopyRecord record;
    std::map<std::pair<dev_t, ino_t>, Linked> links;
    // Names are the guest's: one line each, whatever they hold.
    void tell(const std::string& line) const {
        if (report) report(text::escapeControls(line));
    }
};

// Where a node is copied to. A fresh place lies in a directory this copy
// made and still holds under a temporary name: nothing is there to replace.
// Otherwise the place may hold an entry, which is replaced only by a node
// made whole beside it; inside a merge (`keep`) the old entry is kept until
// the copy ends, at the top it goes at once.
struct Place {
    int dir;
    std::string name, shown;
    bool fresh = false;
    bool keep = false;
    DirRef at;  // dir below the copy's target directory (none: that directory)
    Copy* copy = nullptr;
};

// The mode a node gets: out of a tree, without set-id bits (told).
mode_t modeFor(const struct stat& st, const Place& at) {
    mode_t mode = st.st_mode & 07777;
    if (!at.copy->fromGuest || (mode & 06000) == 0) return mode;
    const char* what = (mode & 06000) == 06000 ? "set-uid and set-gid bits"
                       : (mode & S_ISUID)        ? "set-uid bit"
                                                 : "set-gid bit";
    at.copy->tell(at.shown + ": " + what + " dropped");
    return mode & ~mode_t(06000);
}

// Extended attributes (ACLs, capabilities) from one open node to another.
// As with `cp -a`, one that cannot be read or set is left out quietly; out
// of a tree, file capabilities are left out and told.
void copyXattrs(int from, int to, const Place& at) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size <= 0) return;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size <= 0) return;
    names.resize(static_cast<size_t>(size));
    for (size_t pos = 0; pos < names.size();) {
        std::string name = names.c_str() + pos;
        pos += name.size() + 1;
        if (at.copy->fromGuest && name == "security.capability") {
            at.copy->tell(at.shown + ": file capabilities dropped");
            continue;
        }
        ssize_t len = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (len < 0) continue;
        std::string value(static_cast<size_t>(len), '\0');
        len = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (len < 0) continue;
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(len), 0);
    }
}

// Owner first (it clears set-id bits and file capabilities), then mode,
// the attributes of `from`, and times last.
void finishNode(int fd, const struct stat& st, mode_t mode, int from, const Place& at) {
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) throw pathError("chown", at.shown, errno);
    if (::fchmod(fd, mode) != 0) throw pathError("chmod", at.shown, errno);
    copyXattrs(from, fd, at);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(fd, times) != 0) throw pathError("utimes", at.shown, errno);
}

void copyNode(int source, const struct stat& st, const Place& at);

// The children of the directory `source` into the open directory `target`,
// which lies at `here` below the copy's target directory.
void copyChildren(int source, int target, const Place& at, bool fresh, const DirRef& here) {
    UniqueFd reader = reopen(source, O_RDONLY | O_DIRECTORY);
    if (!reader) throw pathError("open", at.shown, errno);
    UniqueDir entries = UniqueDir::fromFd(reader.get());
    if (!entries) throw pathError("open", at.shown, errno);
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(entries.get());
        if (!ent) {
            if (errno != 0) throw pathError("readdir", at.shown, errno);
            break;
        }
        std::string child = ent->d_name;
        if (child == "." || child == "..") continue;
        std::string childShown = at.shown + "/" + child;
        UniqueFd node(::openat(reader.get(), child.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) {
            if (errno == ENOENT) continue;  // gone since it was listed
            throw pathError("open", childShown, errno);
        }
        copyNode(node.get(), statOf(node.get(), childShown), {target, child, childShown, fresh, !fresh, here, at.copy});
    }
}

void finishDirectory(int source, int target, const struct stat& st, const Place& at) {
    UniqueFd reader = reopen(source, O_RDONLY | O_DIRECTORY);
    if (!reader) throw pathError("open", at.shown, errno);
    finishNode(target, st, modeFor(st, at), reader.get(), at);
}

// A directory made at `name` of at.dir (a fresh place, or a temporary name)
// and filled; `step` (if any) learns the node before anything is put in it.
DirRef fillNewDirectory(int source, const struct stat& st, const std::string& name, const Place& at, Step* step) {
    if (::mkdirat(at.dir, name.c_str(), 0700) != 0) throw pathError("mkdir", at.shown, errno);
    UniqueFd target(::openat(at.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) throw pathError("open", at.shown, errno);
    if (step) at.copy->record.made(*step, statOf(target.get(), at.shown));
    auto here = std::make_shared<DirName>(DirName{at.at, name});
    copyChildren(source, target.get(), at, true, here);
    finishDirectory(source, target.get(), st, at);
    return here;
}

void copyDirectory(int source, const struct stat& st, const Place& at) {
    if (at.fresh) {
        fillNewDirectory(source, st, at.name, at, nullptr);
        return;
    }
    std::string rel = relOf(at.at);
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (auto old = entryAt(at.dir, at.name)) {
            if (!S_ISDIR(old->st_mode))
                throw Error("cannot overwrite non-directory " + at.shown + " with directory");
            // Into what is there, entry by entry.
            UniqueFd target(::openat(at.dir, at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target) throw pathError("open", at.shown, errno);
            at.copy->record.merged(rel, at.name, statOf(target.get(), at.shown), at.shown);
            copyChildren(source, target.get(), at, false, std::make_shared<DirName>(DirName{at.at, at.name}));
            finishDirectory(source, target.get(), st, at);
            return;
        }
        // A new tree is made whole under a name no one else uses, then put in place.
        std::string tmp = temporaryName(at.name);
        Step& step = at.keep ? at.copy->record.placing(rel, at.name, tmp, "", at.shown)
                             : at.copy->record.temporary(rel, tmp, at.shown);
        DirRef here = fillNewDirectory(source, st, tmp, at, &step);
        if (::renameat2(at.dir, tmp.c_str(), at.dir, at.name.c_str(), RENAME_NOREPLACE) == 0) {
            here->name = at.name;  // what was recorded beneath it follows
            return;
        }
        if (errno != EEXIST) throw pathError("rename", at.shown, errno);
        // Another copy put a directory there meanwhile: this one merges into it.
        removeTreeAt(at.dir, tmp, at.shown);
    }
    throw Error(at.shown + " kept changing while it was copied");
}

// Puts the node made at step.tmp in place of at.name, in a merge: what
// stood there is kept (at step.tmp once exchanged, else at step.aside)
// until the copy ends.
void swapIn(const Step& step, const Place& at) {
    const char* tmp = step.tmp.c_str();
    const char* name = at.name.c_str();
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::renameat2(at.dir, tmp, at.dir, name, RENAME_EXCHANGE) == 0) {
            auto displaced = entryAt(at.dir, step.tmp);
            if (!displaced || !S_ISDIR(displaced->st_mode)) return;
            // A directory came to the name meanwhile: it goes back untouched.
            if (::renameat2(at.dir, tmp, at.dir, name, RENAME_EXCHANGE) != 0) throw pathError("rename", at.shown, errno);
            throw Error("cannot overwrite directory " + at.shown + " with non-directory");
        }
        if (errno == ENOENT) {
            if (::renameat2(at.dir, tmp, at.dir, name, RENAME_NOREPLACE) == 0) return;
            if (errno == EEXIST) continue;
            throw pathError("rename", at.shown, errno);
        }
        if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENOSYS) throw pathError("rename", at.shown, errno);
        // No exchange on this file system: the old entry gets a second name
        // first, or is moved to it where there are no hard links.
        if (::linkat(at.dir, name, at.dir, step.aside.c_str(), 0) != 0) {
            if (errno == ENOENT) {
                if (::renameat2(at.dir, tmp, at.dir, name, RENAME_NOREPLACE) == 0) return;
                if (errno == EEXIST) continue;
                throw pathError("rename", at.shown, errno);
            }
            if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) throw pathError("link", at.shown, errno);
            if (::renameat2(at.dir, name, at.dir, step.aside.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno == ENOENT) continue;
                throw pathError("rename", at.shown, errno);
            }
        }
        if (::renameat(at.dir, tmp, at.dir, name) != 0) throw pathError("rename", at.shown, errno);
        return;
    }
    throw Error(at.shown + " kept changing while it was copied");
}

// Makes a non-directory for `at` with make(name) and puts it in place: in a
// fresh place at its own name, else beside it under a temporary name,
// recorded before it is made, then renamed over what is there (kept aside
// in a merge). Returns the node made; nullopt when make made none (false).
using MakeNode = std::function<bool(const std::string& name)>;
std::optional<struct stat> placeNode(const Place& at, const MakeNode& make) {
    if (at.fresh) {
        if (!make(at.name)) return std::nullopt;
        auto made = entryAt(at.dir, at.name);
        if (!made) throw pathError("stat", at.shown, ENOENT);
        return *made;
    }
    if (auto old = entryAt(at.dir, at.name); old && S_ISDIR(old->st_mode))
        throw Error("cannot overwrite directory " + at.shown + " with non-directory");
    std::string rel = relOf(at.at), tmp = temporaryName(at.name);
    Step& step = at.keep ? at.copy->record.placing(rel, at.name, tmp, temporaryName(at.name), at.shown)
                         : at.copy->record.temporary(rel, tmp, at.shown);
    if (!make(tmp)) return std::nullopt;
    auto made = entryAt(at.dir, tmp);
    if (!made) throw pathError("stat", at.shown, ENOENT);
    at.copy->record.made(step, *made);
    if (at.keep) {
        swapIn(step, at);
    } else if (::renameat(at.dir, tmp.c_str(), at.dir, at.name.c_str()) != 0) {
        throw pathError("rename", at.shown, errno);
    }
    return *made;
}

void copyFile(int source, const struct stat& st, const Place& at) {
    UniqueFd reader = reopen(source, O_RDONLY);
    if (!reader) throw pathError("open", at.shown, errno);
    mode_t mode = modeFor(st, at);
    auto made = placeNode(at, [&](const std::string& name) {
        // Beside an entry, the file is nameless until it is whole (a kill
        // leaves nothing), where the file system can; in a fresh place a
        // half file goes with the tree it lies in. O_EXCL with O_NOFOLLOW:
        // nothing planted at the name is written through.
        UniqueFd target;
        if (!at.fresh) target = UniqueFd(::openat(at.dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
        bool nameless = bool(target);
        if (!nameless && !at.fresh && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throw pathError("create", at.shown, errno);
        if (!nameless)
            target = UniqueFd(::openat(at.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!target) throw pathError("create", at.shown, errno);
        fs::copyData(reader.get(), target.get(), at.shown, at.shown);
        // Set-id bits only now that the data is whole.
        finishNode(target.get(), st, mode, reader.get(), at);
        // What replaces an entry is on disk before it does.
        if (!at.fresh && ::fsync(target.get()) != 0) throw pathError("sync", at.shown, errno);
        if (nameless && fs::linkNameless(target.get(), at.dir, name) != 0) throw pathError("link", at.shown, errno);
        return true;
    });
    if (made && st.st_nlink > 1)
        at.copy->links.emplace(std::pair(st.st_dev, st.st_ino), Linked{at.at, at.name, made->st_dev, made->st_ino});
}

// Another name of a file this copy has made already: a hard link to that
// copy, as the source has. False when that copy can no longer be reached
// as it was made (its owner moved or replaced it, or the file system has no
// hard links): then the name gets a copy of its own.
bool linkToCopy(const struct stat& st, const Place& at) {
    auto it = at.copy->links.find({st.st_dev, st.st_ino});
    if (it == at.copy->links.end()) return false;
    const Linked& first = it->second;
    UniqueFd dir = openBelow(at.copy->top, relOf(first.dir), O_PATH);
    if (!dir) return false;
    auto there = entryAt(dir.get(), first.name);
    if (!there || !sameNode(*there, first.dev, first.ino)) return false;
    auto made = placeNode(at, [&](const std::string& name) {
        // The entry itself, never what a link there names; checked after.
        if (::linkat(dir.get(), first.name.c_str(), at.dir, name.c_str(), 0) != 0) {
            if (errno != EMLINK && errno != EPERM && errno != EOPNOTSUPP && errno != ENOENT && errno != EXDEV)
                throw pathError("link", at.shown, errno);
            return false;
        }
        auto linked = entryAt(at.dir, name);
        if (linked && sameNode(*linked, first.dev, first.ino)) return true;
        ::unlinkat(at.dir, name.c_str(), 0);
        return false;
    });
    return made.has_value();
}

void copyLink(int source, const struct stat& st, const Place& at) {
    std::string linkTarget(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
    ssize_t n = ::readlinkat(source, "", linkTarget.data(), linkTarget.size());
    if (n < 0) throw pathError("readlink", at.shown, errno);
    linkTarget.resize(static_cast<size_t>(n));
    placeNode(at, [&](const std::string& name) {
        if (::symlinkat(linkTarget.c_str(), at.dir, name.c_str()) != 0) throw pathError("symlink", at.shown, errno);
        // Both act on the entry in `dir` itself, never on what a link names.
        if (::fchownat(at.dir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            throw pathError("chown", at.shown, errno);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(at.dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return true;
    });
}

const char* specialKind(mode_t mode) {
    switch (mode & S_IFMT) {
    case S_IFBLK:
        return "block device";
    case S_IFCHR:
        return "character device";
    case S_IFIFO:
        return "FIFO";
    default:
        return "socket";
    }
}

// FIFOs, sockets and device nodes: made anew, never opened.
void copySpecial(const struct stat& st, const Place& at) {
    placeNode(at, [&](const std::string& name) {
        if (::mknodat(at.dir, name.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
            throw pathError("mknod", at.shown, errno);
        UniqueFd node(::openat(at.dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) throw pathError("open", at.shown, errno);
        struct stat made = statOf(node.get(), at.shown);
        if ((made.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) throw Error(at.shown + " changed while it was copied");
        if (::fchownat(node.get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0)
            throw pathError("chown", at.shown, errno);
        // Through the descriptor's own /proc entry: the node made above, not a name.
        if (::chmod(procPath(node.get()).c_str(), st.st_mode & 07777) != 0) throw pathError("chmod", at.shown, errno);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, procPath(node.get()).c_str(), times, 0);
        return true;
    });
}

void copyNode(int source, const struct stat& st, const Place& at) {
    mode_t type = st.st_mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK && at.copy->fromGuest) {
        // What a guest made stays the guest's: no node of its making
        // reaches the host, where a host user could open it.
        at.copy->tell(at.shown + ": " + specialKind(st.st_mode) + " not copied out of the container");
        return;
    }
    if (type != S_IFDIR && st.st_nlink > 1 && linkToCopy(st, at)) return;
    switch (type) {
    case S_IFDIR:
        copyDirectory(source, st, at);
        break;
    case S_IFREG:
        copyFile(source, st, at);
        break;
    case S_IFLNK:
        copyLink(source, st, at);
        break;
    default:
        copySpecial(st, at);
    }
}

// The copy of `source` to `name` in `dir`, whole or not at all: a failure
// leaves `dir` as it was (what the copy added goes, what it replaced comes
// back, and a put-back that fails is named); a kill leaves at most entries,
// each whole, no half file, and a record by which the next copy into `dir`
// undoes it.
void copyWhole(int source, const struct stat& st, int dir, const std::string& name, const std::string& shown,
               bool fromGuest, const CopyOptions& options) {
    Copy copy(dir, fromGuest, options);
    try {
        copyNode(source, st, {dir, name, shown, false, false, nullptr, &copy});
        copy.record.seal();
    } catch (const Error& e) {
        std::vector<std::string> problems = copy.record.rollback();
        if (problems.empty()) throw;
        throw Error(std::string(e.what()) + "; " + text::join(problems, "; "));
    } catch (...) {
        copy.record.rollback();
        throw;
    }
    copy.record.commit();
}

// The last component of a path as given ("" for the top).
std::string lastName(const std::string& path) {
    std::string clean = fs::clean("/" + path);
    return clean == "/" ? "" : fs::baseName(clean);
}

std::string parentOf(const std::string& path) {
    std::string clean = fs::clean("/" + path);
    return clean.substr(0, clean.rfind('/') + 1);
}

}  // namespace

UniqueFd openTree(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError("open", root, errno);
    return fd;
}

UniqueFd openInTree(int treeFd, const std::string& path, int flags, bool followLast) {
    return fs::openat2(treeFd, path.empty() ? "." : path, flags | (followLast ? 0 : O_NOFOLLOW),
                       RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS);
}

UniqueFd makeDirInTree(int treeFd, const std::string& path,
                       const std::function<void(int parentFd, const std::string& name)>& made) {
    UniqueFd cur(::fcntl(treeFd, F_DUPFD_CLOEXEC, 0));
    if (!cur) throw sysError("dup", errno);
    std::string prefix;
    for (const auto& part : text::split(fs::clean("/" + path), "/")) {
        if (part.empty()) continue;
        prefix += "/" + part;
        UniqueFd next = openInTree(treeFd, prefix, O_PATH | O_DIRECTORY, true);
        if (!next && errno == ENOENT) {
            // Made under its resolved parent, then looked up again from the top.
            if (::mkdirat(cur.get(), part.c_str(), 0755) == 0) {
                if (made) made(cur.get(), part);
            } else if (errno != EEXIST) {
                throw pathError("mkdir", prefix, errno);
            }
            next = openInTree(treeFd, prefix, O_PATH | O_DIRECTORY, true);
        }
        if (!next) throw pathError("open", prefix, errno);
        cur = std::move(next);
    }
    return cur;
}

std::optional<std::string> readTreeFile(int treeFd, const std::string& path, size_t maxBytes) {
    // Looked at before it is opened for reading: a FIFO or a device node
    // planted at the name is never opened.
    UniqueFd node = openInTree(treeFd, path, O_PATH, true);
    if (!node) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw pathError("open", path, errno);
    }
    if (!S_ISREG(statOf(node.get(), path).st_mode)) return std::nullopt;
    UniqueFd fd = reopen(node.get(), O_RDONLY);
    if (!fd) throw pathError("open", path, errno);
    std::string out;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n == 0) return out;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw pathError("read", path, errno);
        }
        out.append(buf.data(), static_cast<size_t>(n));
        if (out.size() > maxBytes) throw Error(path + " is larger than " + std::to_string(maxBytes) + " bytes");
    }
}

void copyIntoTree(int treeFd, const std::string& hostPath, const std::string& treePath, const CopyOptions& options) {
    UniqueFd source(::open(hostPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!source) throw pathError("open", hostPath, errno);
    struct stat st = statOf(source.get(), hostPath);

    std::string name = lastName(hostPath);
    std::string shown = fs::clean("/" + treePath + "/" + name);
    UniqueFd dir = openInTree(treeFd, treePath, O_RDONLY | O_DIRECTORY, true);
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) throw pathError("open", treePath, errno);
        name = lastName(treePath);
        shown = treePath;
        dir = openInTree(treeFd, parentOf(treePath), O_RDONLY | O_DIRECTORY, true);
        if (!dir) throw pathError("open", parentOf(treePath), errno);
    }
    if (name.empty() || name == "." || name == "..") throw Error("cannot copy " + hostPath + " to " + treePath);
    copyWhole(source.get(), st, dir.get(), name, shown, false, options);
}

void copyOutOfTree(int source, const std::string& sourceName, const std::string& hostPath,
                   const CopyOptions& options) {
    struct stat st = statOf(source, sourceName);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw Error(sourceName + " is a " + specialKind(st.st_mode) + ": nodes a container made are not copied out of it");
    std::string name = sourceName;
    std::string shown = fs::join(hostPath, name);
    UniqueFd dir(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) throw pathError("open", hostPath, errno);
        shown = hostPath;
        std::string parent = fs::clean(hostPath);
        auto slash = parent.rfind('/');
        name = slash == std::string::npos ? parent : parent.substr(slash + 1);
        parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
        dir = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) throw pathError("open", parent, errno);
    }
    if (name.empty() || name == "." || name == "..") throw Error("cannot copy " + sourceName + " to " + hostPath);
    copyWhole(source, st, dir.get(), name, shown, true, options);
}

}  // namespace zaro::fs
