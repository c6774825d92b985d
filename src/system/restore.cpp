// What a restore checks before it writes anything: where every link of the
// archive really leads once the archive stands over this host, and that no
// member meets something on the host that would stop it half-way.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>

#include "base/error.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/text.h"
#include "system/system.h"

namespace zaro::system {

namespace {

// Links followed while judging one link before it counts as a loop; the kernel's own limit.
constexpr int kRestoreMaxHops = 40;

bool restoreZoneRoot(const std::string& path) {
    for (const std::string& z : restoreZones()) {
        if (path == z) return true;
    }
    return false;
}

std::string restoreParent(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The host paths a restore never changes: the zone roots, their parents and
// the sysctl file's directory (written beneath, followed when links).
bool restoreHostPath(const std::string& path) {
    for (const std::string& d : restoreHostDirs()) {
        if (path == d || (text::startsWith(d, path) && d[path.size()] == '/')) return true;
    }
    return false;
}

Error restoreRefusal(const archive::Member& m, const std::string& why) {
    return Error(text::quote(m.name) + ": " + why);
}

}  // namespace

const std::vector<std::string>& restoreZones() {
    static const std::vector<std::string> kZones = {"etc/zaro", "var/lib/zaro/cas/refs", "var/lib/zaro/state"};
    return kZones;
}

const std::vector<std::string>& restoreHostDirs() {
    static const std::vector<std::string> kDirs = {"etc/zaro", "var/lib/zaro/cas/refs", "var/lib/zaro/state",
                                                  "etc/sysctl.d"};
    return kDirs;
}

const std::string* zoneOf(const std::string& path) {
    for (const std::string& z : restoreZones()) {
        if (text::startsWith(path, z) && (path.size() == z.size() || path[z.size()] == '/')) return &z;
    }
    return nullptr;
}

bool inRestoreTrees(const std::string& path) { return zoneOf(path) || path == kSysctlMember; }

PathNode diskNode(const std::string& root, const std::string& path) {
    std::string full = (root == "/" ? std::string() : root) + "/" + path;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) {
        return {errno == ENOENT || errno == ENOTDIR ? PathNode::Missing : PathNode::Other, ""};
    }
    if (S_ISDIR(st.st_mode)) return {PathNode::Directory, ""};
    if (S_ISREG(st.st_mode)) return {PathNode::File, "", st.st_nlink == 1 ? static_cast<int64_t>(st.st_blocks) * 512 : 0};
    if (!S_ISLNK(st.st_mode)) return {PathNode::Other, ""};
    char buf[PATH_MAX];
    ssize_t n = ::readlink(full.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {PathNode::Other, ""};
    return {PathNode::Link, std::string(buf, static_cast<size_t>(n))};
}

std::string linkRefusal(const std::string& linkPath, const std::string& target, const PathLookup& lookup) {
    // The walk of the kernel: a part at a time, links replaced by their
    // targets, ".." taken after the link before it. A zone's root is the
    // host's own (it may be a link the host placed): it is stood in, never
    // looked up, and never climbed out of, since above it the host's link
    // and the member paths part ways.
    std::vector<std::string> cur = text::split(restoreParent(linkPath), "/");
    if (cur.size() == 1 && cur[0].empty()) cur.clear();
    std::deque<std::string> todo;
    auto push = [&](const std::string& t) {
        if (!t.empty() && t[0] == '/') cur.clear();
        auto parts = text::split(t, "/");
        todo.insert(todo.begin(), parts.begin(), parts.end());
    };
    push(target);
    int hops = 0;
    const std::string outside = "leads out of the platform's trees (" + target + ")";
    while (!todo.empty()) {
        std::string part = std::move(todo.front());
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (restoreZoneRoot(text::join(cur, "/"))) return outside;
            if (!cur.empty()) cur.pop_back();
            continue;
        }
        cur.push_back(part);
        const std::string path = text::join(cur, "/");
        if (restoreZoneRoot(path)) continue;
        PathNode node = lookup(path);
        if (node.kind != PathNode::Link) continue;  // a missing part is taken as a directory to come
        if (++hops > kRestoreMaxHops) return "too many levels of links (" + target + ")";
        cur.pop_back();
        push(node.target);
    }
    if (!inRestoreTrees(text::join(cur, "/"))) return outside;
    return "";
}

RestoreCheck::RestoreCheck(std::string root) : root_(std::move(root)) {}

namespace {
// What one entry costs beside its name: the map's node, the entry and the
// name's own allocation.
constexpr uint64_t kEntryCost = 192;
}  // namespace

void RestoreCheck::charge(uint64_t bytes) {
    held_ += bytes;
    if (held_ > kRestoreCheckBytes) {
        throw Error("the archive's names take more than " + formatBytes(static_cast<int64_t>(kRestoreCheckBytes)) +
                    " to check; a platform backup holds far fewer");
    }
}

RestoreCheck::Entry& RestoreCheck::entry(const std::string& path) {
    auto [it, fresh] = paths_.try_emplace(path);
    if (fresh) charge(path.size() + kEntryCost);
    return it->second;
}

void RestoreCheck::setFinal(const std::string& path, PathNode node) {
    Entry& e = entry(path);
    charge(node.target.size());
    e.final = std::move(node);
    e.hasFinal = true;
}

PathNode RestoreCheck::host(const std::string& path) {
    // Nothing of the host's can be beneath a directory it does not have.
    if (auto up = paths_.find(restoreParent(path)); up != paths_.end() && up->second.newDir) {
        entry(path).newDir = true;
        return {};
    }
    Entry& e = entry(path);
    if (!e.diskKnown) {
        e.disk = diskNode(root_, path);
        charge(e.disk.target.size());
        e.diskKnown = true;
        if (e.disk.kind == PathNode::Missing) e.newDir = true;  // if it becomes one, it is new
    }
    return e.disk;
}

PathNode RestoreCheck::lookup(const std::string& path) {
    auto it = paths_.find(path);
    return it != paths_.end() && it->second.hasFinal ? it->second.final : host(path);
}

void RestoreCheck::add(const archive::Member& m) {
    using archive::MemberType;
    const std::string& p = m.path;
    // Every directory on the way must be one, or be made as one.
    for (std::string up = restoreParent(p); !up.empty() && !restoreHostPath(up); up = restoreParent(up)) {
        Entry& e = entry(up);
        if (e.checkedDir) break;  // and so are all above it
        e.checkedDir = true;
        PathNode node = lookup(up);
        if (node.kind == PathNode::Missing) setFinal(up, {PathNode::Directory, ""});
        if (node.kind != PathNode::Missing && node.kind != PathNode::Directory) {
            throw restoreRefusal(m, text::quote(up) + " is not a directory there");
        }
    }
    if (restoreHostPath(p)) {
        host(p);  // a zone root the host lacks: nothing beneath it needs looking up
        return;   // the member filter has allowed only a zone root's own entry
    }
    PathNode before = lookup(p);
    countSpace(p, before, m);
    switch (m.type) {
        case MemberType::Directory:
            if (before.kind != PathNode::Missing && before.kind != PathNode::Directory) {
                throw restoreRefusal(m, "exists on this host and is not a directory");
            }
            setFinal(p, {PathNode::Directory, ""});
            entry(p).checkedDir = true;
            return;
        case MemberType::Hardlink:
            if (lookup(m.linkTarget).kind != PathNode::File) {
                throw restoreRefusal(m, "hard link to something that is not a regular file (" + m.linkTarget + ")");
            }
            [[fallthrough]];
        case MemberType::File:
        case MemberType::Symlink:
            if (before.kind == PathNode::Directory) throw restoreRefusal(m, "a directory stands in its place");
            if (m.type == MemberType::Symlink) {
                setFinal(p, {PathNode::Link, m.linkTarget});
                charge(p.size() + m.name.size() + kEntryCost);
                links_.push_back({p, m.name});
            } else {
                setFinal(p, {PathNode::File, ""});
            }
            entry(p).checkedDir = false;
            return;
        case MemberType::Other:
            throw restoreRefusal(m, "device nodes, FIFOs and sockets are not restored");
    }
}

void RestoreCheck::countSpace(const std::string& path, const PathNode& before, const archive::Member& m) {
    const std::string* zone = zoneOf(path);
    const std::string place = zone ? *zone : restoreParent(path);
    auto it = zoneDev_.find(place);
    if (it == zoneDev_.end()) {
        // The zone's root as the host has it (a link there is followed), or
        // the nearest directory above it that exists.
        std::string dir = place;
        struct stat st {};
        struct statvfs vfs {};
        std::string full;
        for (;;) {
            full = (root_ == "/" ? std::string() : root_) + "/" + dir;
            if (::stat(full.c_str(), &st) == 0 && ::statvfs(full.c_str(), &vfs) == 0) break;
            if (dir.empty()) return;  // nothing to measure: the unpacking reports it
            dir = restoreParent(dir);
        }
        it = zoneDev_.emplace(place, st.st_dev).first;
        Need& n = needs_[st.st_dev];
        if (n.where.empty()) {
            n.where = full;
            n.block = vfs.f_frsize > 0 ? vfs.f_frsize : 4096;  // the unit free space is counted in
        }
    }
    Need& n = needs_[it->second];
    if (before.kind == PathNode::Missing && m.type != archive::MemberType::Hardlink) ++n.inodes;
    if (m.type != archive::MemberType::File) return;
    const int64_t bytes = (m.size + static_cast<int64_t>(n.block) - 1) / static_cast<int64_t>(n.block) * static_cast<int64_t>(n.block);
    // Written beside the old file, which goes once the new one is renamed in.
    n.peak = std::max(n.peak, n.running + bytes);
    n.running += bytes - before.freed;
}

void RestoreCheck::checkSpace() const {
    for (const auto& [dev, n] : needs_) {
        struct statvfs vfs {};
        if (::statvfs(n.where.c_str(), &vfs) != 0) continue;
        const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
        if (n.peak > free) {
            throw Error("not enough space in " + n.where + ": the restore needs " + formatBytes(n.peak) + ", " +
                        formatBytes(free) + " is free");
        }
        // A file system that counts no inodes (f_files 0) has no such limit.
        if (vfs.f_files > 0 && n.inodes > static_cast<int64_t>(vfs.f_favail)) {
            throw Error("not enough inodes in " + n.where + ": the restore makes " + std::to_string(n.inodes) +
                        " files, " + std::to_string(vfs.f_favail) + " are free");
        }
    }
}

void RestoreCheck::finish() {
    PathLookup look = [this](const std::string& path) { return lookup(path); };
    for (const auto& [path, name] : links_) {
        const PathNode& node = paths_.at(path).final;
        if (node.kind != PathNode::Link) continue;  // replaced by a later member
        std::string why = linkRefusal(path, node.target, look);
        if (!why.empty()) throw Error(text::quote(name) + ": " + why);
    }
}

}  // namespace zaro::system
