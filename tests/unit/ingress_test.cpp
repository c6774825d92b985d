/*
 * Checks the route table's JSON form, the rules applied to a single route (backend address,
 * headers, timeouts) and the proxy's treatment of live traffic. The route tests are plain calls on
 * values. The tests with traffic run real servers on threads: replaceRoutes puts a route into an
 * IngressState, the handler made from that state serves it, and raw loopback sockets play the
 * client and, where a reply must stall, the backend. A server has to listen before its port is
 * read, and has to be stopped before its thread is joined.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "ingress/proxy.h"
#include "ingress/routes.h"
#include "loopback.h"

namespace zaro::ingress {
namespace {

TEST(Routes, DecodeToleratesUnknownAndMissingKeysButNotWrongTypes) {
    auto routes = decodeRoutes(R"([{"name":"a","extra":1,"tls":null,"health_check":{"path":"/h","timeout":2},
                                     "headers":{"X-A":"1"},"enabled":true}, null])");
    // The null element is not dropped. It becomes a route with default values, hence a disabled
    // one, so positions in the file and in the result agree.
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].Name, "a");
    ASSERT_TRUE(routes[0].Health);
    EXPECT_EQ(routes[0].Health->Timeout, 2);
    EXPECT_EQ(routes[0].Headers.at("X-A"), "1");
    EXPECT_TRUE(routes[0].Enabled);
    EXPECT_FALSE(routes[1].Enabled);
    // A document that is just null reads as the empty table, while {} in the loop below is
    // refused.
    EXPECT_TRUE(decodeRoutes("null").empty());
    // Every member of the wrong kind, nested ones too, fails as zaro::Error.
    for (const char* bad : {"[", "{}", "[1]", R"([{"timeout":"30"}])", R"([{"timeout":1.5}])",
                            R"([{"timeout":9223372036854775808}])", R"([{"enabled":"yes"}])",
                            R"([{"headers":{"a":1}}])", R"([{"tls":[]}])", R"([{"tls":{"mode":1}}])",
                            R"([{"health_check":{"path":1}}])", R"([{"health_check":{"timeout":"2"}}])"})
        EXPECT_THROW(decodeRoutes(bad), Error) << bad;
}

TEST(Routes, EncodeRoundTripsAndWritesEmptyTableAsBrackets) {
    EXPECT_EQ(encodeRoutes({}), "[]");
    IngressRoute r;
    r.Name = "a<b";
    r.Hostname = "h";
    r.Backend = "b:1";
    r.Health = HealthCheck{"/h", 0, 0, 0, 3};
    // Given as X-B, X-A; the text must list them sorted by name, so equal tables give equal text.
    r.Headers = {{"X-B", "2"}, {"X-A", "1"}};
    r.RateLimit = 5;
    std::string text = encodeRoutes({r});
    // The "<" has to come out as a JSON escape, not as the raw character.
    EXPECT_NE(text.find(R"("name": "a\u003cb")"), std::string::npos) << text;
    EXPECT_LT(text.find("X-A"), text.find("X-B"));
    EXPECT_NE(text.find(R"("unhealthy_threshold": 3)"), std::string::npos);
    EXPECT_EQ(text.back(), ']');
    // Comparing text with text covers each member that was written, without an equality operator
    // on the route types.
    EXPECT_EQ(encodeRoutes(decodeRoutes(text)), text);
    // The empty third member must leave no key in the "tls" object below.
    r.TLS = {"manual", "/c", ""};
    r.Health.reset();
    r.Headers.clear();
    r.Path = "/api";
    r.Timeout = 30;
    r.CreatedAt = "2026-12-14 18:00:00";
    r.Enabled = true;
    // Pins the order of members, the two-space indent and what is left out: the reset health check
    // and the cleared headers have no key at all.
    EXPECT_EQ(encodeRoutes({r}), R"([
  {
    "name": "a\u003cb",
    "hostname": "h",
    "path": "/api",
    "backend": "b:1",
    "tls": {
      "mode": "manual",
      "cert_file": "/c"
    },
    "rate_limit": 5,
    "timeout": 30,
    "created_at": "2026-12-14 18:00:00",
    "enabled": true
  }
])");
    // Unlike the health check and the headers, an empty TLS setting keeps its key and is written
    // as {}.
    r.TLS = {};
    EXPECT_NE(encodeRoutes({r}).find(R"("tls": {},)"), std::string::npos);
}

TEST(Routes, BackendAddressResolution) {
    // Stands in for the real lookup: it knows "web" alone and hands any other name back unchanged,
    // which is how a failed lookup looks here.
    auto fake = [](const std::string& name) { return name == "web" ? std::string("10.0.0.9") : name; };
    struct {
        const char *in, *out;
    } cases[] = {
        {"web:8080", "web:8080"},      {"10.0.0.5:80", "10.0.0.5:80"}, {"[::1]:80", "[::1]:80"},
        {"web", "10.0.0.9:80"},        {"other", "other:80"},          {"web:b:c", "10.0.0.9:b:c"},
        {"[::1", "[::1"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveBackendAddress(c.in, fake), c.out) << c.in;
}

TEST(Routes, HeadersThatCannotBeSentAreNamed) {
    struct {
        // The value with a NUL is built with its length, 3, since a plain literal would end at the
        // NUL and be the valid value "a".
        std::map<std::string, std::string> headers;
        bool bad;
    } cases[] = {
        {{{"X-Ok", "value with spaces"}}, false},
        {{{"X-Bad", "a\r\nX-Injected: 1"}}, true},
        {{{"X-Bad", "a\nb"}}, true},
        {{{"X-Bad", std::string("a\0b", 3)}}, true},
        {{{"X Bad", "a"}}, true},
        {{{"X-Bad:", "a"}}, true},
        {{{"", "a"}}, true},
    };
    for (const auto& c : cases) {
        IngressRoute r;
        r.Headers = c.headers;
        // Each case holds exactly one header, so begin() is valid and names the case in a failure.
        EXPECT_EQ(badRouteHeader(r).has_value(), c.bad) << c.headers.begin()->first;
    }
    IngressRoute good, bad;
    good.Name = "good";
    bad.Name = "bad";
    // A lone carriage return is enough to refuse the value; no line feed has to follow.
    bad.Headers = {{"X", "\r"}};
    std::ostringstream warn;
    // One bad route costs only itself: the good one is kept and the bad one is named in the
    // warning.
    auto kept = usableRoutes({good, bad}, warn);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Name, "good");
    EXPECT_NE(warn.str().find("route \"bad\" skipped"), std::string::npos);
}

TEST(Routes, TimeoutsFromTheFileNeverOverflowADeadline) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    struct {
        // Zero and below mean "not set": no limit of the route's own for the backend, 5 for the
        // health check. From 1 on the value counts as given, up to a cap of 86400, so 86401 and
        // the largest int64 both give 86400.
        int64_t timeout;
        int64_t backend;  // 0: the proxy's own limits
        int64_t health;
    } cases[] = {
        {-1, 0, 5},       {0, 0, 5},          {1, 1, 1},           {86400, 86400, 86400}, {86401, 86400, 86400},
        {int64_t(1) << 62, 86400, 86400},     {kMax, 86400, 86400},
    };
    for (const auto& c : cases) {
        IngressRoute r;
        r.Timeout = c.timeout;
        auto wait = backendTimeout(r);
        // An empty optional is compared as 0, the table's mark for no limit of the route's own.
        EXPECT_EQ(wait ? wait->count() : 0, c.backend) << c.timeout;
        HealthCheck h;
        h.Timeout = c.timeout;
        EXPECT_EQ(healthCheckTimeout(h).count(), c.health) << c.timeout;
        // The deadline the client computes from it lies ahead.
        auto now = std::chrono::steady_clock::now();
        // The conversion multiplies by 1000 and the clock counts finer still, so an uncapped 2^62
        // would overflow and could land in the past. 86400 s is 86,400,000 ms, which fits easily.
        EXPECT_GT(now + std::chrono::milliseconds(healthCheckTimeout(h)), now) << c.timeout;
    }
}

TEST(Proxy, RequestHostDropsThePort) {
    struct {
        // Brackets go along with the port, but a bare "::1" stays whole: its last colon must not
        // be taken for the start of a port.
        const char *in, *out;
    } cases[] = {
        {"app.test", "app.test"}, {"app.test:8080", "app.test"}, {"[::1]:8080", "::1"},
        {"[::1]", "::1"},         {"::1", "::1"},               {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(requestHost(c.in), c.out) << c.in;
}

TEST(Proxy, FirstEnabledRouteByHostAndPath) {
    auto route = [](std::string name, std::string host, std::string path, std::string match, bool enabled) {
        IngressRoute r;
        r.Name = std::move(name);
        r.Hostname = std::move(host);
        r.Path = std::move(path);
        r.PathMatch = std::move(match);
        r.Enabled = enabled;
        return r;
    };
    // Order matters, as the first match wins. "root" has an empty path, which fits any path on
    // host "a", so it has to follow the narrower routes of that host.
    std::vector<IngressRoute> routes = {
        route("off", "a", "/off", "prefix", false), route("exact", "a", "/health", "exact", true),
        route("api", "a", "/api", "prefix", true),  route("root", "a", "", "", true),
        route("any", "*", "/any", "", true),
    };
    struct {
        // A disabled route is passed over, so "/off" falls to "root". "exact" refuses "/health/x".
        // A prefix is compared by characters, not by path segments: "/apiary" starts with "/api"
        // and goes to "api". Hosts are compared with case, so "A" finds nothing. An empty match
        // kind acts as a prefix, as "/any/x" shows.
        const char *host, *path, *want;
    } cases[] = {
        {"a", "/off", "root"},     {"a", "/health", "exact"}, {"a", "/health/x", "root"}, {"a", "/apiary", "api"},
        {"a", "/api", "api"},      {"A", "/api", ""},         {"b", "/any/x", "any"},     {"b", "/", ""},
    };
    for (const auto& c : cases) {
        const IngressRoute* m = matchRoute(routes, c.host, c.path);
        // A null result means that no route matched and is compared as the empty name.
        EXPECT_EQ(m ? m->Name : "", c.want) << c.host << c.path;
    }
}

// Sends request and reads until the connection ends or `until` has arrived.
std::string exchange(int port, const std::string& request, const std::string& until = "") {
    int fd = testing::dialLoopback(port);
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // With an empty `until` this returns once the server closes or stays quiet for 10 s, so such a
    // request should ask for Connection: close.
    std::string out = testing::readUntil(fd, until);
    ::close(fd);
    return out;
}

TEST(Proxy, BackendSwitchingProtocolsUnaskedIsABadGateway) {
    // The backend answers every request with 101 and then echoes.
    httpd::Config bc;
    bc.address = "127.0.0.1";
    httpd::Server backend(bc, [](httpd::Request&) {
        httpd::Response r;
        // The takeover writes the 101 head itself, as raw bytes, so it goes out whether or not the
        // request asked for an upgrade.
        r.takeover = [](httpd::Tunnel& t) {
            t.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
            char buf[256];
            // Echoes until readSome returns 0, which ends the tunnel.
            for (std::size_t n; (n = t.readSome(buf, sizeof buf)) > 0;) t.write(std::string_view(buf, n));
        };
        return r;
    });
    backend.listen();
    std::thread bt([&] { backend.run(); });

    IngressState st;
    IngressRoute route;
    route.Name = "r";
    route.Hostname = "*";
    route.Backend = "127.0.0.1:" + std::to_string(backend.port());
    route.Enabled = true;
    // The handler works on st itself, so st is declared before the proxy and outlives it.
    replaceRoutes(st, {route});
    httpd::Config pc;
    pc.address = "127.0.0.1";
    pc.redirectUncleanPaths = false;
    httpd::Server proxy(pc, createIngressHandler(st));
    proxy.listen();
    std::thread pt([&] { proxy.run(); });

    // The "hello" after the head would come back through the echo if a tunnel were opened, so its
    // absence below shows that none was.
    std::string plain = exchange(proxy.port(), "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\nhello");
    EXPECT_EQ(plain.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u) << plain;
    EXPECT_EQ(plain.find("hello"), std::string::npos) << plain;
    // An open tunnel does not end by itself, so the exchange stops at the echoed "hello" right
    // after the 101 head.
    std::string asked = exchange(proxy.port(),
                                 "GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\nhello",
                                 "\r\n\r\nhello");
    EXPECT_EQ(asked.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << asked;
    EXPECT_NE(asked.find("\r\n\r\nhello"), std::string::npos) << asked;

    // Both servers are stopped before either join, since join waits for run() to return.
    proxy.stop();
    backend.stop();
    pt.join();
    bt.join();
}

// A backend that answers one request with `reply` and then holds the
// connection open and silent until it is destroyed.
class StallingBackend {
public:
    explicit StallingBackend(std::string reply) {
        // Listening starts before the thread does: `port` is set when the constructor returns, and
        // an early connection waits in the backlog until accept takes it.
        lfd_ = testing::listenLoopback(port);
        EXPECT_EQ(::pipe(release_), 0);
        t_ = std::thread([this, reply = std::move(reply)] {
            int b = ::accept(lfd_, nullptr, nullptr);
            testing::readUntil(b, "\r\n\r\n");
            // MSG_NOSIGNAL turns a peer that is already gone into a failed check instead of a
            // SIGPIPE that kills the test process.
            EXPECT_EQ(::send(b, reply.data(), reply.size(), MSG_NOSIGNAL), static_cast<ssize_t>(reply.size()));
            // Holds the connection open without a byte until the destructor writes to the pipe, or
            // 60 s at most.
            struct pollfd p = {release_[0], POLLIN, 0};
            ::poll(&p, 1, 60000);
            ::close(b);
        });
    }
    // Wakes the thread, waits for it and only then closes the descriptors it uses. A client must
    // have connected once, since accept has no time limit.
    ~StallingBackend() {
        EXPECT_EQ(::write(release_[1], "x", 1), 1);
        t_.join();
        for (int fd : {lfd_, release_[0], release_[1]}) ::close(fd);
    }
    std::string port;

private:
    int lfd_ = -1;
    int release_[2] = {-1, -1};
    std::thread t_;
};

TEST(Proxy, BackendRepliesRelayedAsTheyComeAndEndedWhenTheyStall) {
    // Each case: what the backend sends before it falls silent; the
    // reply's start the client must get at once, and a part it holds;
    // whether the client's connection then ends within the route's 1 s
    // limit (the server's own limits are minutes); a header the reply's
    // head must not have.
    struct Case {
        const char* name;
        std::string sent, got, has;
        bool ends;
        const char* absent;
    } cases[] = {
        {"body stalls", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", "HTTP/1.1 200 OK\r\n",
         "\r\nContent-Length: 100\r\n", true, nullptr},
        {"head stalls", "HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 502 Bad Gateway\r\n", "\r\n\r\n", false, nullptr},
        {"204 with a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nX-A: b\r\n\r\n",
         "HTTP/1.1 204 No Content\r\n", "\r\n\r\n", false, "Content-Length"},
    };
    IngressState st;
    httpd::Config pc;
    pc.address = "127.0.0.1";
    // One proxy serves all the cases; replacing the routes in st while it runs points it at each
    // new backend.
    httpd::Server proxy(pc, createIngressHandler(st));
    proxy.listen();
    std::thread pt([&] { proxy.run(); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StallingBackend backend(c.sent);
        IngressRoute route;
        route.Name = "r";
        route.Hostname = "*";
        route.Backend = "127.0.0.1:" + backend.port;
        route.Enabled = true;
        route.Timeout = 1;
        replaceRoutes(st, {route});
        int fd = testing::dialLoopback(proxy.port());
        // No Connection: close here, so when the connection ends after the stalled body, that is
        // the proxy's doing.
        const std::string rq = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
        ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
        // The stalled body is read up to its tenth byte, which shows that the part which came was
        // passed on. The other cases stop at the end of the head.
        std::string reply = testing::readUntil(fd, c.sent.ends_with("0123456789") ? "\r\n\r\n0123456789" : "\r\n\r\n");
        EXPECT_EQ(reply.rfind(c.got, 0), 0u) << reply;
        EXPECT_NE(reply.find(c.has), std::string::npos) << reply;
        if (c.absent) {
            EXPECT_EQ(reply.substr(0, reply.find("\r\n\r\n")).find(c.absent), std::string::npos) << reply;
        }
        if (c.ends) {
            // The limit is 1 s; 20 s leaves room for a slow machine and is still far below the
            // server's own minutes. Unread bytes would make this false, so the read above must
            // have taken them all.
            EXPECT_TRUE(testing::closedWithin(fd, std::chrono::seconds(20)));
        }
        ::close(fd);
    }
    proxy.stop();
    pt.join();
}

// A chunked reply's trailer goes on to the client after the body, with the
// head's announcement of it; the backend's framing does not, in the head or
// in the trailer, and the reply still ends as sent.
TEST(Proxy, ChunkedReplyKeepsItsTrailer) {
    StallingBackend backend(
        "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n"
        "Content-Length: 5\r\nX-Sum: 42\r\n\r\n");
    IngressState st;
    IngressRoute route;
    route.Name = "r";
    route.Hostname = "*";
    route.Backend = "127.0.0.1:" + backend.port;
    route.Enabled = true;
    replaceRoutes(st, {route});
    httpd::Config pc;
    pc.address = "127.0.0.1";
    httpd::Server proxy(pc, createIngressHandler(st));
    proxy.listen();
    std::thread pt([&] { proxy.run(); });
    // The client's connection stays open after the reply, so the end of the trailer is what stops
    // the read.
    std::string reply = exchange(proxy.port(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "X-Sum: 42\r\n\r\n");
    // The + 2 keeps the line end of the last header, so the search below finds Trailer even when
    // it comes last.
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nTrailer: X-Sum\r\n"), std::string::npos) << reply;
    // One unbroken run from the end of the head to the end of the trailer: a Content-Length passed
    // on between the last chunk and X-Sum would break the match.
    EXPECT_NE(reply.find("\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n"), std::string::npos) << reply;
    proxy.stop();
    pt.join();
}

}  // namespace
}  // namespace zaro::ingress
