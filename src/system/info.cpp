// Host facts for `system info` and the checks of `system health`.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "system/system.h"
#include "unitctl/unitctl.h"

namespace zaro::system {

namespace {

// Gathers facts about the host from text files and small command-line tools, and runs a set of
// health checks. File readers go through eachLine and most tool calls through askHost, which sets
// a time limit. A source that fails mostly turns into a placeholder such as "(unknown)", so one
// missing tool does not spoil the report. collectSystemInfo fills the record that systemInfoValue
// turns into keyed output, while runHealthChecks stands apart and returns its own list.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kMaxFile = 4 * 1024 * 1024;

// Calls fn for each line of the file (a "\r" before the newline dropped)
// until it returns false; a line over 64 KiB ends the reading. False when
// the file cannot be opened.
template <typename Fn>
bool eachLine(const std::string& path, Fn&& fn) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return false;
    std::string data;
    char buf[16384];
    // Reads until end of file instead of trusting the file size, because files under /proc report
    // a size of 0. A read error also ends the loop, and the lines read so far are still used.
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxFile) break;
    }
    size_t pos = 0;
    while (pos < data.size()) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string::npos ? data.size() : nl;
        // Still true: the result tells whether the file opened, not whether all of it was visited.
        if (end - pos > kMaxLine) return true;
        std::string line = data.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!fn(line)) return true;
        pos = end + 1;
    }
    return true;
}

int availableProcessors() {
    // hardware_concurrency may return 0 when the count is not known; at least one processor is
    // reported.
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : static_cast<int>(n);
}

std::string unknownOr(const exec::RunResult& r) { return r.ok() ? r.output : "(unknown)"; }

// A host tool that answers a question: standard output only, within the time limit.
exec::RunResult askHost(const std::string& tool, const std::vector<std::string>& args) {
    exec::ExecOptions opts;
    opts.timeout = kHostToolLimit;
    return exec::RunCommandSilent(tool, args, opts);
}

}  // namespace

// Names the architecture the program was built for, which can differ from the machine it runs on.
const char* buildArch() {
#if defined(__x86_64__)
    return "amd64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv)
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string buildPlatform() { return std::string("linux/") + buildArch(); }

std::string readOSRelease(const std::string& path) {
    std::string result = "(unknown)";
    eachLine(path, [&](const std::string& line) {
        if (!text::startsWith(line, "PRETTY_NAME=")) return true;
        // "PRETTY_NAME=" is 12 characters long, so the rest is the value: PRETTY_NAME="Example
        // Linux 1" gives Example Linux 1. Returning false then stops at the first match.
        result = text::trim(line.substr(12), "\"");
        return false;
    });
    return result;
}

std::pair<std::string, int> readCPUInfo(const std::string& path) {
    std::string model;
    int count = 0;
    if (!eachLine(path, [&](const std::string& line) {
            if (!text::startsWith(line, "model name")) return true;
            // On x86 there is one "model name" line per logical processor, so the callback keeps
            // going to count them all while the first non-empty model is kept. Some architectures
            // print no such line; the count then comes from availableProcessors.
            ++count;
            auto colon = line.find(':');
            if (model.empty() && colon != std::string::npos) model = text::trimSpace(line.substr(colon + 1));
            return true;
        })) {
        return {"(unknown)", availableProcessors()};
    }
    return {model.empty() ? "(unknown)" : model, count == 0 ? availableProcessors() : count};
}

std::pair<std::string, std::string> readMemInfo(const std::string& path) {
    std::string total, avail;
    eachLine(path, [&](const std::string& line) {
        if (text::startsWith(line, "MemTotal:")) total = formatMemLine(line);
        if (text::startsWith(line, "MemAvailable:")) avail = formatMemLine(line);
        // Goes on while either figure is missing and stops as soon as both are found, so the rest
        // of the file is not visited.
        return total.empty() || avail.empty();
    });
    return {total.empty() ? "(unknown)" : total, avail.empty() ? "(unknown)" : avail};
}

std::string formatMemLine(const std::string& line) {
    auto f = text::fields(line);
    if (f.size() < 2) return text::trimSpace(line);
    long long kb = 0;
    // At most 18 digits always fit in a long long, so stoll cannot throw. A field that is not a
    // plain number leaves kb at 0.
    bool digits = !f[1].empty() && f[1].size() <= 18;
    for (char c : f[1]) digits = digits && c >= '0' && c <= '9';
    if (digits) kb = std::stoll(f[1]);
    char buf[64];
    // The figure is in kB, so 1048576 is one GB: 16384000 prints as "15.6 GB" and 2048 as "2 MB".
    // The comparisons are strict, so exactly 1024 stays "1024 kB".
    if (kb > 1048576) {
        std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(kb) / 1048576.0);
    } else if (kb > 1024) {
        std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(kb) / 1024.0);
    } else {
        std::snprintf(buf, sizeof buf, "%lld kB", kb);
    }
    return buf;
}

std::string diskInfoFromDf(const std::string& dfOutput) {
    auto lines = text::lines(dfOutput);
    if (lines.size() < 2) return "(unknown)";
    auto f = text::fields(lines[1]);
    if (f.size() < 4) return "(unknown)";
    return f[0] + " total, " + f[1] + " used, " + f[2] + " avail (" + f[3] + ")";
}

std::string readDiskInfo() {
    // The column order here must match the field positions diskInfoFromDf reads.
    auto r = askHost("df", {"-h", "--output=size,used,avail,pcent", "/"});
    if (!r.ok()) return "(unknown)";
    return diskInfoFromDf(r.output);
}

// Hands back the whole result instead of a string, so a caller can tell a failure from a release
// name.
exec::RunResult kernelRelease() { return askHost("uname", {"-r"}); }

SystemInfo collectSystemInfo(const BuildInfo& build) {
    SystemInfo s;
    s.Version = build.Version;
    s.BuildDate = build.BuildDate;
    s.GitCommit = build.GitCommit;
    s.Compiler = std::string("g++ ") + __VERSION__;
    s.Platform = buildPlatform();
    char host[256] = {};
    // The buffer starts zeroed and its last byte is withheld from gethostname, so a name cut short
    // is still terminated.
    s.Hostname = ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : "(unknown)";
    s.OS = readOSRelease();
    s.Kernel = unknownOr(kernelRelease());
    auto arch = askHost("uname", {"-m"});
    // The fallback uses another naming style: uname says "x86_64" where buildArch says "amd64".
    s.Arch = arch.ok() ? arch.output : buildArch();
    auto [model, cores] = readCPUInfo();
    s.CPU = model;
    s.CPUCores = cores;
    auto [total, avail] = readMemInfo();
    s.MemoryTotal = total;
    s.MemoryAvail = avail;
    s.Disk = readDiskInfo();
    s.Uptime = unknownOr(askHost("uptime", {"-p"}));
    return s;
}

// The keys are what readers of the output see, and some differ from the field names, such as
// memory_available for MemoryAvail.
Value systemInfoValue(const SystemInfo& s) {
    Value v = Value::object();
    v.append("version", s.Version);
    v.append("build_date", s.BuildDate);
    v.append("git_commit", s.GitCommit);
    v.append("compiler", s.Compiler);
    v.append("platform", s.Platform);
    v.append("hostname", s.Hostname);
    v.append("os", s.OS);
    v.append("kernel", s.Kernel);
    v.append("arch", s.Arch);
    v.append("cpu", s.CPU);
    v.append("cpu_cores", s.CPUCores);
    v.append("memory_total", s.MemoryTotal);
    v.append("memory_available", s.MemoryAvail);
    v.append("disk", s.Disk);
    v.append("uptime", s.Uptime);
    return v;
}

// Each block adds exactly one entry whatever happens, so the list always has five, in this order.
std::vector<HealthCheck> runHealthChecks() {
    std::vector<HealthCheck> checks;
    exec::ExecOptions limit;
    limit.timeout = kHostToolLimit;
    // Dereferences r.error, so use it only on a result that carries an error; the calls below come
    // after TimedOut has said yes.
    auto silent = [](const exec::RunResult& r, const std::string& tool) { return tool + " not answering (" + *r.error + ")"; };
    {
        // is-system-running exits non-zero for every state but "running":
        // the printed state is the answer.
        auto r = unitctl::systemctl({"is-system-running"}, limit);
        std::string state = text::trimSpace(r.output);
        if (exec::TimedOut(r)) {
            checks.push_back({"systemd", silent(r, "systemctl"), false});
        } else {
            // "degraded" means the system is up with some failed units, and it counts as healthy
            // here; the state is shown either way.
            checks.push_back({"systemd", state, state == "running" || state == "degraded"});
        }
    }
    {
        auto r = unitctl::systemctl({"is-active", kDaemonUnit}, limit);
        // Tested before r.ok(), or a systemctl that gave no answer would be reported as a stopped
        // daemon.
        if (exec::TimedOut(r)) {
            checks.push_back({"Zaro daemon", silent(r, "systemctl"), false});
        } else if (!r.ok()) {
            checks.push_back({"Zaro daemon", "not running", false});
        } else {
            checks.push_back({"Zaro daemon", r.output, r.output == "active"});
        }
    }
    {
        auto r = askHost("ip", {"link", "show", "type", "bridge"});
        int count = 0;
        if (r.ok()) {
            // ip prints "state" on the first line of each link, such as "state UP", so counting
            // those lines counts bridges and not their address lines.
            for (const std::string& line : text::lines(r.output)) count += text::contains(line, "state") ? 1 : 0;
        }
        if (exec::TimedOut(r)) {
            checks.push_back({"Network bridges", silent(r, "ip"), false});
        } else if (count > 0) {
            checks.push_back({"Network bridges", std::to_string(count) + " bridge(s) found", true});
        } else {
            checks.push_back({"Network bridges", "no bridges found", false});
        }
    }
    {
        std::vector<std::string> missing;
        for (const char* d : {"/var/lib/zaro", "/var/lib/machines"}) {
            if (!fs::isDir(d)) missing.push_back(d);
        }
        if (missing.empty()) {
            checks.push_back({"Data directories", "all present", true});
        } else {
            checks.push_back({"Data directories", "missing: " + text::join(missing, ", "), false});
        }
    }
    {
        auto r = askHost("machinectl", {"list", "--no-pager"});
        if (exec::TimedOut(r)) {
            checks.push_back({"Container runtime", silent(r, "machinectl"), false});
        } else {
            // Judged by the exit status alone; a host with no machines running still passes.
            checks.push_back({"Container runtime", r.ok() ? "machinectl available" : "machinectl unavailable", r.ok()});
        }
    }
    return checks;
}

}  // namespace zaro::system
