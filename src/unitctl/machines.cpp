#include "unitctl/machines.h"

#include <time.h>

#include <algorithm>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/dbus.h"
#include "base/text.h"

namespace zaro::unitctl {

namespace {

constexpr const char* kMachined = "org.freedesktop.machine1";
constexpr const char* kManagerPath = "/org/freedesktop/machine1";
constexpr const char* kManager = "org.freedesktop.machine1.Manager";
constexpr const char* kMachine = "org.freedesktop.machine1.Machine";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

// One connection for the whole run; none once it has failed, so later
// questions go straight to machinectl.
struct Connection {
    std::unique_ptr<dbus::Bus> bus;
    bool failed = false;
};

Connection& connection() {
    static Connection c;
    if (!c.bus && !c.failed) {
        try {
            c.bus = std::make_unique<dbus::Bus>(dbus::Bus::system());
        } catch (const std::exception&) {
            c.failed = true;
        }
    }
    return c;
}

// Runs f over the bus; nullopt when the bus fails, after which the
// connection is not used again. An error answer (CallError) goes to the caller.
template <typename F>
auto overBus(F&& f) -> std::optional<decltype(f(std::declval<dbus::Bus&>()))> {
    Connection& c = connection();
    if (!c.bus) return std::nullopt;
    try {
        return f(*c.bus);
    } catch (const dbus::CallError&) {
        throw;
    } catch (const std::exception&) {
        c.bus.reset();
        c.failed = true;
        return std::nullopt;
    }
}

// "Tue 2026-12-15 10:05:48 UTC", as systemd prints a timestamp: English
// weekday, local time, the zone's abbreviation.
std::string formatTimestamp(uint64_t usec) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    time_t sec = static_cast<time_t>(usec / 1000000);
    struct tm tm {};
    if (!localtime_r(&sec, &tm)) return "";
    char buf[64];
    if (strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "";
    return fmt::format("{} {} {}", kDays[tm.tm_wday % 7], buf, tm.tm_zone ? tm.tm_zone : "");
}

// The text machinectl shows for a property value; none for kinds it is not
// asked for here (arrays, byte strings) and for an unset timestamp.
std::optional<std::string> propertyText(const std::string& name, const dbus::Value& v) {
    switch (v.type) {
        case 's': case 'o': case 'g': return v.str;
        case 'b': return std::string(v.num ? "yes" : "no");
        case 'y': case 'q': case 'u': return std::to_string(v.num);
        case 'n': case 'i': case 'x': return std::to_string(v.signedNum());
        case 't':
            if (text::endsWith(name, "Timestamp")) {
                if (v.num == 0 || v.num == UINT64_MAX) return std::nullopt;
                return formatTimestamp(v.num);
            }
            return std::to_string(v.num);
        default: return std::nullopt;
    }
}

std::string machinePath(dbus::Bus& b, const std::string& name) {
    auto r = b.call(kMachined, kManagerPath, kManager, "GetMachine", {name});
    if (r.empty() || r[0].type != 'o') throw Error("dbus: GetMachine: unexpected answer");
    return r[0].str;
}

// The texts of a GetAll answer.
MachineProperties propertiesOf(const std::vector<dbus::Value>& r) {
    MachineProperties out;
    if (r.empty() || r[0].type != 'a') throw Error("dbus: GetAll: unexpected answer");
    for (const auto& entry : r[0].items) {
        if (entry.items.size() != 2 || entry.items[1].items.empty()) continue;
        const std::string& name = entry.items[0].str;
        if (auto t = propertyText(name, entry.items[1].items[0])) out[name] = *t;
    }
    return out;
}

MachineProperties allProperties(dbus::Bus& b, const std::string& path) {
    return propertiesOf(b.call(kMachined, path, kProperties, "GetAll", {kMachine}));
}

// Blocks of "Key=value" lines, parted by blank lines, keyed by their Name.
std::map<std::string, MachineProperties> parseShown(const std::string& output) {
    std::map<std::string, MachineProperties> out;
    MachineProperties block;
    auto flush = [&] {
        auto name = block.find("Name");
        if (name != block.end() && !name->second.empty()) out[name->second] = block;
        block.clear();
    };
    for (const auto& raw : text::lines(output)) {
        std::string line = text::trimSpace(raw);
        auto eq = line.find('=');
        if (line.empty() || eq == std::string::npos) {
            flush();
            continue;
        }
        block[line.substr(0, eq)] = line.substr(eq + 1);
    }
    flush();
    return out;
}

}  // namespace

exec::RunResult listMachines() {
    std::optional<std::vector<std::string>> names;
    try {
        names = overBus([](dbus::Bus& b) {
        auto r = b.call(kMachined, kManagerPath, kManager, "ListMachines");
        std::vector<std::string> out;
        if (r.empty() || r[0].type != 'a') throw Error("dbus: ListMachines: unexpected answer");
        for (const auto& m : r[0].items)
            if (!m.items.empty() && !m.items[0].str.empty() && m.items[0].str[0] != '.') out.push_back(m.items[0].str);
        std::sort(out.begin(), out.end());
        return out;
    });
    } catch (const dbus::CallError&) {
        // machined is not running: machinectl says so in its own words.
    }
    if (names) return {text::join(*names, "\n"), std::nullopt};
    return exec::RunCommandSilent("machinectl", {"list", "--no-pager", "--no-legend"});
}

std::map<std::string, MachineProperties> showMachines(const std::vector<std::string>& machines,
                                                      const std::vector<std::string>& properties) {
    std::map<std::string, MachineProperties> out;
    if (machines.empty()) return out;
    auto shown = overBus([&](dbus::Bus& b) {
        // Two batches, paths then properties: a thousand machines without a
        // round trip each. A machine gone meanwhile has an error answer in
        // either and is left out, as machinectl leaves it.
        std::vector<dbus::Call> calls;
        for (const auto& m : machines) calls.push_back({kMachined, kManagerPath, kManager, "GetMachine", {m}});
        auto paths = b.callAll(calls);
        calls.clear();
        std::vector<std::string> found;
        for (std::size_t i = 0; i < machines.size(); ++i) {
            if (paths[i].failed) continue;
            const auto& r = paths[i].values;
            if (r.empty() || r[0].type != 'o') throw Error("dbus: GetMachine: unexpected answer");
            found.push_back(machines[i]);
            calls.push_back({kMachined, r[0].str, kProperties, "GetAll", {kMachine}});
        }
        auto answers = b.callAll(calls);
        std::map<std::string, MachineProperties> all;
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (answers[i].failed) continue;
            const std::string& m = found[i];
            MachineProperties props = propertiesOf(answers[i].values);
            MachineProperties picked;
            for (const auto& p : properties)
                if (auto it = props.find(p); it != props.end()) picked[p] = it->second;
            if (!picked.empty()) all[m] = std::move(picked);
        }
        return all;
    });
    if (shown) return *shown;
    std::vector<std::string> args = {"show", "-p", "Name"};
    for (const auto& p : properties) {
        args.push_back("-p");
        args.push_back(p);
    }
    args.push_back("--");
    args.insert(args.end(), machines.begin(), machines.end());
    // Machines gone meanwhile fail the run but the others are still shown.
    return parseShown(exec::RunCommandSilent("machinectl", args).output);
}

exec::RunResult showMachineProperty(const std::string& machine, const std::string& property) {
    try {
        auto shown = overBus([&](dbus::Bus& b) {
            auto props = allProperties(b, machinePath(b, machine));
            auto it = props.find(property);
            return it == props.end() ? std::string() : property + "=" + it->second;
        });
        if (shown) return {*shown, std::nullopt};
    } catch (const dbus::CallError&) {
        return {"", std::string("exit status 1")};  // no such machine, as machinectl fails
    }
    return exec::RunCommand("machinectl", {"show", "-p", property, "--", machine});
}

std::optional<std::vector<std::string>> unitActiveStates(const std::vector<std::string>& units) {
    try {
        return overBus([&](dbus::Bus& b) {
            std::vector<dbus::Call> lookups;
            for (const auto& u : units) lookups.push_back({kSystemd, kSystemdPath, kSystemdManager, "GetUnit", {u}});
            std::vector<dbus::Reply> found = b.callAll(lookups);
            // A unit systemd has not loaded is "inactive" to systemctl too.
            std::vector<std::string> states(units.size(), "inactive");
            std::vector<dbus::Call> reads;
            std::vector<std::size_t> of;
            for (std::size_t i = 0; i < found.size(); ++i) {
                const dbus::Reply& r = found[i];
                if (r.failed) {
                    if (r.errorName != "org.freedesktop.systemd1.NoSuchUnit") throw dbus::CallError(r.errorName, r.errorText);
                    continue;
                }
                if (r.values.empty() || r.values[0].type != 'o') throw Error("dbus: GetUnit answered without a unit path");
                reads.push_back({kSystemd, r.values[0].str, kProperties, "Get", {"org.freedesktop.systemd1.Unit", "ActiveState"}});
                of.push_back(i);
            }
            std::vector<dbus::Reply> read = b.callAll(reads);
            for (std::size_t j = 0; j < read.size(); ++j) {
                const dbus::Reply& r = read[j];
                // Unloaded between the two questions: inactive by then.
                if (r.failed) continue;
                if (r.values.empty() || r.values[0].type != 'v' || r.values[0].items.empty() ||
                    r.values[0].items[0].type != 's')
                    throw Error("dbus: ActiveState is not a text");
                states[of[j]] = r.values[0].items[0].str;
            }
            return states;
        });
    } catch (const dbus::CallError&) {
        return std::nullopt;
    }
}

}  // namespace zaro::unitctl
