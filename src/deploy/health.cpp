#include "deploy/health.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "httpd/client.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::deploy {

namespace {

using Attempt = std::function<void()>;

// Up to `retries` attempts with `interval` between them; the last
// attempt's error is wrapped into the kind's final error.
void retryLoop(const HealthCheck& check, const std::string& finalPrefix, const Attempt& attempt,
               const std::function<void(std::chrono::nanoseconds)>& pause) {
    std::string last;
    for (int64_t i = 0; i < check.Retries; ++i) {
        try {
            attempt();
            return;
        } catch (const std::exception& e) {
            last = e.what();
        }
        if (i + 1 >= check.Retries) continue;
        if (pause) pause(check.Interval);
        else std::this_thread::sleep_for(check.Interval);
    }
    throw Error(fmt::format("{} after {} retries: {}", finalPrefix, check.Retries, last));
}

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

void execAttempt(const std::string& command) {
    auto r = exec::RunCommand("sh", {"-c", command});
    if (!r.ok()) throw Error(*r.error);
}

std::string DefaultHealthChecker::resolveIP(const std::string& instance) const {
    if (resolver) {
        try {
            return resolver(instance);
        } catch (const std::exception&) {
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
    retryLoop(check, "health check failed", [&] { httpAttempt(url, check.Interval); }, pause);
}

void DefaultHealthChecker::waitTCP(const std::string& instance, const HealthCheck& check) {
    std::string address = resolveIP(instance);
    retryLoop(check, "TCP health check failed", [&] { tcpAttempt(address, check.Port, check.Interval); }, pause);
}

void DefaultHealthChecker::waitExec(const std::string&, const HealthCheck& check) {
    retryLoop(check, "exec health check failed", [&] { execAttempt(check.Command); }, pause);
}

}  // namespace zaro::deploy
