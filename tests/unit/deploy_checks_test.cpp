// The limits of the deploy checks: a command that never ends, a server that
// sends its head and stalls, the deploy's deadline; and the check targets the
// health daemon's configuration accepts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "deploy/health.h"
#include "healthd/healthd.h"
#include "files.h"

using namespace zaro;
using namespace zaro::deploy;
using namespace std::chrono_literals;

namespace {

// Answers every connection with `head` and then holds it open, silent,
// until the test ends.
class StallingServer {
public:
    explicit StallingServer(std::string head) : head_(std::move(head)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                char buf[4096];
                std::string req;
                while (req.find("\r\n\r\n") == std::string::npos) {
                    ssize_t n = ::read(c, buf, sizeof buf);
                    if (n <= 0) break;
                    req.append(buf, static_cast<size_t>(n));
                }
                (void)!::write(c, head_.data(), head_.size());
                held_.push_back(c);
            }
        });
    }
    ~StallingServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        for (int c : held_) ::close(c);
    }
    int port() const { return port_; }

private:
    std::string head_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::vector<int> held_;
};

HealthCheck check(const std::string& type, std::chrono::nanoseconds interval, int64_t retries) {
    HealthCheck c;
    c.Type = type;
    c.Interval = interval;
    c.Retries = retries;
    return c;
}

std::string failure(DefaultHealthChecker& checker, const HealthCheck& c) {
    try {
        checker.WaitHealthy("web-1", c);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

bool processGone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        // A zombie waiting for init to reap it is gone too.
        std::string stat;
        try {
            stat = test::fileText("/proc/" + std::to_string(pid) + "/stat");
        } catch (const Error&) {
            return true;
        }
        if (stat.find(") Z") != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

// The verdict is the status line: a body that stalls after it, or never
// ends, is not waited for.
TEST(DeployChecks, HttpVerdictIsTheStatusLine) {
    struct Case {
        std::string head;
        std::string error;  // "" for a pass
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ""},
        {"HTTP/1.1 503 Unavailable\r\nContent-Length: 1000\r\n\r\n", "HTTP 503 from "},
    };
    for (const auto& c : cases) {
        StallingServer server(c.head);
        DefaultHealthChecker checker;
        // A check that waited for the body would take its whole time limit;
        // one that does not ends far sooner, however loaded the machine.
        auto hc = check("http", 30s, 1);
        hc.Path = "/healthz";
        hc.Port = server.port();
        auto start = std::chrono::steady_clock::now();
        std::string err = failure(checker, hc);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.head;
        if (c.error.empty()) {
            EXPECT_EQ(err, "") << c.head;
        } else {
            EXPECT_NE(err.find(c.error), std::string::npos) << err;
        }
    }
}

// A command that never ends is killed at the deploy's deadline, with what
// it started in turn; with no deadline a quick command just runs.
TEST(DeployChecks, ExecCheckIsKilledWithItsProcessGroupAtTheDeadline) {
    char tmpl[] = "/tmp/deploy-checks-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    std::string pidFile = dir + "/child.pid";
    DefaultHealthChecker checker;

    auto hc = check("exec", 50ms, 3);
    hc.Command = "sleep 1000 & echo $! >" + pidFile + "; wait";
    hc.Deadline = std::chrono::steady_clock::now() + 500ms;
    auto start = std::chrono::steady_clock::now();
    std::string err = failure(checker, hc);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(err.rfind("exec health check failed after 3 retries: timed out after ", 0), 0u) << err;
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    pid_t child = std::atoi(test::fileText(pidFile).c_str());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(processGone(child));

    auto quick = check("exec", 10ms, 2);
    quick.Command = "exit 0";
    EXPECT_EQ(failure(checker, quick), "");

    auto past = check("tcp", 1s, 3);
    past.Port = 1;
    past.Deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(failure(checker, past),
              "TCP health check failed after 3 retries: no time left before the deploy's deadline");
    std::filesystem::remove_all(dir);
}

// The daemon builds its URL from the path and port: both are checked.
TEST(HealthdConfig, CheckTargetsStayOnTheWorkload) {
    struct Case {
        std::string type, target;
        int64_t port;
        std::string error;  // "" when accepted
    };
    const Case cases[] = {
        {"http", "/healthz", 8080, ""},
        {"http", "", 0, ""},  // defaults: /healthz on 8080
        {"http", "@127.0.0.2:18090/", 8080, "healthd: invalid HTTP path \"@127.0.0.2:18090/\""},
        {"http", "healthz", 8080, "healthd: invalid HTTP path \"healthz\""},
        {"http", "/x", 70000, "healthd: invalid port 70000: must be between 1 and 65535"},
        {"tcp", "", -1, "healthd: invalid port -1: must be between 1 and 65535"},
        {"tcp", "", 0, "healthd: TCP check requires port"},
        {"exec", "true", 0, ""},
    };
    for (const auto& c : cases) {
        healthd::Config cfg;
        cfg.Workload = "web";
        cfg.Type = c.type;
        cfg.Target = c.target;
        cfg.Port = c.port;
        try {
            cfg.Validate();
            EXPECT_EQ(c.error, "") << c.type << " " << c.target;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
}

// The files the daemon shares with us are read only when they are regular
// files of a sane size: a FIFO would hang the command.
TEST(HealthdConfig, StatusAndConfigReadsAreBounded) {
    char tmpl[] = "/tmp/healthd-read-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    ASSERT_EQ(::mkfifo((dir + "/statuses.json").c_str(), 0600), 0);
    EXPECT_THROW(healthd::LoadStatuses(dir), Error);
    ASSERT_EQ(::mkfifo((dir + "/web.yaml").c_str(), 0600), 0);
    fs::writeFile(dir + "/api.yaml", "workload: api\ntype: tcp\nport: 80\n", 0644);
    auto configs = healthd::ListConfigs(dir);  // the FIFO is skipped, not waited on
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].Workload, "api");
    std::filesystem::remove_all(dir);
}
