#pragma once
// Scheduled tasks: a oneshot service "zaro-task-<name>.service" and the timer
// "zaro-task-<name>.timer" that starts it, both in /etc/systemd/system. A task
// has no record beyond its two files; its name follows the workload-name rule.
#include <string>
#include <utility>

namespace zaro::task {

struct TaskOptions {
    std::string name;
    std::string exec;
    std::string calendar;
    std::string interval;
    std::string user;
    std::string description;
    bool persistent = false;
};

// Throws zaro::Error unless the name passes validate::WorkloadName.
void checkName(const std::string& name);
std::string serviceUnit(const std::string& name);
std::string timerUnit(const std::string& name);
std::string unitPath(const std::string& unit);

// What `task run` starts when the name is no task: the name, with ".service"
// appended unless it ends so; checked as a unit name.
std::string fallbackUnit(const std::string& name);

// Throws zaro::Error unless systemd reads the text as a calendar event
// (systemd-analyze calendar).
void checkCalendar(const std::string& calendar);

// Throws zaro::Error unless systemd reads the text as a time span
// (systemd-analyze timespan).
void checkInterval(const std::string& interval);

// The two unit texts; throw zaro::Error on an unsafe value. The timer needs
// a calendar or an interval; the interval must be a systemd time span.
std::string serviceUnitText(const TaskOptions& o);
std::string timerUnitText(const TaskOptions& o);
// Writes both units (each whole); returns their paths (service, timer).
std::pair<std::string, std::string> writeUnits(const TaskOptions& o);

}  // namespace zaro::task
