#include "deploy/health.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "httpd/client.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::deploy {

namespace {

// One attempt, given the time left before the check's deadline (none
// when it has none).
using Attempt = std::function<void(std::optional<std::chrono::nanoseconds>)>;

// Up to `retries` attempts with `interval` between them; none starts, and
// no wait runs, past the check's deadline. The last attempt's error is
// wrapped into the kind's final error.
void retryLoop(const HealthCheck& check, const std::string& finalPrefix, const Attempt& attempt,
               const std::function<void(std::chrono::nanoseconds)>& pause) {
    using Clock = std::chrono::steady_clock;
    auto left = [&]() -> std::optional<std::chrono::nanoseconds> {
        if (!check.Deadline) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::nanoseconds>(*check.Deadline - Clock::now());
    };
    std::string last;
    for (int64_t i = 0; i < check.Retries; ++i) {
        auto remaining = left();
        if (remaining && remaining->count() <= 0) {
            if (last.empty()) last = "no time left before the deploy's deadline";
            break;
        }
        try {
            attempt(remaining);
            return;
        } catch (const std::exception& e) {
            last = e.what();
        }
        if (i + 1 < check.Retries) {
            std::chrono::nanoseconds gap = check.Interval;
            if (auto r = left()) gap = std::clamp(*r, std::chrono::nanoseconds(0), gap);
            if (pause) pause(gap);
            else std::this_thread::sleep_for(gap);
        }
    }
    throw Error(fmt::format("{} after {} retries: {}", finalPrefix, check.Retries, last));
}

// An HTTP or TCP attempt is limited to the interval, and to the time left.
std::chrono::nanoseconds netLimit(const HealthCheck& check, std::optional<std::chrono::nanoseconds> left) {
    return left ? std::min(check.Interval, *left) : check.Interval;
}

constexpr std::size_t kCheckOutputTail = 4096;

int64_t limitMs(std::chrono::nanoseconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 1 ? 1 : ms;
}

}  // namespace

std::string hostPort(const std::string& address, int64_t port) {
    if (address.find(':') != std::string::npos) return fmt::format("[{}]:{}", address, port);
    return fmt::format("{}:{}", address, port);
}

void httpAttempt(const std::string& url, std::chrono::nanoseconds limit) {
    long status = httpd::httpGetStatus(url, std::chrono::milliseconds(limitMs(limit)));
    if (status < 200 || status > 399) throw Error(fmt::format("HTTP {} from {}", status, url));
}

void tcpAttempt(const std::string& address, int64_t port, std::chrono::nanoseconds limit) {
    if (port < 0 || port > 65535) throw Error(fmt::format("dial tcp {}: invalid port", hostPort(address, port)));
    httpd::dialTcp(address, std::to_string(port), std::chrono::milliseconds(limitMs(limit)));
}

void execAttempt(const std::string& command, std::chrono::nanoseconds limit) {
    exec::ExecOptions opts;
    // Whole milliseconds: the limit is shown in the error.
    opts.timeout = limit.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(limit) : limit;
    // The output is not looked at, but a command that prints without end
    // must not grow this process with it.
    opts.outputTail = kCheckOutputTail;
    auto r = exec::RunCommandSilent("sh", {"-c", command}, opts);
    if (!r.ok()) throw Error(*r.error);
}

std::string DefaultHealthChecker::resolveIP(const std::string& instance) const {
    if (resolver) {
        try {
            return resolver(instance);
        } catch (const std::exception&) {
            // No address from the resolver: the instance name is used as the host.
        }
    }
    return "127.0.0.1";
}

void DefaultHealthChecker::WaitHealthy(const std::string& instance, const HealthCheck& check) {
    const std::string& t = check.Type;
    if (t.empty() || t == "none") return;
    if (t == "http") return waitHTTP(instance, check);
    if (t == "tcp") return waitTCP(instance, check);
    if (t == "exec") return waitExec(instance, check);
    throw Error(fmt::format("unknown health check type: {}", text::quote(t)));
}

void DefaultHealthChecker::waitHTTP(const std::string& instance, const HealthCheck& check) {
    std::string url = fmt::format("http://{}{}", hostPort(resolveIP(instance), check.Port), check.Path);
    retryLoop(
        check, "health check failed",
        [&](std::optional<std::chrono::nanoseconds> left) { httpAttempt(url, netLimit(check, left)); }, pause);
}

void DefaultHealthChecker::waitTCP(const std::string& instance, const HealthCheck& check) {
    std::string address = resolveIP(instance);
    retryLoop(
        check, "TCP health check failed",
        [&](std::optional<std::chrono::nanoseconds> left) { tcpAttempt(address, check.Port, netLimit(check, left)); },
        pause);
}

void DefaultHealthChecker::waitExec(const std::string&, const HealthCheck& check) {
    retryLoop(
        check, "exec health check failed",
        [&](std::optional<std::chrono::nanoseconds> left) {
            execAttempt(check.Command, left.value_or(std::chrono::nanoseconds(0)));
        },
        pause);
}

}  // namespace zaro::deploy
