
/*
 * Builds the service command group and turns its subcommands into systemctl and journalctl runs or
 * into changes to unit files. Plain verbs share addWrapper, which captures the run and prints its
 * own messages, while addAttached and the status and logs commands leave the output to the tool
 * itself. Create, template, edit and delete change files and then reload systemd, which has to
 * happen before a new unit can be enabled or started. Handlers read flags by name or through
 * captured references, so they depend on the registrations in addServiceCommands.
 */
#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "service/service.h"
#include "unitctl/unitctl.h"

namespace zaro::cmd {

namespace {

// Turns the first argument into a unit name, so that nginx and nginx.service can both be typed. It
// does not check that the argument is there; the commands that use it are registered with
// exactArgs(1).
std::string unitArg(const cli::Context& ctx) { return service::unitName(ctx.args[0]); }

// Writes the unit, reloads systemd, then enables and starts it if asked. Name and exec are not
// tested here, since both flags are marked as required at registration.
void serviceCreateRun(cli::Context& ctx) {
    service::CreateOptions o{.name = ctx.str("name"),
                             .exec = ctx.str("exec"),
                             .user = ctx.str("user"),
                             .group = ctx.str("group"),
                             .restart = ctx.str("restart"),
                             .after = ctx.str("after"),
                             .description = ctx.str("description"),
                             .workdir = ctx.str("workdir"),
                             .env = ctx.list("env")};
    // Name, text and path are all worked out before anything is written, so options refused in
    // these steps leave no file behind.
    std::string unit = service::newServiceUnit(o.name);
    std::string text = service::createUnitText(o);
    std::string path = service::unitPath(unit);
    service::writeUnit(path, text);
    cli::out() << "Service unit written to " << path << "\n";
    // The reload comes before enable and start because systemd works from the units it has loaded
    // and has to learn of the new file first.
    unitctl::daemonReload();
    if (ctx.boolean("enable")) {
        auto r = unitctl::unitVerb("enable", unit);
        // The unit file stays in place when enabling fails, and the start is then not tried. The
        // message that the file was written has already been printed by that point.
        if (!r.ok()) throw Error("failed to enable: " + exec::RunFailure(r));
        cli::out() << "Service " << unit << " enabled.\n";
    }
    // Independent of --enable: a service can be started now without being set to start at boot.
    if (ctx.boolean("start")) {
        auto r = unitctl::unitVerb("start", unit);
        if (!r.ok()) throw Error("failed to start: " + exec::RunFailure(r));
        cli::out() << "Service " << unit << " started.\n";
    }
}

// Like create, but the text comes from a named template, and the service is neither enabled nor
// started.
void serviceTemplateRun(cli::Context& ctx) {
    const std::string& type = ctx.args[0];
    service::TemplateOptions o{.name = ctx.str("name"),
                               .exec = ctx.str("exec"),
                               .user = ctx.str("user"),
                               .description = ctx.str("description")};
    std::string unit = service::newServiceUnit(o.name);
    // Built before the socket part, so a template that cannot be made stops the command with
    // nothing written.
    std::string text = service::templateUnitText(type, o);
    // The socket type makes two units. A failure with the socket unit is only a warning, and the
    // service unit is still written below.
    if (type == "socket") {
        try {
            std::string socketPath = service::writeSocketUnit(
                unit, service::socketUnitText(service::templateDescription(type, o), o.name));
            cli::out() << "Socket unit written to " << socketPath << "\n";
        } catch (const std::exception& e) {
            cli::out() << "Warning: failed to write socket unit: " << e.what() << "\n";
        }
    }
    std::string path = service::unitPath(unit);
    service::writeUnit(path, text);
    cli::out() << "Service unit (" << type << " template) written to " << path << "\n";
    // One reload after both files are written covers them together.
    unitctl::daemonReload();
}

// Has two ways: with --inline the text is written as an override and no editor is opened; without
// it the unit's own file is opened. Both end with a reload, without which systemd would go on
// using the old settings.
void serviceEditRun(cli::Context& ctx) {
    std::string unit = unitArg(ctx);
    const std::string& inlineValue = ctx.str("inline");
    if (!inlineValue.empty()) {
        std::string path = service::writeOverride(unit, inlineValue);
        cli::out() << "Override written to " << path << "\n";
        // By now the override is on disk, so a failed reload is reported as an error while the
        // file remains.
        auto r = unitctl::daemonReload();
        if (!r.ok()) throw Error("daemon-reload failed: " + exec::RunFailure(r));
        cli::out() << "systemd daemon reloaded.\n";
        return;
    }
    // Three outcomes are told apart: no value is an error, an empty path falls back to the place
    // where create writes its units, and any other path is the file to edit.
    auto fragment = service::fragmentPath(unit);
    if (!fragment) throw Error("could not find unit file for " + unit);
    std::string path = fragment->empty() ? service::unitPath(unit) : *fragment;
    // The editor's result is checked before the reload, so the closing message belongs to an edit
    // that went through.
    unitctl::check(exec::RunEditor(path));
    unitctl::daemonReload();
    cli::out() << "systemd daemon reloaded.\n";
}

// The order matters. Stop and disable come first, while systemd still has the unit file, because
// disabling relies on its install section. Their results are not examined, so a service that is
// not running or was not enabled can still be deleted.
void serviceDeleteRun(cli::Context& ctx) {
    std::string unit = unitArg(ctx);
    cli::out() << "Deleting service: " << unit << "\n";
    unitctl::unitVerb("stop", unit);
    unitctl::unitVerb("disable", unit);
    // The path has to be asked for before the reload, after which systemd no longer knows the
    // unit. When no path is found, only the drop-ins are removed.
    auto fragment = service::fragmentPath(unit);
    if (fragment && !fragment->empty()) service::removeUnitFile(*fragment);
    service::removeDropIns(unit);
    // Reloading makes systemd drop the deleted unit; clearing the failed state afterwards keeps a
    // service that had crashed from staying listed as failed.
    unitctl::daemonReload();
    unitctl::resetFailed();
    cli::out() << "Service " << unit << " deleted.\n";
}

// A captured `systemctl <verb> U [--now]` with its progress, failure and done texts.
struct Wrapper {
    // Serves three purposes: the subcommand's name, the systemctl verb, and the verb in the
    // failure text, as in "failed to mask ...". It must therefore be a real systemctl verb.
    const char* use;
    const char* shortText;
    const char* example;
    const char* progress;  // "" for none
    // A format string like progress, with one {} for the unit name.
    const char* done;
    bool now;              // registers --now with this help text when set
    // Used only when now is set; the other rows pass "".
    const char* nowHelp;
};

// Registers one subcommand that runs systemctl with the verb of the same name. The output of
// systemctl is captured, so the user sees the texts of the row, and the reason from systemctl only
// on failure.
void addWrapper(cli::Command& g, const Wrapper& w) {
    auto& c = g.add({.use = std::string(w.use) + " [name]",
                     .shortText = w.shortText,
                     .example = w.example,
                     .args = cli::exactArgs(1)});
    if (w.now) c.flags().Bool("now", 0, false, w.nowHelp);
    // The row is copied into the function because callers pass a temporary that is gone by the
    // time the command runs. Its pointers stay good because they point to string literals, so a
    // row must not be built from c_str() of a local string.
    c.spec().run = [w](cli::Context& ctx) {
        std::string unit = unitArg(ctx);
        // Flushed at once, since start or stop can block for a while and the line should be on the
        // screen during the wait. The format is known only at run time, hence fmt::runtime.
        if (*w.progress) cli::out() << fmt::format(fmt::runtime(w.progress), unit) << "\n" << std::flush;
        std::vector<std::string> args = {w.use, unit};
        // w.now is tested first because the flag is registered only for rows that have it.
        // Disabling with --now gives the arguments disable, the unit and --now.
        if (w.now && ctx.boolean("now")) args.push_back("--now");
        auto r = unitctl::systemctl(args);
        if (!r.ok()) throw Error(fmt::format("failed to {} {}: {}", w.use, unit, exec::RunFailure(r)));
        cli::out() << fmt::format(fmt::runtime(w.done), unit) << "\n";
    };
}

// For commands whose output is the result. The subcommand's name and the systemctl verb may
// differ, so the verb comes in before and the unit is placed between before and after: deps runs
// list-dependencies, the unit, --no-pager.
void addAttached(cli::Command& g, const char* use, std::vector<std::string> aliases, const char* shortText,
                 const char* example, std::vector<std::string> before, std::vector<std::string> after) {
    g.add({.use = std::string(use) + " [name]",
           .aliases = std::move(aliases),
           .shortText = shortText,
           .example = example,
           .args = cli::exactArgs(1),
           .run = [before, after](cli::Context& ctx) {
               // Works on a copy, so the captured list stays unchanged and the function can be run
               // again.
               std::vector<std::string> args = before;
               args.push_back(unitArg(ctx));
               args.insert(args.end(), after.begin(), after.end());
               unitctl::check(unitctl::systemctlAttached(args));
           }});
}

}  // namespace

void addServiceCommands(cli::Command& root) {
    auto& g = root.add({
        .use = "service",
        .aliases = {"svc"},
        .shortText = "Manage systemd services",
        .longText = "Manage systemd services with a simplified interface.\n\n"
                    "Wraps systemctl and journalctl with a consistent UX.\n"
                    "All systemd service types supported: simple, oneshot, forking, notify, socket.",
        .example = "  zaro service list\n  zaro service status nginx\n  zaro service start nginx\n"
                   "  zaro service logs nginx\n  zaro service create --name myapp --exec /usr/bin/myapp --enable --start",
    });

    auto& list = g.add({.use = "list",
                        .aliases = {"ls"},
                        .shortText = "List services",
                        .example = "  zaro service list\n  zaro service list --all\n  zaro service list -o json"});
    const cli::Flag& all = list.flags().Bool("all", 0, false, "Show all services (including inactive)");
    // Captures the flag itself, which belongs to the command and outlives this function; its value
    // is read when the command runs, after parsing.
    list.spec().run = [&all](cli::Context&) {
        std::vector<std::string> args = {"list-units", "--type=service", "--no-pager"};
        // Without --all only running services are listed, so a oneshot service that has finished
        // does not appear.
        if (!all.boolean) args.push_back("--state=running");
        unitctl::check(unitctl::systemctlShown(args, cli::out(), cli::err()));
    };

    // The rows give the fields of Wrapper by position: name, help, example, progress, done, then
    // the two for --now.
    addWrapper(g, {"start", "Start a service", "  zaro service start nginx\n  zaro service start myapp.service",
                   "Starting service: {}", "Service {} started.", false, ""});
    addWrapper(g, {"stop", "Stop a service", "", "Stopping service: {}", "Service {} stopped.", false, ""});
    addWrapper(g, {"restart", "Restart a service", "", "Restarting service: {}", "Service {} restarted.", false, ""});
    addWrapper(g, {"reload", "Reload a service configuration", "", "Reloading service: {}", "Service {} reloaded.",
                   false, ""});
    // The empty progress text means that nothing is printed until systemctl has finished.
    addWrapper(g, {"enable", "Enable a service to start at boot", "", "", "Service {} enabled.", true,
                   "Also start the service now"});
    addWrapper(g, {"disable", "Disable a service from starting at boot", "", "", "Service {} disabled.", true,
                   "Also stop the service now"});

    g.add({.use = "status [name]",
           .shortText = "Show service status",
           .example = "  zaro service status nginx\n  zaro service status sshd",
           .args = cli::exactArgs(1),
           .run = [](cli::Context& ctx) {
               auto r = unitctl::statusAttached(unitArg(ctx));
               // systemctl status exits with a non-zero code for a unit that is merely stopped.
               // That is a valid answer and not a failure of this command, so only other results
               // go on to the check.
               if (!unitctl::notActiveStatus(r)) unitctl::check(r);
           }});

    auto& create = g.add({.use = "create",
                          .shortText = "Create a new systemd service",
                          .longText = "Create a new systemd service unit file from flags.\n\n"
                                      "Generates a complete systemd unit file and optionally enables/starts it.",
                          .example = "  zaro service create --name myapp --exec /usr/bin/myapp\n"
                                     "  zaro service create --name myapi --exec \"/usr/bin/myapi --port 8080\" "
                                     "--user www-data --restart always --enable --start\n"
                                     "  zaro service create --name worker --exec /usr/bin/worker --after "
                                     "postgresql.service --restart on-failure",
                          .run = serviceCreateRun});
    // serviceCreateRun reads these flags by name, so a name changed here has to be changed there
    // too.
    auto& cf = create.flags();
    cf.String("name", 0, "", "Service name (required)");
    cf.String("exec", 0, "", "Command to execute (required)");
    cf.String("user", 0, "", "Run as user");
    cf.String("group", 0, "", "Run as group");
    // The listed choices are help text only; nothing at this point restricts the value.
    cf.String("restart", 0, "on-failure", "Restart policy: no|on-failure|always|on-success");
    cf.String("after", 0, "", "Start after this unit");
    cf.Bool("enable", 0, false, "Enable service after creation");
    cf.Bool("start", 0, false, "Start service after creation");
    cf.String("description", 0, "", "Service description");
    cf.String("workdir", 0, "", "Working directory");
    cf.StringList("env", 0, {}, "Environment variables (KEY=VALUE)");
    // The handler relies on these two marks and has no test of its own for a missing name or
    // command.
    cf.markRequired("name");
    cf.markRequired("exec");

    auto& edit = g.add({.use = "edit [name]",
                        .shortText = "Edit a service unit file",
                        .longText = "Open a service unit file in $EDITOR, then daemon-reload.",
                        .example = "  zaro service edit nginx\n  zaro service edit myapp --inline \"Restart=always\"",
                        .args = cli::exactArgs(1),
                        .run = serviceEditRun});
    // An empty value counts as not given, and the editor is opened.
    edit.flags().String("inline", 0, "", "Apply inline override without opening editor");

    // The names cross over here: show runs systemctl cat, which prints the unit file, while
    // inspect below runs systemctl show, which prints the properties.
    addAttached(g, "show", {"cat"}, "Show service unit file contents", "", {"cat"}, {});
    addWrapper(g, {"mask", "Mask a service (prevent starting)", "", "", "Service {} masked.", false, ""});
    addWrapper(g, {"unmask", "Unmask a service", "", "", "Service {} unmasked.", false, ""});
    addAttached(g, "inspect", {}, "Show detailed service properties", "", {"show"}, {"--no-pager"});
    addAttached(g, "deps", {}, "Show service dependency tree", "  zaro service deps nginx\n  zaro service deps sshd",
                {"list-dependencies"}, {"--no-pager"});

    auto& logs = g.add({.use = "logs [name]",
                        .shortText = "View service logs from journal",
                        .example = "  zaro service logs nginx\n  zaro service logs -f nginx\n"
                                   "  zaro service logs --tail 100 nginx",
                        .args = cli::exactArgs(1)});
    const cli::Flag& follow = logs.flags().Bool("follow", 'f', false, "Follow log output");
    // kNonNegative is the only limit on the number; the handler passes it on without a check.
    const cli::Flag& tail = logs.flags().Int("tail", 0, 0, "Number of lines from end", cli::kNonNegative);
    const cli::Flag& since = logs.flags().String("since", 0, "", "Show entries since (e.g., '1 hour ago')");
    // The flags are captured by reference for the same reason as in list: their values are known
    // only once the command line has been parsed.
    logs.spec().run = [&follow, &tail, &since](cli::Context& ctx) {
        unitctl::check(unitctl::journalAttached(unitArg(ctx), follow.boolean, tail.integer, since.str));
    };

    g.add({.use = "delete [name]",
           .aliases = {"rm"},
           .shortText = "Delete a service (stop, disable, remove unit file)",
           .args = cli::exactArgs(1),
           .run = serviceDeleteRun});

    auto& tmpl = g.add({.use = "template [type]",
                        .shortText = "Generate service from template",
                        .longText = "Generate a systemd service unit file from a template type.\n\n"
                                    "Available templates: simple, oneshot, forking, notify, socket",
                        .example = "  zaro service template simple --name myapp --exec /usr/bin/myapp\n"
                                   "  zaro service template oneshot --name backup --exec /usr/local/bin/backup.sh\n"
                                   "  zaro service template notify --name myapi --exec /usr/bin/myapi",
                        .args = cli::exactArgs(1),
                        .run = serviceTemplateRun});
    // A smaller set than for create, matching the four options that serviceTemplateRun reads.
    // Restart policy, environment and the like can be changed afterwards with edit.
    auto& tf = tmpl.flags();
    tf.String("name", 0, "", "Service name (required)");
    tf.String("exec", 0, "", "Command to execute (required)");
    tf.String("user", 0, "", "Run as user");
    tf.String("description", 0, "", "Service description");
    tf.markRequired("name");
    tf.markRequired("exec");
}

}  // namespace zaro::cmd
