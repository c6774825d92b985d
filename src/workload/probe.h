#pragma once
// One-question probes of a unit or a machine, and two small text helpers.
// Every probe runs one program, never fails and returns its fallback text
// ("-" or "inactive") as part of the result.
#include <optional>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "base/time.h"

namespace zaro::workload {

// Compact age: "59s", "59m", "23h59m", "1d1h"; every part truncated.
// Negative durations fall under the seconds rule ("-5s").
std::string formatDuration(time::Duration d);
// "web" -> "web.service"; a name with any dot stays as it is.
std::string ensureServiceSuffix(std::string_view name);

// `machinectl show -p Leader <machine>`: the leader's pid, "-" when unknown.
std::string getContainerPID(const std::string& machine);
// `systemctl show -p MainPID <unit>`: the main pid, "-" when unknown.
std::string getUnitPID(const std::string& unit);
// `systemctl is-active <unit>`: its output, "inactive" when it fails.
std::string getUnitActiveState(const std::string& unit);
// Time since ActiveEnterTimestamp through formatDuration, "-" when unknown.
std::string getUnitUptime(const std::string& unit);
// MemoryCurrent through formatSize, "-" when unset or not positive.
std::string getUnitMemory(const std::string& unit);

// The pieces the probes are made of, for callers holding output already.
// The text after the first "=" of a `show -p X` output; none without "=".
std::optional<std::string> showValue(const exec::RunResult& r);
// The pid rule: the value unless it is "0"; "-" for a failed run, no "=" or "0".
std::string pidFromShow(const exec::RunResult& r);
// The uptime rule against a given "now".
std::string uptimeFromShow(const exec::RunResult& r, time::Time now);
// The memory rule.
std::string memoryFromShow(const exec::RunResult& r);
// "Mon 2026-12-14 17:39:14 UTC": UTC, the local zone's own abbreviations at
// their offsets, any other abbreviation at offset zero. None when malformed.
std::optional<time::Time> parseSystemdTimestamp(std::string_view s);

}  // namespace zaro::workload
