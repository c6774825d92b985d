#pragma once
// Reading and unpacking tar archives (plain or gzip) that come from outside,
// and writing the archives the program makes itself. zlib inflates, checking
// every gzip member's trailer (CRC-32 and length) and that nothing but gzip
// members follows, so a damaged archive fails its first full read; libarchive
// parses the tar headers; the writing is ours, through descriptors: every member is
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
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
// zaro::Error for an absolute name, a ".." part, an empty name, a part
// longer than a file name may be (255 bytes) or a name longer than a path
// may be (4095 bytes): what no file system could take fails the reading pass,
// not the unpacking half-way.
std::string normalizeName(const std::string& name);

// Reads the whole archive (a regular file), checking the names, the limits
// and the filter of every member and, for a gzip file, the compressed stream
// to its last byte. Throws zaro::Error naming the first member refused or the
// archive's own error.
std::vector<Member> list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits = {});
// The same checks, each member handed to `each` as it passes; none is kept.
void list(const std::string& archivePath, const MemberFilter& filter, const Limits& limits,
          const std::function<void(const Member&)>& each);

struct ExtractOptions {
    MemberFilter filter;     // none: every member with a sound name is taken
    Limits limits;
    // Give members their stored uid and gid (needs root). A chown that fails
    // does not fail the member: it keeps the extracting user as owner and
    // loses its set-uid and set-gid bits. Without keepOwner, set-uid and
    // set-gid are always dropped.
    bool keepOwner = false;
    // Permission bits no file or directory gets, whatever its member says.
    mode_t dropBits = 0;
    // Directories the destination's owner keeps (member paths, "etc/zaro"):
    // a directory member of that name changes nothing of it (owner, mode,
    // time), it is made 0755 when missing, and a link the host placed there
    // or at one of its parents is followed. No member may put anything else
    // at those paths.
    std::vector<std::string> hostDirs;
    // Where set, device, FIFO and socket members are left out, each handed
    // here (before the caller's filter sees them), instead of failing the
    // extraction.
    std::function<void(const Member&)> leftOut;
};

struct ExtractResult {
    int64_t files = 0, directories = 0, links = 0, bytes = 0;
};

// Unpacks the archive beneath destDir (which must exist). Devices, FIFOs and
// sockets are refused (or left out, see leftOut); a missing parent directory is made (0755). Directory
// modes, owners and times are set once every member is in place. Throws
// zaro::Error ("<member>: <why>") at the first failure; members written
// before it stay. A member is first written under a temporary name beside
// its own (".<name>.tmp-unpack-<pid>-<n>") unless it can go straight under
// its name; a process killed at that step leaves such a name behind.
ExtractResult extract(const std::string& archivePath, const std::string& destDir, const ExtractOptions& opts = {});

// Removes, beneath dir, the temporaries that an extraction killed half-way
// left (the names above, whose process is gone); never follows a link or
// crosses into another file system. Returns how many were removed. The
// caller holds whatever lock keeps other extractions out of dir.
int removeLeftovers(const std::string& dir);

// An archive read twice, by a reading pass that checks it and then by
// extract. The reading pass (list of a Spool) reads the archive once, on a
// second thread while the headers are parsed, inflating a gzip archive,
// and keeps the plain tar it checked: in memory up to maxBytes, past that in
// a nameless file in spillDir (none: such an archive fails the pass).
// path() then names what was kept, so the bytes extracted are the bytes
// checked, whatever happens to the archive's file meanwhile.
class Spool {
public:
    Spool(const std::string& archivePath, uint64_t maxBytes, std::string spillDir = {});
    const std::string& path() const { return path_; }
    // After the reading pass: the kept bytes are in memory, not in spillDir.
    bool inMemory() const { return inMemory_; }

private:
    friend void list(Spool& spool, const MemberFilter& filter, const Limits& limits,
                     const std::function<void(const Member&)>& each);
    UniqueFd fd_;
    std::string path_, spillDir_;
    uint64_t maxBytes_ = 0;
    bool inMemory_ = false;
};
// The checks of list, on the spool's archive; afterwards path() names what
// extract is to read. Throws zaro::Error as list does, and when the checked
// bytes cannot be kept (spillDir full or missing).
void list(Spool& spool, const MemberFilter& filter, const Limits& limits,
          const std::function<void(const Member&)>& each);

// A tar stream in GNU tar's format (long names and link targets as
// "././@LongLink" members, numbers too large for octal in base-256), what
// `tar xf` and the readers above take. Member names are written as given,
// byte for byte. Output goes to the sink in pieces of about 1 MiB.
class TarWriter {
public:
    using Sink = std::function<void(std::string_view)>;
    explicit TarWriter(Sink sink);
    TarWriter(const TarWriter&) = delete;
    TarWriter& operator=(const TarWriter&) = delete;

    // st gives the mode, owner and time; name has no trailing "/".
    void directory(const std::string& name, const struct stat& st);
    void symlink(const std::string& name, const struct stat& st, const std::string& target);
    // The st.st_size bytes of the open file; throws zaro::Error ("<name>:
    // changed while it was read") when it ends sooner.
    void file(const std::string& name, const struct stat& st, int fd);
    // The two empty blocks and the padding to a whole record.
    void finish();

private:
    void header(const std::string& name, char type, const struct stat& st, uint64_t size, const std::string& link);
    void longName(char type, const std::string& value);
    void put(std::string_view data);
    void flush();

    Sink sink_;
    std::string buf_;
    uint64_t written_ = 0;
};

// `tar czf - -C <dir> .` into archivePath: the tree under dir packed by the
// host's tar, which keeps owners, devices and links as they are. The archive
// is a new file (mode 0600) renamed over archivePath once whole; a link or
// anything but a regular file at archivePath is refused (zaro::Error), and
// tar never opens that path. The result's output is tar's standard error.
exec::RunResult packDirectory(const std::string& archivePath, const std::string& dir);
// The same archive written to io.output as tar makes it, for callers that
// hash or frame it on the way.
exec::RunResult packDirectoryStream(const std::string& dir, exec::StreamIO& io);

}  // namespace zaro::archive
