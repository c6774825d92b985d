#pragma once
// A descent through a tree of any depth on a bounded number of descriptors:
// only the deepest levels (and the top) stay open, and a level let go is
// opened again on the way back up through ".." of the one below it, which
// must be the very directory (device and inode) recorded on the way down.
// Each level is opened at most twice, so a walk or a removal costs time
// linear in the tree and descriptors that never grow with its depth.
#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace zaro::fs {

class DirChain {
public:
    // Levels below the top kept open at once.
    static constexpr std::size_t kHeld = 32;

    // The top level: a directory the caller opened, named `shown` in messages.
    DirChain(UniqueFd top, std::string shown);

    // Levels below the top (0 at the top).
    std::size_t depth() const { return levels_.size() - 1; }
    // The deepest level's descriptor, always open.
    int fd() const { return levels_.back().fd.get(); }
    // The deepest level's name in the one above it (the top's shown name at the top).
    const std::string& name() const { return levels_.back().name; }
    // Goes down into `name`, opened as `dir` beneath the deepest level.
    // Throws zaro::Error when dir cannot be examined.
    void push(std::string name, UniqueFd dir);
    // The descriptor of the level above the deepest (depth() > 0), opened
    // again through ".." when it was let go. Throws zaro::Error ("<deepest
    // level's path>: moved while its tree was walked") when its ".." is
    // another directory now.
    int parentFd();
    // Leaves the deepest level (depth() > 0); the one above is open after.
    void pop();
    // The deepest level's path (with `child` beneath it when given), for messages.
    std::string shown(const std::string& child = "") const;

private:
    struct Level {
        std::string name;
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::vector<Level> levels_;
};

// One entry of a directory listing: its name and the type the listing gave
// (a DT_* value; DT_UNKNOWN where the file system does not say).
struct DirEntry {
    std::string name;
    unsigned char type = 0;
};
// The entries of the directory fd (which stays open), sorted by name
// bytes, "." and ".." left out. Throws zaro::Error ("open <shown()>: ...",
// "readdirent <shown()>: ..."); shown is called only then.
std::vector<DirEntry> listSorted(int fd, const std::function<std::string()>& shown);

// A depth-first descent in the order of each level's listing over a
// DirChain, for walks that decide themselves what to look at and where to
// go down: any depth on a bounded number of descriptors, each entry named
// by its directory's descriptor and its own name, and its path relative to
// the top kept as one string that grows and shrinks as the walk goes.
class TreeDescent {
public:
    // The top (named `shown` in messages) with its entries.
    TreeDescent(UniqueFd top, std::string shown, std::vector<DirEntry> entries);
    // The next entry, leaving the levels that are done on the way up; its
    // directory is fd() and its path below the top rel(). nullptr at the end.
    DirEntry* next();
    // Goes down into the entry next() last returned, a directory opened
    // beneath fd() as dir, listed as entries.
    void enter(UniqueFd dir, std::vector<DirEntry> entries);
    int fd() const { return chain_.fd(); }
    const std::string& rel() const { return rel_; }

private:
    struct Level {
        std::vector<DirEntry> entries;
        std::size_t next = 0;
        std::size_t relSize = 0;
    };
    DirChain chain_;
    std::vector<Level> levels_;
    std::string rel_;
};

}  // namespace zaro::fs
