#include "unitctl/unitctl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/dbus.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "unitctl/machines.h"

namespace zaro::unitctl {

exec::RunResult unitVerb(const std::string& verb, const std::string& unit) {
    return exec::RunCommand("systemctl", {verb, unit});
}

exec::RunResult daemonReload() { return exec::RunCommand("systemctl", {"daemon-reload"}); }

exec::RunResult resetFailed() { return exec::RunCommand("systemctl", {"reset-failed"}); }

void startAfresh(const std::string& unit, std::optional<std::chrono::steady_clock::time_point> deadline) {
    exec::ExecOptions opts;
    opts.deadline = deadline;
    // A unit with nothing to reset (not failed, not loaded yet) answers with
    // an error that changes nothing: the start below says what is wrong.
    systemctl({"reset-failed", unit}, opts);
    auto r = systemctl({"start", unit}, opts);
    if (r.ok()) return;
    std::string reason = failureReason(unit, r.output);
    throw Error(reason.empty() ? *r.error : fmt::format("{} ({})", *r.error, reason));
}

namespace {

// Only systemd's own plain words are shown: nothing of a unit's name or
// other text that could carry control characters.
bool plainWords(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ' ' || c == '-')) return false;
    return !s.empty();
}

}  // namespace

std::string failureReason(const std::string& unit, const std::string& startOutput) {
    auto r = showValue(unit, "Result");
    std::string result = r.ok() ? text::trimSpace(r.output) : "";
    if (result == "start-limit-hit") return "Start request repeated too quickly";
    if (!result.empty() && result != "success" && plainWords(result)) return "result: " + result;
    // A unit that restarts on its own may already be on its next run, with
    // its result reset; systemctl's own line still says why the job failed.
    std::string first = text::trimSpace(startOutput.substr(0, startOutput.find('\n')));
    auto at = first.find(" failed because ");
    if (at == std::string::npos) return "";
    std::string why = first.substr(at + 16);
    if (!why.empty() && why.back() == '.') why.pop_back();
    if (why == "start of the service was attempted too often") return "Start request repeated too quickly";
    return plainWords(why) ? why : "";
}

exec::RunResult showValue(const std::string& unit, const std::string& property) {
    return exec::RunCommandSilent("systemctl", {"show", "-p", property, "--value", unit});
}

exec::RunResult showProperty(const std::string& unit, const std::string& property) {
    return exec::RunCommandSilent("systemctl", {"show", "-p", property, unit});
}

exec::RunResult statusAttached(const std::string& unit) {
    return exec::RunCommandWithOutput("systemctl", {"status", unit, "--no-pager"});
}

exec::RunResult catAttached(const std::string& unit) { return exec::RunCommandWithOutput("systemctl", {"cat", unit}); }

exec::RunResult systemctl(const std::vector<std::string>& args) { return exec::RunCommand("systemctl", args); }

exec::RunResult systemctl(const std::vector<std::string>& args, const exec::ExecOptions& opts) {
    return exec::RunCommand("systemctl", args, opts);
}

exec::RunResult systemctlAttached(const std::vector<std::string>& args) {
    return exec::RunCommandWithOutput("systemctl", args);
}

exec::RunResult systemctlShown(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    return exec::RunCommandShown("systemctl", args, out, err);
}

exec::RunResult systemctlSilent(const std::vector<std::string>& args) {
    return exec::RunCommandSilent("systemctl", args);
}

exec::RunResult journalctlAttached(const std::vector<std::string>& args) {
    return exec::RunCommandWithOutput("journalctl", args);
}

void runJournal(const std::vector<std::string>& args) { check(journalctlAttached(args)); }

exec::RunResult journalAttached(const std::string& unit, bool follow, long long tail, const std::string& since) {
    std::vector<std::string> args = {"-u", unit, "--no-pager"};
    if (follow) args.push_back("-f");
    if (tail >= 1) args.insert(args.end(), {"-n", std::to_string(tail)});
    if (!since.empty()) args.insert(args.end(), {"--since", since});
    return journalctlAttached(args);
}

void check(const exec::RunResult& r) {
    if (!r.ok()) throw Error(*r.error);
}

bool notActiveStatus(const exec::RunResult& r) { return r.exitedWith(3); }

exec::RunResult machineShell(const std::string& machine, const std::vector<std::string>& command) {
    std::vector<std::string> args = {"shell", machine};
    args.insert(args.end(), command.begin(), command.end());
    return exec::RunCommandWithOutput("machinectl", args);
}

namespace {

constexpr const char* kWatchSystemd = "org.freedesktop.systemd1";
constexpr const char* kWatchSystemdPath = "/org/freedesktop/systemd1";
constexpr const char* kWatchProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kWatchUnitInterface = "org.freedesktop.systemd1.Unit";

UnitNow parseShow(const std::string& output) {
    UnitNow u;
    for (const auto& line : text::lines(output)) {
        if (text::startsWith(line, "ActiveState=")) u.active = line.substr(12);
        if (text::startsWith(line, "SubState=")) u.sub = line.substr(9);
        if (text::startsWith(line, "InvocationID=")) u.invocation = line.substr(13);
        if (text::startsWith(line, "NRestarts=")) u.restarts = std::atol(line.c_str() + 10);
    }
    return u;
}

const dbus::Value* variantOf(const dbus::Reply& r) {
    if (r.failed || r.values.empty() || r.values[0].type != 'v' || r.values[0].items.empty()) return nullptr;
    return &r.values[0].items[0];
}

}  // namespace

struct UnitWatch::Bus {
    dbus::Bus bus;
    std::string path;
};

UnitWatch::UnitWatch(std::string unit) : unit_(std::move(unit)) {
    std::string path = unitPath(unit_);
    // Root speaks to systemd on its own socket, which sends every change
    // signal to each connection; through the bus they must be asked for.
    if (::geteuid() == 0) {
        try {
            bus_ = std::make_unique<Bus>(Bus{dbus::Bus::peer("/run/systemd/private"), path});
            bus_->bus.call(kWatchSystemd, kWatchSystemdPath, "org.freedesktop.systemd1.Manager", "Subscribe");
        } catch (const std::exception&) {
            // The bus below, else systemctl.
            bus_.reset();
        }
    }
    if (!bus_) {
        try {
            bus_ = std::make_unique<Bus>(Bus{dbus::Bus::system(), path});
            bus_->bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                           {fmt::format("type='signal',sender='{}',path='{}'", kWatchSystemd, path)});
            bus_->bus.call(kWatchSystemd, kWatchSystemdPath, "org.freedesktop.systemd1.Manager", "Subscribe");
        } catch (const std::exception&) {
            // No bus here: systemctl answers, polled.
            bus_.reset();
        }
    }
    if (bus_) bus_->bus.watch(path);
}

UnitWatch::~UnitWatch() = default;

UnitNow UnitWatch::now() {
    if (!bus_) {
        auto r = exec::RunCommandSilent("systemctl", {"show", unit_, "-p", "ActiveState", "-p", "SubState", "-p",
                                                      "InvocationID", "-p", "NRestarts"});
        if (!r.ok()) throw Error(fmt::format("systemctl show {}: {}", unit_, exec::RunFailure(r)));
        return parseShow(r.output);
    }
    std::vector<dbus::Call> calls = {
        {kWatchSystemd, bus_->path, kWatchProperties, "Get", {kWatchUnitInterface, "ActiveState"}},
        {kWatchSystemd, bus_->path, kWatchProperties, "Get", {kWatchUnitInterface, "SubState"}},
        {kWatchSystemd, bus_->path, kWatchProperties, "Get", {kWatchUnitInterface, "InvocationID"}},
        {kWatchSystemd, bus_->path, kWatchProperties, "Get", {"org.freedesktop.systemd1.Service", "NRestarts"}},
    };
    std::vector<dbus::Reply> r;
    try {
        r = bus_->bus.callAll(calls);
    } catch (const Error& e) {
        throw Error(fmt::format("state of {}: {}", unit_, e.message()));
    }
    UnitNow u;
    for (std::size_t i = 0; i < 3; ++i) {
        if (r[i].failed)
            throw Error(fmt::format("state of {}: dbus: {}: {}", unit_, r[i].errorName, r[i].errorText));
    }
    const dbus::Value* active = variantOf(r[0]);
    const dbus::Value* sub = variantOf(r[1]);
    const dbus::Value* id = variantOf(r[2]);
    if (!active || active->type != 's' || !sub || sub->type != 's' || !id || id->type != 'a')
        throw Error(fmt::format("state of {}: dbus: unexpected answer", unit_));
    u.active = active->str;
    u.sub = sub->str;
    for (const auto& b : id->items) u.invocation += fmt::format("{:02x}", static_cast<unsigned>(b.num & 0xff));
    // A unit that is no service has no restart count.
    if (const dbus::Value* n = variantOf(r[3]); n && n->type == 'u') u.restarts = static_cast<long>(n->num);
    return u;
}

void UnitWatch::awaitChange(std::chrono::steady_clock::time_point until) {
    using namespace std::chrono;
    if (!bus_) {
        std::this_thread::sleep_until(std::min(until, steady_clock::now() + milliseconds(100)));
        return;
    }
    try {
        bus_->bus.awaitSignal(until);
    } catch (const Error& e) {
        throw Error(fmt::format("state of {}: {}", unit_, e.message()));
    }
}

UnitNow confirmSettled(const std::string& unit, std::chrono::milliseconds settle, std::chrono::milliseconds within) {
    using namespace std::chrono;
    auto fail = [&](const UnitNow& u, const char* why) {
        throw Error(fmt::format("{} did not stay active after start ({}; state: {}/{})", unit, why,
                                u.active.empty() ? "unknown" : u.active, u.sub.empty() ? "unknown" : u.sub));
    };
    auto deadline = steady_clock::now() + within;
    UnitWatch watch(unit);
    UnitNow first = watch.now();
    while (first.active != "active") {
        if ((first.active != "activating" && first.active != "reloading") || steady_clock::now() >= deadline)
            fail(first, "not active");
        watch.awaitChange(deadline);
        first = watch.now();
    }
    for (auto end = steady_clock::now() + settle; steady_clock::now() < end;) {
        watch.awaitChange(end);
        UnitNow u = watch.now();
        if (u.active != "active") fail(u, "it stopped");
        if (u.invocation != first.invocation || u.restarts != first.restarts) fail(u, "it was restarted");
    }
    return first;
}

namespace {

std::string exeOf(pid_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    return ec ? std::string() : target.string();
}

pid_t parentOf(pid_t pid) {
    std::optional<std::string> stat;
    try {
        stat = fs::readFileCappedIfExists(fmt::format("/proc/{}/stat", pid), 4096);
    } catch (const Error&) {
        return 0;  // gone meanwhile
    }
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) return 0;
    auto fields = text::fields(stat->substr(close + 1));
    return fields.size() > 1 ? static_cast<pid_t>(std::atol(fields[1].c_str())) : 0;
}

// A booted machine's leader is its init: reached once it runs another
// program than its parent, systemd-nspawn. With --as-pid2 the leader is
// nspawn's stub init and the command runs as its child: reached once a child
// runs another program than the leader's own (before its exec it is still a
// copy of nspawn). Without the children list (a kernel built without it)
// there is no telling: true.
bool payloadReached(pid_t leader) {
    std::string own = exeOf(leader);
    if (own.empty()) return false;
    std::string nspawn = exeOf(parentOf(leader));
    if (!nspawn.empty() && own != nspawn) return true;
    std::optional<std::string> children;
    try {
        children = fs::readFileCappedIfExists(fmt::format("/proc/{0}/task/{0}/children", leader), 1 << 16);
    } catch (const Error&) {
        return false;  // the leader is going away; the unit's state tells why
    }
    if (!children) return fs::exists(fmt::format("/proc/{}", leader));
    for (const auto& word : text::fields(*children)) {
        std::string exe = exeOf(static_cast<pid_t>(std::atol(word.c_str())));
        if (!exe.empty() && exe != own) return true;
    }
    return false;
}

// How often the machine and its command are looked for, between the unit's
// own changes (which end a wait at once): a look reads /proc and asks the
// machine manager over the bus, no program run.
constexpr auto kLookEvery = std::chrono::milliseconds(10);

// Waits, at most a minute, until the machine's program has been reached;
// false when the unit left the active state first: the machine died before
// its command ran. (Its restart has a leader of its own, which this wait
// never sees, so a restart that is slow to fail under load must not be
// taken for a start.)
bool awaitPayload(UnitWatch& watch, pid_t leader) {
    using namespace std::chrono;
    if (leader <= 0) return true;
    auto deadline = steady_clock::now() + seconds(60);
    while (!payloadReached(leader) && steady_clock::now() < deadline) {
        if (watch.now().active != "active") return payloadReached(leader);
        watch.awaitChange(steady_clock::now() + kLookEvery);
    }
    return true;
}

// How long a machine whose program was reached must stay up to count as
// started: long enough to see a program that dies at once (one whose
// libraries are missing ends within a millisecond of its exec), and longer
// on a loaded host, where everything took longer to get here. The unit's
// own change ends the wait at once, so only a good start waits it whole.
std::chrono::milliseconds commandSettle(std::chrono::steady_clock::duration reached) {
    using namespace std::chrono;
    return std::clamp(duration_cast<milliseconds>(reached) / 8, milliseconds(50), milliseconds(3000));
}

}  // namespace

void confirmMachineStarted(const std::string& unit, const std::string& machine,
                           std::chrono::steady_clock::time_point began) {
    using namespace std::chrono;
    // A unit that dies is restarted by the service manager, so a restart
    // counts as a death too.
    auto deadline = steady_clock::now() + seconds(10);
    UnitWatch watch(unit);
    UnitNow progress;
    for (;;) {
        auto machines = showMachines({machine}, {"State", "Leader"});
        auto found = machines.find(machine);
        if (found != machines.end() && found->second["State"] == "running") {
            // The machine registers before its program runs: a program that
            // cannot run dies after this, and is restarted.
            auto leader = static_cast<pid_t>(std::atol(found->second["Leader"].c_str()));
            auto stopped = [&](const char* why) {
                UnitNow u = watch.now();
                return Error(fmt::format("{} did not stay active after start ({}; state: {}/{})", unit, why,
                                         u.active.empty() ? "unknown" : u.active, u.sub.empty() ? "unknown" : u.sub));
            };
            if (!awaitPayload(watch, leader)) throw stopped("the machine stopped before its program ran");
            confirmSettled(unit, commandSettle(steady_clock::now() - began));
            // A program that ended meanwhile took the machine's leader with
            // it, however long the unit takes to notice.
            if (leader > 0 && !payloadReached(leader)) throw stopped("its program ended after its start");
            return;
        }
        progress = watch.now();
        bool died = progress.active == "failed" || progress.active == "inactive" || progress.sub == "auto-restart" ||
                    progress.restarts > 0;
        if (died || steady_clock::now() >= deadline) break;
        watch.awaitChange(std::min(deadline, steady_clock::now() + kLookEvery));
    }
    throw Error(fmt::format("the machine did not come up (unit {} is {}/{})", unit, progress.active, progress.sub));
}

void stillSettled(const std::string& unit, const UnitNow& settled) {
    UnitNow u = UnitWatch(unit).now();
    auto state = [&] { return fmt::format("state: {}/{}", u.active, u.sub); };
    if (u.active != "active") throw Error(fmt::format("{} did not stay active after start ({})", unit, state()));
    if (u.invocation != settled.invocation || u.restarts != settled.restarts)
        throw Error(fmt::format("{} was restarted after its start ({} restarts, was {}; {})", unit, u.restarts,
                                settled.restarts, state()));
}

void cancelStart(const std::string& unit, std::chrono::milliseconds limit) {
    exec::ExecOptions opts;
    opts.timeout = limit;
    auto r = systemctl({"stop", unit}, opts);
    if (!r.ok()) throw Error(fmt::format("systemctl stop {}: {}", unit, exec::RunFailure(r)));
}

}  // namespace zaro::unitctl
