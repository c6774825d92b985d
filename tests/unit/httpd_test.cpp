#include "httpd/httpd.h"
#include "base/error.h"
#include "httpd/client.h"
#include "httpd/conn.h"
#include "httpd/peer.h"
#include "h2client.h"
#include "loopback.h"
#include "sanitizers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <iostream>
#include <fstream>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace zaro::httpd {
namespace {

TEST(Paths, CleanAndDecode) {
    struct {
        const char *in, *out;
    } cases[] = {
        {"", "/"},           {"/", "/"},           {"/v2/", "/v2/"},           {"/v2", "/v2"},
        {"//v2//a", "/v2/a"}, {"/v2/./a/", "/v2/a/"}, {"/v2/a/../b", "/v2/b"}, {"/../..", "/"},
        {"v2", "/v2"},       {"/a/b/..", "/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.out) << c.in;
    // For route matching a climb above the root is no path at all.
    for (const auto& c : cases)
        if (std::string_view(c.in) != "/../..") {
            EXPECT_EQ(normalizePath(c.in).value_or("none"), c.out) << c.in;
        }
    for (const char* above : {"/..", "/../admin", "/x/../../admin", "..//a"}) EXPECT_FALSE(normalizePath(above)) << above;
    // One escape set for paths put back into URLs: a path's own characters
    // stay, everything else (delimiters, quotes, controls, non-ASCII) is
    // escaped, and decoding gives the path back.
    const std::string odd = "/a b/%/?#[]\"<>\\^`{|}\x7f\x01\xc3\xa9/-._~:@!$&'()*+,;=";
    EXPECT_EQ(escapePath(odd), "/a%20b/%25/%3F%23%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D%7F%01%C3%A9/-._~:@!$&'()*+,;=");
    EXPECT_EQ(percentDecode(escapePath(odd)), odd);
    EXPECT_EQ(percentDecode("/a%2Fb%3a"), "/a/b:");
    EXPECT_EQ(percentDecode("a+b", true), "a b");
    EXPECT_EQ(percentDecode("a+b"), "a+b");
    EXPECT_FALSE(percentDecode("%zz"));
    EXPECT_FALSE(percentDecode("%4"));
}

TEST(Dates, RoundTripAndForms) {
    EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
    EXPECT_FALSE(parseHttpDate("yesterday"));
}

class File : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-httpd-XXXXXX";
        int fd = ::mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        path_ = tmpl;
        std::string data(100, 'x');
        ASSERT_EQ(::write(fd, data.data(), data.size()), 100);
        file_ = std::make_shared<UniqueFd>(fd);
        ASSERT_EQ(::fstat(fd, &st_), 0);
    }
    void TearDown() override { ::unlink(path_.c_str()); }
    std::string path_;
    std::shared_ptr<UniqueFd> file_;
    struct stat st_;
};

TEST_F(File, RangesAndConditionals) {
    const std::string etag = "\"e1\"", lm = httpDate(st_.st_mtim.tv_sec), older = httpDate(st_.st_mtim.tv_sec - 10);
    struct {
        std::string method;
        Headers headers;
        int status;
        int64_t length;  // -1: do not check
        std::string contentRange;
    } cases[] = {
        {"GET", {}, 200, 100, ""},
        {"GET", {{"Range", "bytes=0-9"}}, 206, 10, "bytes 0-9/100"},
        {"GET", {{"Range", "bytes=90-"}}, 206, 10, "bytes 90-99/100"},
        {"GET", {{"Range", "bytes=-5"}}, 206, 5, "bytes 95-99/100"},
        {"GET", {{"Range", "bytes=50-500"}}, 206, 50, "bytes 50-99/100"},
        {"GET", {{"Range", "bytes=100-"}}, 416, -1, "bytes */100"},
        {"GET", {{"Range", "bytes=9-1"}}, 416, -1, ""},
        {"GET", {{"Range", "bytes=-0"}}, 416, -1, "bytes */100"},
        {"GET", {{"Range", "bytes=\t\t,\t,- 0"}}, 416, -1, "bytes */100"},
        {"GET", {{"Range", "bytes=-0,0-1"}}, 206, 2, "bytes 0-1/100"},
        {"GET", {{"Range", "items=0-1"}}, 416, -1, ""},
        {"GET", {{"Range", "bytes=0-60,40-99"}}, 200, 100, ""},  // more than the file: sent whole
        {"GET", {{"If-None-Match", "\"e1\""}}, 304, 0, ""},
        {"GET", {{"If-None-Match", "W/\"e1\", \"x\""}}, 304, 0, ""},
        {"GET", {{"If-None-Match", "*"}}, 304, 0, ""},
        {"GET", {{"If-None-Match", "\"x\""}}, 200, 100, ""},
        {"PUT", {{"If-None-Match", "\"e1\""}}, 412, -1, ""},
        {"GET", {{"If-Match", "\"x\""}}, 412, -1, ""},
        {"GET", {{"If-Match", "W/\"e1\""}}, 412, -1, ""},
        {"GET", {{"If-Match", "\"e1\""}, {"Range", "bytes=0-0"}}, 206, 1, "bytes 0-0/100"},
        {"GET", {{"If-Modified-Since", lm}}, 304, 0, ""},
        {"GET", {{"If-Modified-Since", older}}, 200, 100, ""},
        {"GET", {{"If-Unmodified-Since", older}}, 412, -1, ""},
        {"GET", {{"If-Range", "\"x\""}, {"Range", "bytes=0-9"}}, 200, 100, ""},
        {"GET", {{"If-Range", "\"e1\""}, {"Range", "bytes=0-9"}}, 206, 10, "bytes 0-9/100"},
        {"GET", {{"If-Range", lm}, {"Range", "bytes=0-9"}}, 206, 10, "bytes 0-9/100"},
        {"GET", {{"If-Range", older}, {"Range", "bytes=0-9"}}, 200, 100, ""},
    };
    for (const auto& c : cases) {
        Request req;
        req.method = c.method;
        req.headers = c.headers;
        Response r = serveFile(req, file_, st_, "application/octet-stream", etag);
        std::string what = c.method + " " + (c.headers.empty() ? "" : c.headers[0].first + ": " + c.headers[0].second);
        EXPECT_EQ(r.status, c.status) << what;
        if (c.length >= 0) {
            EXPECT_EQ(r.bodyLength(), c.length) << what;
        }
        EXPECT_EQ(r.get("Content-Range").value_or(""), c.contentRange) << what;
    }
    Request multi;
    multi.method = "GET";
    multi.headers = {{"Range", "bytes=0-1,5-6"}};
    Response m = serveFile(multi, file_, st_, "text/plain", etag);
    EXPECT_EQ(m.status, 206);
    EXPECT_EQ(m.get("Content-Type")->rfind("multipart/byteranges; boundary=", 0), 0u);
}

int dial(int port) { return testing::dialLoopback(port); }
std::string readAll(int fd) { return testing::readUntil(fd); }

TEST(Server, StreamsChunkedBodiesRedirectsAndTimesOut) {
    Config cfg;
    cfg.address = "127.0.0.1";
    // Long enough that a starved server thread never cuts the whole requests short.
    cfg.readTimeout = std::chrono::milliseconds(1500);
    Server srv(cfg, [](Request& r) {
        std::string body;
        r.readBody(body, 1 << 20);
        Response res(200);
        res.body(r.path + " " + std::to_string(body.size()) + " " + body + " " + r.query("q"));
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });

    int fd = dial(srv.port());
    std::string rq =
        "POST /echo?q=a%20b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
        "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    std::string reply = readAll(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n/echo 11 hello world a b"), std::string::npos) << reply;

    fd = dial(srv.port());
    rq = "GET /a//b/../c?x=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    reply = readAll(fd);
    ::close(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("Location: /a/c?x=1\r\n"), std::string::npos) << reply;

    // A request that never completes is cut off by the read timeout: the
    // server ends the connection, unanswered, well before the idle limit.
    fd = dial(srv.port());
    rq = "GET / HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    EXPECT_TRUE(testing::closedWithin(fd, std::chrono::seconds(6)));
    ::close(fd);

    srv.stop();
    t.join();
}

void writeAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }

using testing::readUntil;

// One of this host's addresses that is not loopback, or "".
std::string otherLocalAddress() {
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return "";
    std::string found;
    for (auto* a = all; a && found.empty(); a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(all);
    return found;
}

// A nameless file of size bytes whose pattern lines up with no buffer
// size, and those bytes in content; null when it cannot be made.
std::shared_ptr<UniqueFd> patternFile(std::size_t size, std::string& content) {
    char tmpl[] = "/tmp/zaro-httpd-big-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) return nullptr;
    ::unlink(tmpl);
    auto file = std::make_shared<UniqueFd>(fd);
    content.assign(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
    if (::pwrite(fd, content.data(), size, 0) != static_cast<ssize_t>(size)) return nullptr;
    return file;
}

// A file reply of several socket buffers reaches a reader that lags (the
// server's sends stop and resume many times) whole and in order, whether
// copied (a client on loopback) or sent from the file (a client on another
// of the host's addresses); a file shorter than its reply's part ends the
// connection after the bytes it had.
TEST(Server, FileRepliesArriveWholeCopiedOrSentFromTheFile) {
    const std::size_t size = (6 << 20) + 7;
    std::string content;
    auto file = patternFile(size, content);
    ASSERT_TRUE(file);
    Config cfg;
    cfg.address = "";
    cfg.threads = 1;
    Server srv(cfg, [&](Request& r) {
        Response res(200);
        res.file = file;
        if (r.path.rfind("/len/", 0) == 0) {  // the first N bytes
            res.parts.push_back({"", file->get(), 0, std::stoll(r.path.substr(5))});
            return res;
        }
        // From an odd offset, so no piece lines up with the copy buffer.
        const int64_t off = r.path == "/short" ? 0 : 3;
        res.parts.push_back({"", file->get(), off, static_cast<int64_t>(size) - off + (r.path == "/short" ? 1000 : 0)});
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    auto fetch = [&](const std::string& address, const std::string& path, bool lag = true) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(srv.port()));
        ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        writeAll(c, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (lag) std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the socket fills
        std::string reply;
        char buf[1 << 16];
        for (int i = 0;; ++i) {
            if (lag && i % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            struct pollfd p = {c, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
        ::close(c);
        auto head = reply.find("\r\n\r\n");
        EXPECT_NE(head, std::string::npos);
        return head == std::string::npos ? std::string() : reply.substr(head + 4);
    };
    std::vector<std::string> addresses = {"127.0.0.1"};
    if (auto other = otherLocalAddress(); !other.empty()) addresses.push_back(other);
    else std::cout << "no address but loopback here: only the copied reply is tried\n";
    for (const auto& address : addresses) {
        std::string body = fetch(address, "/whole");
        EXPECT_EQ(body.size(), size - 3) << address;
        EXPECT_TRUE(body == std::string_view(content).substr(3)) << address;
        body = fetch(address, "/short");
        EXPECT_EQ(body.size(), size) << address;  // what the file had, then the end
        EXPECT_TRUE(body == content) << address;
        // Lengths about the copy buffer's size.
        for (std::size_t n : {std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}, std::size_t{131072}}) {
            body = fetch(address, "/len/" + std::to_string(n), false);
            EXPECT_TRUE(body == std::string_view(content).substr(0, n)) << address << " " << n << ": " << body.size();
        }
    }
    srv.stop();
    t.join();
}

// Large copied replies on one loop take turns: several clients on loopback,
// one of them lagging, each fetch a reply of several turns and then a part
// from an odd offset on the same kept-alive connection; every body arrives
// whole and in order, and the second reply follows the first intact.
TEST(Server, CopiedFileRepliesTakingTurnsOnOneLoopArriveWhole) {
    const std::size_t size = (5 << 20) + 11;
    std::string content;
    auto file = patternFile(size, content);
    ASSERT_TRUE(file);
    const int64_t partOff = (1 << 20) - 5, partLen = (3 << 20) + 9;
    Config cfg;
    cfg.address = "";
    cfg.threads = 1;
    Server srv(cfg, [&](Request& r) {
        Response res(200);
        res.file = file;
        if (r.path == "/part") res.parts.push_back({"", file->get(), partOff, partLen});
        else res.parts.push_back({"", file->get(), 0, static_cast<int64_t>(size)});
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    // Reads one reply of a kept-alive connection: its body by its length.
    auto readReply = [](int c, std::string& pending, bool lag) {
        char buf[1 << 16];
        std::size_t head, want = std::string::npos;
        for (int i = 0;; ++i) {
            head = pending.find("\r\n\r\n");
            if (head != std::string::npos && want == std::string::npos) {
                auto at = pending.find("Content-Length: ");
                if (at == std::string::npos || at > head) return std::string("no length");
                want = head + 4 + std::stoull(pending.substr(at + 16));
            }
            if (want != std::string::npos && pending.size() >= want) break;
            if (lag && i % 8 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            struct pollfd p = {c, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return std::string("stalled");
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) return std::string("closed");
            pending.append(buf, static_cast<std::size_t>(n));
        }
        std::string body = pending.substr(head + 4, want - head - 4);
        pending.erase(0, want);
        return body;
    };
    constexpr int kClients = 4;
    std::vector<std::string> whole(kClients), part(kClients);
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k)
        clients.emplace_back([&, k] {
            int c = dial(srv.port());
            std::string pending;
            writeAll(c, "GET /whole HTTP/1.1\r\nHost: x\r\n\r\n");
            whole[static_cast<std::size_t>(k)] = readReply(c, pending, k == 0);
            writeAll(c, "GET /part HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            part[static_cast<std::size_t>(k)] = readReply(c, pending, k == 0);
            ::close(c);
        });
    for (auto& c : clients) c.join();
    for (int k = 0; k < kClients; ++k) {
        const auto& w = whole[static_cast<std::size_t>(k)];
        const auto& q = part[static_cast<std::size_t>(k)];
        EXPECT_TRUE(w == content) << "client " << k << ": " << w.size() << " bytes: " << w.substr(0, 16);
        EXPECT_TRUE(q == std::string_view(content).substr(static_cast<std::size_t>(partOff), static_cast<std::size_t>(partLen)))
            << "client " << k << ": " << q.size() << " bytes: " << q.substr(0, 16);
    }
    srv.stop();
    t.join();
}

// A copied reply whose client stops reading ends at the write limit, and
// one whose client goes away ends too; meanwhile a client of the same loop
// gets its reply whole. With room for three connections, three more are
// served together only once both ended.
TEST(Server, CopiedRepliesToStalledOrVanishedClientsEnd) {
    const std::size_t size = 48 << 20;  // beyond what loopback's socket buffers hold
    std::string content;
    auto file = patternFile(size, content);
    ASSERT_TRUE(file);
    const std::size_t partLen = (4 << 20) + 3;
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.threads = 1;
    cfg.maxConnections = 3;
    cfg.writeTimeout = std::chrono::seconds(2);
    Server srv(cfg, [&](Request& r) {
        Response res(200);
        res.file = file;
        res.parts.push_back({"", file->get(), 1, static_cast<int64_t>(r.path == "/part" ? partLen : size - 1)});
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    const auto get = [](const std::string& path) {
        return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    };
    const auto body = [](const std::string& reply) {
        auto at = reply.find("\r\n\r\n");
        return at == std::string::npos ? std::string("no head") : reply.substr(at + 4);
    };
    int stalled = dial(srv.port());
    writeAll(stalled, get("/whole"));
    int vanished = dial(srv.port());
    writeAll(vanished, get("/whole"));
    char head[4096];
    ASSERT_GT(::read(vanished, head, sizeof head), 0);
    struct linger reset = {1, 0};
    ::setsockopt(vanished, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(vanished);
    int c = dial(srv.port());
    writeAll(c, get("/part"));
    EXPECT_TRUE(body(readUntil(c)) == std::string_view(content).substr(1, partLen));
    ::close(c);
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
        // Refused ones are closed at once, which a send may meet.
        std::vector<int> probes;
        for (int k = 0; k < 3; ++k) probes.push_back(dial(srv.port()));
        for (int p : probes) (void)::send(p, get("/part").data(), get("/part").size(), MSG_NOSIGNAL);
        served = std::all_of(probes.begin(), probes.end(), [&](int p) { return body(readUntil(p)).size() == partLen; });
        for (int p : probes) ::close(p);
        if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(served) << "the stalled or the vanished client's connection was kept";
    ::close(stalled);
    srv.stop();
    t.join();
}

// File replies are copied to clients on this host and sent from the file
// to others: this host's own addresses count as here, not only loopback.
TEST(Server, PeersOnThisHostAreToldFromOthers) {
    namespace ip = boost::asio::ip;
    std::vector<std::pair<std::string, bool>> cases = {
        {"127.0.0.1", true}, {"127.8.9.10", true}, {"::1", true}, {"::ffff:127.0.0.1", true},
        {"192.0.2.7", false}, {"2001:db8::7", false}, {"::ffff:198.51.100.1", false}};
    if (auto other = otherLocalAddress(); !other.empty()) cases.emplace_back(other, true);
    for (const auto& [address, here] : cases)
        EXPECT_EQ(detail::peerOnThisHost(ip::make_address(address)), here) << address;
}

// The host's networks are read again off the serving path: while a refresh
// is stuck in the interface table, every caller gets the table as it stands
// at once; the refresh's table serves once it is read.
detail::HostNet hostNet(const char* a) {
    detail::HostNet n;
    n.addr = *netaddr::parse(a);
    n.mask.fill(0xff);
    return n;
}

TEST(Server, HostNetworksRefreshInTheBackground) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> reads{0};
    auto net = hostNet;
    detail::HostNetTable table(
        [&] {
            if (++reads == 1) return std::vector<detail::HostNet>{net("192.0.2.1")};
            released.wait();
            return std::vector<detail::HostNet>{net("192.0.2.2")};
        },
        std::chrono::seconds(0));
    const auto here = [&](const char* a) { return detail::onThisHost(*netaddr::parse(a), *table.get()); };
    EXPECT_TRUE(here("192.0.2.1"));
    // Stale at once: each call now finds the refresh under way, stuck, and
    // must not wait for it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(here("192.0.2.1"));
        EXPECT_FALSE(here("192.0.2.2"));
    }
    release.set_value();
    // Accepts every ordering: the refreshed table is seen once it is stored.
    bool refreshed = false;
    for (int i = 0; i < 2000 && !refreshed; ++i) {
        refreshed = here("192.0.2.2");
        if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(refreshed);
    EXPECT_TRUE(here("127.0.0.1"));
}

// A refresh whose thread cannot start fails as a refresh, not the request:
// the table as it stands answers, and a later refresh starts and serves.
TEST(Server, HostNetworksServeWhenNoRefreshThreadStarts) {
    std::atomic<int> reads{0}, starts{0};
    detail::HostNetTable table(
        [&] { return std::vector<detail::HostNet>{hostNet(++reads == 1 ? "192.0.2.1" : "192.0.2.2")}; },
        std::chrono::seconds(0), [&](std::function<void()> fn) {
            if (++starts == 1) throw std::system_error(EAGAIN, std::generic_category(), "cannot start a thread");
            return std::thread(std::move(fn));
        });
    const auto here = [&](const char* a) { return detail::onThisHost(*netaddr::parse(a), *table.get()); };
    EXPECT_TRUE(here("192.0.2.1"));
    EXPECT_EQ(starts, 1);
    bool refreshed = false;
    for (int i = 0; i < 2000 && !refreshed; ++i) {
        refreshed = here("192.0.2.2");
        if (!refreshed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(refreshed);
    EXPECT_GE(starts, 2);
}

// The server's throttled failure reports may quote a client's bytes: they
// are copied escaped, and cut short only between escapes.
TEST(Server, FailureReportsEscapeWhatTheyQuote) {
    struct Case {
        const char* in;
        std::size_t cap;
        std::string want;
    } cases[] = {
        {"plain reason: 42", 64, "plain reason: 42"},
        {"bad \x1b]0;owned\x07 name", 64, "bad \\x1b]0;owned\\x07 name"},
        {"\xff\xfe\x7f\r\n", 64, "\\xff\\xfe\\x7f\\x0d\\x0a"},
        {"ab\x1b", 6, "ab"},  // no room for the whole escape: it is left out
        {"abcdef", 4, "abc"},
        {"", 1, ""},
    };
    for (const auto& c : cases) {
        char out[80];
        std::memset(out, '#', sizeof out);
        detail::copyEscaped(out, c.cap, c.in);
        EXPECT_EQ(std::string(out), c.want) << c.in;
        EXPECT_EQ(out[c.cap], '#') << "wrote past the buffer: " << c.in;
    }
}

TEST(Server, TakeoverOutlivesTimeoutsAndKeepsEarlyBytes) {
    // The backend: a socket pair whose far end echoes with a prefix.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd near(pair[0]), far(pair[1]);
    std::thread echo([&] {
        char buf[256];
        for (;;) {
            ssize_t n = ::read(far.get(), buf, sizeof buf);
            if (n <= 0) return;
            std::string out = "echo:" + std::string(buf, static_cast<size_t>(n));
            if (::write(far.get(), out.data(), out.size()) < 0) return;
        }
    });
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.readTimeout = cfg.writeTimeout = cfg.idleTimeout = std::chrono::milliseconds(1000);
    Server srv(cfg, [&](Request& r) {
        Response res;
        if (!r.canTakeOver) return Response(500);
        res.takeover = [&](Tunnel& t) { relay(t, near.get()); };
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });

    int fd = dial(srv.port());
    writeAll(fd, "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: test\r\nConnection: Upgrade\r\n\r\nearly");
    EXPECT_EQ(readUntil(fd, "echo:early"), "echo:early");
    // Past every server time limit the tunnel still carries bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    writeAll(fd, "late");
    EXPECT_EQ(readUntil(fd, "echo:late"), "echo:late");
    ::close(fd);
    ::shutdown(far.get(), SHUT_RDWR);
    echo.join();
    srv.stop();
    t.join();
}

TEST(Server, StreamedRepliesAreChunkedUnlessTheirLengthIsKnown) {
    Config cfg;
    cfg.address = "127.0.0.1";
    Server srv(cfg, [](Request& r) {
        Response res(200);
        auto left = std::make_shared<int>(3);
        res.stream = [left](char* b, std::size_t) -> std::size_t {
            if (*left == 0) return 0;
            --*left;
            b[0] = 'a';
            b[1] = 'b';
            return 2;
        };
        if (r.path == "/sized") res.set("Content-Length", "6");
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    struct {
        const char* request;
        const char* framing;
        const char* body;
    } cases[] = {
        {"GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Transfer-Encoding: chunked\r\n",
         "\r\n\r\n2\r\nab\r\n2\r\nab\r\n2\r\nab\r\n0\r\n\r\n"},
        {"GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "Content-Length: 6\r\n", "\r\n\r\nababab"},
        {"GET /old HTTP/1.0\r\nHost: x\r\n\r\n", "Connection: close\r\n", "\r\n\r\nababab"},
    };
    for (const auto& c : cases) {
        int fd = dial(srv.port());
        writeAll(fd, c.request);
        std::string reply = readAll(fd);
        ::close(fd);
        EXPECT_NE(reply.find(c.framing), std::string::npos) << reply;
        EXPECT_EQ(reply.substr(reply.size() - std::strlen(c.body)), c.body) << reply;
    }
    srv.stop();
    t.join();
}

TEST(Server, ReplyHeadersWithLineBreaksAreNeverSent) {
    // A handler that copies outside text into a header must not be able to
    // add headers or end the head early.
    Config cfg;
    cfg.address = "127.0.0.1";
    Server srv(cfg, [](Request&) {
        Response res(200);
        res.headers = {{"X-Value", "a\r\nSet-Cookie: v=1"},
                       {"X-Bare", "b\nSet-Cookie: v=2"},
                       {"X-Return", "c\rSet-Cookie: v=3"},
                       {"X-Name\r\nSet-Cookie: v=4", "d"},
                       {"X-Nul", std::string("e\0f", 3)},
                       {"X-Kept", "ok"}};
        res.body("body");
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    int fd = dial(srv.port());
    writeAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = readAll(fd);
    ::close(fd);
    std::string head = reply.substr(0, reply.find("\r\n\r\n"));
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(head.find("\r\nX-Kept: ok"), std::string::npos) << reply;
    EXPECT_EQ(head.find("Set-Cookie"), std::string::npos) << reply;
    EXPECT_EQ(head.find('\0'), std::string::npos) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 8), "\r\n\r\nbody") << reply;
    srv.stop();
    t.join();
}

TEST(Server, RefusesConflictingFraming) {
    Config cfg;
    cfg.address = "127.0.0.1";
    Server srv(cfg, [](Request& r) {
        std::string body;
        r.readBody(body, 1 << 20);
        return Response(200);
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    for (const char* rq : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
                           "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n",
                           "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n",
                           "GET / HTTP/1.1\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "10000000000000001\r\nabc\r\n0\r\n\r\n",
                           // Lengths no signed 64-bit count holds.
                           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\nabc",
                           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551616\r\n\r\nabc"}) {
        int fd = dial(srv.port());
        writeAll(fd, rq);
        std::string reply = readAll(fd);
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << rq;
    }
    srv.stop();
    t.join();
}

TEST(Server, SilentConnectionClosedAtTheReadLimitNotTheIdleOne) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.readTimeout = std::chrono::milliseconds(300);
    cfg.idleTimeout = std::chrono::seconds(60);
    Server srv(cfg, [](Request&) { return Response(204); });
    srv.listen();
    std::thread t([&] { srv.run(); });
    int fd = dial(srv.port());
    EXPECT_TRUE(testing::closedWithin(fd, std::chrono::seconds(5)));
    ::close(fd);
    srv.stop();
    t.join();
}

// Threads of this process, less a refresh of the host's networks that
// happens to be under way (it comes and goes with the table's age).
std::size_t threadCount() {
    std::size_t n = 0;
    DIR* d = ::opendir("/proc/self/task");
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != httpd::detail::kRefresherName) ++n;
    }
    ::closedir(d);
    return n;
}

// A connection from the given loopback source address (127.0.0.x).
int dialFrom(const char* source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Response answerOk(Request&) {
    Response r(200);
    r.body("ok");
    return r;
}

std::string ask(int fd, const std::string& rq) {
    writeAll(fd, rq);
    return readUntil(fd, "\r\n\r\nok");
}

// Blocking work handed to the pool leaves the loop to every other request:
// with one loop thread, a request is answered while another's work is held.
TEST(Server, BlockingWorkLeavesTheLoopToOthers) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.threads = 1;
    std::mutex gate;
    gate.lock();
    std::atomic<bool> held{false};
    Server srv(cfg, [&](Request& r) {
        if (r.path == "/fail") runBlocking([] { throw Error("disk gone"); });
        if (r.path == "/held")
            runBlocking([&] {
                held = true;
                std::lock_guard<std::mutex> wait(gate);
            });
        Response res(200);
        res.body("ok");
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    int slow = dial(srv.port());
    writeAll(slow, "GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    int fast = dial(srv.port());
    EXPECT_EQ(ask(fast, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    // The work's exception reaches the handler.
    EXPECT_EQ(ask(fast, "GET /fail HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 500", 0), 0u);
    gate.unlock();
    EXPECT_EQ(readUntil(slow, "\r\n\r\nok").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    ::close(slow);
    ::close(fast);
    srv.stop();
    t.join();
}

// A periodic task's failure is reported with its cause, once for as long
// as the cause stays the same.
TEST(Server, FailingPeriodicTaskIsReportedOncePerCause) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.threads = 1;
    Server srv(cfg, answerOk);
    std::atomic<int> runs{0};
    srv.every(
        std::chrono::milliseconds(1), std::chrono::milliseconds(1),
        [&] {
            int n = ++runs;
            if (n <= 5) throw Error("cannot remove /x: device busy");
            if (n == 6) return;
            if (n <= 8) throw Error("cannot remove /x: device busy");
            if (n <= 10) throw 42;
        },
        "upload cleanup");
    ::testing::internal::CaptureStderr();
    srv.listen();
    std::thread t([&] { srv.run(); });
    while (runs < 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    srv.stop();
    t.join();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "zaro: upload cleanup failed: cannot remove /x: device busy\n"
              "zaro: upload cleanup failed: cannot remove /x: device busy\n"
              "zaro: upload cleanup failed: unknown exception\n");
}

TEST(Limits, TenThousandIdleConnectionsHeldOnTheFixedThreads) {
    // The idle clients live in a child process, so each side has a file
    // limit of its own.
    constexpr int kIdle = 10000;
    struct rlimit rl;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < kIdle + 200) {
        // Root may raise the hard maximum (up to fs.nr_open); skip only when
        // this run may not.
        struct rlimit raised = {kIdle + 200, kIdle + 200};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0)
            GTEST_SKIP() << "the file limit's hard maximum is " << rl.rlim_max << ", below " << kIdle + 200
                         << ", and may not be raised: " << std::strerror(errno);
        rl = raised;
    }
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.threads = 2;
    Server srv(cfg, answerOk);
    srv.listen();
    std::thread t([&] { srv.run(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t threads = threadCount();

    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    std::vector<struct pollfd> fds(kIdle);
    const int port = srv.port();
    pid_t child = ::fork();
    if (child == 0) {
        // Plain system calls only: the parent has threads.
        int opened = 0;
        for (int i = 0; i < kIdle; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            // Spread over ten client addresses, as many clients would be.
            a.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(i % 10));
            ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++opened;
            fds[static_cast<std::size_t>(i)] = {fd, POLLIN, 0};
        }
        if (::write(up[1], &opened, sizeof opened) != sizeof opened) ::_exit(1);
        char c;
        if (::read(down[0], &c, 1) != 1) ::_exit(1);
        // Still held: none was closed to make room.
        int closed = ::poll(fds.data(), fds.size(), 0);
        if (::write(up[1], &closed, sizeof closed) != sizeof closed) ::_exit(1);
        ::_exit(0);
    }
    int opened = 0, closed = -1;
    ASSERT_EQ(::read(up[0], &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
    EXPECT_EQ(opened, kIdle);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int fresh = dial(srv.port());
    std::string reply = ask(fresh, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    ::close(fresh);
    EXPECT_EQ(threadCount(), threads);
    ASSERT_EQ(::write(down[1], "x", 1), 1);
    ASSERT_EQ(::read(up[0], &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
    EXPECT_EQ(closed, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
    srv.stop();
    t.join();
}

TEST(Limits, OneClientAddressCannotTakeEveryConnection) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.maxPerClient = 3;
    Server srv(cfg, answerOk);
    srv.listen();
    std::thread t([&] { srv.run(); });
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) held.push_back(dialFrom("127.0.0.2", srv.port()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The fourth from the same address is closed unanswered; another
    // address is served, and so is the first address on a held connection.
    int over = dialFrom("127.0.0.2", srv.port());
    EXPECT_EQ(ask(over, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "");
    int other = dialFrom("127.0.0.3", srv.port());
    EXPECT_EQ(ask(other, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_EQ(ask(held[0], "GET / HTTP/1.1\r\nHost: x\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
    for (int fd : held) ::close(fd);
    ::close(over);
    ::close(other);
    srv.stop();
    t.join();
}

TEST(Server, RelayedBodiesArriveWholeOrTheConnectionEnds) {
    // A backend that declares a length and sends `sent` bytes of it (the
    // head in a send of its own when split), then closes. The body is
    // relayed as it comes, exactly what came, and the client's connection
    // ends when it falls short, so the next reply can never be read as the
    // rest of this body. A body without a length (declared -1) ends where
    // the backend closes, however soon after its last bytes that comes.
    constexpr int64_t kWhole = 64 << 10;
    struct Case {
        int64_t declared, sent;
        bool split = false;
    } cases[] = {{0, 0},
                 {1, 1},
                 {3000, 3000, true},
                 {(16 << 10) - 100, (16 << 10) - 100},
                 {16 << 10, 16 << 10, true},
                 {kWhole - 1, kWhole - 1},
                 {kWhole, kWhole},
                 {kWhole, kWhole, true},
                 {kWhole + 1, kWhole + 1},
                 {kWhole + 1, kWhole + 1, true},
                 {kWhole, 1000},
                 {kWhole + 1, 1000},
                 {1 << 20, 1 << 20},
                 {(1 << 20) + 1, (1 << 20) + 1},
                 {(1 << 20) - 1, (1 << 20) - 1},
                 {3 << 20, 3 << 20},
                 {1 << 20, 100000},
                 {1 << 20, 0},
                 {(2 << 20) + 1, 2 << 20},
                 {-1, 5},
                 {-1, 100000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.declared) + " declared, " + std::to_string(c.sent) + " sent" +
                     (c.split ? ", head apart" : ""));
        std::string backendPort;
        int lfd = testing::listenLoopback(backendPort);
        std::thread backend([lfd, c] {
            int b = ::accept(lfd, nullptr, nullptr);
            readUntil(b, "\r\n\r\n");
            std::string reply = c.declared < 0 ? "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
                                               : "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                     std::to_string(c.declared) + "\r\n\r\n";
            if (c.split) {
                ASSERT_EQ(::send(b, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
                reply.clear();
            }
            reply.append(static_cast<std::size_t>(c.sent), 'b');
            std::size_t off = 0;
            while (off < reply.size()) {
                ssize_t n = ::send(b, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
            ::close(b);
        });
        ClientPool pool;
        Server srv(Config{.address = "127.0.0.1"}, [&](Request& r) {
            if (r.path == "/small") return Response(204);
            OutgoingRequest out{"GET", "/", {{"Host", "b"}}};
            return pool.send("127.0.0.1", backendPort, out, {});
        });
        srv.listen();
        std::thread t([&] { srv.run(); });
        int fd = dial(srv.port());
        // A body without a length is read to the end, by an HTTP/1.0 client.
        writeAll(fd, c.declared < 0 ? "GET /relay HTTP/1.0\r\nHost: x\r\n\r\n" : "GET /relay HTTP/1.1\r\nHost: x\r\n\r\n");
        std::string head = readUntil(fd, "\r\n\r\n");
        ASSERT_NE(head.find("\r\n\r\n"), std::string::npos);
        std::string body = head.substr(head.find("\r\n\r\n") + 4);
        head.resize(head.find("\r\n\r\n"));
        // Up to the declared length (or the end), until the server ends or stalls.
        char buf[65536];
        bool ended = false;
        while (c.declared < 0 || static_cast<int64_t>(body.size()) < c.declared) {
            struct pollfd p = {fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            std::size_t want = c.declared < 0 ? sizeof buf
                                              : std::min<std::size_t>(sizeof buf, static_cast<std::size_t>(c.declared) - body.size());
            ssize_t n = ::read(fd, buf, want);
            ended = n <= 0;
            if (ended) break;
            body.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
        EXPECT_EQ(body, std::string(static_cast<std::size_t>(c.sent), 'b'));
        if (c.declared < 0) {
            EXPECT_TRUE(ended);
        } else if (c.sent < c.declared) {
            EXPECT_TRUE(testing::closedWithin(fd, std::chrono::seconds(10)));
        } else {
            // A whole body leaves the connection serving.
            writeAll(fd, "GET /small HTTP/1.1\r\nHost: x\r\n\r\n");
            EXPECT_NE(readUntil(fd, "\r\n\r\n").find("HTTP/1.1 204"), std::string::npos);
        }
        ::close(fd);
        srv.stop();
        t.join();
        backend.join();
        ::close(lfd);
    }
}

TEST(Server, StopEndsBackendWaitsAndUnwindsHandlersLeftWaiting) {
    // A backend that takes the request and never answers.
    std::string backendPort;
    int lfd = testing::listenLoopback(backendPort);
    // Held by this thread until after the stop, so a handler waiting for
    // it waits for a wake that never comes while the server runs.
    Mutex held;
    held.lock();
    std::atomic<int> waiting{0}, unwound{0};
    std::atomic<bool> backendFailed{false};
    ClientPool pool;
    Server srv(Config{.address = "127.0.0.1"}, [&](Request& r) {
        struct Mark {
            std::atomic<int>& n;
            ~Mark() { ++n; }
        } mark{unwound};
        ++waiting;
        if (r.path == "/lock") {
            std::lock_guard<Mutex> g(held);
            return Response(204);
        }
        ClientPool::Limits limits;
        limits.header = std::chrono::seconds(60);
        OutgoingRequest out{"GET", "/", {{"Host", "b"}}};
        try {
            return pool.send("127.0.0.1", backendPort, out, limits);
        } catch (const Error&) {
            backendFailed = true;
            throw;
        }
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    int lockClient = dial(srv.port()), backendClient = dial(srv.port());
    writeAll(lockClient, "GET /lock HTTP/1.1\r\nHost: x\r\n\r\n");
    writeAll(backendClient, "GET /backend HTTP/1.1\r\nHost: x\r\n\r\n");
    int b = ::accept(lfd, nullptr, nullptr);
    readUntil(b, "\r\n\r\n");
    while (waiting < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto stopped = std::chrono::steady_clock::now();
    srv.stop();
    t.join();
    // The backend wait ended with the server, not at its limit; the handler
    // waiting for the lock was unwound, so its stack freed what it held.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(30));
    EXPECT_TRUE(backendFailed);
    EXPECT_EQ(unwound, 2);
    held.unlock();
    for (int fd : {lockClient, backendClient, b, lfd}) ::close(fd);
}

// An HTTPS server (HTTP/2 by ALPN) on loopback with a throwaway
// certificate, on one loop thread: concurrency comes from the streams'
// fibers, not from threads.
class H2 : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/h2test.XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                          "/k.pem -out " + dir + "/c.pem -days 1 -subj /CN=localhost 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + dir).c_str()); }
    void start(Handler h, const std::function<void(Config&)>& tweak = nullptr) {
        Config cfg;
        cfg.address = "127.0.0.1";
        cfg.tls = true;
        cfg.certFile = dir + "/c.pem";
        cfg.keyFile = dir + "/k.pem";
        cfg.threads = 1;
        if (tweak) tweak(cfg);
        srv_ = std::make_unique<Server>(cfg, std::move(h));
        srv_->listen();
        thread_ = std::thread([this] { srv_->run(); });
    }
    void TearDown() override {
        if (!srv_) return;
        srv_->stop();
        thread_.join();
    }
    int port() const { return srv_->port(); }

    static std::string dir;
    std::unique_ptr<Server> srv_;
    std::thread thread_;
};
std::string H2::dir;

Response text(int status, const std::string& body) {
    Response r(status);
    r.body(body);
    return r;
}

// Reads the whole body to /dev/null and answers with its length; refuses
// at the headers, body unread, without an Authorization header.
Response sink(Request& r) {
    if (!r.header("Authorization")) return text(401, "unauthorized");
    UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return text(200, std::to_string(r.readBodyTo(null.get())));
}

TEST(Server, RelayedBodyAfterAFailedOneCarriesOnlyItsOwnBytes) {
    // One loop, so both replies go through the same thread and its share of
    // the backend pool. The first client never reads: its reply stalls with
    // every buffer on the way full, then the client resets the connection,
    // leaving body bytes unread on the backend connection. The next body on
    // the loop must carry its own bytes and nothing before them.
    std::string backendPort;
    int lfd = testing::listenLoopback(backendPort);
    std::atomic<bool> stalled{false};
    std::thread backend([&] {
        for (int i = 0; i < 2; ++i) {
            int b = ::accept(lfd, nullptr, nullptr);
            std::string rq = readUntil(b, "\r\n\r\n");
            bool cut = rq.find("GET /cut ") != std::string::npos;
            const std::size_t len = cut ? (64u << 20) : (3u << 19);
            writeAll(b, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(len) + "\r\n\r\n");
            std::string chunk(1 << 16, cut ? 'a' : 'c');
            ::fcntl(b, F_SETFL, ::fcntl(b, F_GETFL) | O_NONBLOCK);
            for (std::size_t off = 0; off < len;) {
                ssize_t n = ::send(b, chunk.data(), std::min(chunk.size(), len - off), MSG_NOSIGNAL);
                if (n > 0) {
                    off += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno != EAGAIN) break;
                // Nothing moves for a while: every buffer on the way is full.
                struct pollfd p = {b, POLLOUT, 0};
                if (::poll(&p, 1, 300) == 0) stalled = true;
            }
            ::close(b);
        }
    });
    ClientPool pool;
    Server srv(Config{.address = "127.0.0.1", .threads = 1}, [&](Request& r) {
        OutgoingRequest out{"GET", r.path, {{"Host", "b"}}};
        return pool.send("127.0.0.1", backendPort, out, {});
    });
    srv.listen();
    std::thread t([&] { srv.run(); });

    int first = dial(srv.port());
    writeAll(first, "GET /cut HTTP/1.1\r\nHost: x\r\n\r\n");
    while (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    struct linger reset = {1, 0};
    ::setsockopt(first, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(first);

    int second = dial(srv.port());
    writeAll(second, "GET /whole HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string reply = readAll(second);
    ::close(second);
    ASSERT_NE(reply.find("\r\n\r\n"), std::string::npos);
    EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), std::string(3u << 19, 'c'));
    srv.stop();
    t.join();
    backend.join();
    ::close(lfd);
}

TEST(Server, BodiesOfDeclaredLengthArriveWholeInOrderAndEndWithTheClient) {
    // /sum reads in large pieces (to a file), /echo in small ones; both
    // check every byte, so a piece lost, repeated or taken from the next
    // request shows.
    auto pattern = [](std::size_t i) { return static_cast<char>('a' + i % 23); };
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.readTimeout = std::chrono::seconds(60);
    Server srv(cfg, [&](Request& r) {
        std::string body;
        if (r.path == "/sum") {
            UniqueFd file(::memfd_create("body", MFD_CLOEXEC));
            body.resize(static_cast<std::size_t>(r.readBodyTo(file.get())));
            if (::pread(file.get(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) body = "unread";
        } else {
            r.readBody(body, 8 << 20);
        }
        for (std::size_t i = 0; i < body.size() && r.path == "/sum"; ++i)
            if (body[i] != pattern(i)) return text(200, "bad at " + std::to_string(i));
        return text(200, r.path == "/sum" ? "ok " + std::to_string(body.size()) : "[" + body + "]");
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    auto bodyOf = [&](std::size_t n) {
        std::string b(n, '\0');
        for (std::size_t i = 0; i < n; ++i) b[i] = pattern(i);
        return b;
    };
    auto post = [](const char* path, std::size_t n, const char* extra = "") {
        return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(n) + "\r\n" +
               extra + "\r\n";
    };

    // Pipelined in one write: bodies, the head after each, a large body.
    const std::size_t big = (3u << 20) + 5;
    int fd = dial(srv.port());
    writeAll(fd, post("/echo", 5) + "hello" + post("/echo", 6) + " world" + post("/sum", big) + bodyOf(big) +
                     "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string replies = readAll(fd);
    ::close(fd);
    std::size_t at = 0;
    for (const std::string& want : std::vector<std::string>{"[hello]", "[ world]", "ok " + std::to_string(big), "[]"}) {
        at = replies.find("\r\n\r\n" + want, at);
        EXPECT_NE(at, std::string::npos) << want << " in " << replies.substr(0, 600);
    }

    // In pieces with pauses between them, and after a 100-continue.
    fd = dial(srv.port());
    writeAll(fd, post("/sum", 700 << 10));
    std::string body = bodyOf(700 << 10);
    for (std::size_t off = 0; off < body.size(); off += 100 << 10) {
        writeAll(fd, body.substr(off, 100 << 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(readUntil(fd, "ok 716800").find("ok 716800"), std::string::npos);
    writeAll(fd, post("/sum", 300 << 10, "Expect: 100-continue\r\n"));
    EXPECT_NE(readUntil(fd, "100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
    writeAll(fd, bodyOf(300 << 10));
    EXPECT_NE(readUntil(fd, "ok 307200").find("ok 307200"), std::string::npos);

    // A client that ends half-way through a large body gets its 400 at
    // once, not at the read limit.
    writeAll(fd, post("/sum", 600 << 10) + bodyOf(300 << 10));
    ::shutdown(fd, SHUT_WR);
    const auto cut = std::chrono::steady_clock::now();
    std::string rest = readAll(fd);
    EXPECT_NE(rest.find("HTTP/1.1 400 Bad Request"), std::string::npos) << rest;
    EXPECT_LT(std::chrono::steady_clock::now() - cut, std::chrono::seconds(30));
    ::close(fd);
    srv.stop();
    t.join();
}

// A chunked request body is taken apart with everything it holds for its
// framing bounded: a size line (extensions included) past 4 KiB, or a
// trailer past the head's 64 KiB, is a bad request however much more of it
// comes, as is framing that is not exact or a trailer field a head could
// not carry. The answer is the same whether the handler reads the body or
// leaves it to be drained; a sound body leaves the connection serving.
TEST(Server, ChunkedFramingIsBoundedAndChecked) {
    Config cfg;
    cfg.address = "127.0.0.1";
    Server srv(cfg, [](Request& r) {
        std::string body;
        if (r.path == "/read") r.readBody(body, 1 << 20);
        return text(200, "[" + body + "]");
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    auto fields = [](std::size_t bytes) {
        std::string out;
        for (int i = 0; out.size() < bytes; ++i) out += "X-Field-" + std::to_string(i) + ": " + std::string(50, 'v') + "\r\n";
        return out;
    };
    struct Case {
        const char* what;
        std::string body;
        int status;
    } cases[] = {
        {"plain", "5\r\nhello\r\n0\r\n\r\n", 200},
        {"extensions and a trailer", "5;a=b;c=\"d e\"\r\nhello\r\n0;z\r\nX-Sum: 1\r\nX-Empty:\r\n\r\n", 200},
        {"blanks before an extension", "5 \t;a\r\nhello\r\n0\r\n\r\n", 200},
        {"extensions filling the line", "5;" + std::string(4090, 'e') + "\r\nhello\r\n0\r\n\r\n", 200},
        {"extensions past the line", "5;" + std::string(4100, 'e') + "\r\nhello\r\n0\r\n\r\n", 400},
        {"an extension that never ends", "5;" + std::string(1 << 20, 'e'), 400},
        {"a trailer within the head's bound", "5\r\nhello\r\n0\r\n" + fields(60 << 10) + "\r\n", 200},
        {"a trailer past it", "5\r\nhello\r\n0\r\n" + fields(70 << 10) + "\r\n", 400},
        {"a trailer that never ends", "0\r\nX-A: " + std::string(1 << 20, 'v'), 400},
        {"a length in the trailer", "0\r\nContent-Length: 5\r\n\r\n", 400},
        {"a transfer coding in the trailer", "0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"a control byte in a trailer", "0\r\nX-A: a\x1b[31m\r\n\r\n", 400},
        {"a trailer line that is no field", "0\r\nno field\r\n\r\n", 400},
        {"a bare LF ending a size", "5\nhello\r\n0\r\n\r\n", 400},
        {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", 400},
        {"a size with no digits", ";a\r\nhello\r\n0\r\n\r\n", 400},
        {"a control byte in an extension", "5;a\x01\r\nhello\r\n0\r\n\r\n", 400},
    };
    for (const char* path : {"/read", "/drain"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(path) + ": " + c.what);
            int fd = dial(srv.port());
            writeAll(fd, std::string("POST ") + path +
                             " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + c.body);
            std::string reply = readAll(fd);
            ::close(fd);
            EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply.substr(0, 200);
            if (c.status == 200 && std::string_view(path) == "/read") {
                EXPECT_TRUE(reply.ends_with("\r\n\r\n[hello]") || reply.ends_with("\r\n\r\n[]")) << reply;
            }
        }
    }
    // What follows a trailer is the next request.
    int fd = dial(srv.port());
    writeAll(fd,
             "POST /read HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-A: 1\r\n\r\n"
             "POST /drain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-B: 2\r\n\r\n"
             "GET /read HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string replies = readAll(fd);
    ::close(fd);
    EXPECT_NE(replies.find("[hello]HTTP/1.1 200 OK\r\n"), std::string::npos) << replies;
    EXPECT_NE(replies.find("[]HTTP/1.1 200 OK\r\n"), std::string::npos) << replies;
    EXPECT_TRUE(replies.ends_with("\r\n\r\n[]")) << replies;
    srv.stop();
    t.join();
}

TEST(Budget, ClientKeys) {
    struct {
        const char *ip, *key;
    } cases[] = {
        {"192.0.2.1", "192.0.2.1"},
        {"::ffff:192.0.2.1", "192.0.2.1"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"fd00::1", "fd00::/64"},
        {"fd00::4", "fd00::/64"},
        {"fd00:0:0:1::4", "fd00:0:0:1::/64"},
        {"::1", "::/64"},
        {"", ""},
        {"no:address", "no:address"},
    };
    for (const auto& c : cases) EXPECT_EQ(clientKey(c.ip), c.key) << c.ip;
}

// The budget in steps: room by client in the general part, the reserve for
// small bodies (a little of it a client), a lease moving between the two,
// and every byte given back at the end.
TEST(Budget, GeneralRoomSharesAndTheReserve) {
    BodyBudget budget({.total = 100, .perClient = 40, .reserve = 20, .small = 10});
    {
        BodyBudget::Lease a(budget, "a"), a2(budget, "a"), b(budget, "b"), c(budget, "c"), c2(budget, "c"),
            d(budget, "d"), e(budget, "e");
        struct {
            BodyBudget::Lease* lease;
            std::size_t to;
            bool ok;
            std::size_t held;  // by every lease, after the step
            const char* why;
        } steps[] = {
            {&a, 30, true, 30, "general room"},
            {&a2, 11, false, 30, "past the client's share, too large for the reserve"},
            {&a2, 10, true, 40, "the client's share, full"},
            {&a, 31, false, 40, "a lease grows within its client's share"},
            {&b, 40, true, 80, "the general room, full"},
            {&c, 5, true, 85, "a small body in the reserve"},
            {&c, 11, false, 85, "too large for the reserve, no general room"},
            {&c2, 6, false, 85, "past the client's part of the reserve"},
            {&d, 10, true, 95, "another client's part of the reserve"},
            {&e, 10, false, 95, "past the reserve"},
            {&a, 5, true, 70, "room given back"},
            {&c, 15, true, 80, "out of the reserve into general room"},
            {&e, 10, true, 90, "the reserve it left"},
            {&a, 0, true, 85, "all of a lease given back"},
        };
        for (const auto& s : steps) {
            EXPECT_EQ(s.lease->resize(s.to), s.ok) << s.why;
            EXPECT_EQ(budget.held(), s.held) << s.why;
        }
        EXPECT_EQ(budget.held("a"), 10u);
        EXPECT_EQ(budget.held("c"), 15u);
    }
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.held("c"), 0u);
}

// What the core's readers keep in memory (readBody whole, readBodyTo a
// piece at a time) holds room in the server's budget: a body with no room
// to be had is answered 503, and another client's is served meanwhile; a
// body written to a file holds at most a piece, whatever its length.
TEST(Server, BodiesHeldInMemoryTakeRoomInOneBudget) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.bodies = std::make_shared<BodyBudget>(BodyBudget::Limits{.total = 2 << 20, .perClient = 1 << 20,
                                                                 .reserve = 0, .small = 0});
    Server srv(cfg, [](Request& r) {
        std::string body;
        if (r.path == "/file") {
            UniqueFd file(::memfd_create("body", MFD_CLOEXEC));
            return text(200, "ok " + std::to_string(r.readBodyTo(file.get())));
        }
        r.readBody(body, 8 << 20);
        return text(200, "ok " + std::to_string(body.size()));
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    struct Case {
        const char* what;
        std::size_t heldByThisClient, heldByOthers;
        const char* path;
        std::size_t size;
        int status;
    } cases[] = {
        {"a file body many times its client's share", 0, 0, "/file", 5 << 20, 200},
        {"a file body beside other clients' bodies", 0, 1 << 20, "/file", 3 << 20, 200},
        {"a file body with its client's share taken", 1 << 20, 0, "/file", 3 << 20, 503},
        {"a body kept whole within the share", 0, 0, "/mem", 700 << 10, 200},
        {"a body kept whole past it", 0, 0, "/mem", 3 << 20, 503},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BodyBudget::Lease mine(*cfg.bodies, "127.0.0.1"), others(*cfg.bodies, "192.0.2.9");
        ASSERT_TRUE(mine.resize(c.heldByThisClient));
        ASSERT_TRUE(others.resize(c.heldByOthers));
        int fd = dial(srv.port());
        writeAll(fd, std::string("POST ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'b'));
        std::string reply = readAll(fd);
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << reply.substr(0, 300);
        if (c.status == 200) {
            EXPECT_TRUE(reply.ends_with("ok " + std::to_string(c.size))) << reply;
        }
        EXPECT_EQ(cfg.bodies->held(), c.heldByThisClient + c.heldByOthers);
    }
    srv.stop();
    t.join();
}

TEST_F(H2, FastStreamIsNotDelayedBySlowSibling) {
    // The slow backend answers 1.5 s after the request.
    std::string backendPort;
    int lfd = testing::listenLoopback(backendPort);
    std::thread backend([lfd] {
        int c = ::accept(lfd, nullptr, nullptr);
        readUntil(c, "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        writeAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nslow");
        ::close(c);
    });
    ClientPool pool;
    start([&](Request& r) {
        if (r.path == "/fast") return text(200, "fast");
        OutgoingRequest out{"GET", "/", {{"Host", "b"}}};
        return pool.send("127.0.0.1", backendPort, out, {});
    });
    testing::H2Client c(port());
    ASSERT_TRUE(c.connected());
    int32_t slow = c.request("GET", "/slow");
    int32_t fast = c.request("GET", "/fast");
    ASSERT_TRUE(c.runUntil([&] { return c.streams[slow].done && c.streams[fast].done; }));
    EXPECT_EQ(c.streams[fast].body, "fast");
    EXPECT_EQ(c.streams[slow].body, "slow");
    EXPECT_EQ(c.streams[fast].order, 1);
    srv_->stop();
    ::shutdown(lfd, SHUT_RDWR);
    backend.join();
    ::close(lfd);
}

// A reply's fields go out in HTTP/2's form whatever the handler wrote:
// names in lower case, no connection-specific fields and no value that
// breaks a line (nghttp2 on the client refuses a reply that has any).
TEST_F(H2, ReplyFieldsAreLoweredAndConnectionFieldsDropped) {
    start([](Request&) {
        Response r(201);
        r.headers = {{"X-Mixed-Case", "Kept"}, {"Connection", "close"}, {"Keep-Alive", "timeout=5"},
                     {"Transfer-Encoding", "chunked"}, {"X-Split", "a\r\nInjected: yes"}, {"Content-Type", "text/plain"}};
        r.body("made");
        return r;
    });
    testing::H2Client c(port());
    ASSERT_TRUE(c.connected());
    int32_t id = c.request("GET", "/");
    ASSERT_TRUE(c.runUntil([&] { return c.streams[id].done; }));
    const auto& st = c.streams[id];
    EXPECT_EQ(st.status, 201);
    EXPECT_EQ(st.body, "made");
    std::map<std::string, std::string> got(st.headers.begin(), st.headers.end());
    EXPECT_EQ(got["x-mixed-case"], "Kept");
    EXPECT_EQ(got["content-type"], "text/plain");
    EXPECT_EQ(got["content-length"], "4");
    for (const char* gone : {"connection", "keep-alive", "transfer-encoding", "x-split", "injected"})
        EXPECT_EQ(got.count(gone), 0u) << gone;
}

TEST_F(H2, ResetStreamsStillCountWhileTheirHandlersRun) {
    // The backend takes connections into its backlog and never answers, so
    // each handler waits for as long as the test runs.
    std::string backendPort;
    int lfd = testing::listenLoopback(backendPort);
    std::atomic<int> started{0};
    ClientPool pool;
    start([&](Request& r) {
        if (r.path == "/fast") return text(200, "fast");
        ++started;
        OutgoingRequest out{"GET", "/", {{"Host", "b"}}};
        return pool.send("127.0.0.1", backendPort, out, {});
    });
    testing::H2Client c(port());
    ASSERT_TRUE(c.connected());
    // Open and at once cancel far more streams than the limit of 100.
    for (int round = 0; round < 6; ++round) {
        std::vector<int32_t> ids;
        for (int i = 0; i < 50; ++i) ids.push_back(c.request("GET", "/wait"));
        ASSERT_TRUE(c.flush());
        for (int32_t id : ids) c.reset(id);
        ASSERT_TRUE(c.runUntil([&] {
            for (int32_t id : ids)
                if (!c.streams[id].done) return false;
            return true;
        }));
    }
    EXPECT_LE(started, 100);
    // The connection itself still serves; past the limit a new stream is
    // refused, so the client may retry it elsewhere.
    int32_t fast = c.request("GET", "/fast");
    ASSERT_TRUE(c.runUntil([&] { return c.streams[fast].done; }));
    EXPECT_EQ(c.streams[fast].error, uint32_t(NGHTTP2_REFUSED_STREAM));
    EXPECT_EQ(started, 100);
    srv_->stop();
    ::close(lfd);
}

TEST_F(H2, StalledBodyDoesNotBlockItsSiblings) {
    start([](Request& r) { return r.path == "/fast" ? text(200, "fast") : sink(r); });
    testing::H2Client c(port());
    ASSERT_TRUE(c.connected());
    const std::vector<std::pair<std::string, std::string>> auth = {{"authorization", "yes"}};
    // 1 MiB arrives, then the client never sends the rest.
    int32_t stalled = c.request("POST", "/upload", auth, 4 << 20, 3 << 20);
    int32_t whole = c.request("POST", "/upload", auth, 3 << 20);
    int32_t fast = c.request("GET", "/fast");
    ASSERT_TRUE(c.runUntil([&] { return c.streams[whole].done && c.streams[fast].done; }));
    EXPECT_EQ(c.streams[whole].body, std::to_string(3 << 20));
    EXPECT_EQ(c.streams[fast].body, "fast");
    EXPECT_FALSE(c.streams[stalled].done);
}

TEST_F(H2, BodiesStreamUnderFlowControlAndARefusedOneIsNeverRead) {
    start(sink);
    // Refused at the headers: of a 1 GiB body the client gets to send no
    // more than the flow-control windows, and the stream ends at the 401.
    {
        testing::H2Client c(port());
        ASSERT_TRUE(c.connected());
        int32_t id = c.request("POST", "/upload", {}, int64_t(1) << 30);
        ASSERT_TRUE(c.runUntil([&] { return c.streams[id].done; }));
        EXPECT_EQ(c.streams[id].status, 401);
        EXPECT_LT(c.streams[id].sent, 16 << 20);
    }
    // Accepted: 512 MiB pass through the handler at flat memory.
    auto rss = [] {
        std::ifstream in("/proc/self/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
        return 0L;
    };
    testing::H2Client c(port());
    ASSERT_TRUE(c.connected());
    const long before = rss();
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int64_t size = int64_t(512) << 20;
    int32_t id = c.request("PATCH", "/upload", {{"authorization", "yes"}}, size);
    bool finished = c.runUntil([&] { return c.streams[id].done; }, std::chrono::seconds(120));
    done = true;
    sampler.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(c.streams[id].body, std::to_string(size));
    // ASan's quarantine holds freed buffers back, so its RSS says nothing
    // about what the core keeps.
#ifndef ZARO_TEST_ASAN
    EXPECT_LT(peak - before, 48 << 10) << "kB of growth";
#endif
}

// A content-length that is not plain digits makes the stream malformed:
// reset with PROTOCOL_ERROR before any handler sees it.
TEST_F(H2, ContentLengthOfDigitsOnly) {
    std::atomic<int> handled{0};
    start([&](Request& r) {
        ++handled;
        return text(200, r.contentLength ? std::to_string(*r.contentLength) : "none");
    });
    testing::H2Client c(port());
    ASSERT_TRUE(c.connected());
    struct {
        std::string value;
        int64_t body;
        bool ok;
    } cases[] = {
        {"5", 5, true},       {"0", 0, true},         {"12abc", 12, false}, {"-1", 0, false},
        {"+5", 5, false},     {"0x5", 5, false},      {"5 ", 5, false},     {"1 2", 12, false},
        {"", 0, false},       {"99999999999999999999", 5, false},
    };
    for (const auto& k : cases) {
        int32_t id = c.request("POST", "/", {{"content-length", k.value}}, k.body);
        ASSERT_TRUE(c.runUntil([&] { return c.streams[id].done; })) << k.value;
        if (k.ok) {
            EXPECT_EQ(c.streams[id].status, 200) << k.value;
            EXPECT_EQ(c.streams[id].body, k.value) << k.value;
        } else {
            EXPECT_EQ(c.streams[id].error, uint32_t(NGHTTP2_PROTOCOL_ERROR)) << k.value;
            EXPECT_EQ(c.streams[id].status, 0) << k.value;
        }
    }
    EXPECT_EQ(handled, 2);
}

// Heads over the limit, however made up, and one just under it.
struct HeadCase {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    int status;
};
std::vector<HeadCase> headCases() {
    std::vector<std::pair<std::string, std::string>> manyLines, sameLine, overTogether;
    for (int i = 0; i < 20000; ++i) manyLines.emplace_back("x-" + std::to_string(i), std::string(60, 'v'));
    // Over the limit by a few KB: what arrives after the first read's piece
    // (16 KiB) is under it, and the head is not.
    for (int i = 0; i < 1600; ++i) overTogether.emplace_back("x-" + std::to_string(i), std::string(34, 'v'));
    // Small encoded over HTTP/2 (one field, then references to it), large decoded.
    for (int i = 0; i < 2000; ++i) sameLine.emplace_back("x-same", std::string(60, 's'));
    return {{"one field of 65.6 KB", {{"x-big", std::string(65600, 'v')}}, 431},
            {"one field of 1 MiB", {{"x-big", std::string(1 << 20, 'v')}}, 431},
            {"many small fields", manyLines, 431},
            {"1,600 small fields, 69 KB together", overTogether, 431},
            {"one field repeated", sameLine, 431},
            {"just under the limit", {{"x-fits", std::string(60 << 10, 'v')}}, 204}};
}

// A TLS connection speaking HTTP/1.1: sends rq while reading, as a client
// whose head is refused part-way must; the reply up to its head's end.
std::string tlsExchange(int port, const std::string& rq) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    int fd = testing::dialLoopback(port);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::string reply;
    if (SSL_connect(ssl) == 1) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        std::size_t off = 0;
        bool sending = true;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (reply.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
            if (sending && off < rq.size()) {
                int w = SSL_write(ssl, rq.data() + off, static_cast<int>(std::min<std::size_t>(rq.size() - off, 16384)));
                if (w > 0) off += static_cast<std::size_t>(w);
                else if (int e = SSL_get_error(ssl, w); e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) sending = false;
            }
            char buf[16384];
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                reply.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            if (int e = SSL_get_error(ssl, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
            struct pollfd p = {fd, static_cast<short>(POLLIN | (sending && off < rq.size() ? POLLOUT : 0)), 0};
            ::poll(&p, 1, 100);
        }
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return reply;
}

// Over TLS a body's arrival is told by reading a record's first byte:
// bodies of declared length and chunked ones arrive whole and in order,
// read into a file or kept in memory, under the server's budget.
TEST_F(H2, BodiesOverTlsArriveWholeInOrder) {
    std::signal(SIGPIPE, SIG_IGN);
    auto pattern = [](std::size_t i) { return static_cast<char>('a' + i % 23); };
    start([&](Request& r) {
        std::string body;
        if (r.path == "/file") {
            UniqueFd file(::memfd_create("body", MFD_CLOEXEC));
            body.resize(static_cast<std::size_t>(r.readBodyTo(file.get())));
            if (::pread(file.get(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) return Response(500);
        } else {
            r.readBody(body, 8 << 20);
        }
        for (std::size_t i = 0; i < body.size(); ++i)
            if (body[i] != pattern(i)) return Response(500);
        return Response(body.size() == std::stoul(r.query("n")) ? 200 : 500);
    });
    auto bodyOf = [&](std::size_t n) {
        std::string b(n, '\0');
        for (std::size_t i = 0; i < n; ++i) b[i] = pattern(i);
        return b;
    };
    auto chunked = [](const std::string& body) {
        std::string out;
        for (std::size_t off = 0; off < body.size(); off += 70000) {
            std::string piece = body.substr(off, 70000);
            char size[32];
            out += std::string(size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx;x=1\r\n", piece.size())));
            out += piece + "\r\n";
        }
        return out + "0\r\nX-Sum: 1\r\n\r\n";
    };
    for (std::size_t n : {std::size_t(0), std::size_t(5), std::size_t(100000), std::size_t(3u << 20) + 7}) {
        for (const char* path : {"/file", "/mem"}) {
            SCOPED_TRACE(std::string(path) + " " + std::to_string(n));
            const std::string target = std::string(path) + "?n=" + std::to_string(n);
            std::string reply = tlsExchange(port(), "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                                                        "Content-Length: " + std::to_string(n) + "\r\n\r\n" + bodyOf(n));
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 100);
            reply = tlsExchange(port(), "POST " + target +
                                            " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                            chunked(bodyOf(n)));
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 ", 0), 0u) << reply.substr(0, 100);
        }
    }
}

// One head limit on every protocol, answered 431 at once (the server's
// read limit is a minute away), whether the head is over it by one large
// field or many small ones; over HTTP/2 on the stream itself, not a reset.
TEST_F(H2, OversizedHeadIsAnswered431OnEveryProtocol) {
    // A server that cuts the connection under a sender fails the test, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    Config plainCfg;
    plainCfg.address = "127.0.0.1";
    Server plainSrv(plainCfg, [](Request&) { return Response(204); });
    plainSrv.listen();
    std::thread pt([&] { plainSrv.run(); });
    start([](Request& r) { return r.path == "/next" ? text(200, "next") : Response(204); });
    for (const auto& c : headCases()) {
        SCOPED_TRACE(c.what);
        std::string rq = "GET / HTTP/1.1\r\nHost: x\r\n";
        for (const auto& [k, v] : c.fields) rq += k + ": " + v + "\r\n";
        rq += "\r\n";
        const std::string want = "HTTP/1.1 " + std::to_string(c.status) + " ";
        const auto t0 = std::chrono::steady_clock::now();
        // Plain: sent beside the read, as the server answers before it has all of it.
        int fd = dial(plainSrv.port());
        std::thread sender([fd, &rq] {
            for (std::size_t off = 0; off < rq.size();) {
                ssize_t n = ::send(fd, rq.data() + off, rq.size() - off, MSG_NOSIGNAL);
                if (n <= 0) break;
                off += static_cast<std::size_t>(n);
            }
        });
        std::string reply = readUntil(fd, "\r\n\r\n");
        ::shutdown(fd, SHUT_RDWR);
        sender.join();
        ::close(fd);
        EXPECT_EQ(reply.rfind(want, 0), 0u) << "plain: " << reply.substr(0, 200);
        reply = tlsExchange(port(), rq);
        EXPECT_EQ(reply.rfind(want, 0), 0u) << "TLS: " << reply.substr(0, 200);

        testing::H2Client h(port());
        ASSERT_TRUE(h.connected());
        int32_t id = h.request("GET", "/", c.fields);
        ASSERT_TRUE(h.runUntil([&] { return h.streams[id].done; }));
        EXPECT_EQ(h.streams[id].status, c.status) << "h2";
        EXPECT_EQ(h.streams[id].error, 0u) << "h2";
        // A head the server could decode leaves the connection in use.
        if (!h.goaway) {
            int32_t next = h.request("GET", "/next");
            ASSERT_TRUE(h.runUntil([&] { return h.streams[next].done; }));
            EXPECT_EQ(h.streams[next].body, "next");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    }
    plainSrv.stop();
    pt.join();
}

// An HTTP/2 client of raw frames over TLS, for what no conforming client
// sends: it writes the bytes it is given and notes the frames that come back.
struct RawH2 {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = nullptr;
    int fd = -1;
    bool ok = false;
    std::string in;
    bool goaway = false, ended = false;
    uint32_t goawayCode = 0;
    std::vector<int32_t> headersOn;  // the streams HEADERS frames came on

    explicit RawH2(int port) {
        SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
        fd = testing::dialLoopback(port);
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, ""));
    }
    ~RawH2() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    }
    static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
        const auto n = static_cast<uint32_t>(payload.size());
        std::string f = {char(n >> 16), char(n >> 8), char(n), char(type), char(flags),
                         char(stream >> 24), char(stream >> 16), char(stream >> 8), char(stream)};
        return f + payload;
    }
    // Writes all of data (false once the server ends the connection), reading meanwhile.
    bool send(const std::string& data) {
        for (std::size_t off = 0; off < data.size() && !ended;) {
            int w = SSL_write(ssl, data.data() + off, static_cast<int>(std::min<std::size_t>(data.size() - off, 16384)));
            if (w > 0) {
                off += static_cast<std::size_t>(w);
                continue;
            }
            int e = SSL_get_error(ssl, w);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
            pump(10);
        }
        return !ended;
    }
    // Reads what has come (waiting up to ms for it), frame by frame.
    void pump(int ms) {
        struct pollfd p = {fd, POLLIN, 0};
        if (SSL_pending(ssl) == 0) ::poll(&p, 1, ms);
        char buf[16384];
        for (;;) {
            int r = SSL_read(ssl, buf, sizeof buf);
            if (r > 0) {
                in.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            int e = SSL_get_error(ssl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ended = true;
            break;
        }
        while (in.size() >= 9) {
            const uint32_t n = (uint32_t(uint8_t(in[0])) << 16) | (uint32_t(uint8_t(in[1])) << 8) | uint8_t(in[2]);
            if (in.size() < 9 + n) break;
            const uint8_t type = uint8_t(in[3]);
            const int32_t stream = int32_t(((uint32_t(uint8_t(in[5])) << 24) | (uint32_t(uint8_t(in[6])) << 16) |
                                            (uint32_t(uint8_t(in[7])) << 8) | uint8_t(in[8])) & 0x7fffffff);
            if (type == 1) headersOn.push_back(stream);
            if (type == 7 && n >= 8) {
                goaway = true;
                goawayCode = (uint32_t(uint8_t(in[13])) << 24) | (uint32_t(uint8_t(in[14])) << 16) |
                             (uint32_t(uint8_t(in[15])) << 8) | uint8_t(in[16]);
            }
            in.erase(0, 9 + n);
        }
    }
};

// A header block that never ends is bounded as a request head is. Past
// the head limit its bytes are dropped while the client may still end it
// (to be answered 431), as many as an HTTP/1.1 connection reads after a
// head it refused; past those, payload or the headers of empty
// CONTINUATION frames, the connection ends with GOAWAY (ENHANCE_YOUR_CALM)
// at once. Sent slowly, in frames or a byte at a time, it ends with GOAWAY
// (NO_ERROR) at the read limit, however often bytes come (the idle limit,
// later, plays no part). Either way its stream is never answered, and the
// client reads the GOAWAY, then the connection's end.
TEST_F(H2, UnendingHeaderBlockEndsWithGoaway) {
    // A server that cuts the connection under a sender fails the test, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto readLimit = std::chrono::milliseconds(1500);
    start([](Request&) { return Response(204); }, [&](Config& c) {
        c.readTimeout = readLimit;
        c.idleTimeout = std::chrono::seconds(60);
    });
    constexpr uint8_t kHeaders = 1, kContinuation = 9, kEndStream = 1, kEndHeaders = 4;
    // GET https://x/ as far as it goes: never decoded, as the block never ends.
    const std::string fields = "\x82\x87\x84\x01\x01x";
    struct Case {
        const char* what;
        std::string first;                      // sent at once
        std::function<std::string(int)> next;  // then every 100 ms, until the server ends
        uint32_t code;                          // the GOAWAY's
    };
    const std::string opening = RawH2::frame(kHeaders, kEndStream, 1, fields);
    // 64 KiB held, then 4 MiB dropped, then a little more.
    std::string big = opening, empties = opening;
    for (int i = 0; i < 270; ++i) big += RawH2::frame(kContinuation, 0, 1, std::string(16384, '\0'));
    for (int i = 0; i < 480000; ++i) empties += RawH2::frame(kContinuation, 0, 1, "");
    const std::string oneFrame = RawH2::frame(kHeaders, kEndStream | kEndHeaders, 1, fields + std::string(200, '\0'));
    const Case cases[] = {
        {"4.3 MB of CONTINUATION frames", big, nullptr, NGHTTP2_ENHANCE_YOUR_CALM},
        {"480,000 empty CONTINUATION frames", empties, nullptr, NGHTTP2_ENHANCE_YOUR_CALM},
        {"a CONTINUATION frame every 100 ms", opening,
         [](int) { return RawH2::frame(kContinuation, 0, 1, std::string(10, '\0')); }, NGHTTP2_NO_ERROR},
        {"one HEADERS frame a byte every 100 ms", oneFrame.substr(0, 9),
         [&](int i) { return oneFrame.substr(static_cast<std::size_t>(9 + i), 1); }, NGHTTP2_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawH2 h(port());
        ASSERT_TRUE(h.ok);
        const auto t0 = std::chrono::steady_clock::now();
        h.send(c.first);
        const auto limit = t0 + std::chrono::seconds(20);
        for (int i = 0; !h.ended && std::chrono::steady_clock::now() < limit; ++i) {
            h.pump(100);
            if (c.next && !h.goaway && !h.ended) h.send(c.next(i));
        }
        EXPECT_TRUE(h.ended) << "still open after 20 s";
        EXPECT_TRUE(h.goaway);
        EXPECT_EQ(h.goawayCode, c.code);
        EXPECT_TRUE(h.headersOn.empty());
        if (c.next) {
            EXPECT_GE(std::chrono::steady_clock::now() - t0, readLimit);
        }
    }
}

// A backend on loopback that answers each connection it takes with the
// next of replies, as raw bytes, and closes it once the client has.
struct RawBackend {
    std::string port;
    int lfd;
    std::thread th;
    explicit RawBackend(std::vector<std::string> replies) : lfd(testing::listenLoopback(port)) {
        th = std::thread([this, replies = std::move(replies)] {
            for (const auto& reply : replies) {
                int c = ::accept(lfd, nullptr, nullptr);
                if (c < 0) return;
                readUntil(c, "\r\n\r\n");
                writeAll(c, reply);
                readUntil(c);
                ::close(c);
            }
        });
    }
    ~RawBackend() {
        th.join();
        ::close(lfd);
    }
};

// A chunked reply's trailer reaches the client after the body: in the last
// chunk over HTTP/1.1, as trailing HEADERS over HTTP/2. A field no trailer
// may carry (framing, routing, a pseudo-field, a line break or other
// control byte) stays behind, and the others and the end of the reply go
// on as sent; a trailer too large for one HTTP/2 header block is left out
// whole, and the connection serves its next stream.
TEST_F(H2, ChunkedBackendTrailersPassOnWithoutTheFieldsHeldBack) {
    std::string huge;
    for (int i = 0; i < 1400; ++i) huge += "X-Field-" + std::to_string(i) + ": " + std::string(55, 'v') + "\r\n";
    struct Case {
        const char* what;
        std::string body, trailer;
        std::string passed;  // the trailer as passed on over HTTP/1.1
    } cases[] = {
        {"a routing field", "5\r\nhello\r\n", "X-Sum: 42\r\nHost: evil99\r\n", "X-Sum: 42\r\n"},
        {"a framing field", "5\r\nhello\r\n", "Content-Length: 5\r\nX-Ok: 1\r\n", "X-Ok: 1\r\n"},
        {"a framing field after an empty body", "", "Content-Length: 5\r\nX-Ok: 1\r\n", "X-Ok: 1\r\n"},
        {"a pseudo-field", "5\r\nhello\r\n", ":status: 599\r\nX-Ok: 1\r\n", "X-Ok: 1\r\n"},
        {"a bare CR", "5\r\nhello\r\n", "X-Bad: a\rb\r\nX-Ok: 1\r\n", "X-Ok: 1\r\n"},
        {"an ESC in a value", "5\r\nhello\r\n", "X-Bad: \x1b[31mred\r\nX-Ok: 1\r\n", "X-Ok: 1\r\n"},
        {"1,400 fields (98 KB)", "5\r\nhello\r\n", huge, ""},
    };
    const std::string head =
        "HTTP/1.1 200 OK\r\nTrailer: X-Ok\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    ClientPool pool;
    std::string backendPort;
    Handler relay = [&](Request& req) {
        if (req.path == "/next") return text(200, "next");
        if (req.path == "/big-head") {
            Response r = text(200, "big");
            r.set("X-Big", std::string(70 << 10, 'v'));
            return r;
        }
        OutgoingRequest out{"GET", "/", {{"Host", "b"}}};
        return pool.send("127.0.0.1", backendPort, out, {});
    };
    Config cfg;
    cfg.address = "127.0.0.1";
    Server plainSrv(cfg, relay);
    plainSrv.listen();
    std::thread pt([&] { plainSrv.run(); });
    start(relay);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string reply = head + c.body + "0\r\n" + c.trailer + "\r\n";
        RawBackend backend({reply, reply});
        backendPort = backend.port;
        const std::string body = c.body.empty() ? "" : "hello";

        int fd = dial(plainSrv.port());
        writeAll(fd, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::string got = readAll(fd);
        ::close(fd);
        const std::string tail = std::string(body.empty() ? "" : "5\r\nhello\r\n") + "0\r\n" + c.passed + "\r\n";
        EXPECT_TRUE(got.ends_with("\r\n\r\n" + tail)) << got.substr(0, 600);

        testing::H2Client h(port());
        ASSERT_TRUE(h.connected());
        int32_t id = h.request("GET", "/");
        ASSERT_TRUE(h.runUntil([&] { return h.streams[id].done; }, std::chrono::seconds(10)));
        const auto& st = h.streams[id];
        EXPECT_EQ(st.status, 200);
        EXPECT_EQ(st.body, body);
        EXPECT_EQ(st.error, 0u);
        std::size_t fields = 0;
        for (const auto& [k, v] : st.headers) {
            fields += k.starts_with("x-");
            EXPECT_TRUE(k == "x-sum" || k == "x-ok" || !k.starts_with("x-")) << k;
            EXPECT_TRUE(v.find_first_of("\r\x1b") == std::string::npos && v != "5" && v != "599" && v != "evil99") << k;
        }
        EXPECT_EQ(fields, c.passed.empty() ? 0u : 1u);
        int32_t next = h.request("GET", "/next");
        ASSERT_TRUE(h.runUntil([&] { return h.streams[next].done; }, std::chrono::seconds(10)));
        EXPECT_EQ(h.streams[next].body, "next");
    }
    // A reply head over what HTTP/2 sends in one block resets its stream
    // at once; the connection goes on.
    testing::H2Client h(port());
    ASSERT_TRUE(h.connected());
    int32_t id = h.request("GET", "/big-head");
    ASSERT_TRUE(h.runUntil([&] { return h.streams[id].done; }, std::chrono::seconds(10)));
    EXPECT_EQ(h.streams[id].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
    int32_t next = h.request("GET", "/next");
    ASSERT_TRUE(h.runUntil([&] { return h.streams[next].done; }, std::chrono::seconds(10)));
    EXPECT_EQ(h.streams[next].body, "next");
    plainSrv.stop();
    pt.join();
}

TEST(Client, SplitsHostAndPort) {
    struct {
        const char* in;
        bool ok;
        const char *host, *port;
    } cases[] = {
        {"web:8080", true, "web", "8080"}, {"[::1]:80", true, "::1", "80"}, {"10.0.0.5:", true, "10.0.0.5", ""},
        {"web", false, "", ""},            {"a:b:c", false, "", ""},       {"::1", false, "", ""},
        {"[::1]", false, "", ""},          {"[::1:80", false, "", ""},     {"x]:80", false, "", ""},
    };
    for (const auto& c : cases) {
        auto hp = splitHostPort(c.in);
        ASSERT_EQ(hp.has_value(), c.ok) << c.in;
        if (!hp) continue;
        EXPECT_EQ(hp->first, c.host) << c.in;
        EXPECT_EQ(hp->second, c.port) << c.in;
    }
    EXPECT_EQ(joinHostPort("::1", "80"), "[::1]:80");
    EXPECT_EQ(joinHostPort("web", "80"), "web:80");
}

TEST(Client, ReplyHeadsOfEverySizeOnOneKeptConnection) {
    // A kept-alive connection reuses its reply parser and head storage:
    // heads below, at and past that storage, and a small one after a large
    // one, all arrive whole over the same connection.
    struct Case {
        std::size_t fields, valueSize;
    } cases[] = {{1, 1}, {3, 600}, {1, 1900}, {1, 2100}, {200, 20}, {4, 30000}, {2, 5}};
    std::string backendPort;
    int lfd = testing::listenLoopback(backendPort);
    std::thread backend([&] {
        int b = ::accept(lfd, nullptr, nullptr);
        for (const auto& c : cases) {
            if (readUntil(b, "\r\n\r\n").empty()) break;
            std::string reply = "HTTP/1.1 200 OK\r\n";
            for (std::size_t i = 0; i < c.fields; ++i)
                reply += "X-F" + std::to_string(i) + ": " + std::string(c.valueSize, char('a' + i % 26)) + "\r\n";
            reply += "Content-Length: 2\r\n\r\nok";
            writeAll(b, reply);
        }
        ::close(b);
    });
    ClientPool pool;
    ClientPool::Limits limits;
    limits.header = std::chrono::seconds(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fields) + " fields of " + std::to_string(c.valueSize));
        OutgoingRequest out{"GET", "/", {{"Host", "b"}}};
        Response r = pool.send("127.0.0.1", backendPort, out, limits);
        ASSERT_EQ(r.status, 200);
        std::size_t seen = 0;
        for (const auto& [k, v] : r.headers) {
            if (k.rfind("X-F", 0) != 0) continue;
            std::size_t i = std::stoul(k.substr(3));
            EXPECT_EQ(v, std::string(c.valueSize, char('a' + i % 26))) << k;
            ++seen;
        }
        EXPECT_EQ(seen, c.fields);
        std::string body;
        for (const auto& p : r.parts) body += p.data;
        char buf[16];
        if (r.stream)
            for (std::size_t n; (n = r.stream(buf, sizeof buf)) > 0;) body.append(buf, n);
        EXPECT_EQ(body, "ok");
    }
    backend.join();
    ::close(lfd);
}

TEST(Client, PoolDropsConnectionsTheBackendClosed) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.idleTimeout = std::chrono::milliseconds(300);
    Server srv(cfg, [&](Request& r) {
        std::string body;
        r.readBody(body, 1 << 20);
        Response res(200);
        res.body(r.method + " " + r.target + " " + body);
        return res;
    });
    srv.listen();
    std::thread t([&] { srv.run(); });
    ClientPool pool;
    auto fetch = [&](const std::string& method, const std::string& body) {
        OutgoingRequest rq;
        rq.method = method;
        rq.target = "/x?y=1";
        rq.headers = {{"Host", "x"}};
        auto data = std::make_shared<std::string>(body);
        if (!body.empty()) {
            rq.bodyLength = static_cast<int64_t>(body.size());
            rq.body = [data](char* b, std::size_t n) {
                std::size_t k = std::min(n, data->size());
                std::memcpy(b, data->data(), k);
                data->erase(0, k);
                return k;
            };
        }
        try {
            Response r = pool.send("127.0.0.1", std::to_string(srv.port()), rq, {});
            std::string out;
            char buf[64];
            if (r.stream)
                for (std::size_t n; (n = r.stream(buf, sizeof buf)) > 0;) out.append(buf, n);
            for (const auto& p : r.parts) out += p.data;
            return std::to_string(r.status) + " " + out;
        } catch (const Error& e) {
            return std::string("error: ") + e.what();
        }
    };
    EXPECT_EQ(fetch("GET", ""), "200 GET /x?y=1 ");
    EXPECT_EQ(fetch("POST", "hello"), "200 POST /x?y=1 hello");
    // The server drops idle connections (as it does this raw one); the pool
    // notices before it sends: a request with a body, which it cannot send
    // twice, still gets through.
    int idle = dial(srv.port());
    writeAll(idle, "GET /raw HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(readUntil(idle, "GET /raw "), "");
    EXPECT_TRUE(testing::closedWithin(idle, std::chrono::seconds(3)));
    ::close(idle);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fetch("POST", "again"), "200 POST /x?y=1 again");
    EXPECT_EQ(fetch("GET", ""), "200 GET /x?y=1 ");
    EXPECT_THROW(pool.send("127.0.0.1", "1", *std::make_unique<OutgoingRequest>(OutgoingRequest{"GET", "/"}), {}),
                 Error);
    srv.stop();
    t.join();
}

}  // namespace
}  // namespace zaro::httpd
