#include "base/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/nsfs.h>
#include <linux/openat2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <unordered_map>
#include <utility>
#include <vector>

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

}  // namespace

std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo) {
    std::vector<std::string> out;
    std::string base = fs::clean(dir);
    std::string under = base == "/" ? base : base + "/";
    std::string content = withContext<Error>("cannot read the mount table", [&] {
        return fs::readFileCapped(mountInfo, kMaxKernelFile);
    });
    for (const auto& line : text::lines(content)) {
        std::istringstream fields(line);
        std::string id, parent, dev, rootField, point;
        if (!(fields >> id >> parent >> dev >> rootField >> point)) continue;
        point = unescapeOctal(point);
        if (point == base || point.rfind(under, 0) == 0) out.push_back(point);
    }
    return out;
}

namespace {

// One line of a mount table.
struct MountLine {
    std::string id, parent, dev, root, point;
    std::string shared, master;  // peer group numbers; empty when not shared or not a slave
    std::string fstype, superOptions;
};

std::vector<MountLine> parseMountInfo(const std::string& content) {
    std::vector<MountLine> out;
    for (const auto& line : text::lines(content)) {
        std::istringstream fields(line);
        MountLine m;
        std::string opts, tag, source;
        if (!(fields >> m.id >> m.parent >> m.dev >> m.root >> m.point >> opts)) continue;
        m.root = unescapeOctal(m.root);
        m.point = unescapeOctal(m.point);
        while (fields >> tag && tag != "-") {
            if (tag.rfind("shared:", 0) == 0) m.shared = tag.substr(7);
            if (tag.rfind("master:", 0) == 0) m.master = tag.substr(7);
        }
        fields >> m.fstype >> source >> m.superOptions;
        out.push_back(std::move(m));
    }
    return out;
}

// `path` is `base` or lies beneath it (both clean and absolute).
bool atOrBeneath(const std::string& path, const std::string& base) {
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
        if (key != "lowerdir" && key != "upperdir" && key != "workdir") continue;
        std::string value = unescapeOctal(opt.substr(eq + 1));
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

// The mount namespace at `nsPath` belongs to the user namespace `user`; a
// namespace that cannot tell counts as another's (its copies locked).
bool ownedBy(const std::string& nsPath, const struct stat& user) {
    UniqueFd ns(::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) return false;
    UniqueFd owner(::ioctl(ns.get(), NS_GET_USERNS));
    struct stat st {};
    return owner && ::fstat(owner.get(), &st) == 0 && st.st_dev == user.st_dev && st.st_ino == user.st_ino;
}

// One namespace's mount table, indexed for the questions asked of it.
struct IndexedTable {
    pid_t pid = 0;
    std::string process;
    bool unlocked = true;
    std::vector<MountLine> lines;
    std::unordered_map<std::string, const MountLine*> byId;
    std::set<std::string> withChildren;               // ids that something is mounted on
    std::map<std::pair<std::string, std::string>, int> atPlace;  // (parent id, point): how many
    std::unordered_map<std::string, const MountLine*> topAt;     // point: the mount seen there

    IndexedTable(pid_t p, std::string proc, bool open, std::vector<MountLine> l)
        : pid(p), process(std::move(proc)), unlocked(open), lines(std::move(l)) {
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
    return fs::clean(m.root + "/" + rel);
}

}  // namespace

std::vector<TreeMount> mountsOfTree(const std::string& dir, const std::string& selfInfo,
                                    const std::vector<MountTable>& otherInfo) {
    char buf[PATH_MAX];
    if (!::realpath(dir.c_str(), buf)) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        throw pathError("open", dir, errno);
    }
    std::string real = buf;
    if (real == "/") throw Error("refusing to look for the mounts of /");
    std::vector<IndexedTable> tables;
    tables.reserve(otherInfo.size() + 1);
    tables.emplace_back(0, "", true, parseMountInfo(selfInfo));
    for (const auto& t : otherInfo) tables.emplace_back(t.pid, t.process, t.unlocked, parseMountInfo(t.info));
    const IndexedTable& self = tables.front();
    // The tree as its file systems know it: the place beneath the mount its
    // parent lies on, and the file systems mounted at the tree itself.
    std::vector<std::pair<std::string, std::string>> places;  // dev, root within it
    const MountLine* under = mountHolding(self.lines, fs::clean(real + "/.."));
    if (!under) throw Error("no mount holds " + real + " in the mount table");
    places.emplace_back(under->dev, inFileSystem(*under, real));
    for (const auto& m : self.lines)
        if (m.point == real) places.emplace_back(m.dev, m.root);
    auto shows = [&](const std::string& dev, const std::string& root) {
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
        return p && receives(*p) && p->dev == ownParent->dev && inFileSystem(*p, m.point) == ownPlace &&
               !t.withChildren.count(m.id) && t.atPlace.at({m.parent, m.point}) == 1;
    };

    std::vector<TreeMount> out;
    for (const auto& t : tables) {
        for (const auto& m : t.lines) {
            if (&t == &self && m.point == real) continue;
            if (shows(m.dev, m.root) && !takenAlong(t, m)) out.push_back({m.point, t.pid, t.process, ""});
            if (m.fstype != "overlay") continue;
            for (const auto& layer : overlayLayers(m.superOptions)) {
                // Resolved against the mounter's working directory, unknown now.
                if (layer[0] != '/') {
                    out.push_back({m.point, t.pid, t.process, layer});
                    continue;
                }
                std::string path = fs::clean(layer);
                const MountLine* h = t.holding(path);
                if (h && shows(h->dev, inFileSystem(*h, path))) out.push_back({m.point, t.pid, t.process, layer});
            }
        }
    }
    return out;
}

std::vector<TreeMount> mountsOfTree(const std::string& dir) {
    std::string selfInfo = withContext<Error>("cannot read the mount table", [&] {
        return fs::readFileCapped(kMountInfo, kMaxKernelFile);
    });
    auto nsOf = [](const std::string& base, struct stat& st) { return ::stat((base + "/ns/mnt").c_str(), &st) == 0; };
    struct stat selfNs {}, selfUser {};
    if (!nsOf("/proc/self", selfNs)) throw pathError("stat", "/proc/self/ns/mnt", errno);
    if (::stat("/proc/self/ns/user", &selfUser) != 0) throw pathError("stat", "/proc/self/ns/user", errno);
    std::set<std::pair<dev_t, ino_t>> seen{{selfNs.st_dev, selfNs.st_ino}};
    std::vector<MountTable> others;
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
        if (!nsOf(base, ns)) continue;
        if (!seen.insert({ns.st_dev, ns.st_ino}).second) continue;
        try {
            MountTable t;
            t.pid = static_cast<pid_t>(pid);
            t.info = fs::readFileCapped(base + "/mountinfo", kMaxKernelFile);
            t.unlocked = ownedBy(base + "/ns/mnt", selfUser);
            if (auto comm = fs::readFileCappedIfExists(base + "/comm", 64)) t.process = text::trimSpace(*comm);
            others.push_back(std::move(t));
        } catch (const Error&) {
            // Only a process that has gone meanwhile may be passed over.
            if (nsOf(base, ns)) throw;
        }
    }
    return mountsOfTree(dir, selfInfo, others);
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
