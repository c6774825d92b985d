#pragma once
// Reading and unpacking tar archives (plain or gzip) that come from outside.
// libarchive reads; the writing is ours, through descriptors: every member is
// put beneath the destination by a walk that opens one name at a time and
// never follows a link, so the rules of libarchive's secure-extraction flags
// (SECURE_NOABSOLUTEPATHS, SECURE_NODOTDOT, SECURE_SYMLINKS) hold without its
// path-based writer, which works from the process's current directory.
//
// Every member passes the caller's filter before anything of it is written.
// A file is written nameless (O_TMPFILE, where the file system has it) and
// linked in when whole: straight under its name in a directory this
// extraction made, elsewhere by a temporary name renamed over the target, as
// links are; a failure never leaves a half-written file under a real name.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"

namespace zaro::archive {

enum class MemberType { File, Directory, Symlink, Hardlink, Other };

struct Member {
    std::string name;        // as stored, for listings ("etc/zaro/")
    std::string path;        // normalised: relative, no "." parts, no trailing "/"
    MemberType type = MemberType::Other;
    mode_t mode = 0;         // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t size = 0;
    std::string linkTarget;  // a symlink's target as stored; a hard link's normalised member path
    int64_t mtimeSec = 0;
    long mtimeNsec = 0;
};

struct Limits {
    uint64_t maxEntries = 1'000'000;
    uint64_t maxMemberBytes = uint64_t(1) << 30;
    uint64_t maxTotalBytes = uint64_t(8) << 30;
};

// An empty text accepts the member; any other text is the reason it is refused.
using MemberFilter = std::function<std::string(const Member&)>;

// Normalises a stored name: "./" parts and trailing "/" dropped. Throws
// zaro::Error for an absolute name, a ".." part or an empty name.
std::string normalizeName(const std::string& name);

// Reads every member header of the archive (a regular file), checking the
// names, the limits and the filter. Throws zaro::Error naming the first
// member refused or the archive's own error.
std::vector<Member> list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits = {});
// The same checks, each member handed to `each` as it passes; none is kept.
void list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits,
          const std::function<void(const Member&)>& each);

struct ExtractOptions {
    MemberFilter filter;     // none: every member with a sound name is taken
    Limits limits;
    bool keepOwner = false;  // give members their stored uid and gid (needs root)
};

struct ExtractResult {
    int64_t files = 0, directories = 0, links = 0, bytes = 0;
};

// Unpacks the archive beneath destDir (which must exist). Devices, FIFOs and
// sockets are refused; a missing parent directory is made (0755). Directory
// modes, owners and times are set once every member is in place. Throws
// zaro::Error ("<member>: <why>") at the first failure; members written
// before it stay.
ExtractResult extract(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts = {});

// The archive with its compression undone once, in memory, for a caller
// that lists it and then extracts it: both passes read the same plain bytes,
// inflated once, and a file changed in between cannot change what is
// extracted. When the plain form would pass maxBytes, or the archive cannot
// be read, path() is the archive itself (its errors come from the passes).
class Spool {
public:
    Spool(const std::string& archivePath, uint64_t maxBytes);
    const std::string& path() const { return path_; }

private:
    UniqueFd fd_;
    std::string path_;
};

// `tar czf <archivePath> -C <dir> .`: the tree under dir packed by the
// host's tar, which keeps owners, devices and links as they are.
exec::RunResult packDirectory(const std::string& archivePath, const std::string& dir);
// The same archive written to io.output as tar makes it, for callers that
// hash or frame it on the way.
exec::RunResult packDirectoryStream(const std::string& dir, exec::StreamIO& io);

}  // namespace zaro::archive
