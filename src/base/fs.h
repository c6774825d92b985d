#pragma once
// Paths and files: textual join/clean, the checks that keep outside input
// beneath a base directory, atomic writes, a walk that never follows links,
// and the one reader of whole files. Every descriptor is opened O_CLOEXEC.
// Note: inside namespace zaro, `fs` is this namespace, not std::filesystem.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/stop.h"

namespace zaro::fs {

// openat2(2) of path below dirFd with the given flags (O_CLOEXEC is added)
// and RESOLVE_* bits. The kernel fails a lookup confined by RESOLVE_BENEATH
// or RESOLVE_IN_ROOT with EAGAIN whenever a rename or mount anywhere on the
// host raced it; such a lookup is tried again (a bounded number of times).
// A relative path of PATH_MAX bytes or more is taken a directory at a time
// when it is confined by RESOLVE_BENEATH (each piece beneath the directory
// before it, so still beneath dirFd); otherwise it fails ENAMETOOLONG.
// Returns the descriptor, or an empty one with errno set.
UniqueFd openat2(int dirFd, const std::string& path, int flags, uint64_t resolve);

// Go's path.Clean: textual, "" gives ".", no symlinks consulted.
std::string clean(std::string_view path);
// Go's path.Join: the non-empty parts joined with "/" and cleaned ("" if none).
std::string joinAll(const std::vector<std::string_view>& parts);
template <typename... Parts>
std::string join(const Parts&... parts) {
    return joinAll({std::string_view(parts)...});
}

// True when path, once cleaned, is base itself or lies under it (both cleaned,
// textual). A relative path is taken relative to base.
bool isBeneath(std::string_view base, std::string_view path);
// Joins outside input under base and checks it stays beneath; throws
// zaro::Error ("path \"../x\" escapes /base") otherwise.
std::string joinBeneath(std::string_view base, std::string_view rel);
// Like joinBeneath, and also refuses any existing symbolic link among the
// components below base, for trees that others can write to. Missing
// components are fine (the result may be about to be created).
std::string resolveBeneath(std::string_view base, std::string_view rel);
// One path component: not empty, not "." or "..", no "/", no control characters.
bool safeComponent(std::string_view name);

// The one reader of whole files. A regular file only, looked at before it
// is opened (openRegularAt: a FIFO, device node or directory is refused
// unopened), of at most maxBytes, checked before the content is read; a
// file the kernel makes (/proc, /sys: regular, of size 0) is read up to
// maxBytes. Throws zaro::Error ("open /x: ...",
// "read /x: not a regular file", "read /x: larger than N bytes").
std::string readFileCapped(const std::string& path, std::size_t maxBytes);
// As readFileCapped, but a missing file, or one gone by the time a failure
// is seen, gives nullopt.
std::optional<std::string> readFileCappedIfExists(const std::string& path, std::size_t maxBytes);
// The entry `name` of the directory dirFd (AT_FDCWD: a path) opened with
// flags (the access mode, and O_NOFOLLOW to refuse a link there), only when
// it is a regular file: it is examined first through an O_PATH descriptor
// and opened through that descriptor, never by its name again, so a device
// node (whose driver acts on open), FIFO or socket that someone else put at
// the name, before or meanwhile, is never opened. O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC are added. For names in a tree that is not the program's alone.
// Empty with errno set: openat's, or ELOOP for a link, EISDIR for a
// directory, ENXIO for any other node. `st`, when given, gets the node's stat.
// With resolve (RESOLVE_* bits), name is a path looked up as openat2 does.
UniqueFd openRegularAt(int dirFd, const std::string& name, int flags, struct stat* st = nullptr,
                       uint64_t resolve = 0);
// As readFileCapped for a file the caller opened (openRegularAt): the rest
// of it from its offset, refused whole when fstat says it is larger than
// maxBytes; `path` names it in errors.
std::string readOpenFileCapped(int fd, const std::string& path, std::size_t maxBytes);
// As readFileCapped for the entry `name` of the open directory dirFd, never
// through a link there (refused with ELOOP); nullopt when it is missing.
// `shown` names it in errors.
std::optional<std::string> readFileCappedAtIfExists(int dirFd, const std::string& name, const std::string& shown,
                                                    std::size_t maxBytes);

// Caps that many readers share, by what the file is. A file with a format of
// its own keeps its own cap beside its reader.
// A setting, a key or a record of one thing.
inline constexpr std::size_t kMaxConfigFile = 1 << 20;
// A state file or list that grows with what it records.
inline constexpr std::size_t kMaxStateFile = 64 << 20;
// A table the kernel makes in /proc or /sys (mountinfo, cpuinfo, a
// cgroup's processes), sized by the host.
inline constexpr std::size_t kMaxKernelFile = 16 << 20;


// Writes through a temporary file in the same directory: write, fsync, chmod
// to exactly mode, rename over path, fsync the directory.
void writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The same for content made piece by piece: fill hands each piece to put,
// and nothing is renamed in unless it returns; an exception from it leaves
// path as it was. For output too large to hold whole.
using AtomicFill = std::function<void(const std::function<void(std::string_view)>& put)>;
void writeFileAtomic(const std::string& path, mode_t mode, const AtomicFill& fill);
// As writeFileAtomic, but an existing file keeps its owner, group and mode:
// newMode applies only when path does not exist yet. Path must not be a
// symbolic link (resolve it first): it would be replaced by a regular file.
void replaceFileKeepingOwner(const std::string& path, std::string_view data, mode_t newMode);
// Removes the temporaries of path that writers of it killed between naming
// them and the rename left (none a live writer holds). The next write of
// path does this itself; a command that removes path instead calls it.
void removeKilledWrites(const std::string& path);
// Writes in place (truncate or create with mode less the umask), like os.WriteFile.
void writeFile(const std::string& path, std::string_view data, mode_t mode);

// Go's filepath.Base: the last element, trailing slashes dropped; "" gives
// ".", all slashes give "/".
std::string baseName(std::string_view path);

// The process's file-creation mask, read from /proc (umask() itself would
// change it for a moment under other threads); nullopt when it cannot be read.
std::optional<mode_t> currentUmask();
// The same, or where /proc cannot tell it, set and put back at once.
mode_t creationMask();
// How copyFileReplacing sets the new file's permission bits.
enum class CopyMode {
    Exact,      // exactly mode, whatever the umask
    LessUmask,  // mode less the process's umask, as a plain create
};
// Copies the rest of srcFd (from its current offset) into dstFd at its
// offset: in the kernel (copy_file_range, which shares extents where the file
// system can), else by read and write. A regular file's holes stay holes:
// only its data extents are copied and dstFd is extended to its length.
// Both offsets end past what was copied. Errors: "write <dst>: ...", "read:
// ..." (or "read <srcName>: ..." when srcName is given).
void copyData(int srcFd, int dstFd, const std::string& dst, std::string_view srcName = {});
// What copyFileReplacing does beyond the bytes.
struct ReplaceCopy {
    CopyMode how = CopyMode::Exact;
    // Names the source in read errors.
    std::string_view srcName = {};
    // (uid, gid): the new file is theirs before its data is written.
    std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt;
    // The copy is one of a tree's files, made in a staging directory that
    // its caller made fresh and swaps in whole, with one sync of the file
    // system (syncFileSystem) before the swap: no killed writer's leftovers
    // are looked for, and the file is not synced on its own, which would
    // wait for the disk at each of thousands (OutputFile::Place::Staging).
    bool staged = false;
    // Asked last before the commit: a stop that came undoes the copy.
    const StopRequests* stop = nullptr;
};
// Copies the rest of srcFd (from its current offset) to dst through the one
// writer of whole files (OutputFile): nameless beside dst, synced, linked in
// under a fresh name only at commit and renamed over dst. An existing dst,
// whatever it is, is replaced, never opened for writing, so a file
// hard-linked elsewhere keeps its content; a failed or killed copy leaves
// dst as it was and no file of its own. Set-id bits come on only once the
// data is whole. Errors: "open|chown|chmod|write|sync|rename <dst>: ...",
// "read: ..." (or "read <srcName>: ...").
void copyFileReplacing(int srcFd, const std::string& dst, mode_t mode, const ReplaceCopy& how = {});
// The same for `name` in the open directory dirFd (no link at any level of
// its path followed); `shown` names it in errors.
void copyFileReplacingAt(int srcFd, int dirFd, const std::string& name, const std::string& shown, mode_t mode,
                         const ReplaceCopy& how = {});
// The same from a path; "open <src>: ..." when it cannot be opened.
void copyFileReplacing(const std::string& src, const std::string& dst, mode_t mode, const ReplaceCopy& how = {});
// Writes to the disk everything of the file system that holds the
// directory path (syncfs): once for a tree of unsynced copies, before it is
// swapped in.
// Throws zaro::Error ("sync <path>: ...").
void syncFileSystem(const std::string& path);

// lstat succeeds: the path names something, a dangling link included.
bool lexists(const std::string& path);
// stat succeeds (following links): the path exists, of any kind.
bool exists(const std::string& path);
// The path is a directory (following links).
bool isDir(const std::string& path);
// Creates path and missing parents with mode (less the umask); an existing directory is fine.
void mkdirAll(const std::string& path, mode_t mode);
// mkdirAll(path, 0755) for the parents, and path itself root's alone: made
// 0700, or narrowed to 0700 when an older run left it wider. For trees that
// hold what containers or archives wrote (set-id programs of any owner),
// which no host user may reach.
void mkdirPrivate(const std::string& path);

// Holds an flock on the lock file at path (created with mode 0600 when
// missing) for as long as the returned descriptor lives: the cross-process
// guard around a read-change-write of a shared file. Waits for the lock.
// Throws zaro::Error ("lock <path>: ...").
UniqueFd lockFile(const std::string& path, bool exclusive = true);
// As lockFile (exclusive, opened the same way), without waiting: an empty
// descriptor when another process holds the lock.
UniqueFd tryLockFile(const std::string& path);
// For a lock file that goes with its last user (removeLockFile): the
// exclusive lock of the file that path names once it is held, never of one
// removed meanwhile. With wait false, an empty descriptor when another
// process holds it.
UniqueFd lockRemovableFile(const std::string& path, bool wait = true);
// Unlinks path while fd holds its lock, then lets the lock go; a process
// waiting on the old file takes the next one (lockRemovableFile). The one
// rule for every lock file that goes with its user: nothing happens when fd
// holds nothing, the lock always goes, and a file that cannot be unlinked
// stays as an ordinary lock file (never an error: the next locker takes it).
void removeLockFile(const std::string& path, UniqueFd& fd);
// As lockFile; when another holder has the lock, onWait is called once
// before the wait (to tell the user why nothing happens).
UniqueFd lockFile(const std::string& path, bool exclusive, const std::function<void()>& onWait);
// As lockFile, waiting no later than deadline (the command's): past it,
// throws zaro::Error "lock <path>: timed out: another process holds it".
UniqueFd lockFile(const std::string& path, bool exclusive, std::chrono::steady_clock::time_point deadline);

// Walks the tree under root depth-first in byte order of names, never
// following symbolic links. The callback gets the path relative to root
// ("a", "a/b") and its lstat; returning false skips a directory's contents.
// The root itself is not reported.
using WalkFn = std::function<bool(const std::string& relPath, const struct stat& st)>;
void walk(const std::string& root, const WalkFn& fn);
// As walk, the callback also getting the entry's directory (a descriptor
// open beneath root, valid during the call) and its name there, so it can
// act on the entry without resolving its path again.
using WalkAtFn = std::function<bool(int dirfd, const std::string& name, const std::string& relPath, const struct stat& st)>;
void walkAt(const std::string& root, const WalkAtFn& fn);

}  // namespace zaro::fs
