// The backup archive of the platform's configuration, the checks a restore
// puts every member through, and the factory reset.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "backend/rootpath.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "net/firewall.h"
#include "system/system.h"
#include "unitctl/unitctl.h"

namespace zaro::system {

namespace {

// The trees a restore may write, as archive member paths.
const std::vector<std::string>& restoreZones() {
    static const std::vector<std::string> kZones = {"etc/zaro", "var/lib/zaro/cas/refs", "var/lib/zaro/state"};
    return kZones;
}
const char* const kSysctlMember = "etc/sysctl.d/99-zaro.conf";

// The zone a member path lies in (the zone's root included), or nullptr.
const std::string* zoneOf(const std::string& path) {
    for (const std::string& z : restoreZones()) {
        if (text::startsWith(path, z) && (path.size() == z.size() || path[z.size()] == '/')) return &z;
    }
    return nullptr;
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Links `path` (an open file) into dir under stem.tar.gz, or the first free
// stem-N.tar.gz; never replaces an existing name.
std::string linkFree(int fileFd, const std::string& tmpName, int dirFd, const std::string& dir, const std::string& stem) {
    for (int n = 1; n < 1000; ++n) {
        std::string name = stem + (n == 1 ? "" : "-" + std::to_string(n)) + ".tar.gz";
        int r;
        if (tmpName.empty()) {
            std::string self = "/proc/self/fd/" + std::to_string(fileFd);
            r = ::linkat(AT_FDCWD, self.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
        } else {
            r = ::linkat(dirFd, tmpName.c_str(), dirFd, name.c_str(), 0);
        }
        if (r == 0) return dir + "/" + name;
        if (errno != EEXIST) throw Error("backup failed: " + pathError("link", dir + "/" + name, errno).message());
    }
    throw Error("backup failed: no free archive name for " + stem);
}

}  // namespace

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

std::string backupStem(time_t t) {
    struct tm tm {};
    ::localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return std::string("zaro-backup-") + buf;
}

std::string createBackup(const std::string& dir, const std::string& stem, const std::vector<BackupSource>& sources) {
    UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) throw Error("backup failed: " + pathError("open", dir, errno).message());
    // The archive holds every key and secret of /etc/zaro: 0600 from the
    // start, and nameless until tar has finished it.
    std::string tmpName;
    UniqueFd file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    std::string target;
    if (file) {
        target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file.get());
    } else {
        tmpName = "." + stem + ".tar.gz.tmp-" + std::to_string(::getpid());
        file.reset(::openat(dirFd.get(), tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) throw Error("backup failed: " + pathError("create", dir + "/" + tmpName, errno).message());
        target = dir + "/" + tmpName;
    }
    auto dropTemp = [&] {
        if (!tmpName.empty()) ::unlinkat(dirFd.get(), tmpName.c_str(), 0);
    };
    ::fchmod(file.get(), 0600);
    std::vector<std::string> args = {"-czf", target};
    for (const auto& s : sources) args.push_back(s.path);
    auto r = exec::RunCommand("tar", args);
    if (!r.ok()) {
        dropTemp();
        throw Error("backup failed: " + (r.output.empty() ? *r.error : r.output));
    }
    if (::fsync(file.get()) != 0) {
        int err = errno;
        dropTemp();
        throw Error("backup failed: " + sysError("fsync", err).message());
    }
    std::string path;
    try {
        path = linkFree(file.get(), tmpName, dirFd.get(), dir, stem);
    } catch (...) {
        dropTemp();
        throw;
    }
    dropTemp();
    ::fsync(dirFd.get());
    return path;
}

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
        std::string resolved = m.linkTarget[0] == '/' ? fs::clean(m.linkTarget).substr(1)
                                                      : fs::clean(parentOf(m.path) + "/" + m.linkTarget);
        if (!zoneOf(resolved)) return "link leads out of the platform's trees (" + m.linkTarget + ")";
    }
    if (m.type == MemberType::Hardlink && !zoneOf(m.linkTarget)) {
        return "hard link to a file outside the platform's trees (" + m.linkTarget + ")";
    }
    return "";
}

archive::Limits restoreLimits() {
    archive::Limits l;
    l.maxEntries = 2'000'000;
    l.maxMemberBytes = uint64_t(1) << 30;
    l.maxTotalBytes = uint64_t(16) << 30;
    return l;
}

void resetPlatform(const Say& say) {
    say("  Stopping containers...");
    auto machines = exec::RunCommand("machinectl", {"list", "--no-pager", "--no-legend"});
    if (machines.ok()) {
        for (const std::string& line : text::lines(machines.output)) {
            auto f = text::fields(line);
            if (f.empty() || f[0][0] == '-') continue;
            exec::RunCommand("machinectl", {"stop", f[0]});
            say("    Stopped: " + f[0]);
        }
    }

    say("  Stopping Zaro services...");
    auto units = unitctl::systemctl({"list-units", "--type=service", "--no-pager", "--no-legend"});
    if (units.ok()) {
        for (const std::string& line : text::lines(units.output)) {
            if (!text::contains(line, "zaro") && !text::contains(line, "systemd-nspawn@")) continue;
            auto f = text::fields(line);
            // A failed unit's line begins with a status mark before its name.
            if (!f.empty() && (f[0] == "●" || f[0] == "*")) f.erase(f.begin());
            if (f.empty() || f[0][0] == '-') continue;
            unitctl::unitVerb("stop", f[0]);
            unitctl::unitVerb("disable", f[0]);
            say("    Stopped & disabled: " + f[0]);
        }
    }

    int failures = 0;
    say("  Resetting configuration...");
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
                backend::removeTree(path);
                say("    Removed: " + path);
            } catch (const std::exception& e) {
                ++failures;
                say("    Not removed: " + path + ": " + e.what());
            }
        }
    }
    if (fs::isDir(kStateDir)) {
        try {
            backend::removeTree(kStateDir);
            say("    Cleared: /var/lib/zaro/state/");
        } catch (const std::exception& e) {
            ++failures;
            say(std::string("    Not cleared: /var/lib/zaro/state/: ") + e.what());
        }
    }
    if (fs::lexists(kSysctlFile)) {
        if (::unlink(kSysctlFile) == 0 || errno == ENOENT) {
            say(std::string("    Removed: ") + kSysctlFile);
        } else {
            ++failures;
            say(std::string("    Not removed: ") + kSysctlFile + ": " + errnoText(errno));
        }
    }
    net::deleteNftZaroTable();
    say("    Flushed: nftables zaro table");
    unitctl::daemonReload();
    if (failures > 0) throw Error("reset incomplete: " + std::to_string(failures) + " removal(s) failed");
}

}  // namespace zaro::system
