// The deploy health checker against real loopback servers, and the health
// daemon's configuration and status files.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "deploy/health.h"
#include "healthd/healthd.h"
#include "files.h"

using namespace zaro;
using namespace zaro::deploy;
using namespace std::chrono_literals;

namespace {

// Port 0 in the zeroed address asks the kernel for a free port, and getsockname reads the chosen
// one back into `port`. The socket is already listening on return, so a client that connects
// before the first accept waits in the backlog. The caller owns the descriptor and has to close
// it.
int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order: without ntohs a little-endian machine would report port
    // 8080 (0x1F90) as 36895 (0x901F).
    port = ntohs(a.sin_port);
    return fd;
}

// A small HTTP server: /ok 200, /fail 503, /moved 301 to /ok, /slow waits
// 5 s before its head. Counts the requests for /fail.
class Server {
public:
    // The thread starts in the body, after the member initialisers have run and listenLoopback has
    // set fd_ and port_, so loop() finds a listening socket and port() is right as soon as the
    // constructor returns.
    Server() {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters. The shutdown wakes the accept4 that loop() is blocked in, join waits for
    // loop() to return, and the descriptor is closed last: closed earlier, its number could be
    // reused while loop() still accepts on it.
    ~Server() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int failures() const { return failHits_; }

private:
    void loop() {
        while (!stop_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            // Each connection gets its own thread, so a /slow request asleep in serve() does not
            // hold up the connections of later cases.
            std::thread([this, c] { serve(c); }).detach();
        }
    }
    // Reads up to the blank line that ends a request head, since the head may arrive in several
    // pieces. End of stream or a read error stops the loop with whatever has come so far. It then
    // sends one response and closes, as the Connection: close header announces.
    void serve(int c) {
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            req.append(buf, static_cast<size_t>(n));
        }
        // The substr(4) below throws on a request shorter than four bytes, and an exception
        // leaving a detached thread would end the whole test program.
        if (req.size() < 5) {  // a TCP check: connect and close
            ::close(c);
            return;
        }
        // Takes the path out of the request line, for a three-letter method: in "GET /ok HTTP/1.1"
        // the path starts at 4, the next space is at 7, and the 3 characters between are "/ok".
        std::string path = req.substr(4, req.find(' ', 4) - 4);
        std::string resp;
        if (path == "/ok") {
            resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        } else if (path == "/fail") {
            // Counted before the reply goes out, so a client that has read the 503 is already in
            // the count when the test asks for failures().
            ++failHits_;
            resp = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndown";
        } else if (path == "/moved") {
            // The Location is relative, so a client that follows it comes back to this server and
            // port. The /moved case passes only if the checker follows the redirect to /ok.
            resp = "HTTP/1.1 301 Moved Permanently\r\nLocation: /ok\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else if (path == "/slow") {
            // Far longer than the 250ms interval of the /slow case, so the checker gives up first.
            // After the sleep only locals are used, no members: the test may end, and the Server
            // with it, while this thread still sleeps.
            std::this_thread::sleep_for(5s);
            resp = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else {
            resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it on the test's thread while loop() reads it on its
    // own; failHits_ is likewise raised by connection threads and read by the test.
    std::atomic<bool> stop_{false};
    std::atomic<int> failHits_{0};
    std::thread thread_;
};

// The waits between attempts are recorded, not slept.
std::string checkError(const HealthCheck& check, std::vector<std::chrono::nanoseconds>* pauses = nullptr) {
    DefaultHealthChecker checker;
    // Replacing the hook keeps the suite fast: with the default interval of 10s, a case of three
    // failing attempts would otherwise wait 20s.
    checker.pause = [pauses](std::chrono::nanoseconds d) {
        if (pauses) pauses->push_back(d);
    };
    try {
        checker.WaitHealthy("web-1", check);
    } catch (const Error& e) {
        // The result is the error text, or "" when WaitHealthy returns normally, so a table can
        // hold passes and failures in one string column.
        return e.what();
    }
    return "";
}

// One string fills both Path and Command, so the same helper builds http and exec cases; tcp cases
// pass "".
HealthCheck check(const std::string& type, int64_t port, const std::string& pathOrCmd, int64_t retries = 3,
                  std::chrono::nanoseconds interval = 10s) {
    HealthCheck c;
    c.Type = type;
    c.Port = port;
    c.Path = pathOrCmd;
    c.Command = pathOrCmd;
    c.Retries = retries;
    c.Interval = interval;
    return c;
}

// Binds a port the kernel picked and releases it at once, which leaves a number nobody listens on:
// a connect to it is refused.
int closedPort() {
    int port = 0;
    int fd = listenLoopback(port);
    ::close(fd);
    return port;
}

}  // namespace

TEST(DeployHealth, ChecksAgainstRealServers) {
    Server s;
    // The HTTP errors quote the full URL, so the expected texts have to be built from the port the
    // kernel gave this run.
    const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
    const int closed = closedPort();
    const std::string closedAddr = "127.0.0.1:" + std::to_string(closed);
    struct Case {
        HealthCheck check;
        std::string error;  // "" passes; else the whole error, or its start when it ends in "*"
    };
    const std::vector<Case> cases = {
        {check("http", s.port(), "/ok"), ""},
        {check("http", s.port(), "/moved"), ""},
        {check("http", s.port(), "/fail"), "health check failed after 3 retries: HTTP 503 from " + base + "/fail"},
        {check("http", s.port(), "/slow", 1, 250ms),
         "health check failed after 1 retries: Get \"" + base + "/slow\": *"},
        {check("http", closed, "/ok", 2), "health check failed after 2 retries: Get \"http://" + closedAddr + "/ok\": *"},
        {check("tcp", s.port(), ""), ""},
        {check("tcp", closed, "", 2),
         "TCP health check failed after 2 retries: dial tcp " + closedAddr + ": connect: connection refused"},
        {check("exec", 0, "exit 0"), ""},
        {check("exec", 0, "exit 1", 2), "exec health check failed after 2 retries: exit status 1"},
        {check("HTTP", s.port(), "/ok"), "unknown health check type: \"HTTP\""},
        {check("none", 0, ""), ""},
        {check("", 0, ""), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.check.Type + " " + c.check.Path);
        std::vector<std::chrono::nanoseconds> pauses;
        std::string err = checkError(c.check, &pauses);
        if (!c.error.empty() && c.error.back() == '*') {
            // rfind with position 0 can match only at the start, which makes it a prefix test; the
            // substr drops the closing "*" from the expected text.
            EXPECT_EQ(err.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << err;
            // The slow reply fails by the time limit: libcurl words it by the
            // step the limit caught ("Operation timed out", or a resolve
            // "with timeout" when a loaded machine left no time even for that).
            if (c.check.Path == "/slow") {
                EXPECT_NE(err.find("time"), std::string::npos) << err;
            }
        } else {
            EXPECT_EQ(err, c.error);
        }
        // One wait of the interval between attempts that fail, none after the last.
        const bool retried = !c.error.empty() && c.error.rfind("unknown", 0) != 0;
        // For /fail with 3 retries this expects two waits of 10s; for /slow with 1 retry, none.
        EXPECT_EQ(pauses, std::vector<std::chrono::nanoseconds>(retried ? c.check.Retries - 1 : 0, c.check.Interval));
    }
    // The count covers the whole table: /fail is requested by one case alone, with 3 retries.
    EXPECT_EQ(s.failures(), 3);  // one request per attempt
}

TEST(DeployHealth, AddressesAndResolver) {
    EXPECT_EQ(hostPort("127.0.0.1", 80), "127.0.0.1:80");
    // An IPv6 address needs brackets, or its own colons would run into the one before the port.
    EXPECT_EQ(hostPort("::1", 8080), "[::1]:8080");
    DefaultHealthChecker c;
    EXPECT_EQ(c.resolveIP("x"), "127.0.0.1");
    // The return type is spelled out because a lambda that only throws is deduced to return void,
    // which does not fit a hook returning a string. A resolver that throws gives the same loopback
    // address as no resolver at all.
    c.resolver = [](const std::string&) -> std::string { throw Error("no machine"); };
    EXPECT_EQ(c.resolveIP("x"), "127.0.0.1");
    c.resolver = [](const std::string& n) { return "10.0.0." + n; };
    EXPECT_EQ(c.resolveIP("7"), "10.0.0.7");
}

TEST(HealthdConfig, ValidateAndFileBytes) {
    struct Case {
        healthd::Config in;
        std::string error;
    };
    auto cfg = [](std::string w, std::string type, std::string target, int64_t port) {
        healthd::Config c;
        c.Workload = w;
        c.Type = type;
        c.Target = target;
        c.Port = port;
        return c;
    };
    const std::vector<Case> cases = {
        {cfg("", "http", "", 0), "healthd: workload name required"},
        {cfg("db", "tcp", "", 0), "healthd: TCP check requires port"},
        {cfg("w", "exec", "", 0), "healthd: exec check requires command"},
        {cfg("w", "grpc", "", 0), "healthd: unknown check type \"grpc\""},
    };
    for (const auto& c : cases) {
        // Validate fills defaults into the object it checks, as the web case below shows, so it
        // runs on a copy of the const table entry.
        auto in = c.in;
        try {
            in.Validate();
            ADD_FAILURE() << c.error;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // An empty target and port 0 are not errors for http: after Validate they read /healthz and
    // 8080. The same port 0 is refused for tcp in the table above.
    auto web = cfg("web", "http", "", 0);
    web.Enabled = true;
    web.Validate();
    EXPECT_EQ(healthd::encodeConfig(web),
              "workload: web\ntype: http\ntarget: /healthz\nport: 8080\ninterval: 30s\ntimeout: 5s\nretries: 3\n"
              "auto_restart: false\nmax_restarts: 0\nrestart_delay: 10s\nenabled: true\n");
    auto back = healthd::decodeConfig(healthd::encodeConfig(web));
    EXPECT_EQ(back.Interval, std::chrono::seconds(30));
    EXPECT_EQ(back.Port, 8080);
    EXPECT_TRUE(back.Enabled);

    // A tcp check keeps its empty target, written as "" so that the key still has a scalar value.
    // Two minutes are written as 2m0s, with the zero seconds kept.
    auto tcp = cfg("db", "tcp", "", 5432);
    tcp.Interval = std::chrono::minutes(2);
    tcp.Validate();
    EXPECT_EQ(healthd::encodeConfig(tcp),
              "workload: db\ntype: tcp\ntarget: \"\"\nport: 5432\ninterval: 2m0s\ntimeout: 5s\nretries: 3\n"
              "auto_restart: false\nmax_restarts: 0\nrestart_delay: 10s\nenabled: false\n");
}

TEST(HealthdConfig, DecodeErrorsNameTheKey) {
    // The last message comes from parsing the duration and does not carry the key, unlike the
    // other four.
    const std::pair<const char*, const char*> cases[] = {
        {"workload: [a]\n", "workload: expected a scalar"},
        {"port: x\n", "port: invalid integer \"x\""},
        {"port: 1.5\n", "port: invalid integer \"1.5\""},
        {"enabled: maybe\n", "enabled: invalid boolean \"maybe\""},
        {"interval: 30\n", "time: missing unit in duration \"30\""},
    };
    for (const auto& [text, error] : cases) {
        try {
            healthd::decodeConfig(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
    // Scalars are read by the type of their field: a quoted 7 is still the name "7", 0x10 is
    // hexadecimal for 16, and 1m is a duration of 60 seconds.
    auto c = healthd::decodeConfig("workload: \"7\"\nport: 0x10\nauto_restart: true\nrestart_delay: 1m\n");
    EXPECT_EQ(c.Workload, "7");
    EXPECT_EQ(c.Port, 16);
    EXPECT_TRUE(c.AutoRestart);
    EXPECT_EQ(c.RestartDelay, std::chrono::minutes(1));
}

// The daemon's records as read, and as the status listing writes them back:
// every member in order, last_error only when there is one.
TEST(HealthdStatus, FileGolden) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/healthd-test-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    const std::string fixtures = std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/deploy/";
    // Sends text through the whole path: written as statuses.json, loaded as records, turned back
    // into values and dumped with an indent of 2. A bad text makes LoadStatuses throw out of the
    // lambda.
    auto statuses = [&](const std::string& text) {
        fs::writeFile(dir + "/statuses.json", text, 0644);
        Value list = Value::array();
        for (const auto& s : healthd::LoadStatuses(dir)) list.push_back(healthd::statusValue(s));
        return json::dump(list, 2);
    };
    std::string golden = test::fileText(fixtures + "statuses.golden.json");
    EXPECT_EQ(statuses(test::fileText(fixtures + "statuses.json")), golden);
    // The listing's own output, read again, has to come out unchanged, so nothing is lost or
    // reordered on a second pass.
    EXPECT_EQ(statuses(golden), golden);
    const std::pair<const char*, const char*> bad[] = {
        {R"([{"last_check": 1}])", "last_check: expected a time"},
        {R"([{"last_restart": ""}])", "parsing time \"\""},
        {R"([{"total_fails": 1.5}])", "total_fails: expected an integer"},
    };
    for (const auto& [text, error] : bad) {
        try {
            statuses(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(dir + "/statuses.json: " + error, 0), 0u) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(HealthdConfig, FilesListedInNameOrderAndBadOnesSkipped) {
    char tmpl[] = "/tmp/healthd-test-XXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    healthd::Config b;
    b.Workload = "b";
    b.Type = "exec";
    b.Target = "true";
    healthd::ConfigureCheck(dir, b);
    // Written after b, yet expected first in the listing, which shows that the order comes from
    // the names and not from creation.
    b.Workload = "a";
    healthd::ConfigureCheck(dir, b);
    // The interval lacks a unit, so this file fails to decode and is left out of the list without
    // an error. notes.txt is left out as well.
    fs::writeFile(dir + "/c.yaml", "workload: c\ntype: http\ninterval: 30\n", 0644);
    fs::writeFile(dir + "/notes.txt", "x", 0644);
    std::vector<std::string> names;
    for (const auto& c : healthd::ListConfigs(dir)) names.push_back(c.Workload);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    // The workload name becomes part of a file name, so names that could lead out of the directory
    // are refused both when writing and when removing.
    for (const char* bad : {"../x", "a/b", ".."}) {
        auto c = b;
        c.Workload = bad;
        EXPECT_THROW(healthd::ConfigureCheck(dir, c), Error) << bad;
        EXPECT_THROW(healthd::RemoveCheck(dir, bad), Error) << bad;
    }
    healthd::RemoveCheck(dir, "a");
    // Removing a check that is already gone is not an error.
    healthd::RemoveCheck(dir, "a");
    EXPECT_FALSE(fs::exists(dir + "/a.yaml"));
    EXPECT_TRUE(healthd::ListConfigs(dir + "/missing").empty());

    // No statuses.json means no records yet and gives an empty list. A file that exists but is
    // empty, or is not a list of well-formed records, throws instead.
    EXPECT_TRUE(healthd::LoadStatuses(dir).empty());
    for (const char* bad : {"", "{}", "[1]", "[{\"healthy\": \"yes\"}]"}) {
        fs::writeFile(dir + "/statuses.json", bad, 0644);
        EXPECT_THROW(healthd::LoadStatuses(dir), Error) << bad;
    }
    fs::writeFile(dir + "/statuses.json",
                  R"([{"workload":"web","healthy":true,"last_check":"2026-03-01T09:15:00Z","total_checks":5}])", 0644);
    auto st = healthd::LoadStatuses(dir);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_TRUE(st[0].Healthy);
    EXPECT_EQ(st[0].TotalChecks, 5);
    // The record has no last_healthy key, and a time that is absent reads as the zero time.
    EXPECT_TRUE(st[0].LastHealthy.isZero());
    std::filesystem::remove_all(dir);
}
