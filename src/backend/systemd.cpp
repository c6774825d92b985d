#include "backend/systemd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "backend/paths.h"
#include "base/error.h"
#include "unitctl/enter.h"
#include "unitctl/machines.h"
#include "unitctl/unitctl.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/staging.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/treecopy.h"
#include "image/store.h"
#include "validate/limits.h"
#include "validate/name.h"
#include "unitfile/unitfile.h"

namespace zaro::backend {

namespace {

// The module's own run helpers: host programs by name on the PATH.
exec::RunResult runCommand(const std::string& name, const std::vector<std::string>& args) {
    return exec::RunCommand(name, args);
}

exec::RunResult runCommandSilent(const std::string& name, const std::vector<std::string>& args) {
    return exec::RunCommandSilent(name, args);
}

exec::RunResult runCommandInteractive(const std::string& name, const std::vector<std::string>& args) {
    return exec::RunCommandWithOutput(name, args);
}

// etc/os-release of a tree, read as the tree itself resolves it; nullopt
// when it cannot be read.
std::optional<std::string> osReleaseOf(const std::string& rootfs) {
    try {
        return fs::readTreeFile(fs::openTree(rootfs).get(), "etc/os-release", image::kMaxOsReleaseBytes);
    } catch (const Error&) {
        // The caller falls back to no release file, as for a tree that has none.
        return std::nullopt;
    }
}

// The PRETTY_NAME of a tree.
std::string prettyName(const std::string& rootfs) {
    auto content = osReleaseOf(rootfs);
    if (!content) return "";
    for (const auto& line : text::lines(*content)) {
        if (text::startsWith(line, "PRETTY_NAME=")) return text::trim(line.substr(12), "\"");
    }
    return "";
}

bool bridgeExists(const std::string& bridge) {
    return fs::lexists(fs::join(kNetClassDir, bridge));
}

// "Key=value" output: the value when there are two parts and it is neither empty nor "0".
std::string pidFrom(const std::string& output) {
    auto eq = output.find('=');
    if (eq == std::string::npos) return "";
    auto value = text::trimSpace(output.substr(eq + 1));
    if (value.empty() || value == "0") return "";
    return value;
}

}  // namespace

SystemdBackend::SystemdBackend(std::ostream& out, std::ostream& err)
    : containerBaseDir_(kContainerBaseDir), imageBaseDir_(kImageBaseDir), out_(out), err_(err) {}

bool SystemdBackend::Available() {
    // FindBinary hands back the bare name only when nothing was found.
    return exec::FindBinary("systemd-nspawn") != "systemd-nspawn";
}

void SystemdBackend::Init(const std::string& dataDir) {
    if (dataDir.empty()) return;
    containerBaseDir_ = fs::join(dataDir, "containers");
    imageBaseDir_ = fs::join(dataDir, "images");
}

std::string SystemdBackend::ContainerDir(const std::string& name) const {
    validate::WorkloadName(name);
    return fs::join(containerBaseDir_, name);
}

std::string SystemdBackend::UnitName(const std::string& name) {
    return "zaro-container@" + name + ".service";
}

std::string SystemdBackend::UnitFilePath(const std::string& name) {
    return fs::join(kSystemdUnitDir, UnitName(name));
}

std::string SystemdBackend::nspawnFilePath(const std::string& name) {
    return fs::join(kNspawnDir, name + ".nspawn");
}

std::string SystemdBackend::unitText() {
    return unitfile::UnitText()
        .section("Unit")
        .set("Description", "Zaro Container: %i")
        .set("After", "network.target")
        .section("Service")
        .set("Type", "simple")
        .set("ExecStart", "/usr/bin/systemd-nspawn --quiet --keep-unit --as-pid2 --machine=%i "
                          "--directory=/var/lib/zaro/containers/%i --network-bridge=zarobr0 -- sleep infinity")
        .set("KillMode", "mixed")
        .set("Restart", "on-failure")
        .section("Install")
        .set("WantedBy", "machines.target")
        .str();
}

std::string SystemdBackend::nspawnText(const std::string& memory) {
    unitfile::UnitText text;
    text.section("Exec").set("Boot", "no").section("Network").set("Bridge", "zarobr0");
    if (!memory.empty()) {
        // Checked here too: the value becomes a line of the file.
        validate::checkMemorySize(memory);
        text.section("ResourceControl").set("MemoryMax", memory);
    }
    return text.str();
}

void SystemdBackend::WriteUnitFile(const std::string& name) {
    validate::WorkloadName(name);
    unitfile::writeUnitFile(UnitFilePath(name), unitText());
}

void SystemdBackend::DaemonReload() {
    auto r = runCommand("systemctl", {"daemon-reload"});
    if (!r.ok()) throw Error(*r.error);
}

std::string SystemdBackend::resolveImage(const std::string& image) const {
    if (fs::isDir(image)) return image;
    // Only a lookup: any text may name a place in the store, as long as the
    // joined path stays beneath it.
    std::string underscored = image;
    std::replace(underscored.begin(), underscored.end(), ':', '_');
    std::vector<std::string> candidates = {fs::join(imageBaseDir_, image), fs::join(imageBaseDir_, underscored)};
    for (const auto& dir : candidates) {
        if (dir == fs::clean(imageBaseDir_) || !fs::isBeneath(imageBaseDir_, dir)) {
            throw Error(fmt::format("invalid image reference {}: resolves outside {}", text::quote(image),
                                    imageBaseDir_));
        }
    }
    for (const auto& dir : candidates) {
        // Links followed, it must still be in the store: an imported image
        // may hold a link such as etc -> /etc.
        if (fs::isDir(dir)) {
            image::realPathIn(imageBaseDir_, image, dir);
            return dir;
        }
    }
    throw Error(fmt::format("image {} not found (checked {})", text::quote(image), text::join(candidates, ", ")));
}

namespace {

// What a create request asks of the container that this backend does not do
// (the run shortcut passes its command and ports as environment entries):
// one plain line each, so nobody takes the container for what was asked.
void systemdWarnUnapplied(const CreateOptions& opts, std::ostream& err) {
    std::vector<std::string> command, ports, keys;
    for (const auto& entry : opts.Env) {
        if (text::startsWith(entry, "ZARO_CMD=")) {
            command.push_back(entry.substr(9));
        } else if (text::startsWith(entry, "ZARO_PORT_MAP=")) {
            ports.push_back(entry.substr(14));
        } else {
            // Values may be secrets: the names say enough.
            keys.push_back(entry.substr(0, entry.find('=')));
        }
    }
    auto shown = [](const std::vector<std::string>& items) { return text::escapeControls(text::join(items, ", ")); };
    if (!command.empty()) {
        err << fmt::format("Warning: the systemd backend does not run the command ({}); the container runs "
                           "sleep infinity\n",
                           shown(command));
    }
    if (!ports.empty()) {
        err << fmt::format("Warning: the systemd backend does not publish ports ({}); nothing is forwarded to "
                           "the container\n",
                           shown(ports));
    }
    if (!keys.empty()) {
        err << fmt::format("Warning: the systemd backend does not apply environment entries ({}); the container "
                           "does not get them\n",
                           shown(keys));
    }
}

}  // namespace

void SystemdBackend::Create(const CreateOptions& opts) {
    validate::WorkloadName(opts.Name);
    if (!opts.Memory.empty()) validate::checkMemorySize(opts.Memory);
    std::string dir = ContainerDir(opts.Name);
    auto exists = [&] {
        return Error(fmt::format("container {} already exists at {}", text::quote(opts.Name), dir));
    };
    if (fs::lexists(dir)) throw exists();

    // Under the name's lock, asked again: one create of a name wins, and the
    // tree appears only whole (a failed or killed copy leaves nothing there).
    std::optional<fs::TreeCreation> creation;
    withContext<Error>("failed to create container base dir", [&] {
        // The trees keep the set-id programs and owners their images gave
        // them: root's alone, narrowed when an older run left it wider.
        fs::mkdirPrivate(containerBaseDir_);
        creation.emplace(containerBaseDir_, opts.Name, validate::WorkloadName);
    });
    if (fs::lexists(dir)) throw exists();

    out_ << fmt::format("Creating container: {}\n", opts.Name);
    if (!opts.Image.empty()) {
        std::string imageDir = withContext<Error>("image resolution failed", [&] { return resolveImage(opts.Image); });
        out_ << fmt::format("  Image:   {} → {}\n", opts.Image, imageDir);
        // A tag is a link to the image: copy the tree it names, never the link,
        // so the container never runs in the image's own tree.
        std::error_code ec;
        std::string source = std::filesystem::canonical(imageDir, ec).string();
        if (ec) source = imageDir;
        out_ << "  Copying rootfs...\n" << std::flush;
        exec::ExecOptions copy;
        copy.heldFd = creation->lockFd();
        auto r = exec::RunCommand("cp", {"-a", "--", source, creation->staging()}, copy);
        if (!r.ok()) throw Error("failed to copy image rootfs: " + (r.output.empty() ? *r.error : r.output));
    } else if (::mkdir(creation->staging().c_str(), 0755) != 0) {
        throw Error::wrap("failed to create container dir", pathError("mkdir", creation->staging(), errno));
    }
    bool placed = withContext<Error>("failed to create container dir", [&] { return creation->publish(); });
    if (!placed) throw exists();

    if (!opts.Memory.empty()) out_ << fmt::format("  Memory:  {}\n", opts.Memory);
    if (!opts.Network.empty()) out_ << fmt::format("  Network: {}\n", opts.Network);
    if (!opts.Network.empty() && opts.Network != kDefaultBridge) {
        err_ << fmt::format("Warning: network {} is not applied by the systemd backend; the container joins {}\n",
                            opts.Network, kDefaultBridge);
    }
    systemdWarnUnapplied(opts, err_);

    try {
        WriteUnitFile(opts.Name);
        out_ << fmt::format("  Unit:    {}\n", UnitFilePath(opts.Name));
    } catch (const Error& e) {
        out_ << fmt::format("  Warning: could not write unit file: {}\n", e.what());
    }
    try {
        fs::mkdirAll(kNspawnDir, 0755);
    } catch (const Error&) {
        // The write of the .nspawn file below reports what is wrong with the directory.
    }
    try {
        unitfile::writeUnitFile(nspawnFilePath(opts.Name), nspawnText(opts.Memory));
    } catch (const Error& e) {
        out_ << fmt::format("  Warning: could not write nspawn config: {}\n", e.what());
    }
    auto reload = runCommand("systemctl", {"daemon-reload"});
    if (!reload.ok()) out_ << fmt::format("  Warning: daemon-reload failed: {}\n", *reload.error);
    if (!opts.Memory.empty()) {
        // systemd-nspawn ignores [ResourceControl] in its settings file, so the
        // limit is given to the service manager, which keeps it for the unit.
        auto r = runCommand("systemctl", {"set-property", UnitName(opts.Name), "MemoryMax=" + opts.Memory});
        if (!r.ok()) err_ << fmt::format("Warning: memory limit not applied: {}\n", exec::RunFailure(r));
    }
    // The container is whole: a start is no part of making it.
    creation.reset();

    out_ << fmt::format("\nContainer {} created.\n", opts.Name);
    if (opts.Start) {
        out_ << fmt::format("Starting container {}...\n", opts.Name) << std::flush;
        withContext<Error>("failed to start container", [&] { startUnit(opts.Name, "start"); });
        out_ << fmt::format("Container {} started.\n", opts.Name);
    } else {
        out_ << fmt::format("Start with: zaro container start {}\n", opts.Name);
    }
}

void SystemdBackend::resetFailed(const std::string& name) {
    // A unit that failed stays listed until told otherwise; clear it so failed
    // entries of stopped or deleted containers do not pile up.
    runCommand("systemctl", {"reset-failed", UnitName(name)});
}

void SystemdBackend::startUnit(const std::string& name, const char* verb) {
    // Checked first: without the bridge systemd-nspawn dies at once.
    if (!bridgeExists(kDefaultBridge)) {
        throw Error(fmt::format("bridge {0} does not exist; create it first: zaro net bridge create {0}",
                                kDefaultBridge));
    }
    std::string unit = UnitName(name);
    // `systemctl start` returns once systemd-nspawn is forked; the container
    // runs only once its command does. Watched from before the start.
    unitctl::MachineStart start(unit, name, fmt::format("{}/{}", kContainerBaseDir, name));
    auto r = runCommand("systemctl", {verb, unit});
    if (!r.ok()) throw Error(exec::RunFailure(r));
    std::string why;
    try {
        start.confirm();
        return;
    } catch (const Error& e) {
        why = e.message();
    }
    auto journal = runCommand("journalctl", {"-u", unit, "--no-pager", "-n", "10"});
    // Leave it stopped, not restarting in a loop.
    runCommand("systemctl", {"stop", unit});
    resetFailed(name);
    throw Error(fmt::format("{}; last journal lines:\n{}", why, journal.output));
}

void SystemdBackend::Start(const std::string& name) {
    validate::WorkloadName(name);
    if (!fs::exists(UnitFilePath(name))) {
        throw Error(fmt::format("container {} does not exist (no unit file at {})", text::quote(name),
                                UnitFilePath(name)));
    }
    out_ << fmt::format("Starting container: {}\n", name) << std::flush;
    withContext<Error>([&] { return fmt::format("failed to start container {}", name); }, [&] {
        startUnit(name, "start");
    });
    out_ << fmt::format("Container {} started.\n", name);
}

void SystemdBackend::restart(const std::string& name) {
    validate::WorkloadName(name);
    withContext<Error>([&] { return fmt::format("failed to restart container {}", name); }, [&] {
        startUnit(name, "restart");
    });
}

void SystemdBackend::Stop(const std::string& name) {
    validate::WorkloadName(name);
    out_ << fmt::format("Stopping container: {}\n", name);
    auto r = runCommand("systemctl", {"stop", UnitName(name)});
    if (!r.ok()) throw Error(fmt::format("failed to stop container {}: {}", name, exec::RunFailure(r)));
    resetFailed(name);
    out_ << fmt::format("Container {} stopped.\n", name);
}

void SystemdBackend::kill(const std::string& name, const std::string& signal) {
    validate::WorkloadName(name);
    auto r = runCommand("machinectl", {"kill", name, "--signal", signal});
    if (!r.ok()) throw Error(fmt::format("failed to kill container {}: {}", name, exec::RunFailure(r)));
}

void SystemdBackend::setMemoryMax(const std::string& name, const std::string& value) {
    validate::WorkloadName(name);
    validate::checkMemorySize(value);
    auto r = runCommand("systemctl", {"set-property", UnitName(name), "MemoryMax=" + value});
    if (!r.ok()) throw Error("failed to set memory: " + exec::RunFailure(r));
}

void SystemdBackend::setCpuQuota(const std::string& name, const std::string& percent) {
    validate::WorkloadName(name);
    validate::checkCpuPercent(percent);
    auto r = runCommand("systemctl", {"set-property", UnitName(name), "CPUQuota=" + percent + "%"});
    if (!r.ok()) throw Error("failed to set CPU quota: " + exec::RunFailure(r));
}

void SystemdBackend::rename(const std::string& oldName, const std::string& newName) {
    std::string oldTree = ContainerDir(oldName);
    std::string newTree = ContainerDir(newName);
    if (!fs::isDir(oldTree)) throw Error(fmt::format("container {} does not exist", text::quote(oldName)));
    if (fs::isDir(newTree) || fs::lexists(newTree)) {
        throw Error(fmt::format("container {} already exists", text::quote(newName)));
    }
    bool running = IsContainerRunning(oldName);
    if (running) {
        out_ << fmt::format("Stopping container {}...\n", oldName) << std::flush;
        runCommand("machinectl", {"stop", oldName});
        runCommand("systemctl", {"stop", UnitName(oldName)});
    }
    out_ << fmt::format("Renaming {} → {}\n", oldName, newName) << std::flush;
    // Never over a tree that a create has just put there.
    if (::renameat2(AT_FDCWD, oldTree.c_str(), AT_FDCWD, newTree.c_str(), RENAME_NOREPLACE) != 0) {
        throw Error::wrap("failed to rename rootfs", pathError("rename", oldTree + " " + newTree, errno));
    }
    std::error_code ec;
    std::string oldUnit = UnitFilePath(oldName);
    if (fs::exists(oldUnit)) {
        runCommand("systemctl", {"disable", UnitName(oldName)});
        std::filesystem::remove(oldUnit, ec);
    }
    resetFailed(oldName);
    try {
        WriteUnitFile(newName);
    } catch (const Error&) {
        // The rename moves the rest regardless; a unit that could not be written shows at the next start.
    }
    if (fs::exists(nspawnFilePath(oldName))) {
        std::filesystem::rename(nspawnFilePath(oldName), nspawnFilePath(newName), ec);
    }
    // Limits set through the service manager follow the container.
    std::string oldControl = fs::join(kSystemdControlDir, UnitName(oldName) + ".d");
    if (fs::isDir(oldControl)) {
        std::filesystem::rename(oldControl, fs::join(kSystemdControlDir, UnitName(newName) + ".d"), ec);
    }
    runCommand("systemctl", {"daemon-reload"});
    if (running) {
        out_ << fmt::format("Starting container {}...\n", newName) << std::flush;
        try {
            startUnit(newName, "start");
        } catch (const Error& e) {
            err_ << fmt::format("Warning: container {} did not start again: {}\n", newName, e.what());
        }
    }
    out_ << fmt::format("Container renamed: {} → {}\n", oldName, newName);
}

void removeInstanceHold(const std::string& containerBaseDir, const std::string& name, UniqueFd* held) {
    validate::WorkloadName(name);
    const std::string path = fs::join(containerBaseDir, kDeployLocksDir, name + ".lock");
    if (!fs::lexists(path)) return;
    if (held) return fs::removeLockFile(path, *held);  // the hold keeps an empty descriptor
    UniqueFd fd = fs::lockRemovableFile(path, false);
    fs::removeLockFile(path, fd);
}

void SystemdBackend::Delete(const std::string& name, bool force) {
    std::string dir = ContainerDir(name);
    // One create or delete of a name at a time; without the base directory
    // there is no tree to guard.
    UniqueFd lock;
    if (fs::isDir(containerBaseDir_)) lock = fs::lockTreeName(containerBaseDir_, name, validate::WorkloadName);
    auto active = activeState(name);
    bool running = active == "active" || active == "activating";
    if (running && !force) {
        throw Error(fmt::format("container {} is running — stop it first or use --force", text::quote(name)));
    }
    if (running) {
        out_ << fmt::format("Stopping container {}...\n", name);
        runCommand("systemctl", {"stop", UnitName(name)});
    }
    // Refuse before anything is removed: a bind-mounted volume must never be
    // emptied through the container's tree.
    auto mounts = fs::mountsBeneath(dir, fs::kMountInfo);
    if (!mounts.empty()) {
        throw Error(fmt::format("container {} has mounts inside its tree ({}) — unmount them first",
                                text::quote(name), text::join(mounts, ", ")));
    }
    out_ << fmt::format("Deleting container: {}\n", name);
    // The tree goes first: a removal that fails leaves the container whole
    // enough to be listed and deleted again, its unit included.
    bool removedTree = false;
    if (fs::lexists(dir)) {
        // Records of killed copies go with the directories they undo into:
        // found while the tree is there, removed once it is gone, so that a
        // removal that fails keeps them for the next copy.
        std::vector<std::string> records = fs::copyRecordsOf(dir);
        try {
            fs::removeTree(dir);
        } catch (const Error& e) {
            // Gone meanwhile (a delete that took no lock): deleted all the same.
            if (fs::lexists(dir)) throw Error::wrap(fmt::format("failed to remove rootfs at {}", dir), e);
        }
        fs::removeCopyRecordsNamed(records);
        removedTree = true;
    }
    std::string unitFile = UnitFilePath(name);
    if (fs::exists(unitFile)) {
        runCommand("systemctl", {"disable", UnitName(name)});
        if (::unlink(unitFile.c_str()) != 0) {
            out_ << fmt::format("  Warning: could not remove unit file: {}\n",
                                pathError("remove", unitFile, errno).what());
        } else {
            out_ << fmt::format("  Removed unit: {}\n", unitFile);
        }
    }
    try {
        fs::removeTree(fs::join(kSystemdControlDir, UnitName(name) + ".d"));
    } catch (const Error&) {
        // The service manager's own drop-ins: one left behind stops nothing.
    }
    std::string nspawnFile = nspawnFilePath(name);
    if (fs::exists(nspawnFile)) {
        std::error_code ec;
        std::filesystem::remove(nspawnFile, ec);
    }
    if (removedTree) out_ << fmt::format("  Removed rootfs: {}\n", dir);
    // A deployed instance's hold goes with it, however it is deleted.
    removeInstanceHold(containerBaseDir_, name);
    fs::dropTreeNameLock(containerBaseDir_, name, lock);
    runCommand("systemctl", {"daemon-reload"});
    resetFailed(name);
    out_ << fmt::format("Container {} deleted.\n", name);
}

std::string SystemdBackend::ResolveContainerCommand(const std::string& name, const std::string& word) const {
    if (text::startsWith(word, "/") || word.empty() || text::contains(word, "/")) return word;
    std::string dir = ContainerDir(name);
    for (const char* sub : {"usr/bin", "bin", "usr/sbin", "sbin", "usr/local/bin", "usr/local/sbin"}) {
        if (fs::lexists(fs::join(dir, sub, word))) return fmt::format("/{}/{}", sub, word);
    }
    return word;
}

void SystemdBackend::Exec(const std::string& name, const ExecOptions& opts) {
    validate::WorkloadName(name);
    std::vector<std::string> command = opts.Command;
    if (command.empty()) command = {"/bin/sh"};
    command[0] = ResolveContainerCommand(name, command[0]);
    bool registered = false;
    std::string pid = withContext<Error>([&] { return fmt::format("container {} is not running", text::quote(name)); },
                                         [&] { return leaderPID(name, registered); });
    pid_t leader = 0;
    auto parsed = std::from_chars(pid.data(), pid.data() + pid.size(), leader);
    if (parsed.ec != std::errc() || parsed.ptr != pid.data() + pid.size() || leader <= 0)
        throw Error(fmt::format("container {} has no usable leader: {}", text::quote(name), text::quote(pid)));
    // A unit's main process taken for the leader (the manager does not know
    // the machine) may be any program run under the unit's name: it counts
    // only in namespaces of its own. The container always has its own
    // network (the bridge), and every container its own mounts.
    std::vector<std::pair<const char*, const char*>> kinds = {{"mnt", "mount"}};
    if (!registered) kinds.insert(kinds.end(), {{"pid", "PID"}, {"net", "network"}});
    for (const auto& [kind, shown] : kinds) {
        if (unitctl::inOwnNamespace(leader, kind))
            throw Error(fmt::format("container {} has no leader of its own: process {} runs in this host's {} namespace",
                                    text::quote(name), leader, shown));
    }
    // Namespaces of its own are not enough: any sandboxed unit has them. The
    // leader must also stand in the container's tree.
    UniqueFd tree = withContext<Error>([&] { return fmt::format("container {} has no tree", text::quote(name)); },
                                       [&] { return fs::openTree(ContainerDir(name)); });
    // Entered from this process as `nsenter -t <pid> -m -u -i -n -p` would,
    // without starting it; the leader is asked again once its namespaces are held.
    auto r = unitctl::runInNamespaces(leader, tree.get(), command, [&] {
        try {
            bool again = false;
            return leaderPID(name, again) == pid && again == registered;
        } catch (const Error&) {
            // A leader that can no longer be asked for is not the one the namespaces were taken from: refuse.
            return false;
        }
    });
    if (!r.ok()) throw Error(*r.error);
}

std::string SystemdBackend::Logs(const std::string& name, const LogOptions& opts) {
    validate::WorkloadName(name);
    std::vector<std::string> args = {"-u", UnitName(name), "--no-pager"};
    if (opts.Follow) args.push_back("-f");
    args.push_back("-n");
    args.push_back(opts.Tail > 0 ? std::to_string(opts.Tail) : "100");
    if (opts.Follow) {
        auto r = runCommandInteractive("journalctl", args);
        if (!r.ok()) throw Error(*r.error);
        return "";
    }
    auto r = runCommand("journalctl", args);
    if (!r.ok()) throw Error(*r.error);
    return r.output;
}

// What a copy leaves out or drops, or a killed copy's leftovers it could
// not clear, as warnings beside the product. The stop requests are held by
// the caller past the copy, over its line: once the copy is whole, a stop
// ends nothing and the command finishes as a copy that was not stopped.
fs::CopyOptions SystemdBackend::copyOptions(StopRequests& stop) {
    fs::CopyOptions options;
    options.report = [this](const std::string& line) { err_ << "Warning: " << line << "\n"; };
    options.stop = &stop;
    return options;
}

void SystemdBackend::CopyToContainer(const std::string& name, const std::string& hostPath,
                                     const std::string& containerPath) {
    std::string dir = ContainerDir(name);
    if (!fs::lexists(hostPath)) throw Error("source not found: " + hostPath);
    StopRequests stop;
    withContext<Error>("copy failed", [&] {
        // Resolved as the container sees its tree, through descriptors, so a
        // process inside that swaps a directory for a link cannot redirect it.
        fs::copyIntoTree(fs::openTree(dir).get(), hostPath, containerPath, copyOptions(stop));
    });
    out_ << fmt::format("Copied {} → {}:{}\n", hostPath, name, containerPath);
}

void SystemdBackend::CopyFromContainer(const std::string& name, const std::string& containerPath,
                                       const std::string& hostPath) {
    std::string dir = ContainerDir(name);
    auto notFound = [&] { return Error(fmt::format("not found in container {}: {}", name, containerPath)); };
    if (!fs::isDir(dir)) throw notFound();
    UniqueFd tree = withContext<Error>("copy failed", [&] { return fs::openTree(dir); });
    // The last component is copied as it is (a link stays a link).
    UniqueFd source = fs::openInTree(tree.get(), containerPath, O_PATH, false);
    if (!source) {
        if (errno == ENOENT || errno == ENOTDIR) throw notFound();
        throw Error::wrap("copy failed", pathError("open", containerPath, errno));
    }
    std::string clean = fs::clean("/" + containerPath);
    std::string sourceName = clean == "/" ? name : fs::baseName(clean);
    // The guest's owners are kept, as `cp -a` keeps them.
    StopRequests stop;
    withContext<Error>("copy failed",
                       [&] { fs::copyOutOfTree(source.get(), sourceName, hostPath, copyOptions(stop)); });
    out_ << fmt::format("Copied {}:{} → {}\n", name, containerPath, hostPath);
}

std::vector<ContainerInfo> SystemdBackend::List() {
    std::vector<ContainerInfo> out;
    std::vector<std::string> machines;
    auto r = unitctl::listMachines();
    if (r.ok() && !text::trimSpace(r.output).empty()) {
        for (const auto& line : text::lines(r.output)) {
            auto f = text::fields(line);
            if (!f.empty()) machines.push_back(f[0]);
        }
        // Asked for all machines at once; one gone meanwhile shows no address.
        auto shown = unitctl::showMachines(machines, {"Addresses", "RootDirectory"});
        for (const auto& name : machines) {
            ContainerInfo info;
            info.Name = name;
            info.Status = "running";
            info.RootFS = fs::join(containerBaseDir_, name);
            if (auto it = shown.find(name); it != shown.end()) {
                if (auto a = it->second.find("Addresses"); a != it->second.end()) info.IPAddress = a->second;
            }
            if (fs::isBeneath(containerBaseDir_, info.RootFS)) info.OS = prettyName(info.RootFS);
            out.push_back(std::move(info));
        }
    }
    // What killed creates left goes first; their dot names are never listed.
    fs::clearDeadCreations(containerBaseDir_, validate::WorkloadName);
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(containerBaseDir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string n = it->path().filename().string();
        if (!text::startsWith(n, ".")) names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string path = fs::join(containerBaseDir_, n);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (std::find(machines.begin(), machines.end(), n) != machines.end()) continue;
        ContainerInfo info;
        info.Name = n;
        info.Status = "stopped";
        info.RootFS = path;
        info.OS = prettyName(path);
        out.push_back(std::move(info));
    }
    return out;
}

std::string SystemdBackend::activeState(const std::string& name) {
    return runCommandSilent("systemctl", {"is-active", UnitName(name)}).output;
}

std::unique_ptr<ContainerInfo> SystemdBackend::Inspect(const std::string& name) {
    auto info = std::make_unique<ContainerInfo>();
    info->Name = name;
    info->RootFS = ContainerDir(name);
    info->Status = fs::isDir(info->RootFS) ? "stopped" : "not found";
    auto active = activeState(name);
    if (active == "active") {
        info->Status = "running";
    } else if (!active.empty()) {
        info->Status = active;
    }
    if (IsContainerRunning(name)) {
        info->Status = "running";
        auto r = runCommandSilent("machinectl", {"show", name});
        if (r.ok()) {
            for (const auto& raw : text::lines(r.output)) {
                auto line = text::trimSpace(raw);
                if (text::startsWith(line, "Addresses=")) info->IPAddress = line.substr(10);
                if (text::startsWith(line, "Leader=")) {
                    try {
                        info->PID = std::stoll(line.substr(7));
                    } catch (const std::exception&) {
                        // A Leader= that is no number leaves the PID unknown (0), as machinectl shows none.
                    }
                }
            }
        }
    }
    info->OS = prettyName(info->RootFS);
    return info;
}

ContainerDetails SystemdBackend::describe(const std::string& name) {
    ContainerDetails d;
    d.rootFS = ContainerDir(name);
    d.exists = fs::isDir(d.rootFS);
    d.unitFile = UnitFilePath(name);
    d.hasUnitFile = fs::exists(d.unitFile);
    if (d.hasUnitFile) {
        auto active = runCommandSilent("systemctl", {"is-active", UnitName(name)});
        d.unitStatus = active.ok() ? text::trimSpace(active.output) : "inactive";
        d.unitEnabled = text::trimSpace(runCommand("systemctl", {"is-enabled", UnitName(name)}).output);
    }
    d.running = IsContainerRunning(name);
    if (d.running) {
        auto show = runCommandSilent("machinectl", {"show", name});
        if (show.ok()) {
            for (const auto& raw : text::lines(show.output)) {
                auto line = text::trimSpace(raw);
                if (!line.empty()) d.machineLines.push_back(line);
            }
        }
    }
    d.osRelease = osReleaseOf(d.rootFS);
    return d;
}

bool SystemdBackend::IsContainerRunning(const std::string& name) {
    validate::WorkloadName(name);
    auto r = runCommandSilent("machinectl", {"show", name, "--property=State"});
    if (r.ok() && text::contains(r.output, "running")) return true;
    auto a = runCommandSilent("systemctl", {"is-active", UnitName(name)});
    return a.ok() && text::trimSpace(a.output) == "active";
}

std::string SystemdBackend::GetContainerLeaderPID(const std::string& name) {
    bool registered = false;
    return leaderPID(name, registered);
}

std::string SystemdBackend::leaderPID(const std::string& name, bool& registered) {
    validate::WorkloadName(name);
    auto r = unitctl::machineLeader(name);
    if (r.ok()) {
        if (auto pid = pidFrom(r.output); !pid.empty()) {
            registered = true;
            return pid;
        }
    }
    registered = false;
    auto s = runCommandSilent("systemctl", {"show", UnitName(name), "--property=MainPID"});
    if (s.ok()) {
        if (auto pid = pidFrom(s.output); !pid.empty()) return pid;
    }
    throw Error(fmt::format("no running PID found for container {}", text::quote(name)));
}

}  // namespace zaro::backend
