#pragma once
// A descent through a tree of any depth on a bounded number of descriptors:
// only the deepest levels (and the top) stay open, and a level let go is
// opened again on the way back up through ".." of the one below it, which
// must be the very directory (device and inode) recorded on the way down.
// Each level is opened at most twice, so a walk or a removal costs time
// linear in the tree and descriptors that never grow with its depth.
#include <sys/stat.h>

#include <cstddef>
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

}  // namespace zaro::fs
