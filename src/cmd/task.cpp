/*
 * Registers the `task` command group, in which a task is a pair of systemd units: a timer and the
 * service it triggers. The handlers turn a task name into unit names and paths through the task
 * service, then drive systemd through unitctl. Nothing is kept between two commands except the
 * unit files and systemd's own state. A change to those files is followed by a daemon reload, so
 * that systemd works from what is on disk. Handlers that print a heading before a child takes over
 * the terminal flush it first, which keeps the heading above the child's output.
 */
#include <unistd.h>


#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "service/task.h"
#include "unitctl/unitctl.h"

namespace zaro::cmd {

namespace {

// Checks the schedule, writes the unit pair, reloads systemd and enables the timer if asked, in
// that order. A bad schedule therefore throws while the disk is still untouched. A failed enable
// throws too, after a new task has been taken back.
void taskCreateRun(cli::Context& ctx) {
    task::TaskOptions o{.name = ctx.str("name"),
                        .exec = ctx.str("exec"),
                        .calendar = ctx.str("calendar"),
                        .interval = ctx.str("interval"),
                        .user = ctx.str("user"),
                        .description = ctx.str("description"),
                        .persistent = ctx.boolean("persistent")};
    // An empty string stands for a flag that was not given. Both schedules may be given together:
    // each is then checked, and both go to writeUnits.
    if (o.calendar.empty() && o.interval.empty()) throw Error("either --calendar or --interval is required");
    if (!o.calendar.empty()) task::checkCalendar(o.calendar);
    if (!o.interval.empty()) task::checkInterval(o.interval);
    std::string timerUnit = task::timerUnit(o.name);
    // A task that already existed is redefined in place: a failed enable
    // then leaves it (in its new form), and only a new one is taken back.
    const bool existed = fs::lexists(task::unitPath(task::serviceUnit(o.name))) || fs::lexists(task::unitPath(timerUnit));
    // The existence test must come before this call. Afterwards both paths are there, and a failed
    // enable could no longer tell a new task from a redefined one.
    auto [servicePath, timerPath] = task::writeUnits(o);
    cli::out() << "Service unit written to " << servicePath << "\n";
    cli::out() << "Timer unit written to " << timerPath << "\n";
    // systemd keeps loaded units in memory, so without the reload a redefined task would start
    // with its old schedule.
    unitctl::daemonReload();
    if (ctx.boolean("enable")) {
        // `--now` also starts the timer, so the schedule runs from this moment and not from the
        // next boot.
        auto r = unitctl::systemctl({"enable", "--now", timerUnit});
        if (!r.ok()) {
            // A new task that would not enable is not left half made.
            if (!existed) {
                // The enable may have made its links before the start failed. The disable comes
                // before the unlinks because systemctl reads from the unit file which links to
                // remove.
                unitctl::unitVerb("disable", timerUnit);
                ::unlink(timerPath.c_str());
                ::unlink(servicePath.c_str());
                // A second reload makes systemd drop the definitions whose files were just
                // removed.
                unitctl::daemonReload();
            }
            // The text comes from the enable's result, so the user sees the first cause whatever
            // the cleanup did.
            throw Error("failed to enable timer: " + exec::RunFailure(r));
        }
        cli::out() << "Timer " << timerUnit << " enabled and started.\n";
        return;
    }
    cli::out() << "\nEnable with: zaro task enable " << o.name << "\n";
    cli::out() << "Run now with: zaro task run " << o.name << "\n";
}

// Starts a task's service directly, leaving its timer and schedule alone. A name that is not a
// valid task name, or has no service unit under that name, is resolved by fallbackUnit instead.
void taskRunRun(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::string unit;
    // A task name first; any other service by the unit-name rule.
    bool taskName = true;
    // checkName reports a bad name by throwing. Here that is no error: it just rules out the first
    // lookup, and the name moves on to the fallback.
    try {
        task::checkName(name);
    } catch (const Error&) {
        taskName = false;
    }
    // `systemctl cat` fails for a unit that has no file, which makes it an existence test without
    // side effects. The flag is tested first, so a name that checkName refused is not turned into
    // a task unit.
    if (taskName && unitctl::unitVerb("cat", task::serviceUnit(name)).ok()) {
        unit = task::serviceUnit(name);
    } else {
        unit = task::fallbackUnit(name);
    }
    cli::out() << "Running task: " << name << "\n" << std::flush;
    // For a oneshot service `systemctl start` waits until the command has ended, so a failing task
    // shows up as a failure here.
    unitctl::check(unitctl::systemctlAttached({"start", unit}));
}

// Shows the timer, then the service. The timer's result is dropped, so a missing or stopped timer
// does not hide the service part; the service's result alone decides whether the command fails.
void taskStatusRun(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::string timerUnit = task::timerUnit(name);
    std::string serviceUnit = task::serviceUnit(name);
    cli::out() << "=== Timer: " << timerUnit << " ===\n" << std::flush;
    unitctl::statusAttached(timerUnit);
    cli::out() << "\n=== Service: " << serviceUnit << " ===\n" << std::flush;
    auto r = unitctl::statusAttached(serviceUnit);
    // An idle oneshot is the normal state of a task between runs.
    if (!unitctl::notActiveStatus(r)) unitctl::check(r);
}

// Opens the two files one after the other, timer first. If the first editor's result does not pass
// the check, the service file is not opened and no reload is done.
void taskEditRun(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::string timerPath = task::unitPath(task::timerUnit(name));
    std::string servicePath = task::unitPath(task::serviceUnit(name));
    cli::out() << "Editing timer: " << timerPath << "\n" << std::flush;
    unitctl::check(exec::RunEditor(timerPath));
    cli::out() << "Editing service: " << servicePath << "\n" << std::flush;
    unitctl::check(exec::RunEditor(servicePath));
    unitctl::daemonReload();
    cli::out() << "systemd daemon reloaded.\n";
}

// The timer is stopped first so that it cannot trigger the service again while that is being
// stopped. The disable needs the unit file, so it comes before the unlinks. Results are not looked
// at: a unit that is already stopped does not hold up the rest.
void taskDeleteRun(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::string timerUnit = task::timerUnit(name);
    std::string serviceUnit = task::serviceUnit(name);
    unitctl::unitVerb("stop", timerUnit);
    unitctl::unitVerb("disable", timerUnit);
    unitctl::unitVerb("stop", serviceUnit);
    ::unlink(task::unitPath(timerUnit).c_str());
    ::unlink(task::unitPath(serviceUnit).c_str());
    unitctl::daemonReload();
    cli::out() << "Task " << name << " deleted.\n";
}

}  // namespace

// Handlers that need a flag are set after the command is added, since the flag does not exist
// before. They capture Flag references that outlive this function, so the flags must keep their
// addresses until the command runs.
void addTaskCommands(cli::Command& root) {
    auto& g = root.add({
        .use = "task",
        .aliases = {"timer"},
        .shortText = "Manage scheduled tasks and timers",
        .longText = "Manage scheduled tasks using systemd timers.\n\n"
                    "Replaces crontab with systemd timer/service pairs for better logging,\n"
                    "dependency management, and resource control.",
        .example = "  zaro task list\n"
                   "  zaro task create --name backup --exec /usr/local/bin/backup.sh --calendar \"daily\"\n"
                   "  zaro task run backup\n  zaro task status backup\n  zaro timer list\n  zaro task logs backup",
    });

    auto& list = g.add({.use = "list", .aliases = {"ls"}, .shortText = "List scheduled tasks (timers)"});
    const cli::Flag& all = list.flags().Bool("all", 0, false, "Show all timers (including inactive)");
    list.spec().run = [&all](cli::Context&) {
        std::vector<std::string> args = {"list-timers", "--no-pager"};
        if (all.boolean) args.push_back("--all");
        unitctl::check(unitctl::systemctlAttached(args));
    };

    auto& create = g.add({.use = "create",
                          .shortText = "Create a scheduled task (timer + service pair)",
                          .longText = "Create a systemd timer and service pair for scheduled execution.\n\n"
                                      "The --calendar flag uses systemd calendar syntax:\n"
                                      "  daily, weekly, monthly, hourly, minutely\n"
                                      "  *-*-* 03:00:00    (every day at 3am)\n"
                                      "  Mon *-*-* 09:00   (every Monday at 9am)\n"
                                      "  *:0/15            (every 15 minutes)",
                          .example = "  zaro task create --name backup --exec /usr/local/bin/backup.sh --calendar "
                                     "\"daily\"\n"
                                     "  zaro task create --name cleanup --exec \"/usr/bin/find /tmp -mtime +7 -delete\" "
                                     "--calendar \"*:0/30\"\n"
                                     "  zaro task create --name report --exec /opt/report.sh --calendar \"Mon *-*-* "
                                     "09:00\" --enable",
                          .run = taskCreateRun});
    auto& cf = create.flags();
    cf.String("name", 0, "", "Task name (required)");
    cf.String("exec", 0, "", "Command to execute (required)");
    cf.String("calendar", 0, "", "Calendar schedule (systemd syntax)");
    cf.String("interval", 0, "", "Interval (e.g., 15min, 1h, 30s)");
    cf.String("user", 0, "", "Run as user");
    cf.String("description", 0, "", "Task description");
    cf.Bool("enable", 0, false, "Enable timer after creation");
    cf.Bool("persistent", 0, false, "Run missed tasks on boot");
    // The parser can demand these two. The rule that one of `calendar` and `interval` must be
    // present is left to taskCreateRun, as either will do.
    cf.markRequired("name");
    cf.markRequired("exec");

    g.add({.use = "run [name]",
           .shortText = "Run a task immediately (one-shot)",
           .example = "  zaro task run backup\n  zaro task run my-custom-timer",
           .args = cli::exactArgs(1),
           .run = taskRunRun});
    g.add({.use = "status [name]", .shortText = "Show task timer status", .args = cli::exactArgs(1),
           .run = taskStatusRun});

    // One row for each of two commands that differ in wording and verb alone. `verb` goes both to
    // systemctl and into the error text; `done` must contain `{}`, where the name is put in.
    struct Toggle {
        const char *use, *shortText, *verb, *done;
    };
    for (const Toggle& t : {Toggle{"enable", "Enable a scheduled task", "enable", "Task {} enabled and started."},
                            Toggle{"disable", "Disable a scheduled task", "disable", "Task {} disabled."}}) {
        // The handler copies `t`, because the loop's row is gone by the time the command runs. Its
        // pointers stay valid, as they point to string literals.
        g.add({.use = std::string(t.use) + " [name]",
               .shortText = t.shortText,
               .args = cli::exactArgs(1),
               .run = [t](cli::Context& ctx) {
                   const std::string& name = ctx.args[0];
                   std::string timerUnit = task::timerUnit(name);
                   auto r = unitctl::systemctl({t.verb, "--now", timerUnit});
                   if (!r.ok()) throw Error(std::string("failed to ") + t.verb + " " + timerUnit + ": " + exec::RunFailure(r));
                   std::string done = t.done;
                   // Replaces the two characters `{}`: with the name backup, "Task {} disabled."
                   // becomes "Task backup disabled." Without the placeholder, find would return
                   // npos and replace would throw.
                   cli::out() << done.replace(done.find("{}"), 2, name) << "\n";
               }});
    }

    auto& logs = g.add({.use = "logs [name]", .shortText = "View task execution logs", .args = cli::exactArgs(1)});
    const cli::Flag& follow = logs.flags().Bool("follow", 'f', false, "Follow log output");
    const cli::Flag& tail = logs.flags().Int("tail", 0, 0, "Number of lines from end", cli::kNonNegative);
    logs.spec().run = [&follow, &tail](cli::Context& ctx) {
        // Reads the service's journal and not the timer's, because the task's command runs in the
        // service.
        unitctl::check(unitctl::journalAttached(task::serviceUnit(ctx.args[0]), follow.boolean, tail.integer));
    };

    g.add({.use = "edit [name]", .shortText = "Edit a task's timer or service file", .args = cli::exactArgs(1),
           .run = taskEditRun});
    g.add({.use = "delete [name]", .aliases = {"rm"}, .shortText = "Delete a scheduled task",
           .args = cli::exactArgs(1), .run = taskDeleteRun});
}

}  // namespace zaro::cmd
