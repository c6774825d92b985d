#include "unitctl/unitctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/dbus.h"
#include "base/error.h"
#include "base/fd.h"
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

std::string UnitWatch::controlGroup() {
    if (!bus_) {
        auto r = exec::RunCommandSilent("systemctl", {"show", "-p", "ControlGroup", "--value", unit_});
        return r.ok() ? text::trimSpace(r.output) : "";
    }
    auto r = bus_->bus.callAll(
        {{kWatchSystemd, bus_->path, kWatchProperties, "Get", {"org.freedesktop.systemd1.Service", "ControlGroup"}}});
    const dbus::Value* v = variantOf(r.at(0));
    return v && v->type == 's' ? v->str : "";
}

bool UnitWatch::awaitChange(std::chrono::steady_clock::time_point until, std::span<const int> others) {
    using namespace std::chrono;
    if (!bus_) {
        // No signal to wait for: systemctl is asked again on the next look.
        auto end = std::min(until, steady_clock::now() + milliseconds(100));
        std::vector<struct pollfd> p;
        for (int fd : others) p.push_back({fd, POLLIN, 0});
        auto left = duration_cast<milliseconds>(end - steady_clock::now()).count();
        if (left > 0) ::poll(p.data(), p.size(), static_cast<int>(left));
        return false;
    }
    try {
        return bus_->bus.awaitSignal(until, others);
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

// What /proc says of a process: its state letter and the CPU time it has
// had (schedstat's nanoseconds where the kernel keeps them, else its clock
// ticks); none once it is gone.
struct RunSample {
    char state = 0;
    std::chrono::nanoseconds ran{0};
};
std::optional<RunSample> runSample(pid_t pid) {
    std::optional<std::string> stat, sched;
    try {
        stat = fs::readFileCappedIfExists(fmt::format("/proc/{}/stat", pid), 4096);
        sched = fs::readFileCappedIfExists(fmt::format("/proc/{}/schedstat", pid), 256);
    } catch (const Error&) {
        return std::nullopt;
    }
    auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) return std::nullopt;
    auto fields = text::fields(stat->substr(close + 1));
    if (fields.size() < 13 || fields[0].size() != 1) return std::nullopt;
    RunSample s;
    s.state = fields[0][0];
    auto sched0 = sched ? text::fields(*sched) : std::vector<std::string>{};
    if (!sched0.empty()) {
        s.ran = std::chrono::nanoseconds(std::strtoull(sched0[0].c_str(), nullptr, 10));
    } else {
        long hz = ::sysconf(_SC_CLK_TCK);
        unsigned long long ticks = std::strtoull(fields[11].c_str(), nullptr, 10) + std::strtoull(fields[12].c_str(), nullptr, 10);
        if (hz > 0) s.ran = std::chrono::nanoseconds(ticks * (1000000000ULL / static_cast<unsigned long long>(hz)));
    }
    return s;
}

// Whether a process runs in `group` or beneath it (cgroup v2 path); true
// when the group is not known.
bool inGroup(pid_t pid, const std::string& group) {
    if (group.empty()) return true;
    std::optional<std::string> text;
    try {
        text = fs::readFileCappedIfExists(fmt::format("/proc/{}/cgroup", pid), 4096);
    } catch (const Error&) {
        return false;
    }
    for (const auto& line : text::lines(text.value_or(""))) {
        if (!text::startsWith(line, "0::")) continue;
        std::string_view path = std::string_view(line).substr(3);
        return path == group || (text::startsWith(path, group) && path.substr(group.size(), 1) == "/");
    }
    return false;
}

// The process that runs the machine's own program, or has begun to exec it,
// or 0 while none does. A booted machine's leader is its init: reached once
// it runs another program than its parent, systemd-nspawn. With --as-pid2
// the leader is nspawn's stub init and the program runs as its child:
// reached once a child runs another program than the leader's own (before
// its exec it is still a copy of nspawn). `execs` are processes seen to
// begin an exec, whose /proc may not show it yet. Without the children list
// (a kernel built without it) there is no telling: the leader.
pid_t payloadOf(pid_t leader, const std::vector<pid_t>& execs) {
    std::string own = exeOf(leader);
    if (own.empty()) return 0;
    std::string nspawn = exeOf(parentOf(leader));
    // The leader first: a booted init's own children (its services) are not its program.
    if (std::find(execs.begin(), execs.end(), leader) != execs.end() || (!nspawn.empty() && own != nspawn))
        return leader;
    for (pid_t pid : execs)
        if (parentOf(pid) == leader) return pid;
    std::optional<std::string> children;
    try {
        children = fs::readFileCappedIfExists(fmt::format("/proc/{0}/task/{0}/children", leader), 1 << 16);
    } catch (const Error&) {
        return 0;  // the leader is going away; the unit's state tells why
    }
    if (!children) return fs::exists(fmt::format("/proc/{}", leader)) ? leader : 0;
    for (const auto& word : text::fields(*children)) {
        auto child = static_cast<pid_t>(std::atol(word.c_str()));
        std::string exe = exeOf(child);
        if (!exe.empty() && exe != own) return child;
    }
    return 0;
}

// Whether the payload's exec has completed: it runs another program than
// systemd-nspawn (the leader's parent, or under --as-pid2 the leader).
bool execDone(pid_t leader, pid_t payload) {
    std::string exe = exeOf(payload);
    std::string nspawn = exeOf(payload == leader ? parentOf(leader) : leader);
    return !exe.empty() && exe != nspawn;
}

bool readable(const UniqueFd& fd) {
    if (!fd) return false;
    struct pollfd p {fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// How often the machine and its command are looked for where the kernel
// reports no execs on the tree's file system; and, where it does, the look
// that still comes if an exec went unreported (a program on another file
// system bound into the tree). A look reads /proc and asks the machine
// manager over the bus, no program run.
constexpr auto kLookEvery = std::chrono::milliseconds(10);
constexpr auto kLookUnreported = std::chrono::milliseconds(100);

// How long a program that was reached must live on to count as started.
// Measured from its exec to its end, a program that cannot load (no
// interpreter, missing libraries) or ends at once took 1-8 ms at load 14-20
// on 8 cores, and up to 59 ms, 3-6% of the time the start took until then,
// with 16 more busy loops: an eighth of that time, at least 10 ms, is twice
// the worst seen. The program's end ends the window at once, so only a good
// start waits it whole.
std::chrono::milliseconds commandSettle(std::chrono::steady_clock::duration reached) {
    using namespace std::chrono;
    return std::clamp(duration_cast<milliseconds>(reached) / 8, milliseconds(10), milliseconds(3000));
}

std::string stateText(const UnitNow& u) {
    return fmt::format("state: {}/{}", u.active.empty() ? "unknown" : u.active, u.sub.empty() ? "unknown" : u.sub);
}

}  // namespace

// The kernel's exec events (fanotify) on the file system of a machine's tree.
// Notification only: no exec waits for this process.
struct MachineStart::Execs {
    using Clock = std::chrono::steady_clock;
    struct Seen {
        pid_t pid;
        Clock::time_point at;
    };
    UniqueFd fd;
    // While the unit starts, a thread takes the events as they come, so an
    // exec that happens before `systemctl start` returns is known with the
    // time it was seen: a program's window then runs from its exec, as
    // measured, not from when the start returned. Ended by `wake`. It first
    // sets up the unit's watch (a connection and its authentication), which
    // would otherwise wait for the start to return before beginning.
    UniqueFd wake;
    std::thread early;
    std::future<std::unique_ptr<UnitWatch>> watchMade;
    std::vector<Seen> earlySeen;
    bool earlyLost = false;
    // Enough for the machine's own execs on a host busy with others; past
    // it the events count as lost, which sends the start to looking at /proc.
    static constexpr std::size_t kEarlyMax = 1024;

    Execs(const std::string& tree, const std::string& unit) {
        UniqueFd dir(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) return;
        // File ids, not descriptors: an event from elsewhere on the host
        // costs no open file here. The queue keeps the kernel's bound: a
        // host busy with execs overflows it, and an overflow only sends the
        // start back to looking at /proc.
        fd.reset(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_FID,
                                 O_RDONLY | O_CLOEXEC));
        if (fd && ::fanotify_mark(fd.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_OPEN_EXEC, dir.get(), nullptr) != 0)
            fd.reset();
        if (!fd) return;
        wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) return;
        earlySeen.reserve(kEarlyMax);  // the thread's event loop allocates nothing, so it cannot fail
        try {
            std::promise<std::unique_ptr<UnitWatch>> watch;
            watchMade = watch.get_future();
            early = std::thread([this, unit, watch = std::move(watch)]() mutable {
                std::unique_ptr<UnitWatch> made;
                try {
                    made = std::make_unique<UnitWatch>(unit);
                } catch (...) {
                    // confirm() makes its own.
                }
                watch.set_value(std::move(made));
                takeEarly();
            });
        } catch (const std::exception&) {
            // No thread to be had: the events wait in the queue until confirm().
            watchMade = {};
        }
    }

    // The watch the thread set up (waiting for it to be), or none.
    std::unique_ptr<UnitWatch> takeWatch() {
        if (!watchMade.valid()) return nullptr;
        return watchMade.get();
    }
    ~Execs() { stopEarly(); }
    Execs(const Execs&) = delete;
    Execs& operator=(const Execs&) = delete;

    void stopEarly() {
        if (!early.joinable()) return;
        std::uint64_t one = 1;
        while (::write(wake.get(), &one, sizeof one) < 0 && errno == EINTR) {
        }
        early.join();
    }

    void takeEarly() {
        for (;;) {
            struct pollfd p[2] = {{fd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents) return;
            drain([&](pid_t pid) {
                if (earlySeen.size() < kEarlyMax) earlySeen.push_back({pid, Clock::now()});
                else earlyLost = true;
            }, earlyLost);
        }
    }

    // Hands each process that began an exec, of those queued now, to `take`;
    // true in `lost` when the kernel dropped events.
    template <class Take>
    void drain(Take&& take, bool& lost) {
        alignas(struct fanotify_event_metadata) char buf[16384];
        for (;;) {
            ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n <= 0) return;
            auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
            for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                if (m->fd >= 0) ::close(m->fd);
                if (m->mask & FAN_Q_OVERFLOW) lost = true;
                else if (m->pid > 0) take(m->pid);
            }
        }
    }

    // The processes that began an exec since the last read, those in `group`
    // alone; true in `lost` when the kernel dropped events.
    std::vector<pid_t> read(const std::string& group, bool& lost) {
        std::vector<pid_t> pids;
        drain([&](pid_t pid) {
            if (inGroup(pid, group)) pids.push_back(pid);
        }, lost);
        return pids;
    }
};

MachineStart::MachineStart(std::string unit, std::string machine, const std::string& tree)
    : unit_(std::move(unit)),
      machine_(std::move(machine)),
      began_(std::chrono::steady_clock::now()),
      execs_(std::make_unique<Execs>(tree, unit_)) {}

MachineStart::~MachineStart() = default;

void MachineStart::confirm() {
    using namespace std::chrono;
    // Set up while the unit started; its state is read afresh below.
    std::unique_ptr<UnitWatch> held = execs_->takeWatch();
    if (!held) held = std::make_unique<UnitWatch>(unit_);
    UnitWatch& watch = *held;
    auto stopped = [&](const char* why) {
        return Error(fmt::format("{} did not stay active after start ({}; {})", unit_, why, stateText(watch.now())));
    };
    const bool reported = static_cast<bool>(execs_->fd);
    const auto lookEvery = reported ? kLookUnreported : kLookEvery;
    // A unit that dies is restarted by the service manager, so a restart
    // counts as a death too. The machine registers within 10 s; its program
    // may take longer to be reached on a loaded host.
    auto upBy = steady_clock::now() + seconds(10);
    auto reachedBy = steady_clock::now() + seconds(60);
    std::string group = watch.controlGroup();
    std::vector<pid_t> execs;
    // When each process's last exec was seen; the window of a program seen
    // begin its exec runs from then.
    std::map<pid_t, steady_clock::time_point> execAt;
    execs_->stopEarly();
    for (const auto& seen : execs_->earlySeen) {
        if (!inGroup(seen.pid, group)) continue;
        if (!execAt.count(seen.pid) && execs.size() < 256) execs.push_back(seen.pid);
        execAt[seen.pid] = seen.at;
    }
    pid_t leader = 0, payload = 0;
    UniqueFd leaderFd;
    bool leaderGone = false;  // pidfds are missing only on kernels before 5.3
    UnitNow progress;
    for (;;) {
        if (leader <= 0) {
            // The machine registers before its program runs: a program that
            // cannot run dies after this, and is restarted. The manager's
            // record of a registration since the start began names the
            // leader without a question to it.
            leader = machineLeaderSince(machine_, began_);
            if (leader <= 0) {
                auto machines = showMachines({machine_}, {"State", "Leader"});
                auto found = machines.find(machine_);
                if (found != machines.end() && found->second["State"] == "running") {
                    leader = static_cast<pid_t>(std::atol(found->second["Leader"].c_str()));
                    if (leader <= 0) {
                        // No leader to follow: the unit alone must stay up.
                        confirmSettled(unit_, commandSettle(steady_clock::now() - began_));
                        return;
                    }
                }
            }
            if (leader > 0) {
                leaderFd = openPidfd(leader);
                leaderGone = !leaderFd && errno == ESRCH;
            }
        }
        if (leader > 0) {
            payload = payloadOf(leader, execs);
            if (payload > 0) break;
            if (leaderGone || readable(leaderFd)) throw stopped("the machine stopped before its program ran");
        }
        progress = watch.now();
        bool died = progress.active == "failed" || progress.active == "inactive" || progress.sub == "auto-restart" ||
                    progress.restarts > 0;
        if (died && leader > 0) throw stopped("the machine stopped before its program ran");
        if (leader > 0 && steady_clock::now() >= reachedBy) throw stopped("its program was not reached within a minute");
        if (died || (leader <= 0 && steady_clock::now() >= upBy)) {
            throw Error(fmt::format("the machine did not come up (unit {} is {}/{})", unit_, progress.active,
                                    progress.sub));
        }
        // Until the unit changes, an exec in its group begins, or the leader ends.
        auto lookAt = std::min(leader > 0 ? reachedBy : upBy, steady_clock::now() + lookEvery);
        for (;;) {
            std::vector<int> fds;
            if (reported) fds.push_back(execs_->fd.get());
            if (leaderFd) fds.push_back(leaderFd.get());
            if (watch.awaitChange(lookAt, fds) || steady_clock::now() >= lookAt || readable(leaderFd)) break;
            bool lost = false;
            auto seen = reported ? execs_->read(group, lost) : std::vector<pid_t>{};
            if (execs.size() < 256) execs.insert(execs.end(), seen.begin(), seen.end());
            for (pid_t pid : seen) execAt[pid] = steady_clock::now();
            if (!seen.empty() || lost) break;
        }
    }

    // The program was reached: it must live on over the window, as must the
    // leader and the unit (the same run of it). Execs are no longer watched;
    // the kernel's teardown of their watch (a grace period) runs during the
    // window instead of after it.
    execs_.reset();
    UniqueFd payloadFd = payload == leader ? UniqueFd() : openPidfd(payload);
    bool payloadGone = payload != leader && !payloadFd && errno == ESRCH;
    if (payloadGone || (payload != leader && parentOf(payload) != leader))
        throw stopped("its program ended after its start");
    const RunSample found = runSample(payload).value_or(RunSample{});
    UnitNow first = watch.now();
    if (first.active != "active") throw stopped("it stopped");
    if (first.restarts > 0) throw stopped("it was restarted");
    auto at = execAt.find(payload);
    auto reachedAt = at != execAt.end() ? at->second : steady_clock::now();
    auto end = reachedAt + commandSettle(reachedAt - began_);
    std::vector<int> fds = {leaderFd.get()};
    if (payloadFd) fds.push_back(payloadFd.get());
    while (steady_clock::now() < end) {
        if (watch.awaitChange(end, fds)) {
            UnitNow u = watch.now();
            if (u.active != "active") throw stopped("it stopped");
            if (u.invocation != first.invocation || u.restarts != first.restarts) throw stopped("it was restarted");
        }
        if (readable(leaderFd) || readable(payloadFd)) throw stopped("its program ended after its start");
    }
    // A window that had passed by the time the program was found was not
    // waited in the loop. A program still waiting for a core (runnable, or
    // loading) that has had little CPU since it was found has not shown it
    // lives on, however long the window: on a host too busy to run it, one
    // that ends at once would still be there. It is waited for until it
    // sleeps or has had 10 ms of CPU, looked at every 2 ms (the kernel
    // reports neither as an event); it ending ends the wait at once.
    for (;;) {
        if (readable(leaderFd) || readable(payloadFd)) throw stopped("its program ended after its start");
        auto now = runSample(payload);
        if (!now || now->state == 'Z' || now->state == 'X') throw stopped("its program ended after its start");
        if ((now->state != 'R' && now->state != 'D') || now->ran - found.ran >= milliseconds(10)) break;
        if (steady_clock::now() >= reachedBy) throw stopped("its program got no time to run within a minute");
        if (watch.awaitChange(steady_clock::now() + milliseconds(2), fds)) {
            UnitNow u = watch.now();
            if (u.active != "active") throw stopped("it stopped");
            if (u.invocation != first.invocation || u.restarts != first.restarts) throw stopped("it was restarted");
        }
    }
    // Its exec, seen begun, has completed, and the unit still runs.
    if (!execDone(leader, payload)) throw stopped("its program ended after its start");
    UnitNow u = watch.now();
    if (u.active != "active" || u.invocation != first.invocation || u.restarts != first.restarts)
        throw stopped("it was restarted");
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
