#pragma once
// The ingest walk shared by BuildFromDir, SnapshotWritableLayer and
// `cas build`. It never follows a link out of the tree: a symbolic link is
// resolved as if the tree were the root of the file system. FIFOs, sockets
// and devices (overlay whiteouts among them) are left out unopened.
#include <functional>
#include <string>

#include "base/fd.h"

namespace zaro::storage {

// One non-directory entry: its relative path ("a/b", "." for a root that is
// not a directory) and either an open regular file (closed by the walk after
// the callback) or the reason it could not be opened. The reason names the
// entry by its full path, as an open or read of it would.
struct IngestEntry {
    std::string relPath;
    UniqueFd fd;
    std::string error;
    bool readFailed = false;  // it opens, but its content cannot be read (a directory)
    bool link = false;        // the entry is a symbolic link (its target was opened)
};

// Calls fn for each entry in lexical order within each directory; fn returns
// false to stop. Entries that cannot be examined and directories that cannot
// be read are passed over silently. A throw from fn ends the walk and closes
// every descriptor it holds.
void walkIngestTree(const std::string& root, const std::function<bool(const IngestEntry&)>& fn);

}  // namespace zaro::storage
