#include "backend/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "backend/paths.h"
#include "backend/rootpath.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "validate/limits.h"
#include "validate/name.h"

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

bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The PRETTY_NAME of a tree, read as the tree itself would resolve it.
std::string prettyName(const std::string& rootfs) {
    try {
        auto path = resolveInRoot(rootfs, "etc/os-release", true);
        auto content = fs::readFileIfExists(path);
        if (!content) return "";
        for (const auto& line : text::lines(*content)) {
            if (text::startsWith(line, "PRETTY_NAME=")) return text::trim(line.substr(12), "\"");
        }
    } catch (const Error&) {
    }
    return "";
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
    : containerBaseDir_(ContainerBaseDir), imageBaseDir_(ImageBaseDir), out_(out), err_(err) {}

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
    return fs::join(SystemdUnitDir, UnitName(name));
}

std::string SystemdBackend::NspawnFilePath(const std::string& name) {
    return fs::join(NspawnDir, name + ".nspawn");
}

std::string SystemdBackend::unitText() {
    return "[Unit]\n"
           "Description=Zaro Container: %i\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=/usr/bin/systemd-nspawn --quiet --keep-unit --as-pid2 --machine=%i "
           "--directory=/var/lib/zaro/containers/%i --network-bridge=zarobr0 -- sleep infinity\n"
           "KillMode=mixed\n"
           "Restart=on-failure\n"
           "\n"
           "[Install]\n"
           "WantedBy=machines.target\n";
}

std::string SystemdBackend::nspawnText(const std::string& memory) {
    std::string text = "[Exec]\nBoot=no\n\n[Network]\nBridge=zarobr0\n";
    if (!memory.empty()) {
        // Checked here too: the value becomes a line of the file.
        validate::MemorySize(memory);
        text += "\n[ResourceControl]\nMemoryMax=" + memory + "\n";
    }
    return text;
}

void SystemdBackend::WriteUnitFile(const std::string& name) {
    validate::WorkloadName(name);
    fs::writeFileAtomic(UnitFilePath(name), unitText(), 0644);
}

void SystemdBackend::DaemonReload() {
    auto r = runCommand("systemctl", {"daemon-reload"});
    if (!r.ok()) throw Error(*r.error);
}

std::string SystemdBackend::resolveImage(const std::string& image) const {
    if (exec::DirExists(image)) return image;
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
        if (exec::DirExists(dir)) return dir;
    }
    throw Error(fmt::format("image {} not found (checked {})", text::quote(image), text::join(candidates, ", ")));
}

void SystemdBackend::Create(const CreateOptions& opts) {
    validate::WorkloadName(opts.Name);
    if (!opts.Memory.empty()) validate::MemorySize(opts.Memory);
    std::string dir = ContainerDir(opts.Name);
    if (exec::DirExists(dir) || lexists(dir)) {
        throw Error(fmt::format("container {} already exists at {}", text::quote(opts.Name), dir));
    }

    out_ << fmt::format("Creating container: {}\n", opts.Name);
    if (!opts.Image.empty()) {
        std::string imageDir;
        try {
            imageDir = resolveImage(opts.Image);
        } catch (const Error& e) {
            throw Error::wrap("image resolution failed", e);
        }
        out_ << fmt::format("  Image:   {} → {}\n", opts.Image, imageDir);
        try {
            fs::mkdirAll(containerBaseDir_, 0755);
        } catch (const Error& e) {
            throw Error::wrap("failed to create container base dir", e);
        }
        // A tag is a link to the image: copy the tree it names, never the link,
        // so the container never runs in the image's own tree.
        std::error_code ec;
        std::string source = std::filesystem::canonical(imageDir, ec).string();
        if (ec) source = imageDir;
        out_ << "  Copying rootfs...\n";
        auto r = runCommand("cp", {"-a", "--", source, dir});
        if (!r.ok()) throw Error("failed to copy image rootfs: " + r.output);
    } else {
        try {
            fs::mkdirAll(dir, 0755);
        } catch (const Error& e) {
            throw Error::wrap("failed to create container dir", e);
        }
    }

    if (!opts.Memory.empty()) out_ << fmt::format("  Memory:  {}\n", opts.Memory);
    if (!opts.Network.empty()) out_ << fmt::format("  Network: {}\n", opts.Network);
    if (!opts.Network.empty() && opts.Network != DefaultBridge) {
        err_ << fmt::format("Warning: network {} is not applied by the systemd backend; the container joins {}\n",
                            opts.Network, DefaultBridge);
    }
    if (!opts.Env.empty()) {
        err_ << "Warning: environment entries are not applied by the systemd backend; the container does not get "
                "them\n";
    }

    try {
        WriteUnitFile(opts.Name);
        out_ << fmt::format("  Unit:    {}\n", UnitFilePath(opts.Name));
    } catch (const Error& e) {
        out_ << fmt::format("  Warning: could not write unit file: {}\n", e.what());
    }
    try {
        fs::mkdirAll(NspawnDir, 0755);
    } catch (const Error&) {
    }
    try {
        fs::writeFileAtomic(NspawnFilePath(opts.Name), nspawnText(opts.Memory), 0644);
    } catch (const Error& e) {
        out_ << fmt::format("  Warning: could not write nspawn config: {}\n", e.what());
    }
    auto reload = runCommand("systemctl", {"daemon-reload"});
    if (!reload.ok()) out_ << fmt::format("  Warning: daemon-reload failed: {}\n", *reload.error);
    if (!opts.Memory.empty()) {
        // systemd-nspawn ignores [ResourceControl] in its settings file, so the
        // limit is given to the service manager, which keeps it for the unit.
        auto r = runCommand("systemctl", {"set-property", UnitName(opts.Name), "MemoryMax=" + opts.Memory});
        if (!r.ok()) err_ << fmt::format("Warning: memory limit not applied: {}\n", r.output);
    }

    out_ << fmt::format("\nContainer {} created.\n", opts.Name);
    if (opts.Start) {
        out_ << fmt::format("Starting container {}...\n", opts.Name);
        auto r = runCommand("systemctl", {"start", UnitName(opts.Name)});
        if (!r.ok()) throw Error("failed to start container: " + r.output);
        out_ << fmt::format("Container {} started.\n", opts.Name);
    } else {
        out_ << fmt::format("Start with: zaro container start {}\n", opts.Name);
    }
}

void SystemdBackend::Start(const std::string& name) {
    validate::WorkloadName(name);
    if (!exec::FileExists(UnitFilePath(name))) {
        throw Error(fmt::format("container {} does not exist (no unit file at {})", text::quote(name),
                                UnitFilePath(name)));
    }
    out_ << fmt::format("Starting container: {}\n", name);
    auto r = runCommand("systemctl", {"start", UnitName(name)});
    if (!r.ok()) throw Error(fmt::format("failed to start container {}: {}", name, r.output));
    out_ << fmt::format("Container {} started.\n", name);
}

void SystemdBackend::Stop(const std::string& name) {
    validate::WorkloadName(name);
    out_ << fmt::format("Stopping container: {}\n", name);
    auto r = runCommand("systemctl", {"stop", UnitName(name)});
    if (!r.ok()) throw Error(fmt::format("failed to stop container {}: {}", name, r.output));
    out_ << fmt::format("Container {} stopped.\n", name);
}

void SystemdBackend::Delete(const std::string& name, bool force) {
    std::string dir = ContainerDir(name);
    auto active = runCommandSilent("systemctl", {"is-active", UnitName(name)}).output;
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
    auto mounts = mountsBeneath(dir, MountInfo);
    if (!mounts.empty()) {
        throw Error(fmt::format("container {} has mounts inside its tree ({}) — unmount them first",
                                text::quote(name), text::join(mounts, ", ")));
    }
    out_ << fmt::format("Deleting container: {}\n", name);
    std::string unitFile = UnitFilePath(name);
    if (exec::FileExists(unitFile)) {
        runCommand("systemctl", {"disable", UnitName(name)});
        if (::unlink(unitFile.c_str()) != 0) {
            out_ << fmt::format("  Warning: could not remove unit file: {}\n",
                                pathError("remove", unitFile, errno).what());
        } else {
            out_ << fmt::format("  Removed unit: {}\n", unitFile);
        }
    }
    std::error_code controlEc;
    std::filesystem::remove_all(fs::join(SystemdControlDir, UnitName(name) + ".d"), controlEc);
    std::string nspawnFile = NspawnFilePath(name);
    if (exec::FileExists(nspawnFile)) {
        std::error_code ec;
        std::filesystem::remove(nspawnFile, ec);
    }
    if (lexists(dir)) {
        try {
            removeTree(dir);
        } catch (const Error& e) {
            throw Error::wrap(fmt::format("failed to remove rootfs at {}", dir), e);
        }
        out_ << fmt::format("  Removed rootfs: {}\n", dir);
    }
    runCommand("systemctl", {"daemon-reload"});
    out_ << fmt::format("Container {} deleted.\n", name);
}

std::string SystemdBackend::ResolveContainerCommand(const std::string& name, const std::string& word) const {
    if (text::startsWith(word, "/") || word.empty() || text::contains(word, "/")) return word;
    std::string dir = ContainerDir(name);
    for (const char* sub : {"usr/bin", "bin", "usr/sbin", "sbin", "usr/local/bin", "usr/local/sbin"}) {
        if (lexists(fs::join(dir, sub, word))) return fmt::format("/{}/{}", sub, word);
    }
    return word;
}

void SystemdBackend::Exec(const std::string& name, const ExecOptions& opts) {
    validate::WorkloadName(name);
    std::vector<std::string> command = opts.Command;
    if (command.empty()) command = {"/bin/sh"};
    command[0] = ResolveContainerCommand(name, command[0]);
    std::string pid;
    try {
        pid = GetContainerLeaderPID(name);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("container {} is not running", text::quote(name)), e);
    }
    std::vector<std::string> args = {"-t", pid, "-m", "-u", "-i", "-n", "-p", "--"};
    args.insert(args.end(), command.begin(), command.end());
    auto r = runCommandInteractive("nsenter", args);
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

void SystemdBackend::CopyToContainer(const std::string& name, const std::string& hostPath,
                                     const std::string& containerPath) {
    std::string dir = ContainerDir(name);
    if (!lexists(hostPath)) throw Error("source not found: " + hostPath);
    // Resolved as the container sees its tree: no ".." or link leads outside.
    std::string dest = resolveInRoot(dir, containerPath, true);
    // cp would write through a link the tree already holds at the target
    // (dest/<name> -> /etc/shadow); replacing the entry keeps it in the tree.
    auto r = runCommand("cp", {"-a", "--remove-destination", "--", hostPath, dest});
    if (!r.ok()) throw Error("copy failed: " + r.output);
    out_ << fmt::format("Copied {} → {}:{}\n", hostPath, name, containerPath);
}

void SystemdBackend::CopyFromContainer(const std::string& name, const std::string& containerPath,
                                       const std::string& hostPath) {
    std::string dir = ContainerDir(name);
    // The last component is copied as it is (a link stays a link).
    std::string source = resolveInRoot(dir, containerPath, false);
    if (!lexists(source)) throw Error(fmt::format("not found in container {}: {}", name, containerPath));
    auto r = runCommand("cp", {"-a", "--", source, hostPath});
    if (!r.ok()) throw Error("copy failed: " + r.output);
    out_ << fmt::format("Copied {}:{} → {}\n", name, containerPath, hostPath);
}

std::vector<ContainerInfo> SystemdBackend::List() {
    std::vector<ContainerInfo> out;
    std::vector<std::string> machines;
    auto r = runCommandSilent("machinectl", {"list", "--no-pager", "--no-legend"});
    if (r.ok() && !text::trimSpace(r.output).empty()) {
        for (const auto& line : text::lines(r.output)) {
            auto f = text::fields(line);
            if (f.empty()) continue;
            ContainerInfo info;
            info.Name = f[0];
            info.Status = "running";
            info.RootFS = fs::join(containerBaseDir_, f[0]);
            auto show = runCommandSilent("machinectl",
                                         {"show", f[0], "--property=Addresses", "--property=RootDirectory"});
            if (show.ok()) {
                for (const auto& l : text::lines(show.output)) {
                    if (text::startsWith(l, "Addresses=") && l.size() > 10) info.IPAddress = l.substr(10);
                }
            }
            if (fs::isBeneath(containerBaseDir_, info.RootFS)) info.OS = prettyName(info.RootFS);
            machines.push_back(f[0]);
            out.push_back(std::move(info));
        }
    }
    std::error_code ec;
    std::vector<std::string> names;
    for (std::filesystem::directory_iterator it(containerBaseDir_, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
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

std::unique_ptr<ContainerInfo> SystemdBackend::Inspect(const std::string& name) {
    auto info = std::make_unique<ContainerInfo>();
    info->Name = name;
    info->RootFS = ContainerDir(name);
    info->Status = exec::DirExists(info->RootFS) ? "stopped" : "not found";
    auto active = runCommandSilent("systemctl", {"is-active", UnitName(name)}).output;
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
                    }
                }
            }
        }
    }
    info->OS = prettyName(info->RootFS);
    return info;
}

bool SystemdBackend::IsContainerRunning(const std::string& name) {
    validate::WorkloadName(name);
    auto r = runCommandSilent("machinectl", {"show", name, "--property=State"});
    if (r.ok() && text::contains(r.output, "running")) return true;
    auto a = runCommandSilent("systemctl", {"is-active", UnitName(name)});
    return a.ok() && text::trimSpace(a.output) == "active";
}

std::string SystemdBackend::GetContainerLeaderPID(const std::string& name) {
    validate::WorkloadName(name);
    auto r = runCommandSilent("machinectl", {"show", name, "--property=Leader"});
    if (r.ok()) {
        if (auto pid = pidFrom(r.output); !pid.empty()) return pid;
    }
    auto s = runCommandSilent("systemctl", {"show", UnitName(name), "--property=MainPID"});
    if (s.ok()) {
        if (auto pid = pidFrom(s.output); !pid.empty()) return pid;
    }
    throw Error(fmt::format("no running PID found for container {}", text::quote(name)));
}

}  // namespace zaro::backend
