#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/child.h"
#include "base/dirchain.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::fs {

namespace {

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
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

// Cuts a stream into lines as it comes: at most kMaxMountLine bytes of a
// line are kept, the rest of a longer one is passed over, and `each` is
// told it was cut. Memory stays within one line, whatever the whole.
class LineSplitter {
public:
    explicit LineSplitter(const std::function<void(std::string_view, bool)>& each) : each_(each) {}

    void feed(std::string_view piece) {
        while (!piece.empty()) {
            size_t nl = piece.find('\n');
            std::string_view part = piece.substr(0, nl);
            size_t room = kMaxMountLine - line_.size();
            if (part.size() > room) cut_ = true;
            line_.append(part.substr(0, std::min(room, part.size())));
            if (nl == std::string_view::npos) return;
            flush();
            piece.remove_prefix(nl + 1);
        }
    }
    void finish() {
        if (!line_.empty() || cut_) flush();
    }

private:
    void flush() {
        each_(line_, cut_);
        line_.clear();
        cut_ = false;
    }

    const std::function<void(std::string_view, bool)>& each_;
    std::string line_;
    bool cut_ = false;
};

}  // namespace

void eachMountLine(const std::string& path, const std::function<void(std::string_view, bool)>& each) {
    UniqueFd fd = fs::openRegularAt(AT_FDCWD, path, O_RDONLY);
    if (!fd) throw pathError("open", path, errno);
    LineSplitter lines(each);
    std::string buf(64 << 10, '\0');
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw pathError("read", path, errno);
        }
        if (n == 0) break;
        lines.feed(std::string_view(buf.data(), static_cast<size_t>(n)));
    }
    lines.finish();
}

std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo) {
    std::vector<std::string> out;
    std::string base = fs::clean(dir);
    std::string under = base == "/" ? base : base + "/";
    withContext<Error>("cannot read the mount table", [&] {
        eachMountLine(mountInfo, [&](std::string_view line, bool) {
            std::istringstream fields{std::string(line)};
            std::string id, parent, dev, rootField, point;
            if (!(fields >> id >> parent >> dev >> rootField >> point)) return;
            point = unescapeOctal(point);
            if (point == base || point.rfind(under, 0) == 0) out.push_back(point);
        });
    });
    return out;
}

namespace {

// One line of a mount table, as much as the questions asked of it need.
struct MountLine {
    std::string id, parent, dev;
    std::string_view root, point;  // kept once in the tables' PathPool
    std::string shared, master;  // peer group numbers; empty when not shared or not a slave
    std::string fstype;
    std::string superOptions;  // kept for an overlay only (its layers)
    bool optionsCut = false;   // an overlay whose options were too long to read whole
};

// The roots and points of mount tables, each kept once however many mounts
// name it (thousands of binds stacked at one place take one string).
using PathPool = std::unordered_set<std::string>;

// Reads one line into m; false for a line that is no mount. A cut line must
// hold everything up to its super options.
bool parseMountLine(std::string_view line, bool cut, const std::string& shown, PathPool& pool, MountLine& m) {
    std::istringstream fields{std::string(line)};
    std::string root, point, opts, tag, source;
    if (!(fields >> m.id >> m.parent >> m.dev >> root >> point >> opts)) {
        if (cut) throw Error("read " + shown + ": a mount line longer than " + std::to_string(kMaxMountLine) + " bytes");
        return false;
    }
    m.root = *pool.insert(unescapeOctal(root)).first;
    m.point = *pool.insert(unescapeOctal(point)).first;
    while (fields >> tag && tag != "-") {
        if (tag.rfind("shared:", 0) == 0) m.shared = tag.substr(7);
        if (tag.rfind("master:", 0) == 0) m.master = tag.substr(7);
    }
    fields >> m.fstype >> source >> m.superOptions;
    if (cut && m.superOptions.empty())
        throw Error("read " + shown + ": a mount line longer than " + std::to_string(kMaxMountLine) + " bytes");
    if (m.fstype != "overlay") {
        m.superOptions.clear();
    } else if (cut) {
        // The last option is cut: only those before it are whole.
        size_t comma = m.superOptions.rfind(',');
        m.superOptions.resize(comma == std::string::npos ? 0 : comma);
        m.optionsCut = true;
    }
    return true;
}

std::vector<MountLine> parseMountInfo(const std::string& content, const std::string& shown, PathPool& pool) {
    std::vector<MountLine> out;
    std::function<void(std::string_view, bool)> each = [&](std::string_view line, bool cut) {
        MountLine m;
        if (parseMountLine(line, cut, shown, pool, m)) out.push_back(std::move(m));
    };
    LineSplitter lines(each);
    lines.feed(content);
    lines.finish();
    return out;
}

std::vector<MountLine> readMountInfo(const std::string& path, PathPool& pool) {
    std::vector<MountLine> out;
    eachMountLine(path, [&](std::string_view line, bool cut) {
        MountLine m;
        if (parseMountLine(line, cut, path, pool, m)) out.push_back(std::move(m));
    });
    return out;
}

// `path` is `base` or lies beneath it (both clean and absolute).
bool atOrBeneath(std::string_view path, std::string_view base) {
    return path == base || base == "/" || (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
                                           path[base.size()] == '/');
}

// The id of the mount `path` lies on, as statx tells; empty when it cannot.
std::string mountIdOf(const std::string& path) {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0 || !(sx.stx_mask & STATX_MNT_ID))
        return "";
    return std::to_string(sx.stx_mnt_id);
}

// The mount of `table` that `path` lies on: by its id, else (no id, or a
// table read before that mount came) the last listed whose point is the
// longest that holds it.
const MountLine* mountHolding(const std::vector<MountLine>& table, const std::string& path) {
    std::string id = mountIdOf(path);
    const MountLine* best = nullptr;
    for (const auto& m : table) {
        if (!id.empty() && m.id == id) return &m;
        if (atOrBeneath(path, m.point) && (!best || m.point.size() >= best->point.size())) best = &m;
    }
    return best;
}

Error mountsInside(const std::vector<std::string>& points) {
    return Error("mounts are inside the tree (" + text::join(points, ", ") + ") — unmount them first");
}

// The directory `name` below dirFd, never through a link and never onto
// another mount (EXDEV then).
UniqueFd openTreeDir(int dirFd, const std::string& name) {
    return fs::openat2(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                       RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

struct TreeEntry {
    std::string name;
    bool dir;  // as the listing said; checked again when it is opened
};

// What is left to remove of one directory's listing.
struct TreePending {
    std::vector<TreeEntry> entries;
    size_t next = 0;
    int listings = 0;
};

// Empties and removes the tree level by level on a DirChain whose top is the
// tree's parent: descriptors stay bounded whatever the depth, and the way
// back up goes through ".." checked against each level's recorded identity.
class TreeRemover {
public:
    TreeRemover(UniqueFd parent, const std::string& parentShown, const std::string& name)
        : chain_(std::move(parent), parentShown == "/" ? "" : parentShown) {
        pending_.push_back({{{name, true}}, 0, 0});
    }

    void run() {
        for (;;) {
            TreePending& cur = pending_.back();
            if (cur.next < cur.entries.size()) {
                TreeEntry e = std::move(cur.entries[cur.next++]);
                removeEntry(e);
                continue;
            }
            if (chain_.depth() == 0) return;  // the tree itself is gone
            if (::unlinkat(chain_.parentFd(), chain_.name().c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
                chain_.pop();
                pending_.pop_back();
                continue;
            }
            // Something was made inside while we removed (a guest still
            // running): list it again, a few times.
            if (errno == ENOTEMPTY && cur.listings < 3) {
                cur.entries = list();
                cur.next = 0;
                ++cur.listings;
                continue;
            }
            throw pathError("unlinkat", chain_.shown(), errno);
        }
    }

private:
    void removeEntry(const TreeEntry& e) {
        int dirFd = chain_.fd();
        if (!e.dir) {
            if (::unlinkat(dirFd, e.name.c_str(), 0) == 0 || errno == ENOENT) return;
            if (errno != EISDIR) throw pathError("unlinkat", chain_.shown(e.name), errno);
            // Turned into a directory since it was listed.
        }
        UniqueFd sub = openTreeDir(dirFd, e.name);
        if (!sub) {
            int err = errno;
            if (err == ENOENT) return;
            if (err == EXDEV) throw mountsInside({chain_.shown(e.name)});
            if (err != ENOTDIR && err != ELOOP) throw pathError("open", chain_.shown(e.name), err);
            // Not a directory (any more): a link or a file is removed by its name.
            if (::unlinkat(dirFd, e.name.c_str(), 0) == 0 || errno == ENOENT) return;
            throw pathError("unlinkat", chain_.shown(e.name), errno);
        }
        struct stat st {};
        if (::fstat(sub.get(), &st) != 0) throw pathError("stat", chain_.shown(e.name), errno);
        if (chain_.depth() == 0) {
            dev_ = st.st_dev;
        } else if (st.st_dev != dev_) {
            throw mountsInside({chain_.shown(e.name)});
        }
        chain_.push(e.name, std::move(sub));
        pending_.push_back({list(), 0, 0});
    }

    // The deepest level's entries.
    std::vector<TreeEntry> list() const {
        UniqueDir d = UniqueDir::fromFd(chain_.fd());
        if (!d) throw pathError("open", chain_.shown(), errno);
        ::rewinddir(d.get());  // the duplicate shares the offset of an earlier listing
        std::vector<TreeEntry> out;
        for (;;) {
            errno = 0;
            struct dirent* ent = ::readdir(d.get());
            if (!ent) {
                if (errno != 0) throw pathError("readdirent", chain_.shown(), errno);
                return out;
            }
            std::string n = ent->d_name;
            if (n == "." || n == "..") continue;
            // Unknown types are tried as files first; a directory answers EISDIR.
            out.push_back({std::move(n), ent->d_type == DT_DIR});
        }
    }

    DirChain chain_;
    std::vector<TreePending> pending_;
    dev_t dev_ = 0;
};

}  // namespace

std::vector<std::string> overlayLayers(const std::string& superOptions) {
    std::vector<std::string> out;
    // A "," inside a value is shown octal-escaped: every bare one separates options.
    for (const auto& opt : text::split(superOptions, ",")) {
        size_t eq = opt.find('=');
        if (eq == std::string::npos) continue;
        std::string key = opt.substr(0, eq);
        std::string value = unescapeOctal(opt.substr(eq + 1));
        // A layer added one at a time (lowerdir+, datadir+) is one path, as given.
        if (key == "lowerdir+" || key == "datadir+") {
            if (!value.empty()) out.push_back(std::move(value));
            continue;
        }
        if (key != "lowerdir" && key != "upperdir" && key != "workdir") continue;
        // The overlay's own escapes: "\x" stands for x; a bare ":" separates lower layers.
        std::string cur;
        for (size_t i = 0; i < value.size(); ++i) {
            char c = value[i];
            if (c == '\\' && i + 1 < value.size()) {
                cur += value[++i];
            } else if (c == ':' && key == "lowerdir") {
                if (!cur.empty()) out.push_back(std::move(cur));
                cur.clear();
            } else {
                cur += c;
            }
        }
        if (!cur.empty()) out.push_back(std::move(cur));
    }
    return out;
}

namespace {

// The mount namespace `ns` belongs to the user namespace `user`; a
// namespace that cannot tell counts as another's (its copies locked).
bool ownedBy(int ns, const struct stat& user) {
    UniqueFd owner(::ioctl(ns, NS_GET_USERNS));
    struct stat st {};
    return owner && ::fstat(owner.get(), &st) == 0 && st.st_dev == user.st_dev && st.st_ino == user.st_ino;
}

// A mount namespace's table, parsed, and how it was reached.
struct ParsedTable {
    pid_t pid = 0;
    std::string process, heldAt, root;
    bool unlocked = true;
    std::vector<MountLine> lines;
};

// One namespace's mount table, indexed for the questions asked of it.
struct IndexedTable : ParsedTable {
    std::unordered_map<std::string, const MountLine*> byId;
    std::set<std::string> withChildren;               // ids that something is mounted on
    std::map<std::pair<std::string, std::string_view>, int> atPlace;  // (parent id, point): how many
    std::unordered_map<std::string_view, const MountLine*> topAt;     // point: the mount seen there

    explicit IndexedTable(ParsedTable t) : ParsedTable(std::move(t)) {
        for (const auto& m : lines) byId[m.id] = &m;
        std::set<std::string> covered;  // ids with another mount stacked at their own point
        for (const auto& m : lines) {
            withChildren.insert(m.parent);
            ++atPlace[{m.parent, m.point}];
            auto p = byId.find(m.parent);
            if (p != byId.end() && p->second->point == m.point) covered.insert(m.parent);
        }
        for (const auto& m : lines)
            if (!covered.count(m.id)) topAt[m.point] = &m;
    }

    const MountLine* parentOf(const MountLine& m) const {
        auto it = byId.find(m.parent);
        return it == byId.end() ? nullptr : it->second;
    }

    // The mount an absolute, clean path lies on, as this namespace sees it.
    const MountLine* holding(std::string path) const {
        for (;;) {
            auto it = topAt.find(path);
            if (it != topAt.end()) return it->second;
            if (path == "/") return nullptr;
            path = fs::clean(path + "/..");
        }
    }
};

// Where `path`, lying on mount m, is within m's file system.
std::string inFileSystem(const MountLine& m, const std::string& path) {
    std::string rel = m.point == "/" ? path : path.substr(m.point.size());
    return fs::clean(std::string(m.root) + "/" + rel);
}

// The absolute path `path` with every link on it followed as the namespace
// of table t (whose root is reached at t.root) sees it now; nullopt when a
// part of it is missing or cannot be read, the links go round, or it passes
// a FUSE mount, whose owner could keep a look there waiting for ever.
std::optional<std::string> followLinks(const IndexedTable& t, const std::string& path) {
    const std::string& root = t.root;
    std::vector<std::string> todo;  // components still to walk, the next last
    auto push = [&](const std::string& p) {
        auto parts = text::split(p, "/");
        for (auto it = parts.rbegin(); it != parts.rend(); ++it)
            if (!it->empty() && *it != ".") todo.push_back(*it);
    };
    push(path);
    std::string at = "/";
    std::string base = root == "/" ? "" : root;
    for (int links = 0; !todo.empty();) {
        std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == "..") {
            at = fs::clean(at + "/..");
            continue;
        }
        std::string next = fs::join(at, part);
        const MountLine* on = t.holding(next);
        if (!on || on->fstype.rfind("fuse", 0) == 0) return std::nullopt;
        struct stat st {};
        if (::lstat((base + next).c_str(), &st) != 0) return std::nullopt;
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (++links > 40) return std::nullopt;
        char buf[PATH_MAX];
        ssize_t n = ::readlink((base + next).c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
        std::string target(buf, static_cast<size_t>(n));
        if (target[0] == '/') at = "/";
        push(target);
    }
    return at;
}

std::vector<TreeMount> findTreeMounts(const std::string& dir, std::vector<ParsedTable> parsed) {
    char buf[PATH_MAX];
    if (!::realpath(dir.c_str(), buf)) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw pathError("open", dir, errno);
    }
    std::string real = buf;
    if (real == "/") throw Error("refusing to look for the mounts of /");
    std::vector<IndexedTable> tables;
    tables.reserve(parsed.size());
    for (auto& t : parsed) tables.emplace_back(std::move(t));
    const IndexedTable& self = tables.front();
    // The tree as its file systems know it: the place beneath the mount its
    // parent lies on, and the file systems mounted at the tree itself.
    std::vector<std::pair<std::string, std::string>> places;  // dev, root within it
    const MountLine* under = mountHolding(self.lines, fs::clean(real + "/.."));
    if (!under) throw Error("no mount holds " + real + " in the mount table");
    places.emplace_back(under->dev, inFileSystem(*under, real));
    for (const auto& m : self.lines)
        if (m.point == real) places.emplace_back(m.dev, std::string(m.root));
    auto shows = [&](const std::string& dev, std::string_view root) {
        for (const auto& [pdev, proot] : places)
            if (dev == pdev && atOrBeneath(root, proot)) return true;
        return false;
    };

    // The one mount an unmount of the tree takes away here, and the place
    // (file system, path) it sits on in its parent: the kernel propagates
    // that unmount to the parent's peers and slaves, at the same place.
    auto ownIt = self.topAt.find(real);
    const MountLine* own = ownIt == self.topAt.end() ? nullptr : ownIt->second;
    const MountLine* ownParent = own ? self.parentOf(*own) : nullptr;
    std::string ownPlace = ownParent ? inFileSystem(*ownParent, real) : "";
    std::set<std::string> groups;  // peer groups that receive the unmount
    if (ownParent && !ownParent->shared.empty()) {
        std::unordered_map<std::string, std::vector<const MountLine*>> byGroup;
        for (const auto& t : tables)
            for (const auto& m : t.lines) {
                if (!m.shared.empty()) byGroup[m.shared].push_back(&m);
                if (!m.master.empty()) byGroup[m.master].push_back(&m);
            }
        std::vector<std::string> todo{ownParent->shared};
        groups.insert(ownParent->shared);
        while (!todo.empty()) {
            std::string g = std::move(todo.back());
            todo.pop_back();
            for (const MountLine* m : byGroup[g])
                if (!m->shared.empty() && groups.insert(m->shared).second) todo.push_back(m->shared);
        }
    }
    auto receives = [&](const MountLine& m) { return groups.count(m.shared) + groups.count(m.master) > 0; };
    auto takenAlong = [&](const IndexedTable& t, const MountLine& m) {
        if (!own || !t.unlocked || m.dev != own->dev || m.root != own->root) return false;
        const MountLine* p = t.parentOf(m);
        // Only a copy alone at its place and with nothing mounted on it is unmounted by propagation.
        return p && receives(*p) && p->dev == ownParent->dev && inFileSystem(*p, std::string(m.point)) == ownPlace &&
               !t.withChildren.count(m.id) && t.atPlace.at({m.parent, m.point}) == 1;
    };
    auto inTree = [&](const IndexedTable& t, const std::string& path) {
        const MountLine* h = t.holding(path);
        return h && shows(h->dev, inFileSystem(*h, path));
    };

    std::vector<TreeMount> out;
    for (const auto& t : tables) {
        auto found = [&](const MountLine& m, const std::string& layer, bool cut = false) {
            out.push_back({std::string(m.point), t.pid, t.process, layer, t.heldAt, cut});
        };
        for (const auto& m : t.lines) {
            if (&t == &self && m.point == real) continue;
            if (shows(m.dev, m.root) && !takenAlong(t, m)) found(m, "");
            if (m.fstype != "overlay") continue;
            if (m.optionsCut) found(m, "", true);
            for (const auto& layer : overlayLayers(m.superOptions)) {
                // Resolved against the mounter's working directory, unknown now.
                if (layer[0] != '/') {
                    found(m, layer);
                    continue;
                }
                // The path as the mount was given it, and where its links lead now.
                std::string path = fs::clean(layer);
                std::optional<std::string> followed = t.root.empty() ? std::nullopt : followLinks(t, path);
                if (inTree(t, path) || (followed && *followed != path && inTree(t, *followed))) found(m, layer);
            }
        }
    }
    return out;
}

std::vector<ParsedTable> parsedTables(const std::string& selfInfo, const std::vector<MountTable>& otherInfo,
                                      const std::string& selfRoot, PathPool& pool) {
    std::vector<ParsedTable> out;
    out.push_back({0, "", "", selfRoot, true, parseMountInfo(selfInfo, kMountInfo, pool)});
    for (const auto& t : otherInfo)
        out.push_back({t.pid, t.process, t.heldAt, t.root, t.unlocked, parseMountInfo(t.info, "mountinfo", pool)});
    return out;
}

// A child of this command that lives in the mount namespace nsFd while this
// lasts, so that the namespace's table and paths are reached through /proc
// as any process's are. It dies with the command, and is killed and reaped
// when this goes.
class NamespaceVisit {
public:
    NamespaceVisit(int nsFd, const std::string& shown) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw sysError("pipe", errno);
        UniqueFd readEnd(ready[0]), writeEnd(ready[1]);
        pid_t parent = ::getpid();
        {
            child::SignalsBlocked blocked;
            pid_ = ::fork();
            if (pid_ == 0) {
                child::resetSignals(SIG_DFL);
                long err = child::dieWithParent(parent);
                if (err == 0) err = child::closeAllBut({nsFd, ready[1]});
                if (err == 0) err = child::sys(SYS_setns, nsFd, CLONE_NEWNS);
                int code = static_cast<int>(-err);
                child::sys(SYS_write, ready[1], &code, sizeof code);
                if (err != 0) child::end(1);
                for (;;) child::sys(SYS_pause);
            }
        }
        if (pid_ < 0) throw sysError("fork", errno);
        writeEnd.reset();
        int code = 0;
        ssize_t n;
        do n = ::read(readEnd.get(), &code, sizeof code);
        while (n < 0 && errno == EINTR);
        if (n != sizeof code) code = ECHILD;
        if (code != 0) {
            end();
            throw pathError("setns", shown, code);
        }
    }
    ~NamespaceVisit() { end(); }
    NamespaceVisit(const NamespaceVisit&) = delete;
    NamespaceVisit& operator=(const NamespaceVisit&) = delete;

    pid_t pid() const { return pid_; }

private:
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
};

}  // namespace

std::vector<TreeMount> mountsOfTree(const std::string& dir, const std::string& selfInfo,
                                    const std::vector<MountTable>& otherInfo, const std::string& selfRoot) {
    PathPool pool;
    return findTreeMounts(dir, parsedTables(selfInfo, otherInfo, selfRoot, pool));
}

std::vector<TreeMount> mountsOfTree(const std::string& dir) {
    PathPool pool;
    std::vector<ParsedTable> tables;
    tables.push_back({0, "", "", "/", true, withContext<Error>("cannot read the mount table", [&] {
                          return readMountInfo(kMountInfo, pool);
                      })});
    struct stat selfNs {}, selfUser {};
    if (::stat("/proc/self/ns/mnt", &selfNs) != 0) throw pathError("stat", "/proc/self/ns/mnt", errno);
    if (::stat("/proc/self/ns/user", &selfUser) != 0) throw pathError("stat", "/proc/self/ns/user", errno);
    std::set<std::pair<dev_t, ino_t>> seen{{selfNs.st_dev, selfNs.st_ino}};

    // Namespaces that binds of their nsfs files hold and no process lives
    // in; each is read through a visit while it is open here.
    struct Held {
        UniqueFd ns;
        std::string at;
    };
    std::vector<Held> held;
    // Opens every mount namespace file bound in table t (whose paths are
    // reached at t.root) of a namespace not seen yet. One that cannot be
    // reached by its path (gone with its process, or something mounted over
    // it or a directory above) is passed over.
    auto findHeld = [&](const ParsedTable& t) {
        for (const auto& m : t.lines) {
            if (m.fstype != "nsfs" || m.root.rfind("mnt:[", 0) != 0) continue;
            std::string path = (t.root == "/" ? "" : t.root) + std::string(m.point);
            // Looked at before it is opened: something else may be mounted over it.
            UniqueFd node(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
            if (!node) continue;
            struct statfs sfs {};
            if (::fstatfs(node.get(), &sfs) != 0 || sfs.f_type != NSFS_MAGIC) continue;
            UniqueFd ns(::open(("/proc/self/fd/" + std::to_string(node.get())).c_str(), O_RDONLY | O_CLOEXEC));
            struct stat st {};
            if (!ns || ::fstat(ns.get(), &st) != 0) continue;
            if (::ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNS) continue;
            if (!seen.insert({st.st_dev, st.st_ino}).second) continue;
            std::string at(m.point);
            if (t.pid != 0) {
                at += " in the mount namespace of process " + std::to_string(t.pid);
                if (!t.process.empty()) at += ", " + t.process;
            } else if (!t.heldAt.empty()) {
                at += " in the mount namespace held at " + t.heldAt;
            }
            held.push_back({std::move(ns), std::move(at)});
        }
    };
    UniqueDir proc(::opendir("/proc"));
    if (!proc) throw pathError("open", "/proc", errno);
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(proc.get());
        if (!ent) {
            if (errno != 0) throw pathError("readdir", "/proc", errno);
            break;
        }
        char* end = nullptr;
        long pid = std::strtol(ent->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::string base = "/proc/" + std::string(ent->d_name);
        struct stat ns {};
        // Gone, or a zombie that has no namespace any more.
        auto alive = [&] { return ::stat((base + "/ns/mnt").c_str(), &ns) == 0; };
        if (!alive()) continue;
        if (!seen.insert({ns.st_dev, ns.st_ino}).second) continue;
        try {
            ParsedTable t;
            t.pid = static_cast<pid_t>(pid);
            t.root = base + "/root";
            t.lines = readMountInfo(base + "/mountinfo", pool);
            UniqueFd nsFd(::open((base + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
            t.unlocked = nsFd && ownedBy(nsFd.get(), selfUser);
            if (auto comm = fs::readFileCappedIfExists(base + "/comm", 64)) t.process = text::trimSpace(*comm);
            tables.push_back(std::move(t));
        } catch (const Error&) {
            // Only a process that has gone meanwhile may be passed over.
            if (alive()) throw;
        }
    }

    // Every namespace a process lives in is seen by now: what the binds in
    // their tables hold has none. A child joins each until the check is
    // done, so that its table is read and its paths reached as any other's.
    for (const auto& t : tables) findHeld(t);
    std::vector<std::unique_ptr<NamespaceVisit>> visits;
    for (size_t i = 0; i < held.size(); ++i) {
        std::string at = held[i].at;
        visits.push_back(std::make_unique<NamespaceVisit>(held[i].ns.get(), at));
        std::string base = "/proc/" + std::to_string(visits.back()->pid());
        ParsedTable t;
        t.heldAt = at;
        t.root = base + "/root";
        t.lines = readMountInfo(base + "/mountinfo", pool);
        t.unlocked = ownedBy(held[i].ns.get(), selfUser);
        findHeld(t);
        tables.push_back(std::move(t));
        held[i].ns.reset();
    }
    return findTreeMounts(dir, std::move(tables));
}

std::optional<MountEntry> mountAt(const std::string& point) {
    std::string want = fs::clean(point);
    // The mount seen there by its id; without one, the top of the stack.
    std::string seenId = mountIdOf(want);
    std::optional<MountEntry> top;
    std::string topId;
    eachMountLine(kMountInfo, [&](std::string_view line, bool) {
        std::istringstream fields{std::string(line)};
        std::string id, parent, dev, root, at, opts, tag, superOpts;
        MountEntry e;
        if (!(fields >> id >> parent >> dev >> root >> at >> opts)) return;
        if (unescapeOctal(at) != want) return;
        if (!seenId.empty() ? id != seenId : top && parent != topId) return;
        while (fields >> tag && tag != "-") {
            if (tag.rfind("shared:", 0) == 0) e.shared = true;
            if (tag.rfind("master:", 0) == 0) e.slave = true;
        }
        fields >> e.fstype >> e.source >> superOpts;
        e.source = unescapeOctal(e.source);
        e.options = opts;
        e.superReadOnly = superOpts == "ro" || superOpts.rfind("ro,", 0) == 0;
        top = std::move(e);
        topId = id;
    });
    return top;
}

void refuseMounts(const std::string& path) {
    auto mounts = mountsBeneath(path, kMountInfo);
    if (!mounts.empty()) throw mountsInside(mounts);
}

void removeTree(const std::string& path) { removeTree(path, kMountInfo); }

void removeTree(const std::string& path, const std::string& mountInfo) {
    std::string clean = fs::clean(path);
    std::string name = fs::baseName(clean);
    if (name == "/" || name == "." || name == "..") throw Error("refusing to remove " + text::quote(path));
    // The parent as the mount table names it: every link on the way resolved.
    std::string parentPath = fs::clean(clean + "/..");
    char buf[PATH_MAX];
    if (!::realpath(parentPath.c_str(), buf)) {
        if (errno == ENOENT || errno == ENOTDIR) return;  // nothing there to remove
        throw pathError("open", parentPath, errno);
    }
    std::string parent = buf;
    auto mounts = mountsBeneath(fs::join(parent, name), mountInfo);
    if (!mounts.empty()) throw mountsInside(mounts);
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) throw pathError("open", parentPath, errno);
    struct stat st {};
    if (::fstatat(parentFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        throw pathError("stat", clean, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(parentFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw pathError("unlinkat", clean, errno);
        return;
    }
    try {
        TreeRemover(std::move(parentFd), parentPath, name).run();
    } catch (const std::bad_alloc&) {
        // An error like any other: the caller keeps what names the tree.
        throw Error("remove " + clean + ": out of memory");
    }
}

void removeTreeAt(int dirFd, const std::string& name, const std::string& shown) {
    UniqueFd parent(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    if (!parent) throw pathError("open", shown, errno);
    std::string parentShown = fs::clean(shown + "/..");
    try {
        TreeRemover(std::move(parent), parentShown, name).run();
    } catch (const std::bad_alloc&) {
        throw Error("remove " + shown + ": out of memory");
    }
}

void replaceTree(const std::string& fresh, const std::string& dir) {
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
        int err = errno;
        if (err != ENOENT) throw pathError("rename", fresh + " " + dir, err);
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0)
            throw pathError("rename", fresh + " " + dir, errno);
        return;
    }
    removeTree(fresh);  // the old tree, now under the fresh name
}

std::string stagingBeside(const std::string& dir, const std::string& tag) {
    std::string clean = fs::clean(dir);
    return fs::join(fs::clean(clean + "/.."), "." + fs::baseName(clean) + "." + tag);
}

}  // namespace zaro::fs
