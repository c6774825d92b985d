/*
 * Reads and changes kernel parameters, CPU governors and unit properties, either through host
 * tools run as child processes or directly through /proc and /sys files. Names and values are
 * checked by separate functions that the caller runs before the sysctl wrappers, which check
 * nothing themselves. Failures arrive in two ways: tool runs hand back a RunResult to inspect,
 * while the checks and the file helpers that cannot do their work throw. Apart from two tables
 * built on first use, no state outlives a call, so each result reflects the host at that moment.
 */
#include "tune/tune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/syserror.h"
#include "base/text.h"
#include "unitctl/unitctl.h"
#include "unitfile/unitfile.h"
#include "validate/name.h"

namespace zaro::tune {

namespace {

bool keyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string sysctlPath() { return exec::FindBinary("sysctl"); }

// Sets both bounds: kToolLimit for this one run, and the moment shared by all runs of a command
// when the caller passes one. An empty deadline leaves only the per-run limit.
exec::ExecOptions tuneToolLimit(Deadline deadline = {}) {
    exec::ExecOptions opts;
    opts.timeout = kToolLimit;
    opts.deadline = deadline;
    return opts;
}

}  // namespace

// Only the start of a line counts, so an echoed setting such as "kernel.x = sysctl: y" is not
// taken for an error.
bool writeRefused(const std::string& output) {
    for (const std::string& line : text::lines(output)) {
        if (text::startsWith(line, "sysctl: ")) return true;
    }
    return false;
}

// Built once, on the first call; the map lives until the program ends, so references into it stay
// valid. It iterates alphabetically, from "balanced" to "web-server", which is why the display
// order is a list of its own.
const std::map<std::string, TuneProfile>& tuneProfiles() {
    static const std::map<std::string, TuneProfile> kProfiles = [] {
        std::vector<TuneProfile> list = {
            {"web-server",
             "Optimized for high-concurrency web serving",
             {{"net.core.somaxconn", "65535"},
              {"net.ipv4.tcp_max_syn_backlog", "65535"},
              {"net.ipv4.tcp_tw_reuse", "1"},
              {"vm.swappiness", "10"},
              {"net.core.rmem_max", "16777216"},
              {"net.core.wmem_max", "16777216"}}},
            {"database",
             "Optimized for database workloads (low swap, large shared memory)",
             {{"vm.swappiness", "1"},
              {"vm.dirty_ratio", "15"},
              {"vm.dirty_background_ratio", "5"},
              {"vm.overcommit_memory", "0"},
              {"net.core.somaxconn", "65535"},
              {"fs.file-max", "2097152"},
              {"kernel.shmmax", "68719476736"}}},
            {"compute",
             "Optimized for CPU-intensive batch processing",
             {{"vm.swappiness", "10"},
              {"kernel.sched_min_granularity_ns", "10000000"},
              {"kernel.sched_wakeup_granularity_ns", "15000000"}}},
            {"latency-sensitive",
             "Ultra-low latency (real-time, gaming, HFT)",
             {{"vm.swappiness", "0"}, {"net.ipv4.tcp_low_latency", "1"}, {"kernel.sched_min_granularity_ns", "1000000"}}},
            {"balanced",
             "Balanced performance and resource usage",
             {{"vm.swappiness", "60"}, {"net.core.somaxconn", "4096"}}},
        };
        std::map<std::string, TuneProfile> m;
        // The pair builds its key before its value, so p.Name is copied before p is moved from.
        for (auto& p : list) m.emplace(p.Name, std::move(p));
        return m;
    }();
    return kProfiles;
}

// Must be kept in step with the table by hand: a profile added only there is found by findProfile
// but missing from the names its error message offers.
const std::vector<std::string>& tuneProfileOrder() {
    static const std::vector<std::string> kOrder = {"web-server", "database", "compute", "latency-sensitive",
                                                   "balanced"};
    return kOrder;
}

const TuneProfile& findProfile(const std::string& name) {
    auto it = tuneProfiles().find(name);
    if (it == tuneProfiles().end()) {
        throw Error("unknown profile: " + name + " (available: " + text::join(tuneProfileOrder(), ", ") + ")");
    }
    return it->second;
}

// Does not throw for an unknown name: that gives the same empty list as "balanced", so validate
// the name with findProfile first.
std::vector<std::pair<std::string, std::string>> profileCgroupProperties(const std::string& name) {
    if (name == "web-server") return {{"MemoryMax", "80%"}};
    if (name == "database") return {{"MemoryMax", "90%"}, {"IOWeight", "500"}};
    if (name == "compute") return {{"CPUWeight", "500"}};
    if (name == "latency-sensitive") return {{"CPUWeight", "800"}, {"MemoryMax", "90%"}};
    return {};
}

void checkSysctlKey(const std::string& key) {
    auto refuse = [&](const std::string& why) { return Error("invalid kernel parameter " + text::quote(key) + ": " + why); };
    if (key.empty()) throw refuse("empty name");
    // sysctlValue and sysctlShow pass the key as an argument of its own, where a leading "-" would
    // be read as an option.
    if (key[0] == '-') throw refuse("must not begin with \"-\"");
    if (key.size() > 512) throw refuse("name too long");
    // True while the current part has no character yet. In "net..core" the first dot sets it again
    // and the second dot then finds it true and is refused; starting at true refuses a leading
    // separator the same way.
    bool partEmpty = true;
    for (char c : key) {
        if (c == '.' || c == '/') {
            if (partEmpty) throw refuse("empty part");
            partEmpty = true;
        } else if (keyChar(c)) {
            partEmpty = false;
        } else {
            throw refuse("only letters, digits, \"_\" and \"-\" in parts joined by \".\" or \"/\"");
        }
    }
    // A trailing separator, as in "vm.", has no later character to expose it inside the loop.
    if (partEmpty) throw refuse("empty part");
}

// Refusing newlines matters to persistSysctl, where one would start a second setting line. The
// loop reads unsigned bytes so that those from 0x80 up, as in UTF-8 text, are not negative and
// mistaken for control characters. An empty value passes.
void checkSysctlValue(const std::string& key, const std::string& value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            throw Error("invalid value for " + key + ": " + text::quote(value) + " holds a control character");
        }
    }
}

// Call this once per command and hand the same result to each run; calling it per key would
// restart the allowance. The steady clock keeps changes of the wall time from moving the deadline.
Deadline sysctlDeadline() { return std::chrono::steady_clock::now() + kCommandLimit; }

exec::RunResult sysctlWrite(const std::string& key, const std::string& value, Deadline deadline) {
    auto r = exec::RunCommand(sysctlPath(), {"-w", key + "=" + value}, tuneToolLimit(deadline));
    // procps exits 0 when the kernel answers a write with EINVAL and says so
    // only in its report: a write counts as done only without that report.
    if (r.ok() && writeRefused(r.output)) r.error = "sysctl reported an error";
    return r;
}

exec::RunResult sysctlValue(const std::string& key, Deadline deadline) {
    return exec::RunCommandSilent(sysctlPath(), {"-n", key}, tuneToolLimit(deadline));
}

exec::RunResult sysctlAll() { return exec::RunCommand(sysctlPath(), {"-a"}, tuneToolLimit()); }

exec::RunResult sysctlAllAttached() { return exec::RunCommandWithOutput(sysctlPath(), {"-a"}); }

exec::RunResult sysctlShow(const std::string& key, std::ostream& out, std::ostream& err) {
    return exec::RunCommandShown(sysctlPath(), {key}, out, err, tuneToolLimit());
}

// Only appends: persisting a key twice leaves two lines, the newer one last. The descriptor must
// stay open until the write is done, because closing it gives up the lock.
void persistSysctl(const std::string& path, const std::string& key, const std::string& value) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) throw pathError("open", path, errno);
    // One write of the whole line under the file's own lock: parallel
    // appends never interleave.
    fs::lockDescriptor(fd.get(), path);
    std::string line = key + " = " + value + "\n";
    ssize_t n = ::write(fd.get(), line.data(), line.size());
    if (n < 0) throw pathError("write", path, errno);
    if (static_cast<size_t>(n) != line.size()) throw Error("write " + path + ": short write");
}

lineScanner newLineScanner(int fd) { return lineScanner(fd); }

// The unread bytes are those from start_ up to filled_. Each pass first serves a complete line
// from them, and otherwise reads more and tries again. False means nothing is left to hand out; a
// read error ends the loop just as end of file does, so callers cannot tell them apart.
bool lineScanner::Scan() {
    for (;;) {
        if (start_ < filled_) {
            auto* begin = buf_.data() + start_;
            auto* nl = static_cast<char*>(std::memchr(begin, '\n', filled_ - start_));
            if (nl) {
                line_.assign(begin, nl);
                // Skips the newline itself: with "a: 1\nb: 2" buffered, nl is at index 4 and the
                // next line starts at 5.
                start_ = static_cast<size_t>(nl - buf_.data()) + 1;
                return true;
            }
        }
        // Moves the unfinished line to the front so the read below can use all the remaining room.
        // Without this, a line starting late in the buffer would be split although it fits.
        if (start_ > 0) {
            std::memmove(buf_.data(), buf_.data() + start_, filled_ - start_);
            filled_ -= start_;
            start_ = 0;
        }
        if (buf_.empty()) buf_.resize(kBufferSize);
        ssize_t n = 0;
        // With a full buffer the read is skipped and n stays 0, which leads to the branch that
        // returns the buffer as a piece.
        if (filled_ < buf_.size()) {
            do {
                n = ::read(fd_, buf_.data() + filled_, buf_.size() - filled_);
            } while (n < 0 && errno == EINTR);
        }
        if (n > 0) {
            filled_ += static_cast<size_t>(n);
            continue;
        }
        // Reached with a last line lacking its newline or with a full buffer. A line of 10000
        // bytes thus comes back as 8192 bytes and then 1808.
        if (filled_ > 0) {
            line_.assign(buf_.data(), filled_);
            filled_ = start_ = 0;
            return true;
        }
        return false;
    }
}

// Splits at the first colon and trims both sides. Lines without a colon are skipped, and a
// repeated name keeps its last value.
std::map<std::string, std::string> readMeminfoFields(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw pathError("open", path, errno);
    std::map<std::string, std::string> fields;
    lineScanner sc(fd.get());
    while (sc.Scan()) {
        const std::string& line = sc.text();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        fields[text::trimSpace(line.substr(0, colon))] = text::trimSpace(line.substr(colon + 1));
    }
    return fields;
}

// "[mq-deadline] none" gives active "mq-deadline" and both words as available, in file order and
// without brackets.
SchedulerInfo parseScheduler(const std::string& content) {
    SchedulerInfo info;
    for (const std::string& word : text::fields(content)) {
        if (word.size() >= 2 && word.front() == '[' && word.back() == ']') {
            std::string bare = text::trim(word, "[]");
            info.active = bare;
            info.available.push_back(bare);
        } else {
            info.available.push_back(word);
        }
    }
    if (info.active.empty()) info.active = "none";
    return info;
}

// "2M" is lowered to "2m" and gives 2 * 1024 = 2048; "2048kB" loses its "b" and gives 2048 * 1. A
// number without a unit is refused, as is a space before the unit.
std::optional<long long> hugepageSizeKB(const std::string& size) {
    std::string s = text::toLower(text::trimSpace(size));
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // Twelve digits keep std::stoll in range and also the product below: 999999999999 * 1048576 is
    // about 1.05e18, under the long long limit of about 9.2e18.
    if (i == 0 || i > 12) return std::nullopt;
    long long n = std::stoll(s.substr(0, i));
    std::string unit = s.substr(i);
    if (unit.size() == 2 && unit[1] == 'b') unit.pop_back();
    long long mult;
    if (unit == "k") mult = 1;
    else if (unit == "m") mult = 1024;
    else if (unit == "g") mult = 1024 * 1024;
    else return std::nullopt;
    if (n <= 0) return std::nullopt;
    return n * mult;
}

std::optional<long long> defaultHugepageKB(const std::map<std::string, std::string>& meminfo) {
    auto it = meminfo.find("Hugepagesize");
    if (it == meminfo.end()) return std::nullopt;
    auto f = text::fields(it->second);
    if (f.empty()) return std::nullopt;
    std::string unit = f.size() > 1 ? f[1] : "kB";
    // Joined without the space, since hugepageSizeKB takes none: "2048 kB" becomes "2048kB".
    return hugepageSizeKB(f[0] + unit);
}

std::string hugepageCountFile(const std::string& hugepagesDir, long long kb) {
    return hugepagesDir + "/hugepages-" + std::to_string(kb) + "kB/nr_hugepages";
}

// The text goes out in a single write because sysfs takes each write as a complete value;
// continuing after a short one would submit the rest as a new value.
void writeExisting(const std::string& path, const std::string& text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY));
    if (!fd) throw pathError("open", path, errno);
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) throw pathError("write", path, errno);
    if (static_cast<size_t>(n) != text.size()) throw Error("write " + path + ": short write");
}

// A return of 0 is not an exception, so callers must look at the count: it also results when the
// kernel refuses the governor's name on every CPU.
int setGovernor(const std::string& cpuDir, const std::string& governor) {
    UniqueDir dir = UniqueDir::open(cpuDir.c_str());
    if (!dir) throw Error("could not read CPU directory: " + pathError("open", cpuDir, errno).message());
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir.get())) {
        std::string name = d->d_name;
        // Only cpu<N>: "cpufreq", "cpuidle" and the like share the prefix.
        if (name.size() > 3 && name.compare(0, 3, "cpu") == 0 &&
            std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            names.push_back(name);
        }
    }
    // Text order, so cpu10 comes before cpu2; it makes the order of writes independent of readdir.
    std::sort(names.begin(), names.end());
    int ok = 0;
    for (const std::string& name : names) {
        try {
            writeExisting(cpuDir + "/" + name + "/cpufreq/scaling_governor", governor);
            ++ok;
        } catch (const Error&) {
            // Counted, not reported: CPUs without frequency scaling refuse.
        }
    }
    return ok;
}

std::string resolveWorkloadUnitWith(const std::string& name, const std::function<bool(const std::string&)>& isMachine) {
    if (text::endsWith(name, ".service") || text::endsWith(name, ".scope") || text::endsWith(name, ".slice")) {
        unitfile::checkUnitName("unit", name);
        return name;
    }
    // Must come before isMachine, which in resolveWorkloadUnit passes the name to machinectl.
    validate::WorkloadName(name);
    if (isMachine(name)) return "systemd-nspawn@" + name + ".service";
    std::string unit = name + ".service";
    unitfile::checkUnitName("unit", unit);
    return unit;
}

// Any failure of machinectl, a timeout included, counts as "not a machine", and the name then
// resolves to <name>.service.
std::string resolveWorkloadUnit(const std::string& name) {
    return resolveWorkloadUnitWith(
        name, [](const std::string& n) { return exec::RunCommandSilent("machinectl", {"show", n}, tuneToolLimit()).ok(); });
}

// No --runtime is passed, so systemd keeps the property across reboots.
exec::RunResult setUnitProperty(const std::string& unit, const std::string& property, const std::string& value) {
    return unitctl::systemctl({"set-property", unit, property + "=" + value});
}

// Each ethtool run has its own time limit and no shared deadline, so several silent interfaces add
// up. An unreadable directory gives the same empty result as no answer.
std::optional<std::pair<std::string, std::string>> firstOffloadAnswer(const std::string& netDir) {
    UniqueDir dir = UniqueDir::open(netDir.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (struct dirent* d = ::readdir(dir.get())) {
        std::string name = d->d_name;
        if (name == "." || name == ".." || name == "lo" || name[0] == '-') continue;
        // Leaves out entries that are not interfaces, such as the bonding_masters file, which has
        // no "type" beneath it.
        if (::access((netDir + "/" + name + "/type").c_str(), F_OK) != 0) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        auto r = exec::RunCommandSilent("ethtool", {"-k", name}, tuneToolLimit());
        if (r.ok()) return std::make_pair(name, r.output);
    }
    return std::nullopt;
}

}  // namespace zaro::tune
