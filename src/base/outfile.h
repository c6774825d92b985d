#pragma once
// The one writer of a whole file that replaces another: made fresh beside
// the target, filled, synced, then renamed over it. Files written where a
// user stands or at a path a user names go through it with the target
// checked, so a link planted at that name is refused and never written
// through, and external programs (tar, libzip) get the descriptor, never
// the user's path.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/fd.h"

namespace zaro::fs {

class OutputFile {
public:
    enum class Target {
        Replace,      // whatever is at the name is replaced (state files under our own directories)
        RegularOnly,  // the name must be absent or a regular file; a link or anything else is refused
    };
    enum class Place {
        Settled,  // a directory that lives on: what killed writers of the target left is removed first
        // A directory made fresh for a tree that its caller syncs once
        // (fs::syncFileSystem) and swaps in whole: no killed writer's
        // leftovers can be there, and the file is not synced on its own,
        // which for thousands of files would wait for the disk at each.
        Staging,
    };
    // Opens target's directory and makes the new file there: nameless
    // (O_TMPFILE) where the file system can, else under a temporary name
    // (below). A name longer than NAME_MAX is refused here, before any work.
    // With RegularOnly the target is checked now as well as at commit.
    // Throws zaro::Error ("refusing to write <target>: it is a symbolic
    // link", "open <target>: ...").
    OutputFile(const std::string& target, mode_t mode, Target check = Target::RegularOnly,
               Place place = Place::Settled);
    // The same for `name` in a directory the caller opened (dirFd, which it
    // keeps; a duplicate is held), so no link at any level of the directory's
    // path is followed; `target` names the file in errors.
    OutputFile(int dirFd, const std::string& name, const std::string& target, mode_t mode,
               Target check = Target::RegularOnly, Place place = Place::Settled);
    // Uncommitted, the new file goes and the target stays as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The new file, open for reading and writing; a program may be handed it.
    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; }
    // Appends data; throws "write <target>: ...".
    void write(std::string_view data);
    // Sets the mode given (set-id bits come on only here, once the data is
    // whole), syncs (Settled), checks the target again and puts the new file
    // at its name: linked in there when the name is free, else linked in
    // under a temporary name and renamed over it. Its errors name the
    // target, never the temporary.
    void commit();

private:
    void makeNew();
    void checkTarget() const;
    std::string target_, dir_, name_;
    mode_t mode_;
    Target check_;
    Place place_;
    UniqueFd dirFd_, fd_;
    std::string tmpName_;  // the new file's name in dir_ while it has one
};

// A writer's temporary in a directory of the program's own (ownDirectory)
// is named ".<base>.tmp-00000<N>", N from 1 to 4, and held by an flock
// until the rename: a killed writer's leftovers are found by those few
// names, never by listing the directory. Anywhere else (a directory other
// users may write, such as /tmp or a user's home) it gets a random name
// (temporaryName) that no one can foresee, plant or lock, and nothing
// there is removed by name.
// removeStaleTemporaries removes, in a directory of the program's own, the
// slot names no live writer holds (each examined first: only a regular file
// is ever opened, whatever was planted there); elsewhere it does nothing.
// nameTemporary gives fd (nameless; or, empty, a fresh file it makes and
// locks) a free slot name, or a random one when it is not the program's
// directory or live writers hold every slot, and returns it; it never
// waits on another process. A nameless file is linked in by its descriptor
// (AT_EMPTY_PATH), else through /proc/self/fd, else copied into a fresh
// named file that fd then holds. path names the target in errors.
void removeStaleTemporaries(int dirFd, const std::string& base);
std::string nameTemporary(int dirFd, const std::string& base, const std::string& path, UniqueFd& fd);
// Links the nameless file fd in as `name` of dirFd, never over anything
// there: by the descriptor itself (AT_EMPTY_PATH, which takes
// CAP_DAC_READ_SEARCH), else through /proc/self/fd (which takes /proc). 0,
// or -1 with errno: EEXIST when the name is taken, ENOENT or EPERM when
// neither way is open to this process.
int linkNameless(int fd, int dirFd, const std::string& name);
// ".<base>.tmp-<12 random hex digits>", within NAME_MAX whatever base's
// length (a long base is cut and a hash of it added).
std::string temporaryName(const std::string& base);
// The directory is the program's own: its owner is this process's user,
// and neither its group nor others may write it.
bool ownDirectory(int dirFd);

}  // namespace zaro::fs
