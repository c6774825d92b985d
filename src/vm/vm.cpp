#include "vm/vm.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/outfile.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "base/value.h"
#include "base/yaml.h"
#include "unitfile/unitfile.h"
#include "vm/paths.h"

namespace zaro::vm {

namespace {

// The largest count whose CPUQuota= (count*100 percent) systemd still reads.
constexpr int64_t kMaxCPUs = 214748;
// The longest name whose unit file "zaro-vm@<name>.service" (16 more
// characters) can still be written: its temporary ".<file>.tmp-XXXXXX" (12
// more) must fit in one file name of 255 bytes, the limit of unit names too.
constexpr size_t kMaxVMName = 255 - 16 - 12;
// The longest name a new VM may have: systemd runs the unit only when the
// private /tmp it makes for it, "systemd-private-<32 hex>-<unit>-<6>", is
// one file name of 255 bytes; a longer one fails every start (and the unit
// restarts without end).
constexpr size_t kMaxNewVMName = 255 - std::char_traits<char>::length("systemd-private-") - 32 - 1 -
                                 std::char_traits<char>::length("zaro-vm@.service") - 1 - 6;
static_assert(kMaxNewVMName == 183);

__extension__ using Wide = unsigned __int128;

bool isDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Digits only, at most maxDigits of them, as a number (no sign, no spaces).
std::optional<uint64_t> decimal(std::string_view s, size_t maxDigits) {
    if (s.empty() || s.size() > maxDigits) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v;
}

// A percentage of the host's memory as systemd reads it: above 0, at most
// 100, with at most two decimals.
bool validMemoryPercent(std::string_view num) {
    auto dot = num.find('.');
    std::string_view whole = num.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
    if (dot != std::string_view::npos && (frac.empty() || frac.size() > 2)) return false;
    // A leading zero might be read as an octal number.
    if (whole.size() > 1 && whole.front() == '0') return false;
    auto w = decimal(whole, 3);
    auto f = frac.empty() ? std::optional<uint64_t>(0) : decimal(frac, 2);
    if (!w || !f) return false;
    uint64_t permyriad = *w * 100 + (frac.size() == 1 ? *f * 10 : *f);
    return permyriad > 0 && permyriad <= 10000;
}

// A byte count with an optional K/M/G/T/P/E suffix (powers of 1024) and
// decimals, as systemd reads it: with decimals the next whole count must
// still fit in 64 bits, and the result is at least one byte and below
// 2^64-1, which systemd takes as "no limit".
bool validMemoryBytes(std::string_view num, unsigned shift) {
    auto dot = num.find('.');
    std::string_view whole = num.substr(0, dot);
    std::string_view frac = dot == std::string_view::npos ? std::string_view() : num.substr(dot + 1);
    if (dot != std::string_view::npos && frac.empty()) return false;
    auto w = decimal(whole, 20);
    auto f = frac.empty() ? std::optional<uint64_t>(0) : decimal(frac, 19);
    if (!w || !f) return false;
    if (whole.size() == 20 && whole > "18446744073709551615") return false;
    constexpr Wide kMax = std::numeric_limits<uint64_t>::max();
    Wide factor = static_cast<Wide>(1) << shift;
    if ((static_cast<Wide>(*w) + (*f > 0 ? 1 : 0)) * factor > kMax) return false;
    Wide scale = 1;
    for (size_t i = 0; i < frac.size(); ++i) scale *= 10;
    Wide bytes = static_cast<Wide>(*w) * factor + static_cast<Wide>(*f) * factor / scale;
    return bytes >= 1 && bytes < kMax;
}

// What MemoryMax= takes and keeps: a byte count, a percentage or
// "infinity". Anything else systemd drops with a warning, and the VM would
// run without its limit.
bool validMemory(const std::string& m) {
    if (m == "infinity") return true;
    if (m.empty()) return false;
    std::string_view num = m;
    char last = num.back();
    if (last == '%') return validMemoryPercent(num.substr(0, num.size() - 1));
    static constexpr std::string_view kSuffixes = "KMGTPE";
    if (auto i = kSuffixes.find(last); i != std::string_view::npos)
        return validMemoryBytes(num.substr(0, num.size() - 1), 10 * static_cast<unsigned>(i + 1));
    return validMemoryBytes(num, 0);
}

Value configValue(const VMConfig& c) {
    Value v = Value::object();
    v.set("name", c.name)
        .set("image", c.image)
        .set("kernel", c.kernel)
        .set("memory", c.memory)
        .set("cpu", c.cpu)
        .set("type", c.type)
        .set("strand_profile", c.strandProfile)
        .set("network", c.network)
        .set("created", c.created);
    return v;
}

std::string textField(const YAML::Node& node, const char* key) {
    YAML::Node v = node[key];
    if (!v || v.IsNull()) return "";
    if (!v.IsScalar()) throw Error(fmt::format("yaml: cannot unmarshal {} into field {}", "non-scalar", key));
    return v.Scalar();
}

VMConfig decodeVMConfig(const std::string& data) {
    YAML::Node node = yaml::parse(data);
    VMConfig c;
    if (!node || node.IsNull()) return c;
    if (!node.IsMap()) throw Error("yaml: cannot unmarshal document into VMConfig");
    c.name = textField(node, "name");
    c.image = textField(node, "image");
    c.kernel = textField(node, "kernel");
    c.memory = textField(node, "memory");
    c.type = textField(node, "type");
    c.strandProfile = textField(node, "strand_profile");
    c.network = textField(node, "network");
    c.created = textField(node, "created");
    if (YAML::Node cpu = node["cpu"]; cpu && !cpu.IsNull()) {
        try {
            c.cpu = cpu.as<int64_t>();
        } catch (const YAML::Exception&) {
            throw Error("yaml: cannot unmarshal " + text::quote(cpu.IsScalar() ? cpu.Scalar() : "") +
                        " into field cpu of type int");
        }
    }
    return c;
}

// The process lives in mount, network and PID namespaces other than ours.
// Only then does entering them reach a guest: a runtime that kept the
// host's namespaces would have a command meant for the VM act on this host.
bool inNamespacesOfItsOwn(const std::string& pid) {
    for (const char* ns : {"mnt", "net", "pid"}) {
        struct stat self {}, other {};
        if (::stat((std::string("/proc/self/ns/") + ns).c_str(), &self) != 0) return false;
        if (::stat(("/proc/" + pid + "/ns/" + ns).c_str(), &other) != 0) return false;
        if (self.st_dev == other.st_dev && self.st_ino == other.st_ino) return false;
    }
    return true;
}

std::string ipAddressesIn(const std::string& pid) {
    if (!isDigits(pid) || !inNamespacesOfItsOwn(pid)) return "";
    auto r = exec::RunCommandSilent("nsenter", {"--target", pid, "-n", "ip", "-4", "-o", "addr", "show", "scope",
                                                "global"});
    if (!r.ok()) return "";
    return scanInetAddress(r.output);
}

// The leader of the machine named after the VM, when the VM's own unit runs
// that machine; "" for a machine of the same name that something else runs.
std::string machineLeader(const std::string& name) {
    auto r = exec::RunCommandSilent("machinectl", {"show", "-p", "Leader", "-p", "Unit", "--", name});
    if (!r.ok()) return "";
    std::string leader, unit;
    for (const std::string& line : text::split(r.output, "\n")) {
        std::string l = text::trimSpace(line);
        if (text::startsWith(l, "Leader=")) leader = l.substr(7);
        if (text::startsWith(l, "Unit=")) unit = l.substr(5);
    }
    if (unit != unitName(name) + ".service" || !isDigits(leader) || leader == "0") return "";
    return leader;
}

void systemctl(const std::vector<std::string>& args) { exec::RunCommandSilent("systemctl", args); }

}  // namespace

const std::vector<std::string>& kernelProfiles() {
    static const std::vector<std::string> kProfiles{"server", "desktop", "rt", "minimal", "dev", "ml"};
    return kProfiles;
}

VMConfig defaultVMConfig(const std::string& name) {
    VMConfig c;
    c.name = name;
    c.image = "zaro/server";
    c.kernel = "kernel-server";
    c.memory = "256M";
    c.cpu = 1;
    c.type = "vm";
    return c;
}

void checkVMName(const std::string& name) {
    // The name is a directory, a unit instance and a machine name at once.
    bool ok = fs::safeComponent(name) && std::all_of(name.begin(), name.end(), unitfile::unitNameChar);
    if (ok && name.size() > kMaxVMName) {
        throw Error(fmt::format("invalid VM name {}: longer than {} characters", text::quote(name), kMaxVMName));
    }
    if (!ok) {
        throw Error(fmt::format("invalid VM name {}: must be one path component of letters, digits, "
                                "'.', '_', ':' or '-'",
                                text::quote(name)));
    }
}

void checkNewVMName(const std::string& name) {
    checkVMName(name);
    if (name.size() > kMaxNewVMName) {
        throw Error(fmt::format("invalid VM name {}: longer than {} characters, the most systemd can run a unit of",
                                text::quote(name), kMaxNewVMName));
    }
}

void checkEnvEntries(const std::vector<std::string>& env) {
    for (const std::string& e : env) {
        // One variable per line: a newline would smuggle in another one.
        if (std::any_of(e.begin(), e.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
            throw Error("invalid environment value " + text::quote(e) + ": control characters are not allowed");
    }
}

std::string vmDir(const std::string& name) { return fs::joinBeneath(kVMsDir, name); }

std::string unitPath(const std::string& name) {
    return fs::joinBeneath(kUnitDir, "zaro-vm@" + name + ".service");
}

std::string unitName(const std::string& name) { return "zaro-vm@" + name; }

namespace {

// A directory `name` beneath dirFd, made (0755) when `create` and missing,
// opened without following a link; `shown` names it in errors.
UniqueFd openVMSubdir(int dirFd, const std::string& name, const std::string& shown, bool create) {
    if (create && ::mkdirat(dirFd, name.c_str(), 0755) != 0 && errno != EEXIST) throw pathError("mkdir", shown, errno);
    UniqueFd fd = fs::openat2(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                              RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!fd) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR) throw Error("refusing to use " + shown + ": it is not a directory");
        throw pathError("open", shown, err);
    }
    return fd;
}

}  // namespace

UniqueFd openVMDir(const std::string& name, bool create) {
    checkVMName(name);
    if (create) fs::mkdirAll(kVMsDir, 0755);
    UniqueFd vms = fs::openat2(AT_FDCWD, kVMsDir, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (!vms) throw pathError("open", kVMsDir, errno);
    return openVMSubdir(vms.get(), name, vmDir(name), create);
}

UniqueFd openVMMounts(int vmDirFd, const std::string& name) {
    return openVMSubdir(vmDirFd, kMountsDir, fs::join(vmDir(name), kMountsDir), true);
}

void writeVMFile(int vmDirFd, const std::string& name, const char* file, std::string_view data) {
    fs::OutputFile out(vmDirFd, file, fs::join(vmDir(name), file), 0644, fs::OutputFile::Target::Replace);
    out.write(data);
    out.commit();
}

void writeVMConfig(int vmDirFd, const std::string& name, const std::string& image, const std::string& kernel,
                   const std::string& memory, int64_t cpu, const std::string& type, const std::string& strandProfile,
                   const std::string& network, const std::string& created) {
    VMConfig c{name, image, kernel, memory, cpu, type, strandProfile, network, created};
    std::string data = withContext("failed to marshal VM config", [&] { return yaml::emit(configValue(c)); });
    writeVMFile(vmDirFd, name, kConfigFile, data);
}

VMConfig readVMConfig(const std::string& name) {
    if (!fs::safeComponent(name)) throw Error("invalid VM name " + text::quote(name));
    return decodeVMConfig(fs::readFileCapped(fs::join(kVMsDir, name, kConfigFile), fs::kMaxConfigFile));
}

std::string generateSystemDUnit(const std::string& name, const std::string& image, const std::string& kernel,
                                const std::string& memory, int64_t cpu) {
    unitfile::checkWord("VM name", name);
    unitfile::checkWord("image", image);
    unitfile::checkWord("kernel profile", kernel);
    unitfile::checkWord("memory limit", memory);
    if (!validMemory(memory)) throw Error("invalid memory limit " + text::quote(memory));
    // The quota is cpu*100 percent; systemd drops a quota it cannot hold.
    if (cpu < 1 || cpu > kMaxCPUs)
        throw Error(fmt::format("invalid CPU count {}: must be between 1 and {}", cpu, kMaxCPUs));
    // MemoryMax= takes no specifiers, so the memory text goes there unchanged.
    return unitfile::UnitText()
        .section("Unit")
        .text("Description", "Zaro VM " + name)
        .set("After", "network.target zaro-runtime.service")
        .set("Requires", "zaro-runtime.service")
        .section("Service")
        .set("Type", "notify")
        .lines("ExecStart", {"/usr/bin/zaro-runtime", "--name=" + unitfile::execLiteral(name),
                             "--image=" + unitfile::execLiteral(image),
                             "--kernel=kernel-" + unitfile::execLiteral(kernel),
                             "--memory=" + unitfile::execLiteral(memory), fmt::format("--cpu={}", cpu)})
        .set("ExecStop", "/usr/bin/zaro-runtime --stop --name=" + unitfile::execLiteral(name))
        .set("Restart", "on-failure")
        .set("RestartSec", "5")
        .group("Resource Limits (cgroups v2)")
        .set("MemoryMax", memory)
        .set("CPUQuota", fmt::format("{}00%", cpu))
        .set("TasksMax", "4096")
        .group("Security")
        .set("NoNewPrivileges", "yes")
        .set("ProtectSystem", "strict")
        .set("ProtectHome", "yes")
        .set("PrivateTmp", "yes")
        .set("ProtectKernelTunables", "yes")
        .set("ProtectKernelModules", "yes")
        .set("ProtectControlGroups", "yes")
        .section("Install")
        .set("WantedBy", "multi-user.target")
        .str();
}

std::string getVMStatus(const std::string& name) {
    auto r = exec::RunCommandSilent("systemctl", {"is-active", unitName(name)});
    if (!r.ok()) return "stopped";
    return text::trimSpace(r.output);
}

std::string getPIDForVM(const std::string& name) {
    auto r = exec::RunCommandSilent("systemctl", {"show", "-p", "MainPID", unitName(name)});
    auto parts = text::split(text::trimSpace(r.output), "=");
    if (parts.size() == 2) return parts[1];
    return "1";
}

bool noProcess(const std::string& pid) { return pid.empty() || pid == "0" || pid == "1"; }

std::string scanInetAddress(const std::string& ipOutput) {
    for (const std::string& line : text::split(ipOutput, "\n")) {
        auto fields = text::fields(line);
        for (size_t i = 0; i + 1 < fields.size(); ++i) {
            if (fields[i] != "inet") continue;
            std::string addr = fields[i + 1].substr(0, fields[i + 1].find('/'));
            if (!addr.empty()) return addr;
        }
    }
    return "";
}

std::string getVMIP(const std::string& name) {
    if (std::string leader = machineLeader(name); !leader.empty()) {
        if (std::string ip = ipAddressesIn(leader); !ip.empty()) return ip;
    }
    std::string pid = getPIDForVM(name);
    if (noProcess(pid)) return "";
    return ipAddressesIn(pid);
}

void createVM(const std::string& name, const CreateOptions& o, std::ostream& out) {
    checkNewVMName(name);
    out << "Creating VM: " << name << "\n"
        << "  Image:   " << o.image << "\n"
        << "  Kernel:  kernel-" << o.kernel << "\n"
        << "  Memory:  " << o.memory << "\n"
        << "  CPUs:    " << o.cpu << "\n"
        << "  Network: " << o.network << "\n"
        << std::flush;

    const auto& kernels = kernelProfiles();
    if (std::find(kernels.begin(), kernels.end(), o.kernel) == kernels.end()) {
        throw Error("invalid kernel profile: " + o.kernel + " (valid: server, desktop, rt, minimal, dev, ml)");
    }
    // Every value is checked before anything is written.
    std::string unit = generateSystemDUnit(name, o.image, o.kernel, o.memory, o.cpu);
    checkEnvEntries(o.env);

    // Everything in the VM's directory is written beneath it, never through a link put at its name.
    UniqueFd dir = withContext("failed to create VM directory", [&] { return openVMDir(name, true); });
    withContext("failed to write systemd unit", [&] { unitfile::writeUnitFile(unitPath(name), unit); });
    for (const std::string& path : o.attach) {
        out << "  Attach:  " << path << "\n";
        try {
            openVMMounts(dir.get(), name);
        } catch (const std::exception&) {
            // The attach below reports what is wrong with the directory.
        }
    }
    if (!o.env.empty()) {
        // A VM started without the environment it was given would run wrong, silently.
        withContext("failed to write VM environment file",
                    [&] { writeVMFile(dir.get(), name, kEnvironmentFile, text::join(o.env, "\n")); });
    }
    std::string type = (!o.strandProfile.empty() || o.kernel == "desktop") ? "desktop" : "vm";
    std::string created = time::format(time::nowUTC(), time::Layout::RFC3339);
    withContext("failed to write VM config", [&] {
        writeVMConfig(dir.get(), name, o.image, "kernel-" + o.kernel, o.memory, o.cpu, type, o.strandProfile,
                      o.network, created);
    });
    systemctl({"daemon-reload"});
    out << "\nVM " << name << " created successfully.\n"
        << "Start with: zaro vm start " << name << "\n";
}

std::optional<std::vector<ListEntry>> listVMs() {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(kVMsDir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        throw pathError("open", kVMsDir, ec.value());
    }
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // The entry's own type: a link to a directory is not a VM.
        if (it->symlink_status(ec).type() == std::filesystem::file_type::directory)
            names.push_back(it->path().filename().string());
    }
    if (ec) throw pathError("readdirent", kVMsDir, ec.value());
    std::sort(names.begin(), names.end());

    std::vector<ListEntry> entries;
    for (const std::string& n : names) {
        ListEntry e{n, getVMStatus(n), {}};
        try {
            e.config = readVMConfig(n);
        } catch (const std::exception&) {
            e.config = defaultVMConfig(n);
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

namespace {

void control(const std::string& name, std::ostream& out, const char* verb, const char* doing, const char* done) {
    checkVMName(name);
    out << doing << " VM: " << name << "\n" << std::flush;
    auto r = exec::RunCommand("systemctl", {verb, unitName(name)});
    if (!r.ok()) throw Error(fmt::format("failed to {} VM: {}\n{}", verb, *r.error, r.output));
    out << "VM " << name << " " << done << ".\n";
}

}  // namespace

void startVM(const std::string& name, std::ostream& out) { control(name, out, "start", "Starting", "started"); }

void stopVM(const std::string& name, std::ostream& out) { control(name, out, "stop", "Stopping", "stopped"); }

void sshVM(const std::string& name) {
    checkVMName(name);
    std::string ip = getVMIP(name);
    if (ip.empty()) throw Error(fmt::format("VM {} not running or no IP assigned", name));
    auto r = exec::RunCommandWithOutput("ssh", {"root@" + ip});
    if (!r.ok()) throw Error(*r.error);
}

void attachStorage(const std::string& name, const std::string& path, std::ostream& out) {
    checkVMName(name);
    out << "Attaching " << path << " to VM " << name << "\n" << std::flush;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error("path does not exist: " + path);

    // The link points to an absolute path: a relative target would resolve
    // against the mounts directory, not where the user stood.
    std::string target = path;
    if (target.front() != '/') {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) throw Error::wrap("failed to attach", sysError("getwd", ec.value()));
        target = fs::join(cwd.string(), target);
    }
    target = fs::clean(target);
    std::string linkName = target.substr(target.rfind('/') + 1);
    if (!fs::safeComponent(linkName)) throw Error("failed to attach: no name to link " + text::quote(path) + " by");

    // Made beneath the VM's directory, never through a link at it or at its mounts directory.
    UniqueFd dir = withContext("failed to attach", [&] { return openVMDir(name, true); });
    UniqueFd mounts = withContext("failed to attach", [&] { return openVMMounts(dir.get(), name); });
    std::string link = fs::join(vmDir(name), kMountsDir, linkName);
    if (::symlinkat(target.c_str(), mounts.get(), linkName.c_str()) != 0) {
        int err = errno;
        throw Error("failed to attach: symlink " + target + " " + link + ": " + errnoText(err));
    }
    out << "Attached " << path << " to " << name << "\n";
}

void destroyVM(const std::string& name, std::ostream& out) {
    checkVMName(name);
    out << "Destroying VM: " << name << "\n" << std::flush;
    systemctl({"stop", unitName(name)});
    // The directory goes first and never through a mount (an attached host
    // directory bound beneath it): a refusal keeps the unit to destroy again.
    withContext("failed to remove VM directory", [&] { fs::removeTree(vmDir(name)); });
    ::unlink(unitPath(name).c_str());
    systemctl({"daemon-reload"});
    out << "VM " << name << " destroyed.\n";
}

void execVM(const std::string& name, const std::vector<std::string>& command) {
    checkVMName(name);
    std::string pid = getPIDForVM(name);
    if (noProcess(pid) || !isDigits(pid)) throw Error(fmt::format("VM {} is not running (no main process)", name));
    if (!inNamespacesOfItsOwn(pid)) {
        throw Error(fmt::format("VM {}: its main process {} shares this host's mount, network or PID namespace; "
                                "refusing to run the command on the host",
                                name, pid));
    }
    std::vector<std::string> args{"--target", pid, "--mount", "--uts", "--ipc", "--net", "--pid", "--"};
    args.insert(args.end(), command.begin(), command.end());
    auto r = exec::RunCommandWithOutput("nsenter", args);
    if (!r.ok()) throw Error(*r.error);
}

}  // namespace zaro::vm
