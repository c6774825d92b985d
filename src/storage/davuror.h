#pragma once
// DavuRor builds a directory tree back from a store manifest. A tree that
// nothing writes (a scan, a staging tree copied on) links every file to its
// object, so a tree of any size costs one link per file, and the object is
// copied only where linking is impossible (another file system). A tree a
// guest or a user will write (a root filesystem, a restore) gets a file of
// its own for every entry, so no write there ever reaches the store.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "storage/cas.h"

namespace zaro::storage {

struct AssemblyResult {
    std::string TargetDir;
    int FilesLinked = 0;
    int DirsCreated = 0;
    int64_t TotalBytes = 0;
    std::chrono::nanoseconds Duration{0};
    std::vector<std::string> Errors;  // per-entry failures and copy notes
    // The entries that were not placed (also in Errors): a tree with any is
    // incomplete, whatever the caller does with the notes.
    std::vector<std::string> Failures;
};

// How Assemble places each file.
enum class Placement {
    Link,  // a hard link to the object: only for trees nothing writes
    Copy,  // a file of its own (extents shared where the file system can)
};

class DavuRor {
public:
    DavuRor(CASStore store, std::string baseDir);

    // target empty: <baseDir>/<manifest name>. Fails only when objects are
    // missing (nothing is created then); every other problem is per entry.
    // Copies made because linking failed are noted once in Errors, with
    // their count and the first cause.
    AssemblyResult Assemble(const BlobManifest& m, const std::string& target = "",
                            Placement how = Placement::Link) const;

    const CASStore& store() const { return store_; }
    const std::string& baseDir() const { return baseDir_; }

private:
    CASStore store_;
    std::string baseDir_;
};

DavuRor NewDavuRor(CASStore store, const std::string& baseDir);

// Throws "<n> of <total> files could not be placed: <the first causes>" when
// the assembly left entries out; a tree missing files is no tree to use.
void requireComplete(const AssemblyResult& r);

// Copies src to dst with src's permission bits, through a new file renamed
// over dst: an existing dst is replaced, never opened for writing, so a file
// hard-linked elsewhere (an object) is never rewritten, and a failed or
// killed copy leaves what was there. Not synced: for trees assembled into a
// staging directory, synced once (fs::syncFileSystem) before they are
// swapped in.
void copyFileForAssembly(const std::string& src, const std::string& dst);
// The same for the entry `name` of the open directory dirFd, never through a
// link there; `src` names it in errors. The copy is root's: it keeps a
// set-uid or set-gid bit only where the file's owner or group is root's
// (rootsModeOf), so no other user's set-id program becomes root's.
void copyFileForAssembly(int dirFd, const std::string& name, const std::string& src, const std::string& dst);
// A node's permission bits for a root-owned copy of it: set-uid only when
// its owner is root, set-gid only when its group is.
mode_t rootsModeOf(const struct stat& st);

}  // namespace zaro::storage
