#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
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
#include <cstring>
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
#include "base/time.h"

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

// A FUSE mount: its owner could keep a look there waiting for ever.
bool isFuse(const MountLine& m) { return m.fstype.rfind("fuse", 0) == 0; }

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
        if (!on || isFuse(*on)) return std::nullopt;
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

// The tree `dir` names, every link on the way resolved; nullopt when it is
// missing.
std::optional<std::string> resolvedTree(const std::string& dir) {
    char buf[PATH_MAX];
    if (!::realpath(dir.c_str(), buf)) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw pathError("open", dir, errno);
    }
    std::string real = buf;
    if (real == "/") throw Error("refusing to look for the mounts of /");
    return real;
}

// Judges the mount tables of every namespace against one tree, a table at a
// time: what a table shows of the tree is taken while it is at hand (and its
// paths reachable), and then it goes. Only whether a copy of the tree's own
// mount goes with its unmount waits for the end, when the peer groups that
// receive the unmount are known from every table.
class TreeSearch {
public:
    // `real` as resolvedTree gives it; `self`: this namespace's table.
    TreeSearch(std::string real, const IndexedTable& t) : real_(std::move(real)) {
        // The tree as its file systems know it: the place beneath the mount
        // its parent lies on, and the file systems mounted at the tree itself.
        const MountLine* under = mountHolding(t.lines, fs::clean(real_ + "/.."));
        if (!under) throw Error("no mount holds " + real_ + " in the mount table");
        places_.emplace_back(under->dev, inFileSystem(*under, real_));
        for (const auto& m : t.lines)
            if (m.point == real_) places_.emplace_back(m.dev, std::string(m.root));
        // The one mount an unmount of the tree takes away here, and the place
        // (file system, path) it sits on in its parent: the kernel propagates
        // that unmount to the parent's peers and slaves, at the same place.
        auto own = t.topAt.find(real_);
        const MountLine* parent = own == t.topAt.end() ? nullptr : t.parentOf(*own->second);
        if (parent) {
            own_ = {own->second->dev, std::string(own->second->root), parent->dev, inFileSystem(*parent, real_),
                    parent->shared};
        }
        judge(t, true);
    }

    void add(const IndexedTable& t) { judge(t, false); }

    std::vector<TreeMount> result() && {
        std::set<std::string> groups;  // peer groups that receive the unmount
        if (own_ && !own_->parentShared.empty()) {
            std::vector<std::string> todo{own_->parentShared};
            groups.insert(own_->parentShared);
            while (!todo.empty()) {
                std::string g = std::move(todo.back());
                todo.pop_back();
                auto it = sharedSlaves_.find(g);
                if (it == sharedSlaves_.end()) continue;
                for (const auto& s : it->second)
                    if (groups.insert(s).second) todo.push_back(s);
            }
        }
        std::vector<TreeMount> out;
        for (auto& f : found_)
            if (!f.copy || (!groups.count(f.parentShared) && !groups.count(f.parentMaster))) out.push_back(std::move(f.mount));
        return out;
    }

private:
    // The tree's own mount here, with the parent it sits on.
    struct Own {
        std::string dev, root, parentDev, place, parentShared;
    };
    // A mount found; a `copy` of the tree's own mount goes with its unmount
    // when its parent (in peer group parentShared, a slave of parentMaster)
    // receives it.
    struct Found {
        TreeMount mount;
        bool copy = false;
        std::string parentShared, parentMaster;
    };

    bool shows(const std::string& dev, std::string_view root) const {
        for (const auto& [pdev, proot] : places_)
            if (dev == pdev && atOrBeneath(root, proot)) return true;
        return false;
    }

    bool inTree(const IndexedTable& t, const std::string& path) const {
        const MountLine* h = t.holding(path);
        return h && shows(h->dev, inFileSystem(*h, path));
    }

    // A copy of the tree's own mount that its unmount may take along: alone
    // at its place and with nothing mounted on it, where it is not locked.
    bool mayGoAlong(const IndexedTable& t, const MountLine& m, const MountLine* p) const {
        return own_ && t.unlocked && m.dev == own_->dev && m.root == own_->root && p && p->dev == own_->parentDev &&
               inFileSystem(*p, std::string(m.point)) == own_->place && !t.withChildren.count(m.id) &&
               t.atPlace.at({m.parent, m.point}) == 1;
    }

    void judge(const IndexedTable& t, bool self) {
        auto found = [&](const MountLine& m, const std::string& layer, bool cut = false) {
            found_.push_back({{std::string(m.point), t.pid, t.process, layer, t.heldAt, cut}});
        };
        for (const auto& m : t.lines) {
            if (!m.master.empty() && !m.shared.empty()) sharedSlaves_[m.master].insert(m.shared);
            if (self && m.point == real_) continue;
            if (shows(m.dev, m.root)) {
                const MountLine* p = t.parentOf(m);
                found(m, "");
                if (mayGoAlong(t, m, p)) {
                    found_.back().copy = true;
                    found_.back().parentShared = p->shared;
                    found_.back().parentMaster = p->master;
                }
            }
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

    std::string real_;
    std::vector<std::pair<std::string, std::string>> places_;  // dev, root within it
    std::optional<Own> own_;
    // Peer group: the peer groups of its slaves that are shared too.
    std::unordered_map<std::string, std::unordered_set<std::string>> sharedSlaves_;
    std::vector<Found> found_;
};

// A child of this command that joins the mount namespaces it is handed, one
// after another, so that the table and paths of the one it is in are reached
// through /proc/<pid>/ as any process's are. It dies with the command, and is
// killed and reaped when this goes.
class NamespaceVisitor {
public:
    NamespaceVisitor() {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw sysError("socketpair", errno);
        UniqueFd mine(pair[0]), theirs(pair[1]);
        pid_t parent = ::getpid();
        {
            child::SignalsBlocked blocked;
            pid_ = ::fork();
            if (pid_ == 0) serve(parent, pair[1]);
        }
        if (pid_ < 0) throw sysError("fork", errno);
        sock_ = std::move(mine);
        int code = answer();
        if (code != 0) {
            end();
            throw sysError("start a namespace visit", code);
        }
    }
    ~NamespaceVisitor() { end(); }
    NamespaceVisitor(const NamespaceVisitor&) = delete;
    NamespaceVisitor& operator=(const NamespaceVisitor&) = delete;

    pid_t pid() const { return pid_; }

    // Moves the child into the mount namespace nsFd; `shown` names it in errors.
    void enter(int nsFd, const std::string& shown) {
        char byte = 0;
        struct iovec iov {&byte, 1};
        alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        struct msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &nsFd, sizeof nsFd);
        ssize_t n;
        do n = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        int code = n == 1 ? answer() : errno;
        if (code != 0) throw pathError("setns", shown, code);
    }

private:
    // The child's side: one namespace descriptor in, setns, its result out,
    // until this command closes its end.
    [[noreturn]] static void serve(pid_t parent, int sock) {
        child::resetSignals(SIG_DFL);
        long err = child::dieWithParent(parent);
        if (err == 0) err = child::closeAllBut({sock});
        int code = static_cast<int>(-err);
        child::sys(SYS_write, sock, &code, sizeof code);
        if (err != 0) child::end(1);
        for (;;) {
            char byte;
            struct iovec iov {&byte, 1};
            alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            struct msghdr msg {};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            long n = child::sys(SYS_recvmsg, sock, &msg, MSG_CMSG_CLOEXEC);
            if (n == -EINTR) continue;
            if (n <= 0) child::end(0);
            struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
            code = EBADMSG;
            if (c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
                int fd;
                __builtin_memcpy(&fd, CMSG_DATA(c), sizeof fd);
                code = static_cast<int>(-child::sys(SYS_setns, fd, CLONE_NEWNS));
                child::sys(SYS_close, fd);
            }
            child::sys(SYS_write, sock, &code, sizeof code);
        }
    }

    // The child's next answer: 0, or an errno value.
    int answer() {
        int code = 0;
        ssize_t n;
        do n = ::recv(sock_.get(), &code, sizeof code, 0);
        while (n < 0 && errno == EINTR);
        return n == sizeof code ? code : ECHILD;
    }

    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    UniqueFd sock_;
};

// A bind of a mount namespace's nsfs file, found in a table and not visited
// yet: the namespace's inode as the table names it, the path that reaches the
// bind from here (while the table's namespace is reachable at its root), and
// how errors and findings name it.
struct HeldBind {
    ino_t ino = 0;
    std::string path, at;
};

// The inode of the namespace an nsfs mount's root names ("mnt:[N]"); 0 for
// any other mount.
ino_t heldNamespace(const MountLine& m) {
    if (m.fstype != "nsfs" || m.root.rfind("mnt:[", 0) != 0 || m.root.back() != ']') return 0;
    std::string digits(m.root.substr(5, m.root.size() - 6));
    char* end = nullptr;
    unsigned long long n = std::strtoull(digits.c_str(), &end, 10);
    return end != digits.c_str() && *end == '\0' ? static_cast<ino_t>(n) : 0;
}

// The mount namespace whose nsfs file is bound at `path`, open; none when
// the path no longer leads to one (gone with its process or its bind, or
// something mounted over it or over a directory above). Looked at before it
// is opened: something else may be mounted there.
UniqueFd openHeld(const std::string& path) {
    // Descriptors or memory running out is no reason to pass a bind over.
    auto shortOf = [&] {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) throw pathError("open", path, errno);
        return UniqueFd();
    };
    UniqueFd node(::open(path.c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (!node) return shortOf();
    struct statfs sfs {};
    if (::fstatfs(node.get(), &sfs) != 0 || sfs.f_type != NSFS_MAGIC) return UniqueFd();
    UniqueFd ns(::open(("/proc/self/fd/" + std::to_string(node.get())).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) return shortOf();
    if (::ioctl(ns.get(), NS_GET_NSTYPE) != CLONE_NEWNS) return UniqueFd();
    return ns;
}

}  // namespace

std::vector<TreeMount> mountsOfTree(const std::string& dir, const std::string& selfInfo,
                                    const std::vector<MountTable>& otherInfo, const std::string& selfRoot) {
    auto real = resolvedTree(dir);
    if (!real) return {};
    std::optional<TreeSearch> search;
    {
        PathPool pool;
        search.emplace(*real, IndexedTable({0, "", "", selfRoot, true, parseMountInfo(selfInfo, kMountInfo, pool)}));
    }
    for (const auto& t : otherInfo) {
        PathPool pool;
        search->add(IndexedTable({t.pid, t.process, t.heldAt, t.root, t.unlocked, parseMountInfo(t.info, "mountinfo", pool)}));
    }
    return std::move(*search).result();
}

std::vector<TreeMount> mountsOfTree(const std::string& dir) { return mountsOfTree(dir, kMountsOfTreeLimit); }

std::vector<TreeMount> mountsOfTree(const std::string& dir, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto real = resolvedTree(dir);
    if (!real) return {};
    size_t tables = 0;
    // Past the limit the check fails: a tree is never taken as unused
    // because its namespaces were too many to read.
    auto inTime = [&] {
        ++tables;
        if (std::chrono::steady_clock::now() < deadline) return;
        throw Error("the mount namespaces of this host could not all be checked within " +
                    time::formatDuration(limit) + " (" + std::to_string(tables) + " read)");
    };
    struct stat selfNs {}, selfUser {};
    if (::stat("/proc/self/ns/mnt", &selfNs) != 0) throw pathError("stat", "/proc/self/ns/mnt", errno);
    if (::stat("/proc/self/ns/user", &selfUser) != 0) throw pathError("stat", "/proc/self/ns/user", errno);
    // Every namespace file lives on the one nsfs: its inode names it.
    std::unordered_set<ino_t> seen{selfNs.st_ino};
    // The binds of mount namespace files in table t (whose paths are reached
    // at t.root) of namespaces not read yet, every bind of one namespace: a
    // bind gone before its visit leaves the others to reach it (once one
    // has, the rest are passed over as read). One whose path passes a FUSE
    // mount is not looked up: the check would wait on its owner.
    auto heldIn = [&](const IndexedTable& t, std::vector<HeldBind>& out) {
        auto passesFuse = [&](std::string_view point) {
            for (std::string dir(point); dir != "/";) {
                dir = fs::clean(dir + "/..");
                const MountLine* on = t.holding(dir);
                if (on && isFuse(*on)) return true;
            }
            return false;
        };
        for (const auto& m : t.lines) {
            ino_t ino = heldNamespace(m);
            if (ino == 0 || seen.count(ino) || passesFuse(m.point)) continue;
            std::string at(m.point);
            if (t.pid != 0) {
                at += " in the mount namespace of process " + std::to_string(t.pid);
                if (!t.process.empty()) at += ", " + t.process;
            } else if (!t.heldAt.empty()) {
                at += " in the mount namespace held at " + t.heldAt;
            }
            out.push_back({ino, (t.root == "/" ? "" : t.root) + std::string(m.point), std::move(at)});
        }
    };
    std::vector<HeldBind> held;
    std::optional<TreeSearch> search;
    {
        PathPool pool;
        IndexedTable self({0, "", "", "/", true, withContext<Error>("cannot read the mount table", [&] {
                               return readMountInfo(kMountInfo, pool);
                           })});
        heldIn(self, held);
        search.emplace(*real, self);
    }
    inTime();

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
        if (!seen.insert(ns.st_ino).second) continue;
        try {
            PathPool pool;
            ParsedTable t;
            t.pid = static_cast<pid_t>(pid);
            t.root = base + "/root";
            t.lines = readMountInfo(base + "/mountinfo", pool);
            UniqueFd nsFd(::open((base + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC));
            t.unlocked = nsFd && ownedBy(nsFd.get(), selfUser);
            if (auto comm = fs::readFileCappedIfExists(base + "/comm", 64)) t.process = text::trimSpace(*comm);
            IndexedTable indexed(std::move(t));
            heldIn(indexed, held);
            search->add(indexed);
        } catch (const Error&) {
            // Only a process that has gone meanwhile may be passed over.
            if (alive()) throw;
        }
        inTime();
    }

    // Every namespace a process lives in is read by now: what the binds
    // listed hold has none. One child visits them in turn, depth first: the
    // binds a visited namespace holds are followed before its siblings', so
    // only the namespaces on the way down stay open, to go back into.
    struct Level {
        UniqueFd ns;  // none for this namespace's level
        std::string at;
        std::vector<HeldBind> binds;
        size_t next = 0;
    };
    std::vector<Level> levels;
    levels.push_back({UniqueFd(), "", std::move(held)});
    std::optional<NamespaceVisitor> visitor;
    constexpr size_t kNowhere = SIZE_MAX;
    size_t inside = kNowhere;  // the level whose namespace the visitor is in
    while (!levels.empty()) {
        size_t top = levels.size() - 1;
        Level& level = levels[top];
        if (level.next == level.binds.size()) {
            if (inside == top) inside = kNowhere;
            levels.pop_back();
            continue;
        }
        HeldBind bind = std::move(level.binds[level.next++]);
        if (seen.count(bind.ino)) continue;
        // A nested bind is reached through the visitor, in its holder's namespace.
        if (level.ns && inside != top) {
            visitor->enter(level.ns.get(), level.at);
            inside = top;
        }
        UniqueFd ns = openHeld(bind.path);
        struct stat st {};
        if (!ns || ::fstat(ns.get(), &st) != 0 || !seen.insert(st.st_ino).second) continue;
        if (!visitor) visitor.emplace();
        visitor->enter(ns.get(), bind.at);
        inside = kNowhere;
        std::string base = "/proc/" + std::to_string(visitor->pid());
        std::vector<HeldBind> nested;
        {
            PathPool pool;
            ParsedTable t;
            t.heldAt = bind.at;
            t.root = base + "/root";
            t.lines = readMountInfo(base + "/mountinfo", pool);
            t.unlocked = ownedBy(ns.get(), selfUser);
            IndexedTable indexed(std::move(t));
            heldIn(indexed, nested);
            search->add(indexed);
        }
        if (!nested.empty()) {
            levels.push_back({std::move(ns), std::move(bind.at), std::move(nested)});
            inside = levels.size() - 1;
        }
        inTime();
    }
    return std::move(*search).result();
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
