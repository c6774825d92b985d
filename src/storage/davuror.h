#pragma once
// DavuRor builds a directory tree back from a store manifest: every file is a
// hard link to its object, so a tree of any size costs one link per file.
// Where linking is impossible (another file system) the object is copied.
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

class DavuRor {
public:
    DavuRor(CASStore store, std::string baseDir);

    // target empty: <baseDir>/<manifest name>. Fails only when objects are
    // missing (nothing is created then); every other problem is per entry.
    AssemblyResult Assemble(const BlobManifest& m, const std::string& target = "") const;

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

// Copies src to dst with src's permission bits. An existing dst is removed
// first, never opened for writing, so a file hard-linked elsewhere (an
// object) is never rewritten. A failed copy leaves no dst.
void copyFileForAssembly(const std::string& src, const std::string& dst);

}  // namespace zaro::storage
