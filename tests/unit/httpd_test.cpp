#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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
        path = tmpl;
        std::string data(100, 'x');
        ASSERT_EQ(::write(fd, data.data(), data.size()), 100);
        file = std::make_shared<UniqueFd>(fd);
        ASSERT_EQ(::fstat(fd, &st), 0);
    }
    void TearDown() override { ::unlink(path.c_str()); }
    std::string path;
    std::shared_ptr<UniqueFd> file;
    struct stat st;
};

TEST_F(File, RangesAndConditionals) {
    const std::string etag = "\"e1\"", lm = httpDate(st.st_mtim.tv_sec), older = httpDate(st.st_mtim.tv_sec - 10);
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
        Response r = serveFile(req, file, st, "application/octet-stream", etag);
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
    Response m = serveFile(multi, file, st, "text/plain", etag);
    EXPECT_EQ(m.status, 206);
    EXPECT_EQ(m.get("Content-Type")->rfind("multipart/byteranges; boundary=", 0), 0u);
}

// A raw connection to a live server on loopback.
int dial(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
}

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) break;  // a guard against hanging
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

TEST(Server, StreamsChunkedBodiesRedirectsAndTimesOut) {
    Config cfg;
    cfg.address = "127.0.0.1";
    cfg.readTimeout = std::chrono::milliseconds(300);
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

    // A request that never completes is cut off by the read timeout.
    fd = dial(srv.port());
    rq = "GET / HTTP/1.1\r\nHost: x\r\n";
    ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    EXPECT_EQ(readAll(fd), "");
    ::close(fd);

    srv.stop();
    t.join();
}

}  // namespace
}  // namespace zaro::httpd
