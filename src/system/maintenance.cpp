// The backup archive of the platform's configuration, the checks a restore
// puts every member through, and the factory reset.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "compression/pgzip.h"
#include "net/firewall.h"
#include "system/system.h"
#include "unitctl/unitctl.h"

namespace zaro::system {

namespace {

// Everything before the last slash, or an empty string when there is none: "etc/zaro/a" gives
// "etc/zaro", and "a" gives "".
std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Links the open file into dir under stem.tar.gz, or the first free
// stem-N.tar.gz; never replaces an existing name.
std::string linkFree(int fileFd, const std::string& tmpName, int dirFd, const std::string& dir, const std::string& stem) {
    // The first try carries no suffix, the second is "-2", and the last is "-999". linkat fails
    // with EEXIST on a taken name, so testing a name and taking it are one step, and two backups
    // ending together cannot overwrite each other.
    for (int n = 1; n < 1000; ++n) {
        std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".tar.gz";
        int r;
        // An empty tmpName means the file was opened with O_TMPFILE and has no name to link from.
        // It is then reached through its entry in /proc/self/fd, and AT_SYMLINK_FOLLOW is needed
        // so that the file gets the name and not the entry itself.
        if (tmpName.empty()) {
            std::string self = "/proc/self/fd/" + std::to_string(fileFd);
            r = ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            r = ::linkat(dirFd, tmpName.c_str(), dirFd, name.c_str(), 0);
        }
        if (r == 0) return dir + "/" + name;
        // Only a taken name is worth another try; other errors would meet the next name as well.
        if (errno != EEXIST) throw pathError("link", dir + "/" + name, errno);
    }
    throw Error("no free archive name for " + stem);
}

// The words complete messages of the form "<path>: a FIFO, which a restore refuses". "a directory"
// is needed for a directory standing at the sysctl file's path, which source() does not accept.
const char* backupKindName(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

// Walks the platform's trees through descriptors into the tar stream,
// storing only what a restore takes and counting against its caps.
class BackupWalker {
public:
    BackupWalker(archive::TarWriter& tar, const std::function<void(const std::string&)>& note)
        : tar_(tar), note_(note), limits_(restoreLimits()) {}

    // A source path: a zone root or the sysctl file, the host's own link
    // at it followed.
    void source(const std::string& path) {
        // Member names have no leading slash: "/etc/zaro" becomes "etc/zaro", the form zoneOf()
        // compares with. The path must therefore be absolute.
        const std::string name = path.substr(1);
        struct stat st {};
        UniqueFd fd = openExamined(AT_FDCWD, path, 0, path, st);
        // A directory at the sysctl path falls through to the refusal below, because
        // restoreMemberRefusal() takes that member only as a regular file.
        if (S_ISDIR(st.st_mode) && name != kSysctlMember) {
            count(name, 0);
            tar_.directory(name, st);
            walk(fd.get(), name);
        } else if (S_ISREG(st.st_mode)) {
            count(name, st.st_size);
            tar_.file(name, st, fd.get());
        } else {
            throw Error(path + ": " + backupKindName(st.st_mode) + ", which a restore refuses");
        }
    }

private:
    // Called before each member is handed to the tar writer, so a backup that would pass a cap
    // ends with an error before the member goes in. Directories and links count as entries of 0
    // bytes.
    void count(const std::string& name, off_t size) {
        if (name.size() > 4095) throw Error(text::escapeControls(name.substr(0, 200)) + "...: name longer than 4095 bytes");
        if (++entries_ > limits_.maxEntries) {
            throw Error("more than " + std::to_string(limits_.maxEntries) + " files, more than a restore takes");
        }
        // This test comes before the addition, so total_ can pass its cap by no more than one
        // member, 1 GiB over 16 GiB, and cannot wrap. A negative size would turn into a huge
        // number in the cast and be refused here.
        if (static_cast<uint64_t>(size) > limits_.maxMemberBytes) {
            throw Error(text::escapeControls(name) + ": larger than the " + std::to_string(limits_.maxMemberBytes) +
                        " bytes a restore takes");
        }
        total_ += static_cast<uint64_t>(size);
        if (total_ > limits_.maxTotalBytes) {
            throw Error("more than the " + std::to_string(limits_.maxTotalBytes) + " bytes a restore takes");
        }
    }

    // Walks one directory whose own entry is already in the archive. The names are gathered first
    // and the stream is closed before any entry is visited, so the recursion through entry() and
    // store() does not keep a stream open for each level. dirFd is still needed after that, and
    // the caller must keep it open.
    void walk(int dirFd, const std::string& name) {
        std::vector<std::string> names;
        {
            UniqueDir d = UniqueDir::fromFd(dirFd);
            if (!d) throw pathError("open", "/" + name, errno);
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart. Without the reset, an older error could be taken for a failed read.
            errno = 0;
            while (struct dirent* e = ::readdir(d.get())) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(std::move(n));
            }
            if (errno != 0) throw pathError("read", "/" + name, errno);
        }
        // Sorting makes the member order independent of the order in which the file system returns
        // names.
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) entry(dirFd, name + "/" + n, n);
    }

    void entry(int dirFd, const std::string& member, const std::string& base) {
        const std::string shown = "/" + text::escapeControls(member);
        struct stat st {};
        // This first look does not follow links and only chooses the way to go on. A name that
        // vanishes before it is skipped, while one that vanishes later, at the open, ends the
        // backup with an error.
        if (::fstatat(dirFd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return;  // removed while we walked
            throw pathError("stat", shown, errno);
        }
        if (S_ISLNK(st.st_mode)) {
            link(dirFd, member, base, st);
            return;
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
            throw Error(shown + ": " + backupKindName(st.st_mode) + ", which a restore refuses");
        }
        // st is filled again from what was really opened, so store() goes by that and not by the
        // first look. With O_NOFOLLOW, a link put at the name in the meantime makes the open fail
        // instead of being followed.
        UniqueFd fd = openExamined(dirFd, base, O_NOFOLLOW, shown, st);
        store(fd.get(), member, st);
    }

    // A directory, or a regular file looked at before it is opened
    // (fs::openRegularAt): a FIFO or device node at the name, there from
    // the start or swapped in since the walk saw it, is refused unopened.
    // `st` gets what was opened.
    static UniqueFd openExamined(int dirFd, const std::string& name, int noFollow, const std::string& shown,
                                 struct stat& st) {
        // The caller's st may still hold an earlier look. Cleared, a nonzero st_mode after the
        // call shows that this open got as far as examining the name.
        st = {};
        UniqueFd fd = fs::openRegularAt(dirFd, name, O_RDONLY | noFollow, &st);
        // EISDIR is the answer for a directory, which is then opened in a second step. O_DIRECTORY
        // makes that step fail if something else has taken the name since, and fstat describes the
        // descriptor rather than the name.
        if (!fd && errno == EISDIR) {
            fd.reset(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
            if (fd && ::fstat(fd.get(), &st) != 0) throw pathError("stat", shown, errno);
        }
        if (fd) return fd;
        // ENXIO becomes the refusal by kind only when st shows something that is not a regular
        // file; otherwise it is reported as a plain open error.
        if (errno == ENXIO && st.st_mode != 0 && !S_ISREG(st.st_mode)) {
            throw Error(shown + ": " + backupKindName(st.st_mode) + ", which a restore refuses");
        }
        throw pathError("open", shown, errno);
    }

    // A directory's entry is written before its contents, so an unpacking meets the parent first.
    void store(int fd, const std::string& member, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            count(member, 0);
            tar_.directory(member, st);
            walk(fd, member);
        } else if (S_ISREG(st.st_mode)) {
            count(member, st.st_size);
            tar_.file(member, st, fd);
        } else {
            throw Error("/" + text::escapeControls(member) + ": " + backupKindName(st.st_mode) +
                        ", which a restore refuses");
        }
    }

    // A link a restore takes stays a link; any other must lead to a regular
    // file, whose content is stored under the link's name.
    void link(int dirFd, const std::string& member, const std::string& base, const struct stat& st) {
        const std::string shown = "/" + text::escapeControls(member);
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(dirFd, base.c_str(), buf, sizeof buf);
        if (n < 0) throw pathError("readlink", shown, errno);
        // readlinkat cuts a long target without saying so and adds no terminator. A result that
        // fills the buffer may be incomplete and is refused, and the string is built from the
        // returned length.
        if (static_cast<size_t>(n) >= sizeof buf) throw Error(shown + ": link target too long");
        const std::string target(buf, static_cast<size_t>(n));
        // Both of the restore's judgements: the member filter's by the
        // target's words, and where the link really leads.
        archive::Member asMember;
        asMember.name = asMember.path = member;
        asMember.type = archive::MemberType::Symlink;
        asMember.linkTarget = target;
        std::string why = restoreMemberRefusal(asMember);
        // Asked only when the words alone raise no objection. If etc/zaro/a is a link to /etc/ssl,
        // then a link to "a/x" beside it reads as etc/zaro/a/x and passes the filter, but
        // following a on the disk leads to etc/ssl/x and is refused.
        if (why.empty()) why = linkRefusal(member, target, [](const std::string& p) { return diskNode("/", p); });
        if (why.empty()) {
            count(member, 0);
            tar_.symlink(member, st, target);
            return;
        }
        // Only a regular file is opened where the link leads, never a node.
        struct stat to {};
        // O_NOFOLLOW is left out on purpose here, since the link has to be followed. The size and
        // metadata stored afterwards come from the file it leads to, not from the link. A dangling
        // link that a restore refuses ends the whole backup.
        UniqueFd fd = fs::openRegularAt(dirFd, base, O_RDONLY, &to);
        if (!fd) {
            throw Error(shown + ": a restore refuses this link (" + why + "), and it leads to no regular file to store instead");
        }
        if (note_) {
            note_("  Stored as a file: " + shown + " (a link to " + text::escapeControls(target) +
                  ", which a restore would refuse)");
        }
        count(member, to.st_size);
        tar_.file(member, to, fd.get());
    }

    archive::TarWriter& tar_;
    // Only a reference is kept, so the caller's function must outlive the walker. It may be empty,
    // which link() tests before calling it.
    const std::function<void(const std::string&)>& note_;
    archive::Limits limits_;
    uint64_t entries_ = 0, total_ = 0;
};

// write may take less than it was given: if 60 of 100 bytes are taken, the remaining 40 go round
// again. A call interrupted by a signal is repeated, and the path serves only for the error
// message.
void writeAllTo(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw pathError("write", path, errno);
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Prefers what the command printed, then the error of the run, then the plain word "failed".
// Printed output is escaped because it ends up in the messages of the reset.
std::string runReason(const exec::RunResult& r) {
    std::string out = text::trimSpace(r.output);
    return out.empty() ? r.error.value_or("failed") : text::escapeControls(out);
}

}  // namespace

// Sources the host does not have are left out, so a host with only some of them can still be
// backed up. createBackup() stores them in the order of this list.
std::vector<BackupSource> backupSources() {
    std::vector<BackupSource> out;
    if (fs::isDir(kConfigDir)) out.push_back({kConfigDir, "  Including: /etc/zaro/ (configuration)"});
    if (fs::isDir(kRefsDir)) out.push_back({kRefsDir, std::string("  Including: ") + kRefsDir + " (metadata)"});
    if (fs::isDir(kStateDir)) out.push_back({kStateDir, std::string("  Including: ") + kStateDir + " (metadata)"});
    if (fs::exists(kSysctlFile)) {
        out.push_back({kSysctlFile, "  Including: /etc/sysctl.d/99-zaro.conf (sysctl overrides)"});
    }
    return out;
}

// Local time to the second, so two backups begun within one second share a stem and linkFree()
// tells them apart with "-2". The formatted time takes 15 characters of the buffer.
std::string backupStem(time_t t) {
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string("zaro-backup-") + buf;
}

// Content flows from the walker through the tar writer and the compressor into the file. The
// archive gets its final name only after all of that has succeeded, and the path returned may
// carry a number that the stem does not.
std::string createBackup(const std::string& dir, const std::string& stem, const std::vector<BackupSource>& sources,
                         const std::function<void(const std::string&)>& note) {
    UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) throw Error("backup failed: " + pathError("open", dir, errno).message());
    // The archive holds every key and secret of /etc/zaro: 0600 from the
    // start, and nameless until it is whole.
    std::string tmpName;
    // If this open fails, for instance on a file system without O_TMPFILE, a hidden temporary name
    // is used instead. An unnamed file disappears with its last descriptor, so an aborted backup
    // leaves nothing to clean up in that case.
    UniqueFd file(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!file) {
        tmpName = "." + stem + ".tar.gz.tmp-" + std::to_string(::getpid());
        // O_EXCL makes a file or link already at the temporary name an error, so secrets are never
        // written into something that was there before.
        file.reset(::openat(dirFd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) throw Error("backup failed: " + pathError("create", dir + "/" + tmpName, errno).message());
    }
    const std::string shown = dir + "/" + stem + ".tar.gz";
    try {
        ::fchmod(file.get(), 0600);
        compression::ParallelGzip gz([&](std::string_view d) { writeAllTo(file.get(), d, shown); });
        archive::TarWriter tar([&](std::string_view d) { gz.write(d); });
        BackupWalker walker(tar, note);
        for (const auto& s : sources) walker.source(s.path);
        // The order matters: the tar end goes into the compressor, the compressor then writes out
        // its remainder, and fsync brings the file to disk. Only then may linkFree() name it, or a
        // cut-off archive could stand under a final name.
        tar.finish();
        gz.finish();
        if (::fsync(file.get()) != 0) throw pathError("fsync", shown, errno);
        std::string path = linkFree(file.get(), tmpName, dirFd.get(), dir, stem);
        if (!tmpName.empty()) ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
        ::fsync(dirFd.get());
        return path;
    } catch (const std::exception& e) {
        if (!tmpName.empty()) ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
        throw Error(std::string("backup failed: ") + e.what());
    }
}

// Returns the reason for refusing a member, or an empty string to accept it. It judges by the
// member's own words and never looks at the disk, so the restore's filter and BackupWalker::link()
// can share it; links need linkRefusal() as well.
std::string restoreMemberRefusal(const archive::Member& m) {
    using archive::MemberType;
    if (m.type == MemberType::Other) return "device nodes, FIFOs and sockets are not restored";
    if (m.path == kSysctlMember) {
        return m.type == MemberType::File ? "" : "the sysctl settings are restored only as a regular file";
    }
    const std::string* zone = zoneOf(m.path);
    if (!zone) return "outside the platform's configuration and state";
    if (m.path == *zone && m.type != MemberType::Directory) return "must be a directory";
    if (m.type == MemberType::Symlink) {
        // An absolute target only loses its slash, while a relative one is taken from the
        // directory of the link. For etc/zaro/a/b, the target "../../ssl" becomes etc/ssl and is
        // refused.
        std::string resolved = m.linkTarget[0] == '/' ? fs::clean(m.linkTarget).substr(1)
                                                      : fs::clean(parentOf(m.path) + "/" + m.linkTarget);
        if (!inRestoreTrees(resolved)) return "link leads out of the platform's trees (" + m.linkTarget + ")";
    }
    if (m.type == MemberType::Hardlink) {
        // A hard link names another member from the archive's root, so its target is compared as
        // it stands and not joined to the parent directory. The sysctl file passes this test but
        // lies in no zone, so the comparison of zones below refuses it.
        if (!inRestoreTrees(m.linkTarget))
            return "hard link to a file outside the platform's trees (" + m.linkTarget + ")";
        // The trees may lie on different file systems, where the link would
        // fail half-way through the restore; no backup holds such a link.
        if (zoneOf(m.linkTarget) != zone)
            return "hard link from one of the platform's trees to another (" + m.linkTarget + ")";
    }
    return "";
}

// 1 GiB for a member and 16 GiB in all. BackupWalker counts against the same values, so a change
// here moves both sides, and a lower cap can shut out backups made earlier. The cast comes before
// the shift because 16 << 30 does not fit in a 32-bit int.
archive::Limits restoreLimits() {
    archive::Limits l;
    l.maxEntries = 2'000'000;
    l.maxMemberBytes = uint64_t(1) << 30;
    l.maxTotalBytes = uint64_t(16) << 30;
    return l;
}

archive::ExtractOptions restoreOptions() {
    archive::ExtractOptions o;
    o.filter = restoreMemberRefusal;
    o.limits = restoreLimits();
    o.keepOwner = false;
    // The sticky bit and write permission for group and others: without them, mode 1777 becomes
    // 0755.
    o.dropBits = S_ISVTX | S_IWGRP | S_IWOTH;
    o.hostDirs = restoreHostDirs();
    return o;
}

// resetPlatform() takes this lock too, so a reset and a restore cannot run at once. The returned
// descriptor carries the lock and must be kept for as long as the work lasts.
UniqueFd lockRestore(const std::function<void()>& onWait) {
    fs::mkdirAll(parentOf(kRestoreLock), 0755);
    return fs::lockFile(kRestoreLock, true, onWait);
}

int removeRestoreLeftovers(const std::string& root) {
    int removed = 0;
    for (const std::string& d : restoreHostDirs()) {
        // For the root "/" the prefix is empty, giving "/etc/zaro" and not "//etc/zaro"; the root
        // "/mnt" gives "/mnt/etc/zaro".
        removed += archive::removeLeftovers((root == "/" ? std::string() : root) + "/" + d);
    }
    return removed;
}

// Finds the first part of the process's cgroup path that is not a slice:
// "0::/system.slice/x.service/sub" gives "x.service". An empty result means no unit was found, and
// it matches none of the units in resetPlatform().
std::string ownUnit(const std::string& cgroupFile) {
    std::string data;
    try {
        data = fs::readFileCapped(cgroupFile, 64 * 1024);
    } catch (const std::exception&) {
        // No readable cgroup file: no unit of our own to spare.
        return "";
    }
    for (const std::string& line : text::lines(data)) {
        // cgroup v2 ("0::/system.slice/x.service"), or systemd's own hierarchy of v1.
        std::string path;
        if (text::startsWith(line, "0::")) {
            path = line.substr(3);
        } else if (auto at = line.find(":name=systemd:"); at != std::string::npos) {
            // 14 is the length of ":name=systemd:", so the path starts right after the second
            // colon.
            path = line.substr(at + 14);
        } else {
            continue;
        }
        for (const std::string& part : text::split(path, "/")) {
            if (part.empty() || text::endsWith(part, ".slice")) continue;
            return part;
        }
    }
    return "";
}

// Stops things first and removes their files afterwards. A stop or removal that fails is reported
// and counted, but the remaining steps still run, and the error is thrown only at the end. The
// lock is held throughout.
void resetPlatform(const Say& say) {
    UniqueFd lock = lockRestore([&] { say("  Waiting for a restore or reset that is running..."); });
    const std::string self = ownUnit();
    exec::ExecOptions quick, slow;
    quick.timeout = kHostToolLimit;
    slow.timeout = kStopLimit;
    int notStopped = 0, failures = 0;

    say("  Stopping containers...");
    auto machines = exec::RunCommand("machinectl", {"list", "--no-pager", "--no-legend"}, quick);
    if (exec::TimedOut(machines)) {
        ++notStopped;
        say("    Not stopped: machinectl not answering (" + *machines.error + ")");
    } else if (machines.ok()) {
        for (const std::string& line : text::lines(machines.output)) {
            auto f = text::fields(line);
            // A name starting with a dash would be read by machinectl as an option, so such a line
            // is skipped; the service list below is treated the same way.
            if (f.empty() || f[0][0] == '-') continue;
            auto r = exec::RunCommand("machinectl", {"stop", f[0]}, slow);
            if (r.ok()) {
                say("    Stopped: " + f[0]);
            } else {
                ++notStopped;
                say("    Not stopped: " + text::escapeControls(f[0]) + ": " + runReason(r));
            }
        }
    }

    say("  Stopping Zaro services...");
    auto units = unitctl::systemctl({"list-units", "--type=service", "--no-pager", "--no-legend"}, quick);
    if (!units.ok()) {
        ++notStopped;
        say("    Not stopped: the service list could not be read: " + runReason(units));
    } else {
        for (const std::string& line : text::lines(units.output)) {
            // The whole line is searched, so a match in a unit's description counts as well as one
            // in its name.
            if (!text::contains(line, "zaro") && !text::contains(line, "systemd-nspawn@")) continue;
            auto f = text::fields(line);
            // A failed unit's line begins with a status mark before its name.
            if (!f.empty() && (f[0] == "●" || f[0] == "*")) f.erase(f.begin());
            if (f.empty() || f[0][0] == '-') continue;
            const std::string& unit = f[0];
            // Stopping this unit would end the reset itself before anything is removed.
            if (unit == self) {
                say("    Skipped: " + unit + " (this reset runs in it)");
                continue;
            }
            auto stop = unitctl::systemctl({"stop", unit}, slow);
            auto disable = unitctl::systemctl({"disable", unit}, slow);
            // Disabling is tried even after a failed stop. A timeout is left as a failure, since
            // it does not tell whether there was anything to disable.
            if (!disable.ok() && !exec::TimedOut(disable)) {
                // A unit without a file to disable (transient, generated, its
                // file removed since it was loaded: "bad") is not a failure.
                auto state = unitctl::systemctl({"show", "-p", "UnitFileState", "--value", unit}, quick);
                const std::string st = text::trimSpace(state.output);
                if (state.ok() &&
                    (st.empty() || st == "transient" || st == "generated" || st == "static" || st == "bad")) {
                    disable.error.reset();
                }
            }
            if (stop.ok() && disable.ok()) {
                say("    Stopped & disabled: " + unit);
            } else {
                ++notStopped;
                say("    Not stopped & disabled: " + text::escapeControls(unit) + ": " +
                    runReason(stop.ok() ? disable : stop));
            }
        }
    }

    say("  Resetting configuration...");
    // The directory itself stays and only its entries go, one by one, so one that cannot be
    // removed does not keep the others. The state directory below is removed as a whole.
    if (fs::isDir(kConfigDir)) {
        std::vector<std::string> names;
        if (UniqueDir d = UniqueDir::open(kConfigDir)) {
            while (struct dirent* e = ::readdir(d.get())) {
                std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
        }
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            std::string path = std::string(kConfigDir) + "/" + n;
            try {
                fs::removeTree(path);
                say("    Removed: " + text::escapeControls(path));
            } catch (const std::exception& e) {
                ++failures;
                say("    Not removed: " + text::escapeControls(path) + ": " + e.what());
            }
        }
    }
    if (fs::isDir(kStateDir)) {
        try {
            fs::removeTree(kStateDir);
            say("    Cleared: /var/lib/zaro/state/");
        } catch (const std::exception& e) {
            ++failures;
            say(std::string("    Not cleared: /var/lib/zaro/state/: ") + e.what());
        }
    }
    // lexists also sees a dangling link, and unlink removes a link rather than its target. ENOENT
    // counts as success, because the file is gone either way.
    if (fs::lexists(kSysctlFile)) {
        if (::unlink(kSysctlFile) == 0 || errno == ENOENT) {
            say(std::string("    Removed: ") + kSysctlFile);
        } else {
            ++failures;
            say(std::string("    Not removed: ") + kSysctlFile + ": " + errnoText(errno));
        }
    }
    // What a killed restore left in the trees that stay (the store's refs).
    if (int n = removeRestoreLeftovers(); n > 0) {
        say("    Removed " + std::to_string(n) + " file(s) left by an interrupted restore");
    }
    net::deleteNftZaroTable();
    say("    Flushed: nftables zaro table");
    unitctl::systemctl({"daemon-reload"}, slow);
    // Two failed stops and one failed removal give "reset incomplete: 2 stop(s) failed, 1
    // removal(s) failed". By now everything that could be removed is gone.
    if (notStopped > 0 || failures > 0) {
        std::vector<std::string> parts;
        if (notStopped > 0) parts.push_back(std::to_string(notStopped) + " stop(s) failed");
        if (failures > 0) parts.push_back(std::to_string(failures) + " removal(s) failed");
        throw Error("reset incomplete: " + text::join(parts, ", "));
    }
}

}  // namespace zaro::system
