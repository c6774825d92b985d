// The shortcuts: one-word routes to the list, inspect and delete commands of
// each resource type, and run, exec, ssh, status, connect and version.
#include "cmd/shortcuts.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/root.h"
#include "rbac/rbac.h"

namespace zaro::cmd {

namespace {

// A row of a routing table: the type words and either the path of the target
// command or a line that names the command to use instead ({} is the name).
struct Route {
    std::vector<std::string> words;
    std::string target;
    std::string hint;
};

const std::vector<Route>& getRoutes() {
    static const std::vector<Route> kRoutes = {
        {{"vm", "vms"}, "vm list", ""},
        {{"con", "container", "containers"}, "container list", ""},
        {{"svc", "service", "services"}, "service list", ""},
        {{"net", "network", "networks"}, "net list", ""},
        {{"vol", "volume", "volumes"}, "volume list", ""},
        {{"img", "image", "images"}, "image list", ""},
        {{"node", "nodes"}, "cluster node list", ""},
        {{"task", "tasks"}, "task list", ""},
        {{"desktop", "desktops"}, "desktop list", ""},
    };
    return kRoutes;
}

const std::vector<Route>& describeRoutes() {
    static const std::vector<Route> kRoutes = {
        {{"vm", "vms"}, "", "Shortcut not yet wired — use: zaro vm ssh {} (no inspect command yet)\n"},
        {{"con", "container", "containers"}, "container inspect", ""},
        {{"svc", "service", "services"}, "service inspect", ""},
        {{"net", "network", "networks"}, "net inspect", ""},
        {{"vol", "volume", "volumes"}, "", "Shortcut not yet wired — use: zaro volume inspect {}\n"},
        {{"img", "image", "images"}, "", "Shortcut not yet wired — use: zaro image inspect {}\n"},
        {{"task", "tasks"}, "", "Shortcut not yet wired — use: zaro task status {}\n"},
        // No command inspects one desktop; the list shows them all.
        {{"desktop", "desktops"}, "", "Shortcut not yet wired — use: zaro desktop list (no inspect command yet)\n"},
    };
    return kRoutes;
}

const std::vector<Route>& deleteRoutes() {
    static const std::vector<Route> kRoutes = {
        {{"vm", "vms"}, "vm destroy", ""},
        {{"con", "container", "containers"}, "container delete", ""},
        {{"svc", "service", "services"}, "service delete", ""},
        {{"net", "network", "networks"}, "net delete", ""},
        {{"vol", "volume", "volumes"}, "", "Shortcut not yet wired — use: zaro volume delete {}\n"},
        {{"img", "image", "images"}, "", "Shortcut not yet wired — use: zaro image delete {}\n"},
        {{"task", "tasks"}, "", "Shortcut not yet wired — use: zaro task delete {}\n"},
        // Desktops are VMs: destroying the VM removes the desktop.
        {{"desktop", "desktops"}, "", "Shortcut not yet wired — use: zaro vm destroy {}\n"},
    };
    return kRoutes;
}

const char* const kGetTypes = "vms, containers, services, networks, volumes, images, nodes, tasks, desktops";
const char* const kNamedTypes = "vm, container, service, network, volume, image, task, desktop";

const Route& findRoute(const std::vector<Route>& routes, const std::string& typed, const char* supported) {
    const std::string word = text::toLower(typed);
    for (const Route& r : routes) {
        if (std::find(r.words.begin(), r.words.end(), word) != r.words.end()) return r;
    }
    throw Error(fmt::format("unknown resource type: {}\nSupported: {}", word, supported));
}

// The command at `path` below the root of `from`'s tree, as the framework
// would find it; a path that is not in this build fails like an unknown command.
cli::Command& targetCommand(cli::Command& from, const std::string& path) {
    cli::Command* c = &from.root();
    for (const std::string& word : text::fields(path)) {
        c = c->find(word);
        if (!c) break;
    }
    if (!c || !c->hasRun()) {
        throw Error("unknown command " + text::quote(path) + " for " + text::quote(from.root().name()));
    }
    return *c;
}

// Runs the target's action with its own flags unparsed, so at their defaults.
void callTarget(cli::Command& from, const std::string& path, std::vector<std::string> args) {
    cli::Command& target = targetCommand(from, path);
    cli::Context ctx{target, std::move(args)};
    target.spec().run(ctx);
}

// For a shortcut whose own word the gate judges by a broader permission than
// the target needs: the target's own permission is checked first.
void callGated(cli::Command& from, const std::string& path, std::vector<std::string> args) {
    rbac::Enforce(path);
    callTarget(from, path, std::move(args));
}

void shortcutGetRun(cli::Context& ctx) {
    const Route& r = findRoute(getRoutes(), ctx.args[0], kGetTypes);
    callTarget(ctx.cmd, r.target, {});
}

void describeRun(cli::Context& ctx) {
    const Route& r = findRoute(describeRoutes(), ctx.args[0], kNamedTypes);
    const std::string& name = ctx.args[1];
    if (!r.target.empty()) return callTarget(ctx.cmd, r.target, {name});
    cli::out() << fmt::format(fmt::runtime(r.hint), name);
}

void shortcutDeleteRun(cli::Context& ctx) {
    const Route& r = findRoute(deleteRoutes(), ctx.args[0], kNamedTypes);
    const std::string& name = ctx.args[1];
    if (r.target.empty()) {
        // Nothing was deleted: a script that goes on after this must not
        // believe otherwise.
        cli::out() << fmt::format(fmt::runtime(r.hint), name) << std::flush;
        throw SilentError();
    }
    // The gate judged "delete", which holds for containers only: the target
    // needs its own permission (a VM, a service, a network).
    callGated(ctx.cmd, r.target, {name});
}

void execRun(cli::Context& ctx) {
    if (ctx.args[0] == "--help" || ctx.args[0] == "-h") {
        ctx.cmd.helpFunc()(ctx.cmd, {}, cli::out());
        return;
    }
    ExecLine line = parseExecLine(ctx.args);
    std::string name = validatedName({line.name});
    // The command's words are outside text: a line break or a style in them is shown escaped.
    cli::print("Executing in container {}: {}\n", name, text::join(line.command, " "));
    cli::out().flush();
    backend::ExecOptions opts;
    opts.Command = line.command;
    opts.TTY = false;
    getBackend()->Exec(name, opts);
}

void runRun(cli::Context& ctx) {
    RunFlags f{.name = ctx.str("name"),
               .ports = ctx.list("port"),
               .volumes = ctx.list("volume"),
               .env = ctx.list("env"),
               .memory = ctx.str("memory"),
               .cpus = ctx.str("cpus")};
    ContainerCreateFlags& settings = containerCreateFlags();
    settings = runCreateSettings(f, ctx.args, settings);
    cli::out() << fmt::format("Starting container {} from image {}{}\n", settings.name, settings.image,
                             ctx.boolean("detach") ? " (detached)" : "")
              << std::flush;
    callTarget(ctx.cmd, "container create", ctx.args);
}

void versionRun(cli::Context&) {
    cli::out() << fmt::format("zaro version {}\n  Build Date: {}\n  Git Commit: {}\n", Version, BuildDate, GitCommit);
}

}  // namespace

ExecLine parseExecLine(const std::vector<std::string>& args) {
    ExecLine line;
    if (args.empty()) return line;
    line.name = args[0];
    // The first "--" that has a word after it starts the command; words
    // before it, and a trailing "--", are ignored.
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--") {
            line.command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
    }
    if (line.command.empty()) line.command = {"/bin/bash"};
    return line;
}

std::string containerNameFromImage(const std::string& image) {
    std::string last = image.substr(image.rfind('/') == std::string::npos ? 0 : image.rfind('/') + 1);
    return last.substr(0, last.find(':'));
}

ContainerCreateFlags runCreateSettings(const RunFlags& flags, const std::vector<std::string>& args,
                                       ContainerCreateFlags base) {
    ContainerCreateFlags s = std::move(base);
    s.image = args.empty() ? std::string() : args[0];
    s.name = flags.name.empty() ? containerNameFromImage(s.image) : flags.name;
    s.start = true;
    s.volumes = flags.volumes;
    s.memory = flags.memory;
    s.cpu = flags.cpus;
    s.env = flags.env;
    for (const std::string& p : flags.ports) s.env.push_back("ZARO_PORT_MAP=" + p);
    if (args.size() > 1) {
        s.env.push_back("ZARO_CMD=" + text::join(std::vector<std::string>(args.begin() + 1, args.end()), " "));
    }
    return s;
}

void addShortcutCommands(cli::Command& root) {
    root.add({.use = "get <resource>",
              .shortText = "List resources (shortcut)",
              .args = cli::exactArgs(1),
              .run = shortcutGetRun});
    root.add({.use = "describe <resource> <name>",
              .shortText = "Describe a resource (shortcut)",
              .args = cli::exactArgs(2),
              .run = describeRun});
    root.add({.use = "delete <resource> <name>",
              .shortText = "Delete a resource (shortcut)",
              .args = cli::exactArgs(2),
              .run = shortcutDeleteRun});
    root.add({.use = "ssh <vm-name>",
              .shortText = "SSH into a VM",
              .args = cli::exactArgs(1),
              .run = [](cli::Context& ctx) { callGated(ctx.cmd, "vm ssh", ctx.args); }});
    root.add({.use = "exec <container-name> [-- <command>]",
              .shortText = "Execute command in a container",
              .args = cli::minimumNArgs(1),
              .run = execRun,
              .disableFlagParsing = true});
    auto& run = root.add({.use = "run [flags] <image> [command...]",
                          .shortText = "Quick-start a container",
                          .args = cli::minimumNArgs(1),
                          .run = runRun});
    root.add({.use = "status",
              .shortText = "Platform status overview",
              .run = [](cli::Context& ctx) { callTarget(ctx.cmd, "system info", ctx.args); }});
    root.add({.use = "connect <desktop-name>",
              .shortText = "Connect to a desktop VM",
              .args = cli::exactArgs(1),
              .run = [](cli::Context& ctx) { callGated(ctx.cmd, "desktop connect", ctx.args); }});
    root.add({.use = "version", .shortText = "Print the Zaro version", .run = versionRun});

    run.flags().String("name", 0, "", "Container name");
    run.flags().StringList("port", 'p', {}, "Port mappings (host:container)");
    run.flags().StringList("volume", 'v', {}, "Volume mounts (host:container)");
    run.flags().StringList("env", 'e', {}, "Environment variables (KEY=VALUE)");
    run.flags().String("memory", 0, "", "Memory limit (e.g., 512M, 2G)");
    run.flags().String("cpus", 0, "", "CPU shares/quota");
    run.flags().Bool("detach", 'd', false, "Run container in background");
}

}  // namespace zaro::cmd
