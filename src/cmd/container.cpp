/*
 * Registers the container command group and runs its subcommands by turning parsed arguments and
 * flags into backend calls. At startup addContainerCommands builds the command tree. Later the
 * chosen handler validates its names, checks for root where it asks for that, obtains a backend
 * and calls it. Handlers get their backend in one of two ways: getBackend honours the selected
 * backend, while getSystemdBackend always hands out the systemd-nspawn one for operations tied to
 * it. Create and delete read their flags from process-wide structs filled by flag callbacks, the
 * others from the context or from flag handles. Failures leave the handlers as exceptions.
 */
#include "cmd/container.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "backend/paths.h"
#include "base/archive.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "validate/limits.h"
#include "validate/name.h"

namespace zaro::cmd {

// One instance for the whole process, built on the first call. The flag callbacks write to it
// during parsing and containerCreateRun reads it afterwards, so both sides must go through this
// function and must not keep copies.
ContainerCreateFlags& containerCreateFlags() {
    static ContainerCreateFlags flags;
    return flags;
}

namespace {

// The backend --backend names, else the detected one, freshly made.
std::unique_ptr<backend::ContainerBackend> selectBackend() {
    // An empty name means the flag was not given, so detection runs without a warning.
    const std::string& name = cli::globals().backendFlag;
    if (!name.empty()) {
        try {
            // Only this lookup is inside the try: an Error here becomes a warning and control
            // falls through to detection, while an exception thrown by DetectBackend itself
            // reaches the caller.
            return backend::GetBackend(name);
        } catch (const Error& e) {
            cli::err() << fmt::format("Warning: {}, falling back to auto-detect\n", e.what());
        }
    }
    return backend::DetectBackend();
}

}  // namespace

// Each call makes a new backend and gives the caller ownership, so no state carries over from one
// call to the next through the object. Get a proot backend from here, not from selectBackend
// directly, or it is used before Init has given it its directory.
std::unique_ptr<backend::ContainerBackend> getBackend() {
    auto b = selectBackend();
    // The proot backend works only under its data directory, which Init
    // records (and makes); the systemd backend's factory sets its own.
    if (b && b->Name() == "proot") b->Init(backend::kProotDataDir);
    return b;
}

// Returns the concrete type instead of the interface, since callers such as inspect, rename and
// update work with SystemdBackend itself. The selected backend is dropped at once, but an
// exception while detecting one still ends the command.
std::unique_ptr<backend::SystemdBackend> getSystemdBackend() {
    // Asked for its warning about a bad --backend only: whichever backend is
    // selected, these commands work on systemd-nspawn containers, and that
    // backend keeps nothing but its default directories.
    selectBackend();
    return std::make_unique<backend::SystemdBackend>();
}

// Shared in the same way as the create flags: the --force callback sets it and containerDeleteRun
// reads it.
ContainerDeleteFlags& containerDeleteFlags() {
    static ContainerDeleteFlags flags;
    return flags;
}

// Takes the container name from the first argument and ignores the rest, so commands with more
// arguments handle those themselves. The empty check has to come before args[0], which would be
// undefined behaviour on an empty vector. The result is a copy and does not depend on the argument
// list.
std::string validatedName(const std::vector<std::string>& args) {
    if (args.empty()) throw Error("container name required");
    withContext<Error>("invalid container name", [&] { validate::WorkloadName(args[0]); });
    return args[0];
}

namespace {

// The general name rule alone, for names that refer to an existing container. Names about to be
// created go through checkNewName.
void checkName(const std::string& name) {
    withContext<Error>("invalid container name", [&] { validate::WorkloadName(name); });
}

// A new container name is also its machine name, which systemd-nspawn
// checks more strictly than the name rule: refuse it before anything is made.
void checkNewName(const std::string& name) {
    // The general rule runs first, so a name that breaks both rules is reported for this one.
    checkName(name);
    withContext<Error>("invalid container name", [&] { validate::checkMachineName(name); });
}

}  // namespace

// Everything that can be refused from the flags alone is refused before a backend is obtained, so
// a bad name or memory size leaves nothing behind. Root is checked first of all.
void containerCreateRun(cli::Context&) {
    exec::RequireRoot();
    const auto& f = containerCreateFlags();
    checkNewName(f.name);
    // An empty size means no --memory was given; it skips the check and is passed on empty.
    if (!f.memory.empty()) validate::checkMemorySize(f.memory);
    auto b = getBackend();
    // These are accepted on the command line but nothing applies them: say so,
    // so nobody believes a limit or a mount is in place.
    if (!f.cpu.empty()) cli::err() << "Warning: --cpu is not applied; the container runs without a CPU limit\n";
    if (!f.volumes.empty()) cli::err() << "Warning: --volume is not applied; nothing is mounted into the container\n";
    // Only the settings the backend is given are copied here; cpu and volumes stay out, matching
    // the warnings above.
    backend::CreateOptions opts;
    opts.Name = f.name;
    opts.Image = f.image;
    opts.Memory = f.memory;
    opts.Network = f.network;
    opts.Start = f.start;
    opts.Env = f.env;
    b->Create(opts);
}

// Builds the command from what follows the name. The arguments "web -- nginx -t" give {nginx, -t},
// "web ls" without a separator gives {ls}, and "web" alone gives a plain /bin/sh.
void containerExecRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    // Skipping the first element is valid because validatedName has already thrown on an empty
    // list.
    std::vector<std::string> rest(ctx.args.begin() + 1, ctx.args.end());
    std::vector<std::string> command;
    auto dash = std::find(rest.begin(), rest.end(), "--");
    // With a separator present, the command is taken from the arguments after it.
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
        cli::out() << "No containers found.\n";
        return;
    }
    // Cells must stay in the order of the header passed to PrintTable below. An unknown address or
    // OS shows as "-" so that no column is left blank.
    std::vector<cli::Row> rows;
    for (const auto& c : list) {
        rows.push_back({c.Name, cli::ColorStatus(c.Status), c.IPAddress.empty() ? "-" : c.IPAddress,
                        c.OS.empty() ? "-" : c.OS});
    }
    cli::PrintTable({"NAME", "STATUS", "IP", "OS"}, rows);
}

// Prints what describe gathered, in sections that depend on what was found: unit status only with
// a unit file, machine details only while running, OS details only when the release text is
// present. A container without a rootfs is therefore still reported, with "no" after Exists.
void containerInspectRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    auto d = getSystemdBackend()->describe(name);
    cli::print("Container: {}\n", cli::Bold(name));
    cli::out() << fmt::format("Rootfs:    {}\n", d.rootFS);
    cli::print("Exists:    {}\n", d.exists ? cli::Green("yes") : cli::Red("no"));
    cli::out() << fmt::format("Unit:      {}\n", d.unitFile);
    if (d.hasUnitFile) {
        cli::print("Status:    {}\n", cli::ColorStatus(d.unitStatus));
        cli::out() << fmt::format("Enabled:   {}\n", d.unitEnabled);
    }
    if (d.running) {
        cli::out() << "\n";
        for (const auto& line : d.machineLines) {
            // Keeps the lines whose key is in this list, in the order machineLines has them, not
            // the order of the list. The "=" is part of the match, so a longer key that merely
            // begins with one of these words is left out.
            for (const char* key : {"State=", "Leader=", "Service=", "Addresses=", "Timestamp=",
                                    "NetworkInterfaces="}) {
                if (text::startsWith(line, key)) {
                    cli::out() << "  " << line << "\n";
                    break;
                }
            }
        }
    }
    if (d.osRelease) {
        cli::out() << "\nOS Info:\n";
        for (const auto& line : text::lines(*d.osRelease)) {
            // Matching is anchored at the start of the line, so "ID=" picks neither
            // "VERSION_ID=24.04", which has its own test, nor "ID_LIKE=debian".
            if (text::startsWith(line, "PRETTY_NAME=") || text::startsWith(line, "ID=") ||
                text::startsWith(line, "VERSION_ID=")) {
                // The container's own file: whatever runs inside may have written it.
                cli::out() << "  " << text::escapeControls(line) << "\n";
            }
        }
    }
}

// The name is checked before root, so a malformed name is reported to an ordinary user too.
// Whether a running container may be deleted is left to the backend, which receives the force
// flag.
void containerDeleteRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    exec::RequireRoot();
    getBackend()->Delete(name, containerDeleteFlags().force);
}

namespace {

// The two names get different checks. The old one passes only the general rule, so a container
// whose name would fail the stricter machine-name rule can still be renamed; the new one must pass
// both.
void containerRenameRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& oldName = ctx.args.at(0);
    const std::string& newName = ctx.args.at(1);
    checkName(oldName);
    checkNewName(newName);
    getSystemdBackend()->rename(oldName, newName);
}

// Applies whichever of the two limits was given and requires at least one. An empty string stands
// for "not given", so an empty value on the command line counts as absent.
void containerUpdateRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    exec::RequireRoot();
    std::string memory = ctx.str("memory");
    std::string cpu = ctx.str("cpu");
    if (memory.empty() && cpu.empty()) throw Error("specify at least --memory or --cpu");
    // Both are checked before either reaches the service manager.
    if (!memory.empty()) validate::checkMemorySize(memory);
    // This must stay ahead of the memory change below: otherwise a bad --cpu value would be
    // noticed only after the memory limit had been altered.
    if (!cpu.empty()) validate::checkCpuPercent(cpu);
    auto b = getSystemdBackend();
    if (!memory.empty()) {
        // Flushed so the line is out before the backend call, whatever that call prints or throws.
        cli::out() << fmt::format("Setting memory limit to {} for {}\n", memory, name) << std::flush;
        b->setMemoryMax(name, memory);
    }
    if (!cpu.empty()) {
        cli::out() << fmt::format("Setting CPU quota to {} for {}\n", cpu, name) << std::flush;
        b->setCpuQuota(name, cpu);
    }
    cli::out() << fmt::format("Container {} updated.\n", name);
}

// Packs the container's directory tree as it lies on the host. Nothing here stops the container
// first, so files may change while a running one is being packed.
void containerExportRun(cli::Context& ctx) {
    std::string name = validatedName(ctx.args);
    auto b = getSystemdBackend();
    std::string tree = b->ContainerDir(name);
    // Tested before packing so that a missing container gets its own message and not an archiving
    // failure.
    if (!fs::isDir(tree)) {
        throw Error(fmt::format("container {} rootfs not found at {}", text::quote(name), tree));
    }
    std::string archive = ctx.str("output");
    // The default is a relative path, so container web is written to web.tar.gz in the current
    // directory.
    if (archive.empty()) archive = name + ".tar.gz";
    cli::out() << fmt::format("Exporting container {} to {}...\n", name, archive) << std::flush;
    auto r = archive::packDirectory(archive, tree);
    // packDirectory reports failure through its result instead of throwing, so success may be
    // printed only after this test.
    if (!r.ok()) throw Error("failed to export container: " + exec::RunFailure(r));
    cli::out() << fmt::format("Container {} exported to {}\n", name, archive);
}

// The container's namespaces with `shell` on the terminal: the backend's
// Exec, which fails with "container ... is not running" without a leader.
void enter(backend::SystemdBackend& b, const std::string& name, const std::string& shell) {
    backend::ExecOptions opts;
    opts.Command = {shell};
    b.Exec(name, opts);
}

// The side with a colon names the container and sets the direction. The source is looked at first,
// so when it has a colon the destination is passed on unchanged as the host path.
void containerCpRun(cli::Context& ctx) {
    const std::string& src = ctx.args.at(0);
    const std::string& dst = ctx.args.at(1);
    auto b = getBackend();
    if (auto colon = src.find(':'); colon != std::string::npos) {
        // The split is at the first colon, so later ones stay in the path: "web:/var/log/a:b"
        // gives the name web and the path /var/log/a:b.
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

// Builds the group and its subcommands under root; the handlers run only after parsing. References
// returned by group.add are used before the next add, so keep a subcommand's flag definitions
// directly after it.
void addContainerCommands(cli::Command& root) {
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
    // The callbacks below outlive this function. Capturing cf by reference is valid because it
    // refers to the static struct, not to a local object.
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
        .args = cli::exactArgs(1),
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
        .args = cli::exactArgs(1),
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
        .args = cli::exactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                exec::RequireRoot();
                cli::out() << fmt::format("Restarting container: {}\n", name) << std::flush;
                getSystemdBackend()->restart(name);
                cli::out() << fmt::format("Container {} restarted.\n", name);
            },
    });
    auto& kill = group.add({
        .use = "kill [name]",
        .shortText = "Send signal to container (default: SIGKILL)",
        .example = "  zaro container kill web\n  zaro container kill --signal SIGTERM web",
        .args = cli::exactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                std::string signal = ctx.str("signal");
                // The flag already defaults to SIGKILL; this covers an explicitly empty --signal.
                if (signal.empty()) signal = "SIGKILL";
                cli::out() << fmt::format("Sending {} to container: {}\n", signal, name) << std::flush;
                getSystemdBackend()->kill(name, signal);
                cli::out() << fmt::format("Signal sent to container {}.\n", name);
            },
    });
    kill.flags().String("signal", 0, "SIGKILL", "Signal to send");
    group.add({
        .use = "exec [name] -- [command...]",
        .shortText = "Execute a command inside a running container",
        .example = "  zaro container exec web -- nginx -t\n  zaro container exec web -- ls -la /var/log\n"
                   "  zaro container exec db -- psql -U postgres",
        .args = cli::minimumNArgs(1),
        .run = containerExecRun,
    });
    group.add({
        .use = "attach [name]",
        .shortText = "Attach to container's main process",
        .args = cli::exactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                // The temporary backend lives until the end of this full expression, so it
                // outlasts the whole call to enter.
                enter(*getSystemdBackend(), name, "/bin/sh");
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
        .args = cli::exactArgs(1),
        .run = containerInspectRun,
    });
    auto& logs = group.add({
        .use = "logs [name]",
        .shortText = "View container logs (from journal)",
        .example = "  zaro container logs web\n  zaro container logs -f web\n  zaro container logs --tail 50 web",
        .args = cli::exactArgs(1),
    });
    // Read through the handles they were registered with: a renamed flag
    // cannot silently read as its zero value.
    const auto& follow = logs.flags().Bool("follow", 'f', false, "Follow log output");
    const auto& tail = logs.flags().Int("tail", 0, 0, "Number of lines to show from end", cli::kNonNegative);
    // The run handler is set after add because it needs the flag handles, which exist only once
    // the command does. It holds references to them, so the flag objects must stay at the same
    // address until the command has run.
    logs.spec().run = [&follow, &tail](cli::Context& ctx) {
        std::string name = validatedName(ctx.args);
        backend::LogOptions opts;
        opts.Follow = follow.boolean;
        opts.Tail = tail.integer;
        std::string out = getBackend()->Logs(name, opts);
        // An empty result prints nothing, not even a blank line.
        if (!out.empty()) cli::out() << out << std::flush;
    };
    group.add({
        .use = "cp [src] [dst]",
        .shortText = "Copy files between host and container",
        .longText = "Copy files between host and container.\nUse container_name:/path for container paths.",
        .example = "  zaro container cp ./config.yaml web:/etc/app/config.yaml\n"
                   "  zaro container cp web:/var/log/app.log ./app.log",
        .args = cli::exactArgs(2),
        .run = containerCpRun,
    });
    group.add({
        .use = "rename [old-name] [new-name]",
        .shortText = "Rename a container",
        .args = cli::exactArgs(2),
        .run = containerRenameRun,
    });
    auto& update = group.add({
        .use = "update [name]",
        .shortText = "Update resource limits on a running container",
        .example = "  zaro container update web --memory 1G\n  zaro container update web --cpu 200",
        .args = cli::exactArgs(1),
        .run = containerUpdateRun,
    });
    // These have no callbacks: containerUpdateRun reads them from the context by name, so the
    // names here and there must match.
    update.flags().String("memory", 0, "", "New memory limit");
    update.flags().String("cpu", 0, "", "New CPU quota");
    auto& exp = group.add({
        .use = "export [name]",
        .shortText = "Export container filesystem as tarball",
        .example = "  zaro container export web\n  zaro container export web --output web-backup.tar.gz",
        .args = cli::exactArgs(1),
        .run = containerExportRun,
    });
    // Read by name in containerExportRun, where the empty default leads to a file name made from
    // the container's.
    exp.flags().String("output", 'O', "", "Output file path");
    auto& del = group.add({
        .use = "delete [name]",
        .aliases = {"rm"},
        .shortText = "Delete a container",
        .example = "  zaro container delete web\n  zaro container rm web",
        .args = cli::exactArgs(1),
        .run = containerDeleteRun,
    });
    del.flags().Bool("force", 'f', false, "Force delete (stop if running)").onSet = [](const cli::Flag& f) {
        containerDeleteFlags().force = f.boolean;
    };
    group.add({
        .use = "shell [name]",
        .shortText = "Open interactive shell in container",
        .example = "  zaro container shell web\n  zaro container shell db",
        .args = cli::exactArgs(1),
        .run =
            [](cli::Context& ctx) {
                std::string name = validatedName(ctx.args);
                auto b = getSystemdBackend();
                std::string tree = b->ContainerDir(name);
                std::string shell = "/bin/sh";
                // The tree is examined from the host, where an absolute link inside it would
                // resolve against the host's root. The test is therefore for the entry itself, not
                // for what it points to. Without either entry the shell stays /bin/sh.
                if (fs::lexists(fs::join(tree, "bin/bash")) || fs::lexists(fs::join(tree, "usr/bin/bash"))) {
                    shell = "/bin/bash";
                }
                enter(*b, name, shell);
            },
    });
}

}  // namespace zaro::cmd
