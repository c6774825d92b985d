#pragma once
// Lookups, reads and copies in a tree that someone else owns (a container, a
// guest's disk, an image), which processes inside it may be changing while
// we work. Every step inside the tree goes through descriptors: the first
// lookup is confined to the tree (openat2 RESOLVE_IN_ROOT), and everything
// below it is one name relative to a directory already open, never followed
// when it is a link. So no link the tree's owner plants, before or during
// the copy, leads the copy out of it.
//
// What is kept, as `cp -a` keeps it: type, contents (holes stay holes),
// mode, owner, extended attributes (failures there are ignored, as `cp -a`
// ignores them) and modification times, unless the caller asks for the
// nodes to be its own (CopyOwner::Caller). Links are copied as links, and names
// of one file within the copied tree stay names of one file. Out of a tree,
// what its owner made stays there: device nodes, FIFOs and sockets are left
// out, set-id bits and file capabilities dropped, each told to the caller.
//
// Every temporary, kept-aside entry and new tree a copy makes beside its
// target has a random name, recorded on the host before it is made (in a
// record of that copy, locked while it runs). A copy told to stop (SIGTERM,
// SIGINT, SIGHUP) undoes itself first, as a failed one does; one told after
// its commit (the rename that puts it in place, or the mark that ends a
// merge) is whole and finishes as a copy not stopped. A copy that is
// killed leaves its record, kept under the target directory's whole
// identity (device, inode, birth time, generation); the next copy into that
// same directory finds it unlocked and undoes what it did (or, past its
// end, clears what it kept), removing only nodes the killed copy made, by
// their whole identity too. Records go with the tree they are in.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/stop.h"

namespace zaro::fs {

// The tree's top directory, opened without following a link there.
UniqueFd openTree(const std::string& root);

// `path` inside the tree, as a process rooted there would resolve it (".."
// stops at the top, links are read inside the tree); the last component is
// followed only when `followLast`. Invalid with errno set on failure.
UniqueFd openInTree(int treeFd, const std::string& path, int flags, bool followLast);

// The directory `path` inside the tree, resolved as openInTree does, with
// each missing component made (0755) beneath its resolved parent: an O_PATH
// descriptor of a directory inside the tree whatever links it holds. Each
// directory made is handed to `made` (its parent's descriptor and its name)
// before anything is made in it. Throws zaro::Error ("mkdir /a/b: ...",
// "open /a/b: ...", or what `made` throws).
UniqueFd makeDirInTree(int treeFd, const std::string& path,
                       const std::function<void(int parentFd, const std::string& name)>& made = {});

// The regular file at `path` inside the tree (links read inside it), at most
// `maxBytes`; nullopt when there is none. Throws zaro::Error on other failures.
std::optional<std::string> readTreeFile(int treeFd, const std::string& path, size_t maxBytes);

// Told, a line each, of what a copy out of a tree leaves out or drops (a
// device node, a set-id bit, a capability) and of leftovers of a killed copy
// it could not clear; the caller prints them. Control characters in a line
// (a newline in a name included) come escaped.
using CopyReport = std::function<void(const std::string&)>;

// Where copies keep their records: one directory per target directory.
inline constexpr const char* kCopyRecordDir = "/var/lib/zaro/copies";

// Whose the nodes a copy makes are. Kept: each its source's owner, mode,
// times and attributes, as `cp -a` keeps them. Caller: as this process's
// own write makes them, with nothing of the source but its content and mode
// bits: an entry replaced keeps its owner, mode and attributes, a new node
// is this process's with the source's mode less the umask, and a directory
// merged into keeps what it has. Out of a tree, set-id bits and capabilities
// stay behind either way.
enum class CopyOwner { Kept, Caller };

struct CopyOptions {
    CopyReport report;                       // none: nothing is told
    std::string recordDir = kCopyRecordDir;  // tests keep theirs elsewhere
    CopyOwner owner = CopyOwner::Kept;
    // The caller's hold on stop requests, kept past the copy over what it
    // does once the copy is whole (its line): the copy checks it and marks
    // it done at its commit. None: the copy holds them while it runs.
    StopRequests* stop = nullptr;
};

// The records of copies into `tree` and every directory beneath it on its
// file system, killed or running, for a delete of the tree: found while the
// tree is there (copyRecordsOf), removed once the delete has gone through
// (removeCopyRecordsNamed), so that a delete that fails or is refused keeps
// them for the next copy and none is left behind a tree that is gone.
// Failures are passed over (what stays is keyed to directories that are
// gone, by more than device and inode, and reaches no other).
std::vector<std::string> copyRecordsOf(const std::string& tree, const std::string& recordDir = kCopyRecordDir);
void removeCopyRecordsNamed(const std::vector<std::string>& records, const std::string& recordDir = kCopyRecordDir);

// Copies the host file or tree `hostPath` (a link stays a link) to `treePath`:
// into it when it is a directory of the tree, else to that name, replacing an
// entry that is not a directory. Whole or not at all: each entry is made
// beside its place and renamed in (a new tree as one), and a copy that fails
// takes back what it added and puts back what it replaced (a put-back that
// fails is named in the error, with where the old entry stands); one that is
// killed leaves no half file, and the next copy there undoes it. The admin's
// files keep what they are (device nodes, set-id bits, capabilities).
// Throws zaro::Error.
void copyIntoTree(int treeFd, const std::string& hostPath, const std::string& treePath,
                  const CopyOptions& options = {});

// Copies the node `source` (an O_PATH descriptor from openInTree) to the host:
// into `hostPath` when that is a directory, under `sourceName`, else to
// `hostPath` itself; whole or not at all, as copyIntoTree. A link at
// `hostPath` is never followed: one to a directory is refused, any other
// replaced. Device nodes,
// FIFOs and sockets are left out (a source that is one is refused), set-id
// bits and the security.capability attribute dropped, each reported.
// Throws zaro::Error.
void copyOutOfTree(int source, const std::string& sourceName, const std::string& hostPath,
                   const CopyOptions& options = {});

}  // namespace zaro::fs
