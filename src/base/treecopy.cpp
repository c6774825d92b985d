#include "base/treecopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sys/file.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/dirchain.h"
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

// A node as more than its device and inode, which a file system gives to
// the next node once one is gone: also its birth time and its generation,
// where the file system keeps them (0 where it does not).
struct NodeId {
    dev_t dev = 0;
    ino_t ino = 0;
    unsigned long long born = 0;  // nanoseconds
    unsigned long long gen = 0;
    mode_t type = 0;
};

std::optional<NodeId> statId(int dir, const char* name, int flags) {
    struct statx sx {};
    if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    NodeId id;
    id.dev = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.ino = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME)
        id.born = static_cast<unsigned long long>(sx.stx_btime.tv_sec) * 1000000000ULL + sx.stx_btime.tv_nsec;
    id.type = sx.stx_mode & S_IFMT;
    return id;
}

// The generation of an open node (not O_PATH); 0 where there is none.
unsigned long long generationOf(int fd) {
    unsigned long gen = 0;
    if (::ioctl(fd, FS_IOC_GETVERSION, &gen) != 0) return 0;
    return gen & 0xffffffffUL;
}

// The identity of an open node (not O_PATH). Throws zaro::Error.
NodeId idOf(int fd, const std::string& shown) {
    auto id = statId(fd, "", AT_EMPTY_PATH);
    if (!id) throw pathError("stat", shown, errno);
    id->gen = generationOf(fd);
    return *id;
}

// Whether the entry `name` of dir is the node `want` still. Its generation
// is read only from a regular file or a directory, looked at first and
// reopened through its own descriptor: no node of a guest's is opened.
bool isNode(int dir, const std::string& name, const NodeId& want) {
    auto now = statId(dir, name.c_str(), 0);
    if (!now || now->dev != want.dev || now->ino != want.ino || now->born != want.born) return false;
    if (want.gen == 0) return true;
    if (now->type != S_IFREG && now->type != S_IFDIR) return false;
    UniqueFd node(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) return false;
    struct stat st {};
    if (::fstat(node.get(), &st) != 0 || !sameNode(st, want.dev, want.ino) ||
        (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
        return false;
    UniqueFd open = reopen(node.get(), O_RDONLY | O_NONBLOCK);
    return open && generationOf(open.get()) == want.gen;
}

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
    bool made = false;  // the node made is known
    NodeId node;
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
        // Only the node this copy made is ever taken for its own; at its
        // temporary name, before it was known, whatever stands there.
        auto ours = [&](const std::string& n) { return s.made && isNode(dir.get(), n, s.node); };
        // What still holds the node made (never put in place) goes; what
        // holds anything else is the entry the node replaced.
        std::string holder;
        for (const std::string* n : {&s.tmp, &s.aside}) {
            if (n->empty()) continue;
            auto st = entryAt(dir.get(), *n);
            if (!st) continue;
            if ((!undo && s.kind == Step::Placing) || ours(*n) || (!s.made && n == &s.tmp)) {
                removeEntry(dir.get(), *n, *st, where + *n);
            } else if (holder.empty() && s.kind == Step::Placing) {
                holder = *n;
            }
        }
        if (!undo || s.kind == Step::Temporary) return "";
        auto now = entryAt(dir.get(), s.name);
        if (now && ours(s.name)) {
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

// The name of the records of copies into the directory `id`: all of its
// identity, so that no record reaches a later directory that gets the same
// device and inode. Records under a name of device and inode alone are
// left alone.
std::string recordKey(const NodeId& id) {
    return std::to_string(static_cast<unsigned long long>(id.dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(id.ino)) + "-" + std::to_string(id.born) + "-" +
           std::to_string(id.gen);
}

// What one copy does beside its target, kept in memory and in a record on
// the host, each step written before it is taken. The record lives in a
// directory of its own per target directory (by its whole identity) and is
// locked while the copy runs: a record found unlocked is a killed copy's,
// and is settled (undone, or cleared past its end) before a copy there
// starts. Only names a record holds are ever touched, and only while what
// they hold is what the copy made or kept.
class CopyRecord {
public:
    CopyRecord(int top, const std::string& recordDir, const CopyReport& report) : top_(top), report_(report) {
        key_ = recordKey(idOf(top, "."));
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
        steps_.push_back({Step::Temporary, rel, "", tmp, "", false, {}, {}, shown});
        return steps_.back();
    }
    Step& placing(const std::string& rel, const std::string& name, const std::string& tmp, const std::string& aside,
                  const std::string& shown) {
        write({"P", rel, name, tmp, aside});
        steps_.push_back({Step::Placing, rel, name, tmp, aside, false, {}, {}, shown});
        return steps_.back();
    }
    // The node made for the newest step.
    void made(Step& s, const NodeId& id) {
        write({"I", std::to_string(static_cast<unsigned long long>(id.dev)),
               std::to_string(static_cast<unsigned long long>(id.ino)), std::to_string(id.born),
               std::to_string(id.gen)});
        s.made = true;
        s.node = id;
    }
    // Kept in memory only: a killed copy's merged directories keep what it set.
    void merged(const std::string& rel, const std::string& name, const struct stat& old, const std::string& shown) {
        steps_.push_back({Step::Merged, rel, name, "", "", false, {}, old, shown});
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
            // Read whole at any size: the record is this program's own, in
            // a directory only it writes, and grows with the copy it undoes.
            Killed killed;
            try {
                killed = read(held.get());
            } catch (const Error& e) {
                tell("a killed copy's leftovers stay: " + std::string(e.what()));
                continue;
            }
            std::vector<std::string> problems;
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

    // A record's steps, read in pieces. What a kill cut short at its end is
    // left out, and so is all from a field that is not the record's own.
    Killed read(int fd) const {
        constexpr std::size_t kMaxField = std::size_t{1} << 20;  // far past any path
        Killed killed;
        std::vector<std::string> fields;  // of the entry being read
        std::string field;
        std::vector<char> buf(std::size_t{1} << 20);
        bool ended = false;
        while (!ended) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                throw pathError("read", shown_ + "/" + name_, errno);
            }
            if (n == 0) break;
            for (const char* p = buf.data(); p < buf.data() + n && !ended;) {
                const char* end = static_cast<const char*>(std::memchr(p, '\0', buf.data() + n - p));
                if (!end) {
                    field.append(p, static_cast<std::size_t>(buf.data() + n - p));
                    if (field.size() > kMaxField) ended = true;
                    break;
                }
                field.append(p, static_cast<std::size_t>(end - p));
                p = end + 1;
                fields.push_back(std::move(field));
                field.clear();
                ended = !take(fields, killed);
            }
        }
        return killed;
    }

    // Takes the entry in `fields` once it is whole (clearing them); false
    // at the record's end mark or at what is not an entry.
    static bool take(std::vector<std::string>& fields, Killed& killed) {
        std::deque<Step>& steps = killed.steps;
        const std::string& tag = fields.front();
        std::size_t want = tag == "T" ? 3 : tag == "P" ? 5 : tag == "I" ? 5 : 1;
        if (fields.size() < want) return true;
        if (tag == "T") {
            steps.push_back({Step::Temporary, fields[1], "", fields[2], "", false, {}, {}, fields[2]});
        } else if (tag == "P") {
            steps.push_back({Step::Placing, fields[1], fields[2], fields[3], fields[4], false, {}, {}, fields[2]});
        } else if (tag == "I" && !steps.empty()) {
            NodeId id;
            unsigned long long dev = 0, ino = 0;
            if (!number(fields[1], dev) || !number(fields[2], ino) || !number(fields[3], id.born) ||
                !number(fields[4], id.gen))
                return false;
            id.dev = static_cast<dev_t>(dev);
            id.ino = static_cast<ino_t>(ino);
            steps.back().made = true;
            steps.back().node = id;
        } else {
            killed.whole = tag == "C";
            return false;
        }
        fields.clear();
        return true;
    }

    static bool number(const std::string& text, unsigned long long& out) {
        if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return false;
        errno = 0;
        out = std::strtoull(text.c_str(), nullptr, 10);
        return errno == 0;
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

struct Copy;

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

// One copy: its target directory, its record, its direction, whose its
// nodes are, and the first copies of files with more than one name (memory
// grows with those only). The signals that stop it are held back from
// before its record is opened (a killed copy's is settled whole) until it
// is gone, or the caller's hold is used.
struct Copy {
    Copy(int topFd, bool outOfTree, const CopyOptions& options)
        : top(topFd),
          fromGuest(outOfTree),
          owner(options.owner),
          umask(options.owner == CopyOwner::Caller ? fs::creationMask() : 0),
          report(options.report),
          held(options.stop ? nullptr : std::make_unique<StopRequests>()),
          stop(options.stop ? *options.stop : *held),
          record(topFd, options.recordDir, report) {}
    int top;
    bool fromGuest;
    CopyOwner owner;
    mode_t umask;
    const CopyReport& report;
    std::unique_ptr<StopRequests> held;
    StopRequests& stop;
    CopyRecord record;
    std::map<std::pair<dev_t, ino_t>, Linked> links;
    // Files made beside the entries they replace in one directory, each
    // synced before it takes its name: synced together, a file system that
    // batches its journal writes it once for them all.
    struct Pending {
        Step* step;
        Place at;
        UniqueFd file;
    };
    static constexpr std::size_t kBatch = 128;
    std::vector<Pending> pending;
    // Names are the guest's: one line each, whatever they hold.
    void tell(const std::string& line) const {
        if (report) report(text::escapeControls(line));
    }
};

void swapIn(const Step& step, const Place& at);

// Puts the files waiting in `copy` in place.
void placePending(Copy& copy) {
    for (auto& p : copy.pending) {
        if (::fsync(p.file.get()) != 0) throw pathError("sync", p.at.shown, errno);
    }
    for (auto& p : copy.pending) swapIn(*p.step, p.at);
    copy.pending.clear();
}

// The mode bits a node gets from `mode`: out of a tree, without set-id bits (told).
mode_t modeFor(mode_t mode, const Place& at) {
    mode &= 07777;
    if (!at.copy->fromGuest || (mode & 06000) == 0) return mode;
    const char* what = (mode & 06000) == 06000 ? "set-uid and set-gid bits"
                       : (mode & S_ISUID)        ? "set-uid bit"
                                                 : "set-gid bit";
    at.copy->tell(at.shown + ": " + what + " dropped");
    return mode & ~mode_t(06000);
}

// Extended attributes (ACLs, capabilities) of `from`, read through its
// /proc entry (an O_PATH descriptor serves: nothing is opened), set on the
// open node `to`. As with `cp -a`, one that cannot be read or set is left
// out quietly. Without `capability`, file capabilities are left out;
// returns whether there was one.
bool copyXattrs(int from, int to, bool capability) {
    std::string path = procPath(from);
    ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return false;
    std::string names(static_cast<size_t>(size), '\0');
    size = ::listxattr(path.c_str(), names.data(), names.size());
    if (size <= 0) return false;
    names.resize(static_cast<size_t>(size));
    bool leftOut = false;
    for (size_t pos = 0; pos < names.size();) {
        std::string name = names.c_str() + pos;
        pos += name.size() + 1;
        if (!capability && name == "security.capability") {
            leftOut = true;
            continue;
        }
        ssize_t len = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
        if (len < 0) continue;
        std::string value(static_cast<size_t>(len), '\0');
        len = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
        if (len < 0) continue;
        ::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(len), 0);
    }
    return leftOut;
}

bool hasCapability(int fd) {
    return ::getxattr(procPath(fd).c_str(), "security.capability", nullptr, 0) >= 0;
}

// The regular file a node replaces, where the copy's nodes are the
// caller's: looked at through an O_PATH descriptor, never opened.
struct Replaced {
    UniqueFd node;
    struct stat st {};
};

// Owner first (it clears set-id bits and file capabilities), then mode,
// attributes, and times last. Kept: all of them the source's. Caller: the
// replaced file's owner, mode and attributes, or else the node stays as
// this process made it, with the source's mode less the umask; its times
// are the copy's own. Out of a tree, no capability comes (told).
void finishNode(int fd, const struct stat& st, int from, const Place& at, const Replaced* old = nullptr) {
    Copy& copy = *at.copy;
    bool capability = false;
    if (copy.owner == CopyOwner::Kept) {
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) throw pathError("chown", at.shown, errno);
        if (::fchmod(fd, modeFor(st.st_mode, at)) != 0) throw pathError("chmod", at.shown, errno);
        capability = copyXattrs(from, fd, !copy.fromGuest);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(fd, times) != 0) throw pathError("utimes", at.shown, errno);
    } else if (old) {
        struct stat made = statOf(fd, at.shown);
        if ((made.st_uid != old->st.st_uid || made.st_gid != old->st.st_gid) &&
            ::fchown(fd, old->st.st_uid, old->st.st_gid) != 0)
            throw pathError("chown", at.shown, errno);
        if (::fchmod(fd, modeFor(old->st.st_mode, at)) != 0) throw pathError("chmod", at.shown, errno);
        // Its capability was given to what it held, not to the new content.
        capability = copyXattrs(old->node.get(), fd, false) || hasCapability(from);
    } else {
        if (::fchmod(fd, modeFor(st.st_mode, at) & ~copy.umask) != 0) throw pathError("chmod", at.shown, errno);
        capability = hasCapability(from);
    }
    if (capability && copy.fromGuest) copy.tell(at.shown + ": file capabilities dropped");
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
        struct stat st = statOf(node.get(), childShown);
        if (S_ISDIR(st.st_mode)) placePending(*at.copy);  // what waits stays in its own directory
        copyNode(node.get(), st, {target, child, childShown, fresh, !fresh, here, at.copy});
    }
    placePending(*at.copy);
}

void finishDirectory(int source, int target, const struct stat& st, const Place& at) {
    UniqueFd reader = reopen(source, O_RDONLY | O_DIRECTORY);
    if (!reader) throw pathError("open", at.shown, errno);
    finishNode(target, st, reader.get(), at);
}

// A directory made at `name` of at.dir (a fresh place, or a temporary name)
// and filled; `step` (if any) learns the node before anything is put in it.
DirRef fillNewDirectory(int source, const struct stat& st, const std::string& name, const Place& at, Step* step) {
    if (::mkdirat(at.dir, name.c_str(), 0700) != 0) throw pathError("mkdir", at.shown, errno);
    UniqueFd target(::openat(at.dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target) throw pathError("open", at.shown, errno);
    if (step) at.copy->record.made(*step, idOf(target.get(), at.shown));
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
            // The caller's own copy leaves a directory it goes into as it is.
            if (at.copy->owner == CopyOwner::Kept) finishDirectory(source, target.get(), st, at);
            return;
        }
        // A new tree is made whole under a name no one else uses, then put in place.
        std::string tmp = temporaryName(at.name);
        Step& step = at.keep ? at.copy->record.placing(rel, at.name, tmp, "", at.shown)
                             : at.copy->record.temporary(rel, tmp, at.shown);
        DirRef here = fillNewDirectory(source, st, tmp, at, &step);
        if (!at.keep) at.copy->stop.check();  // the last moment to undo it
        if (::renameat2(at.dir, tmp.c_str(), at.dir, at.name.c_str(), RENAME_NOREPLACE) == 0) {
            here->name = at.name;  // what was recorded beneath it follows
            if (!at.keep) at.copy->stop.done();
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
// make learns whether it replaces an entry, tells the node it made in `id`
// where it holds it open (else it is looked at by its name), and in a merge
// may hand over a file still to be synced in `unsynced`: it takes its name
// with the next batch.
struct Making {
    bool replacing = false;
    const Replaced* old = nullptr;  // where the nodes are the caller's
    NodeId id;
    UniqueFd unsynced;
};

// The regular file at `at`'s name, whose owner, mode and attributes a
// caller's own copy takes; none when the name holds something else. In a
// directory others may write that keeps their entries theirs (sticky, as
// /tmp), another user's file there is refused, as the kernel's
// protected_regular refuses a create that would write it: adopted, its
// owner could change what the copy put there.
std::optional<Replaced> replacedFile(const Place& at) {
    Replaced old;
    old.node = UniqueFd(::openat(at.dir, at.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!old.node) {
        if (errno == ENOENT) return std::nullopt;
        throw pathError("open", at.shown, errno);
    }
    old.st = statOf(old.node.get(), at.shown);
    if (!S_ISREG(old.st.st_mode)) return std::nullopt;
    struct stat dir = statOf(at.dir, at.shown);
    if ((dir.st_mode & S_ISVTX) && (dir.st_mode & 0022) && old.st.st_uid != ::geteuid() &&
        old.st.st_uid != dir.st_uid)
        throw Error("refusing to write " + at.shown + ": it is another user's file in a directory others may write");
    return old;
}

using MakeNode = std::function<bool(const std::string& name, Making& m)>;
std::optional<NodeId> placeNode(const Place& at, const MakeNode& make) {
    Making m;
    auto made = [&](const std::string& name) -> std::optional<NodeId> {
        if (!make(name, m)) return std::nullopt;
        if (m.id.ino != 0) return m.id;
        auto named = statId(at.dir, name.c_str(), 0);
        if (!named) throw pathError("stat", at.shown, errno);
        return named;
    };
    if (at.fresh) return made(at.name);
    auto old = entryAt(at.dir, at.name);
    if (old && S_ISDIR(old->st_mode)) throw Error("cannot overwrite directory " + at.shown + " with non-directory");
    m.replacing = old.has_value();
    std::optional<Replaced> replaced;
    if (old && at.copy->owner == CopyOwner::Caller && (replaced = replacedFile(at))) m.old = &*replaced;
    std::string rel = relOf(at.at), tmp = temporaryName(at.name);
    Step& step = at.keep ? at.copy->record.placing(rel, at.name, tmp, temporaryName(at.name), at.shown)
                         : at.copy->record.temporary(rel, tmp, at.shown);
    auto node = made(tmp);
    if (!node) return std::nullopt;
    at.copy->record.made(step, *node);
    if (at.keep && m.unsynced) {
        at.copy->pending.push_back({&step, at, std::move(m.unsynced)});
        if (at.copy->pending.size() >= Copy::kBatch) placePending(*at.copy);
    } else if (at.keep) {
        swapIn(step, at);
    } else {
        // At the top the rename is the copy's commit: what it replaces goes.
        at.copy->stop.check();
        if (::renameat(at.dir, tmp.c_str(), at.dir, at.name.c_str()) != 0) throw pathError("rename", at.shown, errno);
        at.copy->stop.done();
    }
    return node;
}

void copyFile(int source, const struct stat& st, const Place& at) {
    UniqueFd reader = reopen(source, O_RDONLY);
    if (!reader) throw pathError("open", at.shown, errno);
    auto made = placeNode(at, [&](const std::string& name, Making& m) {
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
        finishNode(target.get(), st, reader.get(), at, m.old);
        // What replaces an entry is on disk before it does; in a merge,
        // synced with the next batch, its writing started now.
        bool later = m.replacing && at.keep;
        if (later) ::sync_file_range(target.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
        if (m.replacing && !later && ::fsync(target.get()) != 0) throw pathError("sync", at.shown, errno);
        if (!at.fresh) m.id = idOf(target.get(), at.shown);
        if (nameless && fs::linkNameless(target.get(), at.dir, name) != 0) throw pathError("link", at.shown, errno);
        if (later) m.unsynced = std::move(target);
        return true;
    });
    if (made && st.st_nlink > 1 && at.copy->owner == CopyOwner::Kept)
        at.copy->links.emplace(std::pair(st.st_dev, st.st_ino), Linked{at.at, at.name, made->dev, made->ino});
}

// Another name of a file this copy has made already: a hard link to that
// copy, as the source has. False when that copy can no longer be reached
// as it was made (its owner moved or replaced it, or the file system has no
// hard links): then the name gets a copy of its own.
bool linkToCopy(const struct stat& st, const Place& at) {
    auto it = at.copy->links.find({st.st_dev, st.st_ino});
    if (it == at.copy->links.end()) return false;
    placePending(*at.copy);  // the first copy at its name
    const Linked& first = it->second;
    UniqueFd dir = openBelow(at.copy->top, relOf(first.dir), O_PATH);
    if (!dir) return false;
    auto there = entryAt(dir.get(), first.name);
    if (!there || !sameNode(*there, first.dev, first.ino)) return false;
    auto made = placeNode(at, [&](const std::string& name, Making&) {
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
    placeNode(at, [&](const std::string& name, Making&) {
        if (::symlinkat(linkTarget.c_str(), at.dir, name.c_str()) != 0) throw pathError("symlink", at.shown, errno);
        if (at.copy->owner == CopyOwner::Caller) return true;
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
    placeNode(at, [&](const std::string& name, Making&) {
        if (::mknodat(at.dir, name.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev) != 0)
            throw pathError("mknod", at.shown, errno);
        UniqueFd node(::openat(at.dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!node) throw pathError("open", at.shown, errno);
        struct stat made = statOf(node.get(), at.shown);
        if ((made.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) throw Error(at.shown + " changed while it was copied");
        bool own = at.copy->owner == CopyOwner::Caller;
        if (!own && ::fchownat(node.get(), "", st.st_uid, st.st_gid, AT_EMPTY_PATH) != 0)
            throw pathError("chown", at.shown, errno);
        // Through the descriptor's own /proc entry: the node made above, not a name.
        mode_t mode = st.st_mode & (own ? 07777 & ~at.copy->umask : 07777);
        if (::chmod(procPath(node.get()).c_str(), mode) != 0) throw pathError("chmod", at.shown, errno);
        if (own) return true;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, procPath(node.get()).c_str(), times, 0);
        return true;
    });
}

void copyNode(int source, const struct stat& st, const Place& at) {
    at.copy->stop.check();
    mode_t type = st.st_mode & S_IFMT;
    if (type != S_IFDIR && type != S_IFREG && type != S_IFLNK && at.copy->fromGuest) {
        // What a guest made stays the guest's: no node of its making
        // reaches the host, where a host user could open it.
        at.copy->tell(at.shown + ": " + specialKind(st.st_mode) + " not copied out of the container");
        return;
    }
    // Names of one file stay one file where the copy keeps what its source
    // is; the caller's own copy gives each name what it replaces.
    bool linked = type != S_IFDIR && st.st_nlink > 1 && at.copy->owner == CopyOwner::Kept;
    if (linked && linkToCopy(st, at)) return;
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
        // A merge is undone until it is sealed; a copy its rename put in
        // place is whole already, and no stop undoes it (check passes).
        copy.stop.check();
        copy.record.seal();
        copy.stop.done();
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

std::vector<std::string> copyRecordsOf(const std::string& tree, const std::string& recordDir) {
    std::vector<std::string> found;
    try {
        UniqueFd base(::open(recordDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        UniqueFd top(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!base || !top) return found;
        NodeId topId = idOf(top.get(), tree);
        // The records of directories on the tree's file system, by inode; a
        // name of device and inode alone (an older form) is matched by those.
        std::multimap<ino_t, std::pair<std::string, std::optional<NodeId>>> wanted;
        for (const DirEntry& e : listSorted(base.get(), [&] { return recordDir; })) {
            std::vector<std::string> parts = text::split(e.name, "-");
            std::vector<unsigned long long> n;
            for (const auto& part : parts) {
                if (part.empty() || part.size() > 20 || part.find_first_not_of("0123456789") != std::string::npos) break;
                n.push_back(std::strtoull(part.c_str(), nullptr, 10));
            }
            if (n.size() != parts.size() || (n.size() != 2 && n.size() != 4) || n[0] != topId.dev) continue;
            std::optional<NodeId> id;
            if (n.size() == 4) id = NodeId{topId.dev, static_cast<ino_t>(n[1]), n[2], n[3], 0};
            wanted.emplace(static_cast<ino_t>(n[1]), std::pair(e.name, id));
        }
        auto drop = [&](const NodeId& dir) {
            auto [from, to] = wanted.equal_range(dir.ino);
            for (auto it = from; it != to;) {
                const auto& [key, id] = it->second;
                if (id && (id->born != dir.born || id->gen != dir.gen)) {
                    ++it;
                    continue;
                }
                found.push_back(key);
                it = wanted.erase(it);
            }
        };
        drop(topId);
        if (wanted.empty()) return found;
        std::vector<DirEntry> entries = listSorted(top.get(), [&] { return tree; });
        TreeDescent walk(std::move(top), tree, std::move(entries));
        while (DirEntry* e = walk.next()) {
            if (e->type != DT_DIR && e->type != DT_UNKNOWN) continue;
            // On the tree's own file system, never through a link.
            UniqueFd sub = fs::openat2(walk.fd(), e->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                                       RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
            if (!sub) continue;
            drop(idOf(sub.get(), e->name));
            if (wanted.empty()) return found;
            entries = listSorted(sub.get(), [&] { return tree + "/" + walk.rel(); });
            walk.enter(std::move(sub), std::move(entries));
        }
    } catch (const std::exception&) {
        // What is not found stays, naming a directory that is gone by all of
        // its identity: it reaches no other.
    }
    return found;
}

void removeCopyRecordsNamed(const std::vector<std::string>& records, const std::string& recordDir) {
    if (records.empty()) return;
    try {
        UniqueFd base(::open(recordDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!base) return;
        for (const std::string& key : records) removeTreeAt(base.get(), key, recordDir + "/" + key);
    } catch (const std::exception&) {
        // As above: what stays reaches no other directory.
    }
}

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

namespace {

// Names in a copy's errors may be a guest's: the message stays one line,
// whatever they hold, as the warnings do.
template <class Step>
void withNamesEscaped(Step&& step) {
    try {
        step();
    } catch (const Error& e) {
        throw Error(text::escapeControls(e.message()));
    }
}

void copyIntoTreeNamed(int treeFd, const std::string& hostPath, const std::string& treePath,
                       const CopyOptions& options) {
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

void copyOutOfTreeNamed(int source, const std::string& sourceName, const std::string& hostPath,
                        const CopyOptions& options) {
    struct stat st = statOf(source, sourceName);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        throw Error(sourceName + " is a " + specialKind(st.st_mode) + ": nodes a container made are not copied out of it");
    std::string name = sourceName;
    std::string shown = fs::join(hostPath, name);
    // A link at the destination is never followed: a host user who may put
    // one there could send the guest's files anywhere. One to a directory
    // is refused; any other is replaced, as a file at that name would be.
    UniqueFd dir(::open(fs::clean(hostPath).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw pathError("open", hostPath, errno);
        struct stat at {}, to {};
        if (::lstat(hostPath.c_str(), &at) == 0 && S_ISLNK(at.st_mode) && ::stat(hostPath.c_str(), &to) == 0 &&
            S_ISDIR(to.st_mode))
            throw Error("refusing to copy into " + hostPath + ": it is a link to a directory; name the directory itself");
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

}  // namespace

void copyIntoTree(int treeFd, const std::string& hostPath, const std::string& treePath, const CopyOptions& options) {
    withNamesEscaped([&] { copyIntoTreeNamed(treeFd, hostPath, treePath, options); });
}

void copyOutOfTree(int source, const std::string& sourceName, const std::string& hostPath,
                   const CopyOptions& options) {
    withNamesEscaped([&] { copyOutOfTreeNamed(source, sourceName, hostPath, options); });
}

}  // namespace zaro::fs
