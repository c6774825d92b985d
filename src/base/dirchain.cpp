/*
 * Walks a directory tree depth first while holding a bounded number of descriptors. TreeDescent
 * keeps a listing and a cursor for each level, and DirChain keeps the matching descriptors, so the
 * two stacks must grow and shrink together. The caller alternates next() with enter(), passing
 * listings such as those listSorted makes; a level whose listing is used up is popped on the
 * following next().
 */
#include "base/dirchain.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/syserror.h"

namespace zaro::fs {

namespace {

// False with errno set when fd cannot be examined; the caller names it then,
// so no path is built on the way down.
bool recordDirIdentity(int fd, dev_t& dev, ino_t& ino) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

}  // namespace

DirChain::DirChain(UniqueFd top, std::string shown) {
    Level l;
    l.name = std::move(shown);
    l.fd = std::move(top);
    if (!recordDirIdentity(l.fd.get(), l.dev, l.ino)) throw pathError("stat", l.name, errno);
    levels_.push_back(std::move(l));
}

// Each push closes at most one descriptor: with kHeld at 32, the push that makes 34 levels closes
// index 1, the next one index 2. Index 0 is never reached.
void DirChain::push(std::string name, UniqueFd dir) {
    Level l;
    l.name = std::move(name);
    l.fd = std::move(dir);
    if (!recordDirIdentity(l.fd.get(), l.dev, l.ino)) throw pathError("stat", shown(l.name), errno);
    levels_.push_back(std::move(l));
    // The top stays open; of the rest, the deepest kHeld.
    if (levels_.size() > kHeld + 1) levels_[levels_.size() - 1 - kHeld].fd.reset();
}

int DirChain::parentFd() {
    Level& parent = levels_[levels_.size() - 2];
    if (parent.fd) return parent.fd.get();
    UniqueFd up(::openat(fd(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    dev_t dev = 0;
    ino_t ino = 0;
    if (!up || !recordDirIdentity(up.get(), dev, ino)) {
        // Saved first, since building the path may change errno.
        int err = errno;
        std::string where = shown();
        where.resize(where.size() - levels_.back().name.size() - 1);
        throw pathError(up ? "stat" : "open", where, err);
    }
    if (dev != parent.dev || ino != parent.ino) throw Error(shown() + ": moved while its tree was walked");
    parent.fd = std::move(up);
    return parent.fd.get();
}

// parentFd() must run first, because a closed parent can only be reached through the deepest
// descriptor, which pop_back() closes. If it throws, the chain is unchanged.
void DirChain::pop() {
    parentFd();
    levels_.pop_back();
}

std::string DirChain::shown(const std::string& child) const {
    std::string out = levels_[0].name;
    for (std::size_t i = 1; i < levels_.size(); ++i) out += "/" + levels_[i].name;
    if (!child.empty()) out += "/" + child;
    return out;
}

std::vector<DirEntry> listSorted(int fd, const std::function<std::string()>& shown) {
    UniqueDir dir = UniqueDir::fromFd(fd);
    if (!dir) throw pathError("open", shown(), errno);
    std::vector<DirEntry> entries;
    // readdir returns null both at the end and on failure; only errno tells them apart.
    errno = 0;
    while (struct dirent* e = ::readdir(dir.get())) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") entries.push_back({std::string(name), e->d_type});
    }
    if (errno != 0) throw pathError("readdirent", shown(), errno);
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

TreeDescent::TreeDescent(UniqueFd top, std::string shown, std::vector<DirEntry> entries)
    : chain_(std::move(top), std::move(shown)) {
    levels_.push_back({std::move(entries), 0, 0});
}

DirEntry* TreeDescent::next() {
    for (;;) {
        Level& cur = levels_.back();
        if (cur.next == cur.entries.size()) {
            if (levels_.size() == 1) return nullptr;
            chain_.pop();
            levels_.pop_back();
            continue;
        }
        // Cuts back to this directory's own path: in "a/b" relSize is 3, so after "a/b/c" the
        // sibling d gives "a/b/d".
        rel_.resize(cur.relSize);
        DirEntry& e = cur.entries[cur.next++];
        if (!rel_.empty()) rel_ += '/';
        rel_ += e.name;
        return &e;
    }
}

// Valid only after next() has returned an entry, as next - 1 is its index. rel_ still holds that
// entry's path, so its length becomes the new level's relSize.
void TreeDescent::enter(UniqueFd dir, std::vector<DirEntry> entries) {
    const Level& cur = levels_.back();
    chain_.push(cur.entries[cur.next - 1].name, std::move(dir));
    levels_.push_back({std::move(entries), 0, rel_.size()});
}

}  // namespace zaro::fs
