#pragma once
// How a new object comes into the objects directory: its bytes go to a
// nameless file there (O_TMPFILE; a ".cas-put-" file where the file system
// has none), which takes the object's name only once whole, and never over an
// object already there. So an object appears whole or not at all, and a
// writer killed half-way leaves nothing under a digest. Durability is the
// caller's: one syncfs before a manifest names new objects.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/fd.h"

namespace zaro::storage {

// Large sequential reads keep copying and hashing at disk speed: one buffer
// of this size per thread, shared by the store's readers.
inline constexpr size_t kObjectBufSize = 1 << 20;
char* objectBuffer();

// A directory that files are put into whole: the objects directory, or a
// download's. Opened once for any number of files.
class ObjectsDir {
public:
    // One that cannot be opened fails each file made in it.
    explicit ObjectsDir(std::string path);
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }  // -1 when it could not be opened
    int openError() const { return err_; }

    // A file for content on its way in, opened with `flags` (O_WRONLY or
    // O_RDWR): nameless, or where the file system has no O_TMPFILE a
    // ".cas-put-" file whose name is left in tmpName. Invalid with errno set
    // on failure (tmpName then names what could not be made).
    UniqueFd createTemporary(int flags, std::string& tmpName) const;
    // Gives that file the name `name` in this directory, never over an entry
    // already there. 0 when named, else -1 with errno (EEXIST: taken); a
    // named temporary that was renamed leaves tmpName empty.
    int nameTemporary(int fd, std::string& tmpName, const std::string& name) const;

private:
    std::string path_;
    UniqueFd fd_;
    int err_ = 0;
    mutable std::atomic<bool> noTmpfile_{false};  // learnt from the first EOPNOTSUPP
};

class NewObject {
public:
    // hashed: keep a SHA-256 of what is written (the caller that knows the
    // digest already writes unhashed). Throws Error("cas put: create temp: ...").
    NewObject(const ObjectsDir& dir, bool hashed);
    ~NewObject();  // content never placed is dropped
    NewObject(const NewObject&) = delete;
    NewObject& operator=(const NewObject&) = delete;

    // Throws Error("cas put: copy: ...").
    void write(std::string_view data);
    // The rest of fd from its offset; a regular file's holes stay holes.
    void copyFrom(int fd);
    int64_t size() const { return size_; }
    // The digest of what was written (hashed objects only).
    std::string digest();
    // Gives the content the name `digest`. False when an object of that name
    // was there already: the content is dropped and that object stays as it
    // is. Throws Error("cas put: rename: ...").
    bool place(const std::string& digest);

private:
    void hole(int64_t n);
    bool copySparse(int fd);
    std::string shown() const;  // the temporary's path, or where it is made

    const ObjectsDir& dir_;
    UniqueFd fd_;
    std::string tmpName_;  // the named fallback; empty when nameless
    std::optional<crypto::Hasher> hash_;
    int64_t size_ = 0;
    bool holes_ = false;  // skipped ranges: the length is set before placing
};

}  // namespace zaro::storage
