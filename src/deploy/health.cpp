#include "deploy/health.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::deploy {

namespace {

using Attempt = std::function<void()>;

// Up to `retries` attempts with `interval` between them; the last
// attempt's error is wrapped into the kind's final error.
void retryLoop(const HealthCheck& check, const std::string& finalPrefix, const Attempt& attempt) {
    std::string last;
    for (int64_t i = 0; i < check.Retries; ++i) {
        try {
            attempt();
            return;
        } catch (const std::exception& e) {
            last = e.what();
        }
        if (i + 1 < check.Retries) std::this_thread::sleep_for(check.Interval);
    }
    throw Error(fmt::format("{} after {} retries: {}", finalPrefix, check.Retries, last));
}

void curlGlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The final answer's head is all a check needs: the first body byte ends the transfer.
size_t stopAtBody(char*, size_t, size_t, void* userdata) {
    *static_cast<bool*>(userdata) = true;
    return 0;
}

size_t ignoreHeader(char*, size_t size, size_t n, void*) { return size * n; }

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
    curlGlobalInit();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw Error("http: cannot make a request handle");
    CURL* c = curl.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    bool gotBody = false;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limitMs(limit)));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stopAtBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &gotBody);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ignoreHeader);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && gotBody)) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        throw Error(fmt::format("Get {}: {}", text::quote(url), detail));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 399) throw Error(fmt::format("HTTP {} from {}", status, url));
}

void tcpAttempt(const std::string& address, int64_t port, std::chrono::nanoseconds limit) {
    std::string where = hostPort(address, port);
    if (port < 0 || port > 65535) throw Error(fmt::format("dial tcp {}: invalid port", where));
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo* res = nullptr;
    int gai = ::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != 0) throw Error(fmt::format("dial tcp {}: lookup {}: {}", where, address, ::gai_strerror(gai)));
    std::unique_ptr<struct addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
    UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) throw Error(fmt::format("dial tcp {}: {}", where, sysError("socket", errno).message()));
    if (::connect(fd.get(), res->ai_addr, res->ai_addrlen) == 0) return;
    if (errno != EINPROGRESS) throw Error(fmt::format("dial tcp {}: {}", where, sysError("connect", errno).message()));
    struct pollfd p {fd.get(), POLLOUT, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(limitMs(limit)));
    } while (n < 0 && errno == EINTR);
    if (n == 0) throw Error(fmt::format("dial tcp {}: i/o timeout", where));
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0) err = errno;
    else if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) throw Error(fmt::format("dial tcp {}: {}", where, sysError("connect", err).message()));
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
    retryLoop(check, "health check failed", [&] { httpAttempt(url, check.Interval); });
}

void DefaultHealthChecker::waitTCP(const std::string& instance, const HealthCheck& check) {
    std::string address = resolveIP(instance);
    retryLoop(check, "TCP health check failed", [&] { tcpAttempt(address, check.Port, check.Interval); });
}

void DefaultHealthChecker::waitExec(const std::string&, const HealthCheck& check) {
    retryLoop(check, "exec health check failed", [&] { execAttempt(check.Command); });
}

}  // namespace zaro::deploy
