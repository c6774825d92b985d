/*
 * Builds the two systemd units of a scheduled task from one TaskOptions and writes them to disk.
 * writeUnits drives the path: serviceUnitText and timerUnitText check the values and render the
 * texts, then the files go out under names derived from the task name. checkCalendar and
 * checkInterval stand apart: they ask systemd-analyze, and writeUnits does not call them, so a
 * caller who wants systemd's verdict must run them first. No state is kept between calls.
 */
#include "service/task.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "service/service.h"
#include "unitfile/unitfile.h"
#include "validate/name.h"

namespace zaro::task {

namespace {

std::string description(const TaskOptions& o) {
    // Both unit texts use this, so the timer of a task "backup" without a description reads "Timer
    // for Zaro scheduled task: backup".
    std::string d = o.description.empty() ? "Zaro scheduled task: " + o.name : o.description;
    unitfile::checkNoControl("description", d);
    return unitfile::literal(d);
}

std::string timeValue(const char* what, const std::string& v) {
    unitfile::checkNoControl(what, v);
    return unitfile::literal(v);
}

void checkSpanShape(const std::string& interval) {
    // Needs no child process, so timerUnitText can repeat it for callers that skipped
    // checkInterval.
    if (!unitfile::validTimeSpan(interval)) {
        throw Error(fmt::format("invalid interval {}: not a time span such as 15min, 1h 30m or 30s",
                                text::quote(interval)));
    }
}

}  // namespace

void checkName(const std::string& name) { validate::WorkloadName(name); }

std::string serviceUnit(const std::string& name) {
    checkName(name);
    return "zaro-task-" + name + ".service";
}

std::string timerUnit(const std::string& name) {
    checkName(name);
    return "zaro-task-" + name + ".timer";
}

std::string unitPath(const std::string& unit) { return service::unitPath(unit); }

std::string fallbackUnit(const std::string& name) {
    // Only ".service" counts as a suffix: "nginx" becomes "nginx.service", and "backup.timer"
    // becomes "backup.timer.service".
    std::string unit = name.ends_with(".service") ? name : name + ".service";
    unitfile::checkUnitName("service name", unit);
    return unit;
}

void checkCalendar(const std::string& calendar) {
    unitfile::checkNoControl("calendar", calendar);
    // The "--" ends option parsing, so a value starting with a dash is read as a calendar
    // expression and not as a flag.
    auto r = exec::RunCommand("systemd-analyze", {"calendar", "--", calendar});
    if (!r.ok()) {
        throw Error(fmt::format("invalid calendar {}: {}", text::quote(calendar), r.output.empty() ? *r.error : r.output));
    }
}

void checkInterval(const std::string& interval) {
    unitfile::checkNoControl("interval", interval);
    checkSpanShape(interval);
    // systemd's own reading: a span it would refuse in the timer (out of
    // range, "5.s") is refused here, before any file is written.
    auto r = exec::RunCommand("systemd-analyze", {"timespan", "--", interval});
    if (!r.ok()) {
        throw Error(fmt::format("invalid interval {}: {}", text::quote(interval),
                                r.output.empty() ? *r.error : text::trimSpace(r.output)));
    }
}

std::string serviceUnitText(const TaskOptions& o) {
    checkName(o.name);
    unitfile::UnitText out;
    out.section("Unit").set("Description", description(o));
    out.section("Service").set("Type", "oneshot");
    out.set("ExecStart", unitfile::requiredExecCommand("command", o.exec));
    // Without a User line systemd runs a system service as root.
    if (!o.user.empty()) {
        unitfile::checkWord("user", o.user);
        out.set("User", o.user);
    }
    return out.str();
}

std::string timerUnitText(const TaskOptions& o) {
    checkName(o.name);
    if (o.calendar.empty() && o.interval.empty()) throw Error("either --calendar or --interval is required");
    unitfile::UnitText out;
    out.section("Unit").set("Description", "Timer for " + description(o));
    out.section("Timer");
    if (!o.calendar.empty()) out.set("OnCalendar", timeValue("calendar", o.calendar));
    if (!o.interval.empty()) {
        checkSpanShape(o.interval);
        std::string v = timeValue("interval", o.interval);
        // OnUnitActiveSec counts from the service's last activation, which a fresh boot lacks;
        // OnBootSec supplies the first run. With "15min" the task starts 15 minutes after boot,
        // then 15 minutes after each activation.
        out.set("OnUnitActiveSec", v).set("OnBootSec", v);
    }
    if (o.persistent) out.set("Persistent", "true");
    out.set("AccuracySec", "1min").section("Install").set("WantedBy", "timers.target");
    return out.str();
}

std::pair<std::string, std::string> writeUnits(const TaskOptions& o) {
    // Both texts are built (and every value checked) before either file is written.
    std::string serviceText = serviceUnitText(o);
    std::string timerText = timerUnitText(o);
    std::pair<std::string, std::string> paths{unitPath(serviceUnit(o.name)), unitPath(timerUnit(o.name))};
    // The service goes first, so a failed timer write leaves a service without a timer, never a
    // new timer without its service.
    withContext("failed to write service unit", [&] { unitfile::writeUnitFile(paths.first, serviceText); });
    withContext("failed to write timer unit", [&] { unitfile::writeUnitFile(paths.second, timerText); });
    return paths;
}

}  // namespace zaro::task
