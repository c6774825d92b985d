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
    // Opens target's directory and makes the new file there: nameless
    // (O_TMPFILE) where the file system can, else under one of the temporary
    // names below, which a later writer of target removes once its writer is
    // gone. With RegularOnly the target is checked now as well as
    // at commit. Throws zaro::Error ("refusing to write <target>: it is a
    // symbolic link", "open <target>: ...").
    OutputFile(const std::string& target, mode_t mode, Target check = Target::RegularOnly);
    // The same for `name` in a directory the caller opened (dirFd, which it
    // keeps; a duplicate is held), so no link at any level of the directory's
    // path is followed; `target` names the file in errors.
    OutputFile(int dirFd, const std::string& name, const std::string& target, mode_t mode,
               Target check = Target::RegularOnly);
    // Uncommitted, the new file goes and the target stays as it was.
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // The new file, open for reading and writing; a program may be handed it.
    int fd() const { return fd_.get(); }
    const std::string& target() const { return target_; }
    // Appends data; throws "write <target>: ...".
    void write(std::string_view data);
    // Sets the mode given, syncs, checks the target again and renames the
    // new file over it.
    void commit();

private:
    void makeNew();
    void checkTarget() const;
    std::string target_, dir_, name_;
    mode_t mode_;
    Target check_;
    UniqueFd dirFd_, fd_;
    std::string tmpName_;  // the new file's name in dir_ while it has one
};

// Removes the temporaries of `base` in dirFd that writers killed between
// naming them and the rename left (none a live writer holds).
// A writer of dir/<base> names its temporary ".<base>.tmp-00000<N>", N from 1
// to 4, and holds an flock on it until the rename: a killed writer's leftovers
// are found by those few names, never by listing the directory.
// removeStaleTemporaries removes the ones no live writer holds;
// nameTemporary gives fd (or, empty, a fresh file it makes and locks) a free
// one of those names and returns it (path names the target in errors).
void removeStaleTemporaries(int dirFd, const std::string& base);
std::string nameTemporary(int dirFd, const std::string& base, const std::string& path, UniqueFd& fd);

}  // namespace zaro::fs
