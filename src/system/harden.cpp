// The recorded operating mode and the kernel hardening settings file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "system/system.h"
#include "tune/tune.h"

namespace zaro::system {

namespace {

// Keeps the one-word operating mode in a file, and finds, vets and parses the kernel settings file
// without applying any setting. For settings, the path runs from hardeningConfCandidates through
// findHardeningConf to parseSysctlConf, which checks who can change the file before it passes the
// text to parseSysctlText. The mode functions are separate from this and fall back to "standalone"
// when nothing can be read.
constexpr const char* kHardeningName = "90-torvane-hardening.conf";
constexpr size_t kMaxConf = 1 << 20;
constexpr size_t kMaxConfLine = 64 * 1024;

// Root's, and writable by nobody else: a file any other account could
// change would let it choose kernel settings applied as root.
void checkRootOnly(const struct stat& st, const std::string& what, const std::string& path) {
    if (st.st_uid != 0) throw Error(what + " " + path + " is not owned by root");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) throw Error(what + " " + path + " is writable by group or others");
}

// Works on the text alone: "/etc/a.conf" gives "/etc", "/a.conf" gives "/", and a bare "a.conf"
// gives ".".
std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string readMode(const std::string& path) {
    std::string mode;
    try {
        // O_NONBLOCK keeps the open from hanging if the path turns out to be a FIFO with no
        // writer.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) return "standalone";
        char buf[256];
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) mode = text::trimSpace(std::string_view(buf, static_cast<size_t>(n)));
    } catch (...) {
        // A mode file that cannot be read names no mode: the default.
        return "standalone";
    }
    // The word is returned as found, not checked against the three that normalizeMode accepts, so
    // callers must be ready for others.
    return mode.empty() ? "standalone" : mode;
}

// Case is folded but spaces are not trimmed: "Production" is accepted, " production" throws.
std::string normalizeMode(const std::string& word) {
    std::string mode = text::toLower(word);
    if (mode != "production" && mode != "development" && mode != "standalone") {
        throw Error("invalid mode: " + mode + " (use production, development, or standalone)");
    }
    return mode;
}

void writeMode(const std::string& mode, const std::string& path) {
    // The directory must exist before the file can be written in it. The mode itself is stored
    // unchecked; the added newline is trimmed again by readMode.
    withContext("failed to create config directory", [&] { fs::mkdirAll(dirOf(path), 0755); });
    withContext("failed to write mode", [&] { fs::writeFileAtomic(path, mode + "\n", 0644); });
}

const std::set<std::string>& hardeningDevSkipKeys() {
    static const std::set<std::string> kKeys = {
        "kernel.dmesg_restrict",        "kernel.kptr_restrict",   "kernel.perf_event_paranoid",
        "kernel.yama.ptrace_scope",     "kernel.unprivileged_bpf_disabled", "net.core.bpf_jit_harden",
        "kernel.panic_on_oops",
    };
    return kKeys;
}

std::vector<std::string> hardeningConfCandidates() {
    std::vector<std::string> out = {std::string("/etc/zaro/sysctl/") + kHardeningName,
                                    std::string("/usr/share/zaro/configs/sysctl/") + kHardeningName};
    char exe[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    // readlink does not terminate the buffer, so the length n bounds the string. A program at
    // /opt/z/bin/zaro adds /opt/z/bin/configs/sysctl and then /opt/z/configs/sysctl; if the link
    // cannot be read, just the two fixed places remain.
    if (n > 0) {
        std::string dir = dirOf(std::string(exe, static_cast<size_t>(n)));
        out.push_back(dir + "/configs/sysctl/" + kHardeningName);
        out.push_back(dirOf(dir) + "/configs/sysctl/" + kHardeningName);
    }
    return out;
}

// The first existing candidate wins, so the order of the list is the precedence. Only existence is
// tested here; ownership is left to parseSysctlConf.
std::string findHardeningConf(const std::vector<std::string>& candidates) {
    for (const std::string& c : candidates) {
        if (fs::exists(c)) return c;
    }
    return "";
}

std::vector<sysctlSetting> parseSysctlText(const std::string& data) {
    std::vector<sysctlSetting> out;
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl;
        if (end - pos > kMaxConfLine) throw Error("line too long (over 64 KiB)");
        std::string line = text::trimSpace(std::string_view(data).substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first "=", so "a = b = c" yields key "a" and value "b = c". Lines without
        // "=" are skipped, and a repeated key is kept each time, in file order.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        sysctlSetting s{text::trimSpace(line.substr(0, eq)), text::trimSpace(line.substr(eq + 1))};
        tune::checkSysctlKey(s.Key);
        tune::checkSysctlValue(s.Key, s.Value);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<sysctlSetting> parseSysctlConf(const std::string& path) {
    char resolved[PATH_MAX];
    // Links are resolved first so that the ownership checks below look at the real file and its
    // real directory; O_NOFOLLOW then refuses a link put at the final name after that.
    if (!::realpath(path.c_str(), resolved)) throw pathError("open", path, errno);
    std::string real = resolved;
    UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) throw pathError("open", path, errno);
    // Checked on the open descriptor, so the file examined is the same one that is read.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw pathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw Error(path + " is not a regular file");
    checkRootOnly(st, "settings file", real);
    struct stat dst {};
    std::string dir = dirOf(real);
    // Whoever can write the directory could replace the file by renaming another over it, so the
    // directory must pass the same check.
    if (::stat(dir.c_str(), &dst) != 0) throw pathError("stat", dir, errno);
    checkRootOnly(dst, "directory", dir);
    if (static_cast<size_t>(st.st_size) > kMaxConf) throw Error(path + " is larger than 1 MiB");
    std::string data;
    data.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw pathError("read", path, errno);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    // A file that shrank after fstat ends the loop early; this drops the unread zero bytes.
    data.resize(got);
    return parseSysctlText(data);
}

std::string getSysctlValue(const std::string& key, tune::Deadline deadline) {
    auto r = tune::sysctlValue(key, deadline);
    return r.ok() ? r.output : "(unavailable)";
}

// Collapses runs of whitespace, so "4096\t87380  6291456" becomes "4096 87380 6291456" and values
// can be compared whatever their spacing.
std::string sysctlWords(const std::string& value) { return text::join(text::fields(value), " "); }

}  // namespace zaro::system
