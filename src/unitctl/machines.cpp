#include "unitctl/machines.h"

#include <fnmatch.h>
#include <sys/xattr.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/dbus.h"
#include "base/fs.h"
#include "base/text.h"

namespace zaro::unitctl {

namespace {

constexpr const char* kMachined = "org.freedesktop.machine1";
constexpr const char* kManagerPath = "/org/freedesktop/machine1";
constexpr const char* kManager = "org.freedesktop.machine1.Manager";
constexpr const char* kMachine = "org.freedesktop.machine1.Machine";
constexpr const char* kMachinePaths = "/org/freedesktop/machine1/machine";
// The machine manager's record of each running machine, its leader among the fields.
constexpr const char* kMachineRecords = "/run/systemd/machines/";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kSystemdManager = "org.freedesktop.systemd1.Manager";

constexpr const char* kSystemdPrivate = "/run/systemd/private";
// The fewest bytes one entry of a ListUnits answer takes: eight texts and
// two paths of at least five bytes each (length, NUL), a number, padding.
constexpr std::size_t kListedUnitLeast = 56;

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

// systemd answers root on its own socket, as systemctl asks it: a listing
// of many units then passes no message through the bus. Anyone else, or a
// root whose connection there fails, asks through the bus (after a refused
// authentication, which the first question meets, the questions after it).
Connection& systemdConnection() {
    static Connection c;
    if (::geteuid() != 0) return connection();
    if (!c.bus && !c.failed) {
        try {
            c.bus = std::make_unique<dbus::Bus>(dbus::Bus::peer(kSystemdPrivate));
        } catch (const std::exception&) {
            c.failed = true;
        }
    }
    return c.failed ? connection() : c;
}

}  // namespace

void connectEarly() {
    connection();
    systemdConnection();
}

namespace {

// Runs f over a connection; nullopt when it fails, after which the
// connection is not used again. An error answer (CallError) goes to the caller.
template <typename F>
auto overConnection(Connection& c, F&& f) -> std::optional<decltype(f(std::declval<dbus::Bus&>()))> {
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

template <typename F>
auto overBus(F&& f) {
    return overConnection(connection(), std::forward<F>(f));
}

template <typename F>
auto overSystemd(F&& f) {
    return overConnection(systemdConnection(), std::forward<F>(f));
}

// An object path for a name under prefix, as the managers make it: every
// byte but letters (and digits after the first) as "_" and two hex digits.
std::string labelPath(std::string_view prefix, std::string_view name) {
    std::string path = std::string(prefix) + "/";
    if (name.empty()) return path + "_";
    static constexpr char kHex[] = "0123456789abcdef";
    path.reserve(path.size() + name.size() * 3);
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (plain) {
            path += c;
        } else {
            auto b = static_cast<unsigned char>(c);
            path += '_';
            path += kHex[b >> 4];
            path += kHex[b & 15];
        }
    }
    return path;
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

MachineListing startListMachines() {
    MachineListing l;
    l.posted_ = overBus([](dbus::Bus& b) { return b.post(kMachined, kManagerPath, kManager, "ListMachines"); });
    return l;
}

exec::RunResult MachineListing::result() {
    std::optional<std::vector<std::string>> names;
    try {
        if (posted_) names = overBus([&](dbus::Bus& b) {
            auto r = b.await(*posted_);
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

exec::RunResult listMachines() { return startListMachines().result(); }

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
            // One question: the machine's object is named after it, but for
            // "self", which machined takes for the caller's own machine.
            std::string path = machine == "self" ? machinePath(b, machine) : labelPath(kMachinePaths, machine);
            std::vector<dbus::Value> r;
            try {
                r = b.call(kMachined, path, kProperties, "Get", {kMachine, property});
            } catch (const dbus::CallError& e) {
                if (e.name() == "org.freedesktop.DBus.Error.UnknownProperty") return std::string();
                throw;
            }
            if (r.empty() || r[0].type != 'v' || r[0].items.empty()) throw Error("dbus: Get: unexpected answer");
            auto value = propertyText(property, r[0].items[0]);
            return value ? property + "=" + *value : std::string();
        });
        if (shown) return {*shown, std::nullopt};
    } catch (const dbus::CallError& e) {
        // No such machine (or the manager refused to tell): a failure judged here, in its own words.
        return exec::RunResult::failed(exec::RunEnd::Failed, e.what());
    }
    return exec::RunCommand("machinectl", {"show", "-p", property, "--", machine});
}

std::optional<MachineProperties> machinePropertiesNow(const std::string& machine,
                                                      const std::vector<std::string>& properties) {
    if (machine == "self") return std::nullopt;  // machined's name for the caller's own machine
    return overBus([&](dbus::Bus& b) {
        std::string path = labelPath(kMachinePaths, machine);
        std::vector<dbus::Call> calls;
        for (const auto& p : properties) calls.push_back({kMachined, path, kProperties, "Get", {kMachine, p}});
        auto answers = b.callAll(calls);
        MachineProperties out;
        for (std::size_t i = 0; i < properties.size(); ++i) {
            const auto& r = answers[i];
            if (r.failed) continue;
            if (r.values.empty() || r.values[0].type != 'v' || r.values[0].items.empty())
                throw Error("dbus: Get: unexpected answer");
            if (auto value = propertyText(properties[i], r.values[0].items[0])) out[properties[i]] = *value;
        }
        return out;
    });
}

namespace {

// Whether process pid runs in the cgroup of unit (or one below it): a
// record left behind by a manager that was down when its machine ended
// names a pid that another process may hold by now.
bool machinesLeaderInUnit(const std::string& pid, const std::string& unit) {
    if (unit.empty() || unit.find('\\') != std::string::npos) return false;  // written escaped: not compared
    auto cgroups = fs::readFileCappedIfExists("/proc/" + pid + "/cgroup", fs::kMaxKernelFile);
    if (!cgroups) return false;
    for (const auto& line : text::lines(*cgroups)) {
        auto colon = line.find(':', line.find(':') + 1);
        if (colon == std::string::npos) continue;
        for (const auto& part : text::split(line.substr(colon + 1), "/"))
            if (part == unit) return true;
    }
    return false;
}

// The leader in machined's runtime record of the machine, for root; none
// when the record cannot be read, holds no LEADER line of digits, or that
// process is not in the machine's unit. With `since`, also none unless the
// record is of a registration at or after it (its MONOTONIC time).
std::optional<std::string> recordedLeader(const std::string& machine,
                                          std::optional<std::chrono::steady_clock::time_point> since = std::nullopt) {
    if (::geteuid() != 0 || machine.empty() || machine.find('/') != std::string::npos || machine[0] == '.')
        return std::nullopt;
    try {
        auto record = fs::readFileCappedIfExists(std::string(kMachineRecords) + machine, 64 * 1024);
        if (!record) return std::nullopt;
        std::optional<std::string> leader;
        std::string unit;
        bool recent = !since;
        auto digits = [](const std::string& line, std::size_t from) {
            return line.size() > from && line.size() - from <= 18 &&
                   line.find_first_not_of("0123456789", from) == std::string::npos;
        };
        for (const auto& line : text::lines(*record)) {
            if (text::startsWith(line, "LEADER=") && digits(line, 7))
                leader = line.substr(7);
            else if (text::startsWith(line, "SCOPE="))
                unit = line.substr(6);
            else if (since && text::startsWith(line, "MONOTONIC=") && digits(line, 10))
                // steady_clock is CLOCK_MONOTONIC, the clock of this time (microseconds).
                recent = std::chrono::microseconds(std::stoll(line.substr(10))) >= since->time_since_epoch();
        }
        if (leader && recent && machinesLeaderInUnit(*leader, unit)) return leader;
    } catch (const Error&) {
        // Unreadable: the manager answers over the bus.
    }
    return std::nullopt;
}

}  // namespace

pid_t machineLeaderSince(const std::string& machine, std::chrono::steady_clock::time_point since) {
    auto leader = recordedLeader(machine, since);
    return leader ? static_cast<pid_t>(std::stol(*leader)) : 0;
}

exec::RunResult machineLeader(const std::string& machine) {
    if (auto leader = recordedLeader(machine)) return {"Leader=" + *leader, std::nullopt};
    return showMachineProperty(machine, "Leader");
}

std::map<std::string, std::string> machineLeaders(const std::vector<std::string>& machines) {
    std::map<std::string, std::string> out;
    std::vector<std::string> asked;
    for (const auto& m : machines) {
        if (auto leader = recordedLeader(m)) {
            out[m] = *leader;
        } else {
            asked.push_back(m);
        }
    }
    if (asked.empty()) return out;
    for (const auto& [m, props] : showMachines(asked, {"Leader"})) {
        auto it = props.find("Leader");
        if (it != props.end()) out[m] = it->second;
    }
    return out;
}

std::optional<std::vector<std::string>> unitActiveStates(const std::vector<std::string>& units) {
    try {
        return overSystemd([&](dbus::Bus& b) {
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
        // Refused: the caller asks systemctl, which says so in its own words.
        return std::nullopt;
    }
}

namespace {

// systemctl's order of a listing: by the type suffix, then by name, both
// without regard to case.
bool unitListedBefore(const UnitInfo& a, const UnitInfo& b) {
    auto suffix = [](const std::string& n) { return n.c_str() + std::min(n.rfind('.'), n.size()); };
    if (int c = ::strcasecmp(suffix(a.name), suffix(b.name)); c != 0) return c < 0;
    if (int c = ::strcasecmp(a.name.c_str(), b.name.c_str()); c != 0) return c < 0;
    return a.name < b.name;
}

// The interface that holds a property, and whether its unset value (all
// ones) is shown as "[not set]".
struct UnitProperty {
    const char* name;
    const char* interface;
    bool unsetShown;
};
constexpr UnitProperty kUnitProperties[] = {
    {"MainPID", "org.freedesktop.systemd1.Service", false},
    {"MemoryCurrent", "org.freedesktop.systemd1.Service", true},
    {"CPUUsageNSec", "org.freedesktop.systemd1.Service", true},
    {"TasksCurrent", "org.freedesktop.systemd1.Service", true},
    {"ActiveState", "org.freedesktop.systemd1.Unit", false},
    {"SubState", "org.freedesktop.systemd1.Unit", false},
    {"ActiveEnterTimestamp", "org.freedesktop.systemd1.Unit", false},
};

const UnitProperty* unitProperty(const std::string& name) {
    for (const auto& p : kUnitProperties)
        if (name == p.name) return &p;
    return nullptr;
}

// The value as `systemctl show` prints it; none for a kind it is not asked for here.
std::optional<std::string> unitPropertyText(const UnitProperty& p, const dbus::Value& v) {
    switch (v.type) {
        case 's': return v.str;
        case 'u': return std::to_string(v.num);
        case 't':
            if (text::endsWith(p.name, "Timestamp")) return v.num == 0 ? std::string() : formatTimestamp(v.num);
            if (p.unsetShown && v.num == UINT64_MAX) return std::string("[not set]");
            return std::to_string(v.num);
        default: return std::nullopt;
    }
}

}  // namespace

std::string unitPath(std::string_view name) { return labelPath("/org/freedesktop/systemd1/unit", name); }

std::optional<std::vector<UnitInfo>> loadedUnits() {
    try {
        return overSystemd([](dbus::Bus& b) {
            // Read in place: hundreds of units, ten fields each.
            auto r = b.callRaw(kSystemd, kSystemdPath, kSystemdManager, "ListUnits");
            if (r.signature != "a(ssssssouso)") throw Error("dbus: ListUnits: unexpected answer");
            dbus::BodyReader in(r.body, r.bigEndian);
            std::vector<UnitInfo> units;
            const std::size_t end = in.arrayEnd(8);
            // Room for as many units as the answer could hold (an entry takes
            // at least kListedUnitLeast bytes), so the list is never moved
            // while it grows; the pages past its end are never touched.
            units.reserve((end - in.pos()) / kListedUnitLeast + 1);
            while (in.pos() < end) {
                in.align(8);
                UnitInfo& u = units.emplace_back();
                u.name = in.text();
                in.text();  // the description
                u.load = in.text();
                u.active = in.text();
                u.sub = in.text();
                u.following = in.text();
                u.path = in.text();
                u.job = in.u32();
                in.text();  // the job's type and path
                in.text();
                if (in.pos() > end) throw Error("dbus: ListUnits: unexpected answer");
            }
            if (in.pos() != in.size()) throw Error("dbus: ListUnits: unexpected answer");
            return units;
        });
    } catch (const dbus::CallError&) {
        // Refused: the caller asks systemctl, which says so in its own words.
        return std::nullopt;
    }
}

std::vector<const UnitInfo*> selectUnits(const std::vector<UnitInfo>& units, std::string_view type,
                                         const std::string& pattern, const std::string& state) {
    std::vector<const UnitInfo*> out;
    for (const auto& u : units) {
        auto dot = u.name.rfind('.');
        if (dot == std::string::npos || std::string_view(u.name).substr(dot + 1) != type) continue;
        if (!pattern.empty() && ::fnmatch(pattern.c_str(), u.name.c_str(), FNM_NOESCAPE) != 0) continue;
        if (!u.following.empty()) continue;
        if (!state.empty()) {
            if (u.load != state && u.active != state && u.sub != state) continue;
        } else if (u.job == 0 && u.active == "inactive") {
            continue;
        }
        out.push_back(&u);
    }
    std::sort(out.begin(), out.end(), [](const UnitInfo* a, const UnitInfo* b) { return unitListedBefore(*a, *b); });
    return out;
}

CgroupMemory cgroupMemoryOf(const CgroupPlaces& at) {
    CgroupMemory m;
    auto hasMemory = [](const std::string& file) {
        try {
            auto text = fs::readFileCappedIfExists(file, fs::kMaxKernelFile);
            if (!text) return false;
            auto words = text::fields(*text);
            return std::find(words.begin(), words.end(), "memory") != words.end();
        } catch (const Error&) {
            // A controller list that cannot be read offers no memory controller.
            return false;
        }
    };
    if (fs::lexists(at.cgroupRoot + "/cgroup.controllers")) {
        // Unified: a cgroup below the root has memory files only when the
        // root hands the controller down.
        if (hasMemory(at.cgroupRoot + "/cgroup.subtree_control")) {
            m.kind = CgroupMemory::Kind::Unified;
            m.memoryRoot = m.markRoot = at.cgroupRoot;
        }
        return m;
    }
    // v1: the memory hierarchy, and systemd's own (the unified one of a
    // hybrid host, else its named hierarchy) where it marks its cgroups.
    struct stat st {};
    if (::stat((at.cgroupRoot + "/memory").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return m;
    m.kind = CgroupMemory::Kind::Legacy;
    m.memoryRoot = at.cgroupRoot + "/memory";
    m.markRoot = fs::lexists(at.cgroupRoot + "/unified/cgroup.controllers") ? at.cgroupRoot + "/unified"
                                                                             : at.cgroupRoot + "/systemd";
    return m;
}

std::optional<std::string> cgroupMemoryCurrent(const std::string& unit, const CgroupMemory& m,
                                               const CgroupPlaces& at) {
    if (!fs::safeComponent(unit)) return std::nullopt;
    // No controller anywhere: systemd has no figure for any unit either.
    if (m.kind == CgroupMemory::Kind::None) return std::string("[not set]");
    // The invocation id, 32 hex digits, both as systemd's link and as the mark on the cgroup.
    char current[33], mark[33];
    ssize_t n = ::readlink((at.unitsDir + "/invocation:" + unit).c_str(), current, sizeof current);
    if (n != 32) return std::nullopt;
    std::string marked = m.markRoot + "/system.slice/" + unit;
    // The trusted mark only root can set; others read the copy systemd puts beside it.
    ssize_t k = ::getxattr(marked.c_str(), "trusted.invocation_id", mark, sizeof mark);
    if (k < 0) k = ::getxattr(marked.c_str(), "user.invocation_id", mark, sizeof mark);
    if (k != n || std::memcmp(current, mark, 32) != 0) return std::nullopt;
    const bool unified = m.kind == CgroupMemory::Kind::Unified;
    const std::string dir = m.memoryRoot + "/system.slice/" + unit;
    std::optional<std::string> text;
    try {
        text = fs::readFileCappedIfExists(dir + (unified ? "/memory.current" : "/memory.usage_in_bytes"), 64);
    } catch (const Error&) {
        // Not a figure to read here (not a small regular file): systemd is asked.
        return std::nullopt;
    }
    if (!text) return std::string("[not set]");  // no memory controller here: systemd has no figure either
    std::string_view v = *text;
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), bytes);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return bytes == UINT64_MAX ? std::string("[not set]") : std::to_string(bytes);
}

std::optional<std::vector<std::vector<std::string>>> showUnits(const std::vector<UnitRef>& units,
                                                                 const std::vector<std::string>& props) {
    std::vector<const UnitProperty*> known;
    std::optional<std::size_t> memoryAt;
    for (const auto& p : props) {
        const UnitProperty* k = unitProperty(p);
        if (!k) return std::nullopt;
        if (p == "MemoryCurrent") memoryAt = known.size();
        known.push_back(k);
    }
    try {
        return overSystemd([&](dbus::Bus& b) -> std::optional<std::vector<std::vector<std::string>>> {
            std::vector<std::vector<std::string>> values(units.size(), std::vector<std::string>(known.size()));
            std::vector<dbus::Call> calls;
            calls.reserve(units.size() * known.size() + 1);
            std::vector<std::pair<std::size_t, std::size_t>> asked;  // unit, property
            auto ask = [&](std::size_t i, std::size_t k) {
                calls.push_back({kSystemd, units[i].path, kProperties, "Get", {known[k]->interface, known[k]->name}});
                asked.emplace_back(i, k);
            };
            // Through the bus, at most half its limit of calls in flight; on
            // systemd's own socket every call goes out at once.
            const std::size_t window = 64;
            // Every answer of a batch, or false when one is not what systemctl would print.
            auto answer = [&](const std::vector<dbus::Reply>& replies) {
                for (std::size_t j = 0; j < asked.size(); ++j) {
                    const dbus::Reply& r = replies[j];
                    const UnitProperty& k = *known[asked[j].second];
                    if (r.failed || r.values.empty() || r.values[0].type != 'v' || r.values[0].items.empty())
                        return false;
                    auto value = unitPropertyText(k, r.values[0].items[0]);
                    if (!value) return false;
                    values[asked[j].first][asked[j].second] = std::move(*value);
                }
                return true;
            };
            for (std::size_t i = 0; i < units.size(); ++i)
                for (std::size_t k = 0; k < known.size(); ++k)
                    if (k != memoryAt) ask(i, k);
            // Memory is read from the cgroups while systemd answers the rest:
            // a figure there costs systemd no call. Without a memory
            // controller on the host no unit has one, which is learned once.
            const CgroupMemory memory = memoryAt ? cgroupMemoryOf() : CgroupMemory{};
            const std::size_t mem = memoryAt.value_or(0);
            const bool lookUp = memoryAt && memory.kind != CgroupMemory::Kind::None;
            if (memoryAt && !lookUp) {
                for (auto& v : values) v[mem] = "[not set]";
            }
            std::vector<std::optional<std::string>> fromCgroup(units.size());
            std::size_t read = lookUp ? 0 : units.size();
            std::function<bool()> meanwhile = [&] {
                if (read >= units.size()) return false;
                fromCgroup[read] = cgroupMemoryCurrent(units[read].name, memory);
                ++read;
                return true;
            };
            if (lookUp) calls.push_back({kSystemd, kSystemdPath, kProperties, "Get", {kSystemdManager, "DefaultMemoryAccounting"}});
            std::vector<dbus::Reply> replies = b.callAll(calls, window, meanwhile);
            while (meanwhile()) {
            }
            if (!answer(replies)) return std::nullopt;
            if (lookUp) {
                // Units account memory unless told not to: a host that turned
                // that off shows figures only for the units that turned it on.
                const dbus::Reply& d = replies.back();
                bool accounted = !d.failed && !d.values.empty() && d.values[0].type == 'v' &&
                                 !d.values[0].items.empty() && d.values[0].items[0].type == 'b' &&
                                 d.values[0].items[0].num != 0;
                calls.clear();
                asked.clear();
                for (std::size_t i = 0; i < units.size(); ++i) {
                    if (accounted && fromCgroup[i]) {
                        values[i][mem] = std::move(*fromCgroup[i]);
                    } else {
                        ask(i, mem);
                    }
                }
                if (!calls.empty() && !answer(b.callAll(calls, window))) return std::nullopt;
            }
            std::vector<std::vector<std::string>> blocks(units.size());
            for (std::size_t i = 0; i < units.size(); ++i)
                for (std::size_t k = 0; k < known.size(); ++k)
                    blocks[i].push_back(std::string(known[k]->name) + "=" + values[i][k]);
            return blocks;
        }).value_or(std::nullopt);
    } catch (const dbus::CallError&) {
        // Refused: the caller asks systemctl, which says so in its own words.
        return std::nullopt;
    }
}

}  // namespace zaro::unitctl
