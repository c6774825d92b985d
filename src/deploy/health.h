#pragma once
// The deploy-time health checker: an HTTP GET (libcurl, http and https
// only), a TCP connect, or a host shell command, tried Retries times with
// Interval between attempts; Interval also limits one HTTP or TCP attempt.
// No attempt runs past the check's Deadline when it has one: a command still
// running then is killed with its whole process group.
#include <functional>
#include <string>

#include "deploy/deploy.h"

namespace zaro::deploy {

// Instance name to address; a throw falls back to 127.0.0.1.
using InstanceIPResolver = std::function<std::string(const std::string&)>;

class DefaultHealthChecker : public HealthChecker {
public:
    void WaitHealthy(const std::string& instance, const HealthCheck& check) override;

    InstanceIPResolver resolver;
    // Waits between attempts (unset: sleeps); tests keep their own clock.
    std::function<void(std::chrono::nanoseconds)> pause;

    std::string resolveIP(const std::string& instance) const;

private:
    void waitHTTP(const std::string& instance, const HealthCheck& check);
    void waitTCP(const std::string& instance, const HealthCheck& check);
    void waitExec(const std::string& instance, const HealthCheck& check);
};

// "host:port", with an IPv6 address in brackets.
std::string hostPort(const std::string& address, int64_t port);

// One attempt of each kind; each throws zaro::Error with the attempt's error.
void httpAttempt(const std::string& url, std::chrono::nanoseconds limit);
void tcpAttempt(const std::string& address, int64_t port, std::chrono::nanoseconds limit);
// The command runs in a process group of its own, killed whole at the limit
// (none when the limit is zero).
void execAttempt(const std::string& command, std::chrono::nanoseconds limit);

}  // namespace zaro::deploy
