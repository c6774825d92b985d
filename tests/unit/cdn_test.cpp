/*
 * Checks the CDN client from its settings to the wire: how file and environment values combine,
 * how URLs are built and escaped, which manifests and redirects are accepted, and the exact text
 * of its errors. Tests that need a server start FakeCDN, fill its table of answers, call the
 * client and then look at the result or at the request heads the server recorded. Tests that build
 * a Client first clear the variables in kVars through Env, so the settings of the machine cannot
 * change the outcome. Failures are mostly compared as text, which errorOf takes from the
 * exception.
 */
#include "cdn/client.h"
#include "cdn/encrypted.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "storage/helpers.h"

namespace zaro::cdn {
namespace {

// Sets environment variables for one test and puts the old values back.
struct Env {
    // Holds each variable's value from before its first change; nullopt stands for one that was
    // not set, so it is unset again instead of being left as an empty string.
    std::map<std::string, std::optional<std::string>> saved;
    void set(const std::string& k, const std::optional<std::string>& v) {
        // Only the first change is saved. Precedence sets the same names again for each case, and
        // saving again would replace the real old value with one of the test's own.
        if (!saved.count(k)) {
            const char* old = ::getenv(k.c_str());
            // The value is copied at once, because the pointer from getenv may stop being valid
            // when the environment is changed.
            saved[k] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (v) {
            ::setenv(k.c_str(), v->c_str(), 1);
        } else {
            ::unsetenv(k.c_str());
        }
    }
    // The environment belongs to the whole process. Tests with a server declare Env before it, so
    // the server thread is joined before the old values go back.
    ~Env() {
        for (auto& [k, v] : saved) {
            if (v) {
                ::setenv(k.c_str(), v->c_str(), 1);
            } else {
                ::unsetenv(k.c_str());
            }
        }
    }
};

// The variables that tests clear before building a Client. One that the client reads but that is
// absent here would let the developer's own environment into the results.
const char* const kVars[] = {"ZARO_CDN_BLOBS_URL", "ZARO_CDN_MANIFESTS_URL", "BUNNY_API_KEY", "BUNNY_STORAGE_ZONE",
                             "BUNNY_REGION"};

TEST(CDNConfig, ExpandEnv) {
    Env env;
    env.set("A", "1");
    env.set("B", "2");
    env.set("UNSET_X", std::nullopt);
    // A bare $NAME is expanded only when the text also holds "${": "x-$B" stays, while "${A}-$B"
    // becomes "1-2". An unclosed "${", an empty "${}" and a dollar with no name after it stay as
    // written, and an unset variable becomes empty text.
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"x-$B", "x-$B"},  // no "${": unchanged
        {"${A}-$B", "1-2"},
        {"${UNSET_X}", ""},
        {"${A}$", "1$"},
        {"${A}-$-x", "1-$-x"},
        {"${A}${", "1${"},
        {"${}${A}", "${}1"},
        {"${A}_$B_", "1_"},  // $B_ is one name
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(expandEnv(in), want) << in;
}

TEST(CDNConfig, Precedence) {
    Env env;
    for (const char* v : kVars) env.set(v, std::nullopt);
    // This name is not in kVars, so it outlives the clearing at the start of each case.
    env.set("KEY_FROM_ENV", "k-env");
    // Each case gives a config text, the variables to set and the five settings expected. A file
    // value wins over the environment, which wins over the default. A reference that expands to
    // nothing counts as empty: region ${BUNNY_REGION} with the variable unset ends as "ny".
    const struct {
        const char* name;
        std::string yaml;
        std::vector<std::pair<const char*, std::string>> vars;
        std::vector<std::string> want;  // blobs, manifests, key, zone, region
    } cases[] = {
        {"defaults", "", {}, {kDefaultBlobsURL, kDefaultManifestsURL, "", "", "ny"}},
        {"file values, slashes trimmed",
         "cdn:\n  blobs_url: https://b.example///\n  manifests_url: https://m.example/\n  storage_api_key: k\n"
         "  storage_zone: z\n  region: de\nother: [1, 2]\n",
         {{"BUNNY_API_KEY", "envkey"}},
         {"https://b.example", "https://m.example", "k", "z", "de"}},
        {"environment fills what the file leaves empty",
         "cdn:\n  storage_api_key: \"\"\n",
         {{"BUNNY_API_KEY", "envkey"}, {"BUNNY_STORAGE_ZONE", "ez"}, {"ZARO_CDN_BLOBS_URL", "http://e/"}},
         {"http://e", kDefaultManifestsURL, "envkey", "ez", "ny"}},
        {"expanded file values", "cdn:\n  storage_api_key: ${KEY_FROM_ENV}\n  region: ${BUNNY_REGION}\n", {},
         {kDefaultBlobsURL, kDefaultManifestsURL, "k-env", "", "ny"}},
        {"syntax error anywhere drops the file", "cdn:\n  storage_api_key: k\nbad: [\n", {},
         {kDefaultBlobsURL, kDefaultManifestsURL, "", "", "ny"}},
        {"a mapping where text belongs drops the file", "cdn:\n  storage_api_key: k\n  region: {a: b}\n", {},
         {kDefaultBlobsURL, kDefaultManifestsURL, "", "", "ny"}},
    };
    for (const auto& c : cases) {
        // Clearing again keeps one case's variables out of the next; otherwise BUNNY_API_KEY from
        // the second case would fill the empty key expected in later ones.
        for (const char* v : kVars) env.set(v, std::nullopt);
        for (const auto& [k, v] : c.vars) env.set(k, v);
        // The settings are compared after both steps, parsing and construction, so a case does not
        // tell which of the two filled a value in.
        Client cl(parseConfig(c.yaml));
        std::vector<std::string> got{cl.BlobsBaseURL, cl.ManifestsBaseURL, cl.StorageAPIKey, cl.StorageZoneName,
                                     cl.Region};
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(CDNClient, URLs) {
    Env env;
    for (const char* v : kVars) env.set(v, std::nullopt);
    // The first base ends in a slash and the second does not; the URLs expected below have a
    // single slash after the host either way.
    Client c(CDNConfig{"https://b.example/", "https://m.example", "k", "my zone", "ny"});
    std::string h(64, 'a');
    EXPECT_EQ(c.publicBlobURL(h), "https://b.example/sha256:" + h);
    EXPECT_EQ(c.publicManifestURL("my-image"), "https://m.example/v2/public/my-image/latest.json");
    // Left as they are, "?" and "#" would end the path and "%" would start an escape, so each is
    // encoded: "?" becomes %3F, "#" %23 and "%" %25.
    EXPECT_EQ(c.publicManifestURL("a b?c#d%"), "https://m.example/v2/public/a%20b%3Fc%23d%25/latest.json");
    EXPECT_EQ(c.storageBlobURL(h), "https://ny.storage.bunnycdn.com/my%20zone/sha256:" + h);
    EXPECT_EQ(c.storageManifestURL("x"), "https://ny.storage.bunnycdn.com/my%20zone/v2/public/x/latest.json");
    // A segment of two dots would be taken as a step up the path, so even its dots are encoded.
    EXPECT_EQ(escapeSegment(".."), "%2E%2E");
    EXPECT_EQ(escapeSegment("a/b"), "a%2Fb");
    // The region is part of the host that receives the access key.
    for (const char* bad : {"evil.example/", "a@b", "x.y", "-ny", ""}) {
        // Region is set after construction, so the check has to sit where the URL is built. The
        // empty region is refused here too, since the default "ny" is not filled in a second time.
        c.Region = bad;
        EXPECT_THROW(c.storageBlobURL(h), Error) << bad;
    }
}

TEST(CDNClient, ReceivedManifestChecks) {
    // A digest in the accepted form, 64 lower-case hex digits; each refused row departs from a
    // good manifest in one respect.
    std::string d(64, 'b');
    // Objects maps a path to a digest. Paths must be relative and without dot-dot steps, the name
    // must be one plain path segment, and an empty object list is fine.
    const struct {
        const char* name;
        Manifest m;
        bool ok;
    } cases[] = {
        {"fine", {"img", "", {{"etc/passwd", d}, {"a", d}}}, true},
        {"empty", {"img", "", {}}, true},
        {"slash in name", {"a/b", "", {}}, false},
        {"dot-dot name", {"..", "", {}}, false},
        {"empty name", {"", "", {}}, false},
        {"control in name", {"a\nb", "", {}}, false},
        {"upper-case digest", {"img", "", {{"a", std::string(64, 'B')}}}, false},
        {"short digest", {"img", "", {{"a", "abc"}}}, false},
        {"digest with a path", {"img", "", {{"a", "../../etc/shadow"}}}, false},
        {"absolute path", {"img", "", {{"/etc/x", d}}}, false},
        {"dot-dot path", {"img", "", {{"a/../../x", d}}}, false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(checkReceivedManifest(c.m)) << c.name;
        } else {
            EXPECT_THROW(checkReceivedManifest(c.m), Error) << c.name;
        }
    }
}

// A loopback HTTP/1.1 server answering each path from a table; it records
// every request head.
class FakeCDN {
public:
    // What the server sends for one path. Each line in extraHeaders must end in "\r\n" itself,
    // because the text is put straight before the blank line that closes the head.
    struct Answer {
        int status = 200;
        std::string body;
        std::string extraHeaders;
        // The answer promises far more body than it sends, and the
        // connection stays open until the client goes.
        bool hold = false;
    };
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname then
    // tells which. Tests running side by side therefore do not compete for a fixed one.
    FakeCDN() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_.get(), 16);
        // Started last, when the socket listens and each member, including those declared after
        // thread_, has been constructed.
        thread_ = std::thread([this] { serve(); });
    }
    // The flag is set before the shutdown, which wakes the thread if it is blocked in accept4. The
    // thread has to be joined here, as destroying a joinable std::thread ends the program.
    ~FakeCDN() {
        stop_ = true;
        ::shutdown(fd_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Adds or replaces the answer for a path. It may be called while the server runs; a request
    // already looked up keeps the copy it took.
    void answer(const std::string& path, Answer a) {
        std::lock_guard<std::mutex> l(mu_);
        answers_[path] = std::move(a);
    }
    // Returns a copy made under the lock, so the caller can count or search it while the server
    // thread goes on recording.
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> l(mu_);
        return heads_;
    }

private:
    // Serves one connection at a time and one request on each: read the head, drain the body,
    // record the head, look up the answer, write it, close.
    void serve() {
        while (!stop_) {
            UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // accept4 fails once the destructor has shut the socket down, and that ends the
            // thread.
            if (!c) return;
            std::string req;
            char buf[65536];
            // A head can arrive in several reads, and the last of them may already bring part of
            // the body.
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(c.get(), buf, sizeof buf);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            size_t headEnd = req.find("\r\n\r\n");
            // The client left before its head was complete; nothing is recorded and the next
            // connection is awaited.
            if (headEnd == std::string::npos) continue;
            std::string head = req.substr(0, headEnd);
            size_t cl = 0;
            auto p = head.find("Content-Length: ");
            // 16 is the length of "Content-Length: " with its space. The search is for this exact
            // spelling, and without a match the body counts as empty.
            if (p != std::string::npos) cl = std::stoul(head.substr(p + 16));
            size_t have = req.size() - headEnd - 4;
            // The body is read and thrown away. Closing a socket with unread data can reset the
            // connection and lose the answer on its way to the client.
            while (have < cl) {
                ssize_t n = ::read(c.get(), buf, sizeof buf);
                if (n <= 0) break;
                have += size_t(n);
            }
            std::string method = head.substr(0, head.find(' '));
            // Takes the text between the first two spaces: in "GET /to HTTP/1.1" the method has 3
            // characters, the path starts at 4, the next space is at 7, and 7 - 3 - 1 = 3
            // characters give "/to".
            std::string path = head.substr(method.size() + 1, head.find(' ', method.size() + 1) - method.size() - 1);
            // Stands when the table has no entry for the path, so an unset path answers 404.
            Answer a{404, "", "", false};
            {
                // The lock covers only the record and the copy of the answer. The head is recorded
                // before the reply goes out, so a client that has its reply finds the request in
                // heads().
                std::lock_guard<std::mutex> l(mu_);
                heads_.push_back(head);
                if (answers_.count(path)) a = answers_[path];
            }
            // With hold the announced length is 100000 bytes more than what follows, so a client
            // that reads the body keeps waiting.
            std::string resp = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                               std::to_string(a.body.size() + (a.hold ? 100000 : 0)) + "\r\nConnection: close\r\n" +
                               a.extraHeaders + "\r\n";
            // A HEAD reply announces the length of the body but must not carry it.
            if (method != "HEAD") resp += a.body;
            (void)!::write(c.get(), resp.data(), resp.size());
            // Keeps the connection open until the client closes it. No other connection is
            // accepted meanwhile, so a client must drop a held answer before its next request can
            // be served.
            while (a.hold && ::read(c.get(), buf, sizeof buf) > 0) {
            }
        }
    }
    UniqueFd fd_;
    int port_ = 0;
    // Atomic because the destructor writes it while the server thread reads it.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards answers_ and heads_, which the test and the server thread both use.
    std::mutex mu_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> heads_;
};

// Returns the exception's text, or an empty string when nothing was thrown, so a call that wrongly
// succeeds shows up as a mismatch with the message expected.
std::string errorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(CDNClient, StatusTables) {
    Env env;
    for (const char* v : kVars) env.set(v, std::nullopt);
    FakeCDN srv;
    Client c(CDNConfig{srv.base(), srv.base(), "", "", ""});
    const std::string data = "blob content";
    const std::string h = storage::sha256String(data);
    // Error texts name a digest by its first 12 characters.
    const std::string sh = h.substr(0, 12);
    const std::string other = storage::sha256String("other");

    srv.answer("/sha256:" + h, {200, data});
    EXPECT_EQ(c.PullBlob(h), data);
    EXPECT_TRUE(c.BlobExists(h));
    srv.answer("/sha256:" + other, {200, "not other"});
    EXPECT_EQ(errorOf([&] { c.PullBlob(other); }),
              "cdn pull blob " + other.substr(0, 12) + ": integrity check failed (got " +
                  storage::sha256String("not other").substr(0, 12) + ")");
    // The right data under an upper-case digest is refused as well: the computed digest is
    // lower-case and the two are compared as text.
    std::string upper = h;
    for (char& ch : upper) ch = char(toupper(ch));
    srv.answer("/sha256:" + upper, {200, data});
    EXPECT_NE(errorOf([&] { c.PullBlob(upper); }).find("integrity check failed"), std::string::npos);

    // 204 is in the list because 200 alone counts as an answer; other success codes are errors
    // too.
    for (int status : {403, 500, 204}) {
        srv.answer("/sha256:" + h, {status, "nope"});
        EXPECT_EQ(errorOf([&] { c.PullBlob(h); }), "cdn pull blob " + sh + ": HTTP " + std::to_string(status));
        EXPECT_EQ(errorOf([&] { c.BlobExists(h); }), "cdn blob exists " + sh + ": HTTP " + std::to_string(status));
    }
    // For BlobExists a 404 is a plain "no", unlike the statuses above, which throw.
    srv.answer("/sha256:" + h, {404, ""});
    EXPECT_FALSE(c.BlobExists(h));

    // No answer has been set for this path yet, so the server's 404 comes back as "not found".
    EXPECT_EQ(errorOf([&] { c.PullManifest("img"); }), "cdn pull manifest img: not found");
    srv.answer("/v2/public/img/latest.json", {500, ""});
    EXPECT_EQ(errorOf([&] { c.PullManifest("img"); }), "cdn pull manifest img: HTTP 500");
    srv.answer("/v2/public/img/latest.json", {200, "{not json"});
    // rfind with position 0 tests for a prefix; what follows is the parser's own wording and is
    // left open.
    EXPECT_EQ(errorOf([&] { c.PullManifest("img"); }).rfind("cdn pull manifest img: unmarshal: ", 0), 0u);
    // A null object list and a member the client does not know are both accepted.
    srv.answer("/v2/public/img/latest.json", {200, R"({"name":"img","created_at":"t","objects":null,"x":1})"});
    EXPECT_EQ(c.PullManifest("img").Name, "img");
    EXPECT_NE(errorOf([&] { c.PullManifest("../x"); }).find("invalid manifest name"), std::string::npos);

    // Without a key or zone nothing is hashed or sent.
    size_t before = srv.heads().size();
    EXPECT_EQ(errorOf([&] { c.PushBlob(h, data); }), "cdn push blob: StorageAPIKey not configured");
    EXPECT_EQ(errorOf([&] { c.PushManifest("img", {}); }), "cdn push manifest: StorageAPIKey not configured");
    EXPECT_EQ(errorOf([&] { c.StorageReadBlob(h); }), "cdn storage read " + sh + ": StorageAPIKey not configured");
    // Filling in one setting at a time shows the order of the checks in PushBlob: key, then zone,
    // then the hash of the data.
    c.StorageAPIKey = "secret-key";
    EXPECT_EQ(errorOf([&] { c.PushBlob(h, data); }), "cdn push blob: StorageZoneName not configured");
    c.StorageZoneName = "z";
    EXPECT_EQ(errorOf([&] { c.PushBlob(h, "other"); }),
              "cdn push blob: hash mismatch (expected " + sh + ", got " + other.substr(0, 12) + ")");
    EXPECT_EQ(srv.heads().size(), before);
}

// A manifest lists at most kMaxManifestObjects objects, both ways: a pull
// refuses a longer list while reading it, and a push refuses to send one
// before any request.
TEST(CDNClient, ManifestObjectBound) {
    Env env;
    for (const char* v : kVars) env.set(v, std::nullopt);
    FakeCDN srv;
    Client c(CDNConfig{srv.base(), srv.base(), "key", "zone", ""});
    // Entries as a text lists them, repeats included: "a" n times is n entries.
    auto listing = [](size_t n) {
        // The body starts with one entry, "b", and the loop adds n - 1 times "a", so listing(n)
        // holds n entries but only two distinct paths.
        std::string body = R"({"name":"img","objects":{"b":"x")";
        for (size_t i = 1; i < n; ++i) body += R"(,"a":"")";
        return body + "}}";
    };
    srv.answer("/v2/public/img/latest.json", {200, listing(kMaxManifestObjects)});
    // Exactly at the bound the pull succeeds with two objects left, since repeats fall together in
    // the map. One entry more is refused below although the map would still hold two, so the bound
    // counts entries as they are read.
    EXPECT_EQ(c.PullManifest("img").Objects.size(), 2u);
    srv.answer("/v2/public/img/latest.json", {200, listing(kMaxManifestObjects + 1)});
    EXPECT_EQ(errorOf([&] { c.PullManifest("img"); }),
              "cdn pull manifest img: unmarshal: lists more than " + std::to_string(kMaxManifestObjects) + " objects");

    Manifest big{"img", "", {}};
    // The "<=" makes one object too many. Names padded with zeros sort in the order they are made,
    // "0000009" before "0000010", so the hint at the end is right and each insertion is cheap.
    for (size_t i = 0; i <= kMaxManifestObjects; ++i) big.Objects.emplace_hint(big.Objects.end(), fmt::format("{:07}", i), "");
    EXPECT_EQ(errorOf([&] { c.PushManifest("img", big); }),
              fmt::format("cdn push manifest img: {} objects, more than the {} a pull reads", kMaxManifestObjects + 1,
                          kMaxManifestObjects));
}

// Where a redirect may lead, by where the request's own URL is: an address
// that carries an IPv4 one (mapped, compatible, NAT64, 6to4) as that IPv4.
TEST(CDNHttp, RedirectAddresses) {
    struct Case {
        const char* address;
        bool fromPublic, fromPrivate, fromLocal;  // followed from a public, a private, a local base
    } cases[] = {
        // Link-local, cloud metadata among them: never.
        {"169.254.169.254", false, false, false},
        {"169.254.0.1", false, false, false},
        {"fe80::1", false, false, false},
        {"febf::1", false, false, false},
        {"::ffff:169.254.1.1", false, false, false},
        {"::169.254.169.254", false, false, false},
        {"64:ff9b::a9fe:a9fe", false, false, false},
        {"2002:a9fe:a9fe::1", false, false, false},
        // This host: only from a local base.
        {"127.0.0.1", false, false, true},
        {"127.8.9.10", false, false, true},
        {"0.0.0.0", false, false, true},
        {"::1", false, false, true},
        {"::", false, false, true},
        {"::ffff:127.0.0.1", false, false, true},
        {"64:ff9b::7f00:1", false, false, true},
        {"2002:7f00:1::", false, false, true},
        // Private networks: not from a public base.
        {"10.0.0.1", false, true, true},
        {"172.16.0.1", false, true, true},
        {"172.31.255.255", false, true, true},
        {"192.168.1.1", false, true, true},
        {"100.64.0.1", false, true, true},
        {"100.127.255.255", false, true, true},
        {"fd00:ec2::254", false, true, true},
        {"fc00::1", false, true, true},
        {"::10.0.0.1", false, true, true},
        {"64:ff9b::c0a8:101", false, true, true},
        {"2002:c0a8:101::1", false, true, true},
        // Public: from anywhere.
        {"169.253.255.255", true, true, true},
        {"172.32.0.1", true, true, true},
        {"100.128.0.1", true, true, true},
        {"192.0.2.7", true, true, true},
        {"fec0::1", true, true, true},
        {"2001:db8::1", true, true, true},
        {"64:ff9b::c000:207", true, true, true},
    };
    // An empty refusal means the redirect may be followed; otherwise the text says why not.
    for (const auto& c : cases) {
        EXPECT_EQ(redirectRefusal(c.address, RedirectBase::Public).empty(), c.fromPublic) << c.address;
        EXPECT_EQ(redirectRefusal(c.address, RedirectBase::Private).empty(), c.fromPrivate) << c.address;
        EXPECT_EQ(redirectRefusal(c.address, RedirectBase::Local).empty(), c.fromLocal) << c.address;
    }
    EXPECT_EQ(redirectRefusal("169.254.169.254", RedirectBase::Local),
              "redirect to the link-local address 169.254.169.254 refused");
    EXPECT_EQ(redirectRefusal("fd00:ec2::254", RedirectBase::Public),
              "redirect to the unique-local address fd00:ec2::254 refused: the request's own URL is public");
    // Text that is no address is refused even from the local base, the most permissive of the
    // three.
    EXPECT_EQ(redirectRefusal("not-an-address", RedirectBase::Local), "redirect to not-an-address refused: not an address");
}

TEST(CDNHttp, RedirectsFollowedInBoundsAndChecked) {
    FakeCDN srv;
    const std::string data = "moved blob";
    srv.answer("/from", {302, "", "Location: /to\r\n"});
    srv.answer("/to", {200, data});
    srv.answer("/loop", {302, "", "Location: /loop\r\n"});
    // The .invalid top-level domain is reserved and does not resolve, so this needs no outside
    // server.
    srv.answer("/nx", {302, "", "Location: http://nothing.invalid/x\r\n"});
    srv.answer("/meta", {302, "", "Location: http://169.254.169.254/latest/meta-data/\r\n"});
    srv.answer("/ftp", {302, "", "Location: ftp://127.0.0.1/x\r\n"});
    HttpClient http(10);
    auto get = [&](const std::string& path) {
        return http.perform({.url = srv.base() + path, .followRedirects = true});
    };
    // A local base may lead to itself.
    HttpResponse r = get("/from");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, data);
    // Not followed unless asked.
    r = http.perform({.url = srv.base() + "/from"});
    EXPECT_EQ(r.status, 302);
    // The server sent the relative "/to"; redirectURL holds it resolved against the request's URL.
    EXPECT_EQ(r.redirectURL, srv.base() + "/to");

    size_t before = srv.heads().size();
    EXPECT_EQ(errorOf([&] { get("/loop"); }), "more than 5 redirects");
    // The first request plus five followed redirects make six; the sixth redirect is refused
    // without being requested.
    EXPECT_EQ(srv.heads().size() - before, size_t(HttpClient::kMaxRedirects + 1));
    EXPECT_EQ(errorOf([&] { get("/nx"); }).rfind("redirect to nothing.invalid refused: the name does not resolve", 0), 0u);
    // The base is local here, yet a link-local target is still refused.
    EXPECT_EQ(errorOf([&] { get("/meta"); }), "redirect to the link-local address 169.254.169.254 refused");
    EXPECT_EQ(errorOf([&] { get("/ftp"); }), "redirect to ftp://127.0.0.1/x refused: not http or https");
}

// A request that leaves its body unread ends at the answer's headers: the
// server may take as long as it likes over a body that never comes. A
// redirect's Location is still named.
TEST(CDNHttp, BodyUnreadStopsAtTheHeaders) {
    FakeCDN srv;
    srv.answer("/ok", {200, "x", "", true});
    srv.answer("/moved", {307, "x", "Location: /elsewhere\r\n", true});
    HttpClient http(30);
    for (const auto& [path, status, where] : std::vector<std::tuple<std::string, long, std::string>>{
             {"/ok", 200, ""}, {"/moved", 307, srv.base() + "/elsewhere"}}) {
        HttpRequest req{.method = "POST", .url = srv.base() + path, .bodyUnread = true};
        req.body = "{}";
        req.timeoutMs = 5000;  // a read of the body would end here, as a failure
        // The server is busy with a held answer until the client closes, so the second round also
        // depends on the first connection having been dropped at its headers.
        HttpResponse r = http.perform(req);
        EXPECT_EQ(r.status, status) << path;
        EXPECT_EQ(r.body, "") << path;
        EXPECT_EQ(r.redirectURL, where) << path;
    }
}

// Requests with the access key go to the storage host, which tests cannot
// reach without moving the world; what they send is checked in the CLI
// tests against a real server. Here: the key never reaches an error text.
TEST(CDNClient, ErrorsNeverCarryTheKey) {
    Env env;
    for (const char* v : kVars) env.set(v, std::nullopt);
    // The line break in the key would start a header line of its own. The key is refused for it
    // before anything is sent to the storage host.
    Client c(CDNConfig{"http://127.0.0.1:1", "http://127.0.0.1:1", "k\r\nX-Injected: 1", "z", "ny"});
    std::string msg = errorOf([&] { c.PushBlob(storage::sha256String("x"), "x"); });
    // Comparing the whole text shows that the message names the setting and leaves its value out.
    EXPECT_EQ(msg, "cdn push blob: StorageAPIKey holds a control character");
}

TEST(EncryptedClient, NeedsTheCDNPublicKey) {
    Env env;
    for (const char* v : kVars) env.set(v, std::nullopt);
    // No key can be loaded from a directory that does not exist, and construction fails at once
    // with the command that creates one.
    EXPECT_EQ(errorOf([] { NewEncryptedClientFromInner(Client(CDNConfig{}), "/nonexistent-key-dir"); }),
              "encrypted cdn client: CDN encryption key not initialized. Run: zaro security keys init");
}

}  // namespace
}  // namespace zaro::cdn
