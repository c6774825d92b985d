#include "unitctl/unitctl.h"

#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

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
    return exec::runShown("systemctl", args, out, err);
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

struct UnitNow {
    std::string active, sub, invocation;
    long restarts = -1;
};

UnitNow unitNow(const std::string& unit) {
    UnitNow u;
    auto r = exec::RunCommandSilent("systemctl", {"show", unit, "-p", "ActiveState", "-p", "SubState", "-p",
                                                  "InvocationID", "-p", "NRestarts"});
    for (const auto& line : text::lines(r.output)) {
        if (text::startsWith(line, "ActiveState=")) u.active = line.substr(12);
        if (text::startsWith(line, "SubState=")) u.sub = line.substr(9);
        if (text::startsWith(line, "InvocationID=")) u.invocation = line.substr(13);
        if (text::startsWith(line, "NRestarts=")) u.restarts = std::atol(line.c_str() + 10);
    }
    return u;
}

}  // namespace

void confirmSettled(const std::string& unit, std::chrono::milliseconds settle, std::chrono::milliseconds within) {
    using namespace std::chrono;
    constexpr auto kPoll = milliseconds(100);
    auto fail = [&](const UnitNow& u, const char* why) {
        throw Error(fmt::format("{} did not stay active after start ({}; state: {}/{})", unit, why,
                                u.active.empty() ? "unknown" : u.active, u.sub.empty() ? "unknown" : u.sub));
    };
    auto deadline = steady_clock::now() + within;
    UnitNow first = unitNow(unit);
    while (first.active != "active") {
        if ((first.active != "activating" && first.active != "reloading") || steady_clock::now() >= deadline)
            fail(first, "not active");
        std::this_thread::sleep_for(kPoll);
        first = unitNow(unit);
    }
    for (auto end = steady_clock::now() + settle; steady_clock::now() < end;) {
        std::this_thread::sleep_for(kPoll);
        UnitNow u = unitNow(unit);
        if (u.active != "active") fail(u, "it stopped");
        if (u.invocation != first.invocation || u.restarts != first.restarts) fail(u, "it was restarted");
    }
}

}  // namespace zaro::unitctl
