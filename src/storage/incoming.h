#pragma once
// A file on its way into the objects directory from outside (a download):
// written and hashed as it arrives, nameless (O_TMPFILE, else a ".cas-put-"
// temporary that collection knows), and put under its object name only once
// complete and checked. A killed or failed transfer leaves no object behind.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "storage/objects.h"

namespace zaro::storage {

// Writing the incoming bytes failed (a full disk, say): the store's fault,
// not the sender's.
class WriteError : public Error {
public:
    using Error::Error;
};

class IncomingFile {
public:
    // hashed: keep a SHA-256 of everything written.
    IncomingFile(const std::string& dir, mode_t mode, bool hashed = true);
    ~IncomingFile();
    IncomingFile(const IncomingFile&) = delete;
    IncomingFile& operator=(const IncomingFile&) = delete;

    // Throws WriteError; beyond `limit` bytes in all throws WriteError too,
    // and so it does before the file system would be left with less free
    // than freeSpaceMargin of its size (checked every few MiB): a body that
    // never ends stops there, not at a full disk that fails every writer.
    void write(std::string_view data);
    void setLimit(uint64_t limit) { limit_ = limit; }
    uint64_t size() const { return size_; }
    int fd() const { return fd_.get(); }
    // The lower-case hex SHA-256 of what was written (once; later calls repeat it).
    const std::string& digest();
    // Makes the content durable and gives it the name dir/<name>; an entry
    // of that name already there stays as it is. Throws WriteError.
    void commit(const std::string& name);
    // Rewinds to an empty file for a second try.
    void restart();

private:
    // Makes sure n more bytes leave the margin free.
    void reserve(size_t n);

    ObjectsDir dir_;
    std::string tmpName_;  // the named fallback; empty with O_TMPFILE
    UniqueFd fd_;
    mode_t mode_;
    bool hashed_;
    std::optional<crypto::Hasher> hash_;
    std::string digest_;
    uint64_t size_ = 0;
    uint64_t limit_ = UINT64_MAX;
    uint64_t roomUpTo_ = 0;  // size_ may grow to this before free space is asked again
};

// The free space a download leaves on a file system of totalBytes: 1% of
// it, at least 64 MiB, but never more than a tenth of a small one.
uint64_t freeSpaceMargin(uint64_t totalBytes);

}  // namespace zaro::storage
