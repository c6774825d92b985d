#include "cmd/container.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "backend/paths.h"
#include "backend/rootpath.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "validate/limits.h"
#include "validate/name.h"

namespace zaro::cmd {

ContainerCreateFlags& containerCreateFlags() {
    static ContainerCreateFlags flags;
    return flags;
}

std::unique_ptr<backend::ContainerBackend> getBackend() {
    backend::RegisterBuiltins();
    const std::string& name = cli::globals().backendFlag;
    if (!name.empty()) {
        try {
            return backend::GetBackend(name);
        } catch (const Error& e) {
            std::cerr << fmt::format("Warning: {}, falling back to auto-detect\n", e.what());
        }
    }
    return backend::DetectBackend();
}

std::unique_ptr<backend::SystemdBackend> getSystemdBackend() {
    auto b = getBackend();
    if (auto* s = dynamic_cast<backend::SystemdBackend*>(b.get())) {
        b.release();
        return std::unique_ptr<backend::SystemdBackend>(s);
    }
    return std::make_unique<backend::SystemdBackend>();
}

std::string validatedName(const std::vector<std::string>& args) {
    if (args.empty()) throw Error("container name required");
    try {
        validate::WorkloadName(args[0]);
    } catch (const Error& e) {
        throw Error::wrap("invalid container name", e);
    }
    return args[0];
}

namespace {

bool lexists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void checkName(const std::string& name) {
    try {
        validate::WorkloadName(name);
    } catch (const Error& e) {
        throw Error::wrap("invalid container name", e);
    }
}

std::string unitOf(const std::string& name) {
    return backend::SystemdBackend::UnitName(name);
}

std::string nspawnPath(const std::string& name) {
    return backend::SystemdBackend::NspawnFilePath(name);
}

}  // namespace

void containerCreateRun(cli::Context&) {
    exec::RequireRoot();
    const auto& f = containerCreateFlags();
    checkName(f.name);
    if (!f.memory.empty()) validate::MemorySize(f.memory);
    auto b = getBackend();
    // These are accepted on the command line but nothing applies them: say so,
    // so nobody believes a limit or a mount is in place.
    if (!f.cpu.empty()) std::cerr << "Warning: --cpu is not applied; the container runs without a CPU limit\n";
    if (!f.volumes.empty()) std::cerr << "Warning: --volume is not applied; nothing is mounted into the container\n";
    backend::CreateOptions opts;
    opts.Name = f.name;
    opts.Image = f.image;
    opts.Memory = f.memory;
    opts.Network = f.network;
    opts.Start = f.start;
    opts.Env = f.env;
    b->Create(opts);
}

void containerExecRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    std::vector<std::string> rest(ctx.args.begin() + 1, ctx.args.end());
    std::vector<std::string> command;
    auto dash = std::find(rest.begin(), rest.end(), "--");
    if (dash != rest.end()) {
        for (auto it = dash + 1; it != rest.end(); ++it) {
            if (*it != "--") command.push_back(*it);
        }
    }
    if (command.empty()) {
        if (rest.empty()) {
            command = {"/bin/sh"};
        } else {
            command = rest;
        }
    }
    backend::ExecOptions opts;
    opts.Command = command;
    getBackend()->Exec(name, opts);
}

void containerListRun(cli::Context&) {
    auto list = getBackend()->List();
    if (list.empty()) {
        std::cout << "No containers found.\n";
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& c : list) {
        rows.push_back({c.Name, cli::ColorStatus(c.Status), c.IPAddress.empty() ? "-" : c.IPAddress,
                        c.OS.empty() ? "-" : c.OS});
    }
    cli::PrintTable({"NAME", "STATUS", "IP", "OS"}, rows);
}

void containerInspectRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    auto b = getSystemdBackend();
    std::string tree = b->ContainerDir(name);
    std::cout << fmt::format("Container: {}\n", cli::Bold(name));
    std::cout << fmt::format("Rootfs:    {}\n", tree);
    std::cout << fmt::format("Exists:    {}\n", exec::DirExists(tree) ? cli::Green("yes") : cli::Red("no"));
    std::string unitFile = backend::SystemdBackend::UnitFilePath(name);
    std::cout << fmt::format("Unit:      {}\n", unitFile);
    if (exec::FileExists(unitFile)) {
        auto active = exec::RunCommandSilent("systemctl", {"is-active", unitOf(name)});
        std::cout << fmt::format("Status:    {}\n",
                                 cli::ColorStatus(active.ok() ? text::trimSpace(active.output) : "inactive"));
        auto enabled = exec::RunCommand("systemctl", {"is-enabled", unitOf(name)});
        std::cout << fmt::format("Enabled:   {}\n", text::trimSpace(enabled.output));
    }
    if (b->IsContainerRunning(name)) {
        std::cout << "\n";
        auto show = exec::RunCommandSilent("machinectl", {"show", name});
        if (show.ok()) {
            for (const auto& raw : text::lines(show.output)) {
                auto line = text::trimSpace(raw);
                if (line.empty()) continue;
                for (const char* key : {"State=", "Leader=", "Service=", "Addresses=", "Timestamp=",
                                        "NetworkInterfaces="}) {
                    if (text::startsWith(line, key)) {
                        std::cout << "  " << line << "\n";
                        break;
                    }
                }
            }
        }
    }
    std::optional<std::string> osRelease;
    try {
        osRelease = fs::readFileIfExists(backend::resolveInRoot(tree, "etc/os-release", true));
    } catch (const Error&) {
    }
    if (osRelease) {
        std::cout << "\nOS Info:\n";
        for (const auto& line : text::lines(*osRelease)) {
            if (text::startsWith(line, "PRETTY_NAME=") || text::startsWith(line, "ID=") ||
                text::startsWith(line, "VERSION_ID=")) {
                std::cout << "  " << line << "\n";
            }
        }
    }
}

void containerDeleteRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    exec::RequireRoot();
    bool force = false;
    try {
        force = ctx.boolean("force");
    } catch (const std::exception&) {
    }
    getBackend()->Delete(name, force);
}

namespace {

void containerRenameRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& oldName = ctx.args.at(0);
    const std::string& newName = ctx.args.at(1);
    checkName(oldName);
    checkName(newName);
    auto b = getSystemdBackend();
    std::string oldTree = b->ContainerDir(oldName);
    std::string newTree = b->ContainerDir(newName);
    if (!exec::DirExists(oldTree)) throw Error(fmt::format("container {} does not exist", text::quote(oldName)));
    if (exec::DirExists(newTree) || lexists(newTree)) {
        throw Error(fmt::format("container {} already exists", text::quote(newName)));
    }
    bool running = b->IsContainerRunning(oldName);
    if (running) {
        std::cout << fmt::format("Stopping container {}...\n", oldName) << std::flush;
        exec::RunCommand("machinectl", {"stop", oldName});
        exec::RunCommand("systemctl", {"stop", unitOf(oldName)});
    }
    std::cout << fmt::format("Renaming {} → {}\n", oldName, newName) << std::flush;
    if (::rename(oldTree.c_str(), newTree.c_str()) != 0) {
        throw Error::wrap("failed to rename rootfs", pathError("rename", oldTree + " " + newTree, errno));
    }
    std::error_code ec;
    std::string oldUnit = backend::SystemdBackend::UnitFilePath(oldName);
    if (exec::FileExists(oldUnit)) {
        exec::RunCommand("systemctl", {"disable", unitOf(oldName)});
        std::filesystem::remove(oldUnit, ec);
    }
    try {
        b->WriteUnitFile(newName);
        b->DaemonReload();
    } catch (const Error&) {
    }
    if (exec::FileExists(nspawnPath(oldName))) std::filesystem::rename(nspawnPath(oldName), nspawnPath(newName), ec);
    // Limits set through the service manager follow the container.
    std::string oldControl = fs::join(backend::SystemdControlDir, unitOf(oldName) + ".d");
    if (exec::DirExists(oldControl)) {
        std::filesystem::rename(oldControl, fs::join(backend::SystemdControlDir, unitOf(newName) + ".d"), ec);
        exec::RunCommand("systemctl", {"daemon-reload"});
    }
    if (running) {
        std::cout << fmt::format("Starting container {}...\n", newName) << std::flush;
        exec::RunCommand("systemctl", {"start", unitOf(newName)});
    }
    std::cout << fmt::format("Container renamed: {} → {}\n", oldName, newName);
}

void containerUpdateRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    exec::RequireRoot();
    std::string memory = ctx.str("memory");
    std::string cpu = ctx.str("cpu");
    if (memory.empty() && cpu.empty()) throw Error("specify at least --memory or --cpu");
    // Both are checked before either reaches the service manager.
    if (!memory.empty()) validate::MemorySize(memory);
    if (!cpu.empty()) validate::CPUPercent(cpu);
    if (!memory.empty()) {
        std::cout << fmt::format("Setting memory limit to {} for {}\n", memory, name) << std::flush;
        auto r = exec::RunCommand("systemctl", {"set-property", unitOf(name), "MemoryMax=" + memory});
        if (!r.ok()) throw Error("failed to set memory: " + r.output);
    }
    if (!cpu.empty()) {
        std::cout << fmt::format("Setting CPU quota to {} for {}\n", cpu, name) << std::flush;
        auto r = exec::RunCommand("systemctl", {"set-property", unitOf(name), "CPUQuota=" + cpu + "%"});
        if (!r.ok()) throw Error("failed to set CPU quota: " + r.output);
    }
    std::cout << fmt::format("Container {} updated.\n", name);
}

void containerExportRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    auto b = getSystemdBackend();
    std::string tree = b->ContainerDir(name);
    if (!exec::DirExists(tree)) {
        throw Error(fmt::format("container {} rootfs not found at {}", text::quote(name), tree));
    }
    std::string archive = ctx.str("output");
    if (archive.empty()) archive = name + ".tar.gz";
    std::cout << fmt::format("Exporting container {} to {}...\n", name, archive) << std::flush;
    auto r = exec::RunCommand("tar", {"czf", archive, "-C", tree, "."});
    if (!r.ok()) throw Error("failed to export container: " + r.output);
    std::cout << fmt::format("Container {} exported to {}\n", name, archive);
}

// Enters the running container's namespaces with `shell` on the terminal.
void enter(const std::string& name, backend::SystemdBackend& b, const std::string& shell) {
    std::string pid;
    try {
        pid = b.GetContainerLeaderPID(name);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("container {} is not running", text::quote(name)), e);
    }
    auto r = exec::RunCommandWithOutput("nsenter", {"-t", pid, "-m", "-u", "-i", "-n", "-p", "--", shell});
    if (!r.ok()) throw Error(*r.error);
}

void containerCpRun(cli::Context& ctx) {
    const std::string& src = ctx.args.at(0);
    const std::string& dst = ctx.args.at(1);
    auto b = getBackend();
    if (auto colon = src.find(':'); colon != std::string::npos) {
        std::string name = src.substr(0, colon);
        checkName(name);
        b->CopyFromContainer(name, src.substr(colon + 1), dst);
        return;
    }
    if (auto colon = dst.find(':'); colon != std::string::npos) {
        std::string name = dst.substr(0, colon);
        checkName(name);
        b->CopyToContainer(name, src, dst.substr(colon + 1));
        return;
    }
    throw Error("one of src or dst must include container_name:/path");
}

}  // namespace

void addContainerCommands(cli::Command& root) {
    backend::RegisterBuiltins();
    auto& group = root.add({
        .use = "container",
        .aliases = {"con"},
        .shortText = "Manage Zaro containers",
        .longText = "Manage Zaro containers built on systemd-nspawn.\n\n"
                    "Provides OS-level containerisation using Linux namespaces, cgroups v2, and systemd service "
                    "management.\n"
                    "Zaro wraps no other container engine: no Docker, no Podman.\n"
                    "It is a container engine of its own, built for production Linux workloads.",
        .example = "  zaro container list\n  zaro container create --name web --image fernquill/nginx:1.25 "
                   "--start\n  zaro container exec web -- nginx -t\n  zaro container shell web\n  zaro "
                   "container logs web",
    });

    auto& create = group.add({
        .use = "create",
        .shortText = "Create a container from an image",
        .longText = "Create a new Zaro container from a specified image.",
        .example = "  zaro container create --name web --image /var/lib/zaro/images/ubuntu_24.04\n"
                   "  zaro container create --name web --image ubuntu:24.04 --start\n"
                   "  zaro container create --name db --image debian:bookworm --memory 2G --start",
        .run = containerCreateRun,
    });
    auto& cf = containerCreateFlags();
    create.flags().String("name", 0, "", "Container name (required)").onSet = [&cf](const cli::Flag& f) {
        cf.name = f.str;
    };
    create.flags().String("image", 0, "", "Container image (directory path or image name)").onSet =
        [&cf](const cli::Flag& f) { cf.image = f.str; };
    create.flags().Bool("start", 0, false, "Start container after creation").onSet = [&cf](const cli::Flag& f) {
        cf.start = f.boolean;
    };
    create.flags().String("memory", 0, "", "Memory limit (e.g., 512M, 2G)").onSet = [&cf](const cli::Flag& f) {
        cf.memory = f.str;
    };
    create.flags().String("cpu", 0, "", "CPU shares/quota").onSet = [&cf](const cli::Flag& f) { cf.cpu = f.str; };
    create.flags().StringList("volume", 'v', {}, "Volume mounts (host:container)").onSet =
        [&cf](const cli::Flag& f) { cf.volumes = f.list; };
    create.flags().StringList("env", 'e', {}, "Environment variables").onSet = [&cf](const cli::Flag& f) {
        cf.env = f.list;
    };
    create.flags().String("network", 0, "zarobr0", "Network bridge to connect to").onSet =
        [&cf](const cli::Flag& f) { cf.network = f.str; };
    create.flags().markRequired("name");

    group.add({
        .use = "start [name]",
        .shortText = "Start a stopped container",
        .example = "  zaro container start web\n  zaro container start db",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                exec::RequireRoot();
                getBackend()->Start(name);
            },
    });
    group.add({
        .use = "stop [name]",
        .shortText = "Stop a running container",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                exec::RequireRoot();
                getBackend()->Stop(name);
            },
    });
    group.add({
        .use = "restart [name]",
        .shortText = "Restart a container",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                exec::RequireRoot();
                std::cout << fmt::format("Restarting container: {}\n", name) << std::flush;
                auto r = exec::RunCommand("systemctl", {"restart", unitOf(name)});
                if (!r.ok()) throw Error(fmt::format("failed to restart container {}: {}", name, r.output));
                std::cout << fmt::format("Container {} restarted.\n", name);
            },
    });
    auto& kill = group.add({
        .use = "kill [name]",
        .shortText = "Send signal to container (default: SIGKILL)",
        .example = "  zaro container kill web\n  zaro container kill --signal SIGTERM web",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                std::string signal = ctx.str("signal");
                if (signal.empty()) signal = "SIGKILL";
                std::cout << fmt::format("Sending {} to container: {}\n", signal, name) << std::flush;
                auto r = exec::RunCommand("machinectl", {"kill", name, "--signal", signal});
                if (!r.ok()) throw Error(fmt::format("failed to kill container {}: {}", name, r.output));
                std::cout << fmt::format("Signal sent to container {}.\n", name);
            },
    });
    kill.flags().String("signal", 0, "SIGKILL", "Signal to send");
    group.add({
        .use = "exec [name] -- [command...]",
        .shortText = "Execute a command inside a running container",
        .example = "  zaro container exec web -- nginx -t\n  zaro container exec web -- ls -la /var/log\n"
                   "  zaro container exec db -- psql -U postgres",
        .args = cli::MinimumNArgs(1),
        .run = containerExecRun,
    });
    group.add({
        .use = "attach [name]",
        .shortText = "Attach to container's main process",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                auto b = getSystemdBackend();
                enter(name, *b, "/bin/sh");
            },
    });
    group.add({
        .use = "list",
        .aliases = {"ls"},
        .shortText = "List containers",
        .example = "  zaro container list\n  zaro container list -o json\n  zaro container ls",
        .run = containerListRun,
    });
    group.add({
        .use = "inspect [name]",
        .shortText = "Show detailed container configuration and state",
        .args = cli::ExactArgs(1),
        .run = containerInspectRun,
    });
    auto& logs = group.add({
        .use = "logs [name]",
        .shortText = "View container logs (from journal)",
        .example = "  zaro container logs web\n  zaro container logs -f web\n  zaro container logs --tail 50 web",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                bool follow = false;
                try {
                    follow = ctx.boolean("follow");
                } catch (const std::exception&) {
                }
                backend::LogOptions opts;
                opts.Follow = follow;
                opts.Tail = ctx.integer("tail");
                std::string out = getBackend()->Logs(name, opts);
                if (!out.empty()) std::cout << out << std::flush;
            },
    });
    logs.flags().Bool("follow", 'f', false, "Follow log output");
    logs.flags().Int("tail", 0, 0, "Number of lines to show from end");
    group.add({
        .use = "cp [src] [dst]",
        .shortText = "Copy files between host and container",
        .longText = "Copy files between host and container.\nUse container_name:/path for container paths.",
        .example = "  zaro container cp ./config.yaml web:/etc/app/config.yaml\n"
                   "  zaro container cp web:/var/log/app.log ./app.log",
        .args = cli::ExactArgs(2),
        .run = containerCpRun,
    });
    group.add({
        .use = "rename [old-name] [new-name]",
        .shortText = "Rename a container",
        .args = cli::ExactArgs(2),
        .run = containerRenameRun,
    });
    auto& update = group.add({
        .use = "update [name]",
        .shortText = "Update resource limits on a running container",
        .example = "  zaro container update web --memory 1G\n  zaro container update web --cpu 200",
        .args = cli::ExactArgs(1),
        .run = containerUpdateRun,
    });
    update.flags().String("memory", 0, "", "New memory limit");
    update.flags().String("cpu", 0, "", "New CPU quota");
    auto& exp = group.add({
        .use = "export [name]",
        .shortText = "Export container filesystem as tarball",
        .example = "  zaro container export web\n  zaro container export web --output web-backup.tar.gz",
        .args = cli::ExactArgs(1),
        .run = containerExportRun,
    });
    exp.flags().String("output", 'O', "", "Output file path");
    auto& del = group.add({
        .use = "delete [name]",
        .aliases = {"rm"},
        .shortText = "Delete a container",
        .example = "  zaro container delete web\n  zaro container rm web",
        .args = cli::ExactArgs(1),
        .run = containerDeleteRun,
    });
    del.flags().Bool("force", 'f', false, "Force delete (stop if running)");
    group.add({
        .use = "shell [name]",
        .shortText = "Open interactive shell in container",
        .example = "  zaro container shell web\n  zaro container shell db",
        .args = cli::ExactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                auto b = getSystemdBackend();
                std::string tree = b->ContainerDir(name);
                std::string shell = "/bin/sh";
                if (lexists(fs::join(tree, "bin/bash")) || lexists(fs::join(tree, "usr/bin/bash"))) {
                    shell = "/bin/bash";
                }
                enter(name, *b, shell);
            },
    });
}

}  // namespace zaro::cmd
