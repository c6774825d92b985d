#pragma once
// The tree an ingest reads: listed by one thread, its files opened and read
// by many. It never follows a link out of the tree: a symbolic link is
// resolved as if the tree were the root of the file system, and a regular
// file is opened beneath the root with no link on the way. FIFOs, sockets
// and devices (overlay whiteouts among them) are left out unopened.
#include <functional>
#include <string>

#include "base/fd.h"

namespace zaro::storage {

// One entry that may hold content, as its directory listed it: a regular
// file or a symbolic link. relPath is "a/b", or "." for a root that is not a
// directory.
struct IngestItem {
    std::string relPath;
    bool link = false;
};

// An item opened for reading: an open regular file (looked at before it was
// opened, so no device or FIFO swapped in is ever opened), or the reason it
// could not be opened. The reason names the entry by its full path, as an
// open or read of it would.
struct IngestEntry {
    UniqueFd fd;
    std::string error;
    bool readFailed = false;  // its content cannot be read (a directory)
    bool skip = false;        // no content after all (a special file): left out unopened and unreported
    bool unresolved = false;  // a link too deep to resolve within the tree: the ingest must not pass it over
};

class IngestTree {
public:
    // A root that cannot be examined is an empty tree.
    explicit IngestTree(const std::string& root);

    // Where the walk passed over an entry it could not examine or a
    // directory it could not open (relPath "." for the root), and why.
    using SkippedFn = std::function<void(const std::string& relPath, const std::string& error)>;

    // Calls fn for each item in lexical order within each directory; fn
    // returns false to stop. beforeRead runs before each directory is opened
    // and read, the step that may wait for the disk. Entries gone or closed
    // to us (ENOENT, EACCES) are passed over, each one closed to us told to
    // skipped when given; any other failure throws zaro::Error naming the
    // entry. Any depth: each directory is opened and listed relative to the
    // one above it.
    void walk(const std::function<bool(IngestItem&&)>& fn, const std::function<void()>& beforeRead,
              const SkippedFn& skipped = {}) const;

    // Opens an item the walk listed. Safe to call from many threads.
    IngestEntry open(const IngestItem& item) const;

    // The full path of an item, as error texts name it.
    std::string shown(const std::string& relPath) const;

private:
    enum class Kind { Empty, Dir, File };
    Kind kind_ = Kind::Empty;
    std::string root_;  // as given: a root that is a file is opened by it
    std::string shownRoot_;  // cleaned
    UniqueFd rootFd_;
    int rootErr_ = 0;  // why a root directory could not be opened
};

}  // namespace zaro::storage
