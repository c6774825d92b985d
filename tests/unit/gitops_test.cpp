// GitOps records, push decoding, signatures and the receiver's recording.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "gitops/gitops.h"
#include "gitops/receiver.h"
#include "httpd/httpd.h"
#include "files.h"

using namespace zaro;
using namespace zaro::gitops;

namespace {

TEST(GitOps, RepoMatches) {
    struct Case {
        const char* url;
        const char* name;
        bool want;
    } cases[] = {
        {"https://github.com/org/repo.git", "org/repo", true},
        {"https://github.com/org/repo.git", "Org/Repo", true},
        {"https://github.com/org/repo", "org/repo.git", true},
        {"git@github.com:org/repo.git", "org/repo", true},
        {"http://gitlab.example.com/group/sub/project", "group/sub/project", true},
        {"https://gitlab.example.com/group/sub/project", "group/project", false},
        {"https://git.example.com:8443/org/repo", "org/repo", false},
        {"https://git.example.com:8443/org/repo", "8443/org/repo", true},
        {"git@github.com:my.org/repo", "repo", true},
        {"https://github.com/org/other", "org/repo", false},
        {"https://github.com/Ünï/repo", "üNÏ/REPO", true},
        {"file:///srv/org/repo.git", "org/repo", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gitopsRepoMatches(c.url, c.name), c.want) << c.url << " " << c.name;
}

TEST(GitOps, Signatures) {
    const std::string body = R"({"ref":"refs/heads/main"})", secret = "s3cret";
    const std::string hex = crypto::hexEncode(crypto::hmacSha256(secret, body));
    struct Case {
        std::string header;
        bool want;
    } cases[] = {
        {"sha256=" + hex, true},
        {"", false},
        {hex, false},
        {"sha256=" + text::toUpper(hex), false},
        {"SHA256=" + hex, false},
        {"sha256=" + hex.substr(0, 63), false},
        {"sha256=" + hex + "0", false},
        {"sha256=" + crypto::hexEncode(crypto::hmacSha256("other", body)), false},
        {"sha1=" + hex, false},
    };
    for (const auto& c : cases) EXPECT_EQ(validateSignature(body, secret, c.header), c.want) << c.header;
}

TEST(GitOps, HistoryKeepsTheNewestHundred) {
    GitOpsPipeline p;
    for (int i = 1; i <= 101; ++i) appendSyncHistory(p, GitOpsSync{.id = "p-" + std::to_string(i)});
    ASSERT_EQ(p.history.size(), 100u);
    EXPECT_EQ(p.history.front().id, "p-2");
    EXPECT_EQ(p.history.back().id, "p-101");
    EXPECT_EQ(p.lastSync->id, "p-101");
    EXPECT_EQ(truncateCommit(""), "-");
    EXPECT_EQ(truncateCommit("0123456789abcdef"), "0123456789");
    EXPECT_EQ(truncateCommit("r12"), "r12");
}

TEST(GitOps, FileBytes) {
    EXPECT_EQ(encodePipelines({}), "[]");
    GitOpsPipeline p{.name = "web", .repoURL = "https://x.io/a/b?c=<d>&e", .provider = "svn", .branch = "main",
                     .workload = "web", .pollInterval = 60, .createdAt = "2026-01-02 03:04:05", .enabled = true};
    const std::string want = "[\n  {\n    \"name\": \"web\",\n    \"repo_url\": \"https://x.io/a/b?c=\\u003cd\\u003e\\u0026e\",\n"
                             "    \"provider\": \"svn\",\n    \"branch\": \"main\",\n    \"workload\": \"web\",\n"
                             "    \"poll_interval\": 60,\n    \"created_at\": \"2026-01-02 03:04:05\",\n    \"enabled\": true\n  }\n]";
    EXPECT_EQ(encodePipelines({p}), want);
    // Records read back unchanged, build commands and history included.
    p.secret = "k";
    p.buildCommands = {"make"};
    appendSyncHistory(p, GitOpsSync{.id = "web-1", .commit = "r3", .branch = "main", .status = "failed",
                                    .error = "x", .startedAt = "2026-01-02 03:04:06", .duration = "5ms",
                                    .trigger = "poll"});
    auto back = parsePipelines(encodePipelines({p}));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(encodePipelines(back), encodePipelines({p}));
    for (const char* bad : {"{", "{}", "[1]", R"([{"name":5}])", R"([{"history":{}}])"})
        EXPECT_THROW(parsePipelines(bad), std::exception) << bad;
}

TEST(GitOps, RedactURL) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"https://user:pw@git.example.com/a.git", "https://user:***@git.example.com/a.git"},
        {"https://user@git.example.com/a.git", "https://user@git.example.com/a.git"},
        {"https://u:p@ss@host/x", "https://u:***@host/x"},
        {"https://host/path@x:y", "https://host/path@x:y"},
        {"git@github.com:org/repo.git", "git@github.com:org/repo.git"},
        {"svn://u:secret@host:3690/repo", "svn://u:***@host:3690/repo"},
    };
    for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(GitOps, Pushes) {
    auto gh = parseGitHubPush(R"({"ref":"refs/heads/main","after":"abc","repository":{"full_name":"o/r"},
        "head_commit":{"message":"m","author":{"name":"A"}},"extra":[1]})");
    EXPECT_EQ(gh.branch, "main");
    EXPECT_EQ(gh.repo, "o/r");
    EXPECT_EQ(gh.commit, "abc");
    EXPECT_EQ(gh.author, "A");
    EXPECT_EQ(gh.message, "m");
    EXPECT_EQ(parseGitHubPush(R"({"ref":"refs/tags/v1"})").branch, "refs/tags/v1");
    EXPECT_EQ(parseGitHubPush(R"({"zen":"x","hook_id":1})").branch, "");
    EXPECT_EQ(parseGitHubPush("null").branch, "");

    auto gl = parseGitLabPush(R"({"ref":"refs/heads/dev","after":"f","project":{"path_with_namespace":"g/p"},
        "commits":[{"message":"old","author":{"name":"X"}},{"message":"new","author":{"name":"Y"}}]})");
    EXPECT_EQ(gl.branch, "dev");
    EXPECT_EQ(gl.repo, "g/p");
    EXPECT_EQ(gl.message, "new");
    EXPECT_EQ(gl.author, "Y");
    auto glEmpty = parseGitLabPush(R"({"ref":"refs/heads/dev","commits":[]})");
    EXPECT_EQ(glEmpty.author + glEmpty.message, "");

    auto cloud = parseBitbucketPush(R"({"push":{"changes":[{"new":{"name":"main","target":{"hash":"h1",
        "message":"m","author":{"raw":"A <a@x>"}}}}]},"repository":{"full_name":"o/r"}})");
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->branch, "main");
    EXPECT_EQ(cloud->commit, "h1");
    EXPECT_EQ(cloud->author, "A <a@x>");
    auto server = parseBitbucketPush(
        R"({"changes":[{"ref":{"displayId":"refs/heads/x","id":"refs/heads/x"},"toHash":"h2"}],"repository":{"full_name":"o/r"}})");
    ASSERT_TRUE(server);
    EXPECT_EQ(server->branch, "refs/heads/x");  // taken unchanged
    EXPECT_EQ(server->commit, "h2");
    EXPECT_EQ(server->author + server->message, "");
    EXPECT_FALSE(parseBitbucketPush(R"({"push":{"changes":[]},"changes":[]})"));

    for (const char* bad : {"", "[]", "{", R"({"ref":1})", R"({"repository":"x"})", R"({"head_commit":[]})"})
        EXPECT_THROW(parseGitHubPush(bad), std::exception) << bad;
    EXPECT_THROW(parseGitLabPush(R"({"commits":[1]})"), std::exception);
    EXPECT_THROW(parseBitbucketPush(R"({"push":{"changes":"x"}})"), std::exception);

}

TEST(GitOps, Durations) {
    EXPECT_EQ(syncDuration(850'400'000), "850ms");
    EXPECT_EQ(syncDuration(12'040'900'000), "12.04s");
    EXPECT_EQ(syncDuration(62'500'000'000), "1m2.5s");
    EXPECT_EQ(syncDuration(999'999), "0s");
}

TEST(GitOps, NamesAndBranches) {
    EXPECT_EQ(dataDir("web"), "/var/lib/zaro/gitops/web");
    for (const char* bad : {"", ".", "..", "../../..", "a/b", "a\nb"}) EXPECT_THROW(dataDir(bad), std::exception) << bad;
    EXPECT_NO_THROW(checkBranch("main"));
    EXPECT_NO_THROW(checkBranch("feature/x"));
    for (const char* bad : {"", "-x", "--upload-pack=touch /tmp/x", "a..b", "a b", "x.lock", "a~1"})
        EXPECT_THROW(checkBranch(bad), std::exception) << bad;
    // The names let through without git are ones git takes; the rest still ask git.
    for (const char* name : {"main", "a/b/c", "x_y-1", "HEAD/x", "a-", "A9/_"}) {
        EXPECT_TRUE(plainBranch(name)) << name;
        EXPECT_TRUE(exec::RunCommand("git", {"check-ref-format", "--branch", name}).ok()) << name;
    }
    for (const char* name : {"", "HEAD", "a//b", "/a", "a/", "a/-b", "-a", "a.b", "a@{1}", "@", "a:b", "a\x7f"})
        EXPECT_FALSE(plainBranch(name)) << name;
    EXPECT_NO_THROW(checkBranch("release-1.2"));
    for (const char* bad : {"HEAD", "a//b", "a/", "a:b", "a/.b"})
        EXPECT_THROW(checkBranch(bad), std::exception) << bad;
}

class ReceiverFile : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gitops-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        file_ = dir_ + "/pipelines.json";
        lock_ = dir_ + "/.lock";
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_, file_, lock_;
};

TEST_F(ReceiverFile, RecordingKeepsWhatOthersWrote) {
    GitOpsPipeline a{.name = "a", .provider = "github", .enabled = true};
    GitOpsPipeline b{.name = "b", .provider = "github", .enabled = true};
    saveGitOpsPipelines({a}, file_);
    Receiver r({a}, {}, file_, lock_);
    // Another process adds b after the receiver loaded the file.
    saveGitOpsPipelines({a, b}, file_);
    r.updatePipeline("a", GitOpsSync{.id = "a-1", .status = "success"});
    auto now = loadGitOpsPipelines(file_);
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].lastSync->id, "a-1");
    EXPECT_EQ(now[1].name, "b");
    EXPECT_EQ(r.getPipelines().size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A result for a pipeline deleted meanwhile goes nowhere.
    saveGitOpsPipelines({b}, file_);
    r.updatePipeline("a", GitOpsSync{.id = "a-2", .status = "success"});
    now = loadGitOpsPipelines(file_);
    ASSERT_EQ(now.size(), 1u);
    EXPECT_FALSE(now[0].lastSync);

    // An unparsable file is left byte for byte.
    fs::writeFileAtomic(file_, "[{", 0600);
    r.updatePipeline("b", GitOpsSync{.id = "b-1", .status = "success"});
    EXPECT_EQ(test::fileText(file_), "[{");
}

TEST_F(ReceiverFile, WatcherReloadsOnChangeOnly) {
    saveGitOpsPipelines({}, file_);
    Receiver r({}, {}, file_, lock_);
    testing::internal::CaptureStdout();
    r.watchOnce();
    r.watchOnce();
    // A rewrite within one tick of the file system's clock: same modification time.
    struct stat before {};
    ASSERT_EQ(::stat(file_.c_str(), &before), 0);
    saveGitOpsPipelines({GitOpsPipeline{.name = "n"}}, file_);
    const struct timespec same[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), same, 0), 0);
    r.watchOnce();
    // A broken file keeps the old list; its cause is logged once, however
    // often it is rewritten broken, and again once it broke anew after a fix.
    fs::writeFileAtomic(file_, "[{", 0600);
    r.watchOnce();
    fs::writeFileAtomic(file_, "[{", 0600);
    r.watchOnce();
    EXPECT_EQ(r.getPipelines().size(), 1u);
    saveGitOpsPipelines({}, file_);
    r.watchOnce();
    fs::writeFileAtomic(file_, "[{", 0600);
    r.watchOnce();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5) << out;
    EXPECT_NE(out.find("Pipelines reloaded: 1 pipeline(s)"), std::string::npos) << out;
    auto failed = out.find("Pipelines not reloaded: invalid JSON");
    ASSERT_NE(failed, std::string::npos) << out;
    EXPECT_NE(out.find("Pipelines not reloaded: invalid JSON", failed + 1), std::string::npos) << out;
    EXPECT_EQ(r.getPipelines().size(), 0u);
}

// A receiver whose first thread start fails, as under a thread limit.
class FailingStart : public Receiver {
public:
    using Receiver::Receiver;
    int failures = 1;

protected:
    std::thread startThread(std::function<void()> fn) override {
        if (failures-- > 0) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return Receiver::startThread(std::move(fn));
    }
};

TEST_F(ReceiverFile, SyncThreadsAreOwned) {
    // A remote that does not exist: the sync fails at once, and is recorded.
    GitOpsPipeline p{.name = "p", .repoURL = "file://" + dir_ + "/none.git", .provider = "github", .branch = "main",
                     .workload = "w", .enabled = true};
    saveGitOpsPipelines({p}, file_);
    SyncEnv env;
    env.dataBase = dir_ + "/data";
    testing::internal::CaptureStdout();
    {
        FailingStart r({p}, env, file_, lock_);
        // No thread: the slot is not left running, and the push waits for the next trigger.
        r.trigger(p, "", "webhook", "A", "first");
        EXPECT_FALSE(r.running("p"));
        r.trigger(p, "", "webhook", "A", "second");
        // Gone before its sync ended: the receiver waits for it.
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot start a sync of p"), std::string::npos) << out;
    auto now = loadGitOpsPipelines(file_);
    ASSERT_EQ(now.size(), 1u);
    ASSERT_EQ(now[0].history.size(), 1u) << out;
    EXPECT_EQ(now[0].lastSync->message, "second");
    EXPECT_EQ(now[0].lastSync->status, "failed");
}

// A receiver that starts no sync: a push it triggers stays queued, and the
// reply says so all the same.
class NoSyncs : public Receiver {
public:
    using Receiver::Receiver;

protected:
    std::thread startThread(std::function<void()>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

// A push as a client sends it: its body arrives in pieces of a few KiB,
// with its length declared unless sized is false.
httpd::Response post(Receiver& r, const std::string& provider, const std::string& body, httpd::Headers headers,
                     const std::string& from = "192.0.2.1", bool sized = true) {
    httpd::Request req;
    req.method = "POST";
    req.path = "/hooks/" + provider;
    req.headers = std::move(headers);
    req.remoteIP = from;
    req.client = httpd::clientKey(from);
    if (sized) req.contentLength = std::int64_t(body.size());
    auto at = std::make_shared<std::size_t>(0);
    req.arrived = [&body, at](std::size_t most) { return std::min({most, body.size() - *at, std::size_t(4000)}); };
    req.source = [&body, at](char* buf, std::size_t size) {
        std::size_t n = std::min({size, body.size() - *at, std::size_t(4000)});
        std::memcpy(buf, body.data() + *at, n);
        *at += n;
        return n;
    };
    return r.handle(req);
}

// The sender is checked before its body is parsed: a body no pipeline's
// secret vouches for is answered as matching nothing, however it is built.
// Only a pipeline without a secret has such a body parsed, and the parse
// refuses a document nested past the bound.
TEST_F(ReceiverFile, WebhookChecksTheSenderBeforeItParses) {
    auto pipeline = [](const char* name, const char* provider, const char* secret) {
        return GitOpsPipeline{.name = name, .repoURL = "https://git.example.com/org/t.git", .provider = provider,
                              .branch = "main", .secret = secret, .workload = "w", .enabled = true};
    };
    const std::vector<GitOpsPipeline> secured = {pipeline("gh", "github", "key"), pipeline("gh2", "github", "other"),
                                                 pipeline("gl", "gitlab", "key"), pipeline("bb", "bitbucket", "key")};
    std::vector<GitOpsPipeline> open = secured;
    open.push_back(pipeline("open", "github", ""));
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string push = R"({"ref":"refs/heads/main","after":"c1","repository":{"full_name":"org/t"}})";
    auto sig = [](const std::string& body) { return "sha256=" + crypto::hexEncode(crypto::hmacSha256("key", body)); };
    const std::string none = R"({"status":"no_matching_pipeline"})", accepted = R"({"status":"accepted"})";
    const std::string invalid = "Invalid JSON payload\n";
    struct Case {
        const char* name;
        const std::vector<GitOpsPipeline>* pipelines;
        std::string provider, body;
        httpd::Headers headers;
        int status;
        std::string reply;
    } cases[] = {
        {"deep, unsigned", &secured, "github", deep, {}, 200, none},
        {"deep, wrong signature", &secured, "github", deep, {{"X-Hub-Signature-256", "sha256=" + std::string(64, '0')}}, 200, none},
        {"deep, signed", &secured, "github", deep, {{"X-Hub-Signature-256", sig(deep)}}, 400, invalid},
        {"cut JSON, unsigned", &secured, "github", R"({"ref":)", {}, 200, none},
        {"deep, no token", &secured, "gitlab", deep, {}, 200, none},
        {"deep, token", &secured, "gitlab", deep, {{"X-Gitlab-Token", "key"}}, 400, invalid},
        {"unrecognized, unsigned", &secured, "bitbucket", R"({"push":{"changes":[]},"changes":[]})", {}, 200, none},
        {"deep, unsigned, an open pipeline", &open, "github", deep, {}, 400, invalid},
        {"push, unsigned, an open pipeline", &open, "github", push, {}, 200, none},
        {"push, signed", &secured, "github", push, {{"X-Hub-Signature-256", sig(push)}}, 200, accepted},
        {"push, signed, an open pipeline", &open, "github", push, {{"X-Hub-Signature-256", sig(push)}}, 200, accepted},
        {"deep, no pipelines", nullptr, "github", deep, {}, 200, none},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        NoSyncs r(c.pipelines ? *c.pipelines : std::vector<GitOpsPipeline>{}, {}, file_, lock_);
        httpd::Response reply = post(r, c.provider, c.body, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.name;
        ASSERT_EQ(reply.parts.size(), 1u) << c.name;
        EXPECT_EQ(reply.parts[0].data, c.reply) << c.name;
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GitHub webhook: signature validation failed for every pipeline, push not read"),
              std::string::npos) << out;
    EXPECT_NE(out.find("GitLab webhook: secret token mismatch for every pipeline, push not read"), std::string::npos)
        << out;
    // Of two secrets, the one that signed triggers; the other pipeline's failure is logged as before.
    EXPECT_NE(out.find("GitHub webhook for pipeline \"gh2\": signature validation failed"), std::string::npos) << out;
    EXPECT_NE(out.find("GitHub webhook for pipeline \"open\": no secret configured, push ignored"), std::string::npos)
        << out;
    // A signed body refused by the parser is logged with the parser's reason.
    EXPECT_NE(out.find("GitHub push refused: invalid JSON payload: invalid JSON: nested deeper than 256 levels"),
              std::string::npos)
        << out;
}

// A body takes room for the bytes that have arrived, never for what its
// request declares. One past its client's share of the general room, or
// past the whole, still fits when it is small, in the reserve, where each
// client holds a little at most; a large one is refused, 503 with the
// connection ended, unread. Whatever happens, its room is given back.
TEST_F(ReceiverFile, BodiesTakeRoomAsTheyArrive) {
    const GitOpsPipeline gh{.name = "gh", .repoURL = "https://git.example.com/org/t.git", .provider = "github",
                            .branch = "main", .secret = "key", .workload = "w", .enabled = true};
    const std::string push = R"({"ref":"refs/heads/main","after":"c1","repository":{"full_name":"org/t"}})";
    const std::string big = push + std::string(3 << 20, ' '), huge = push + std::string(kMaxBody + 1, ' ');
    auto sig = [](const std::string& body) { return "sha256=" + crypto::hexEncode(crypto::hmacSha256("key", body)); };
    const httpd::BodyBudget::Limits lim;
    const std::size_t share = lim.perClient, general = lim.total - lim.reserve;
    struct Case {
        const char* name;
        std::size_t heldByA, heldByOthers;  // general room taken by other bodies, of "a" and of others
        std::size_t reservedByA, reservedByOthers;  // and reserve room, in small bodies
        const std::string* body;
        std::string from;
        bool sized;
        int status;
    } cases[] = {
        {"fits", 0, 0, 0, 0, &push, "a", true, 200},
        {"its client's share taken, small: the reserve", share, 0, 0, 0, &push, "a", true, 200},
        {"its client's share and its part of the reserve taken", share, 0, lim.small, 0, &push, "a", true, 503},
        {"all general room taken by others", 0, general, 0, 0, &push, "c", true, 200},
        {"all general room and the reserve taken", 0, general, 0, lim.reserve, &push, "c", true, 503},
        {"large, its client's share 4 MiB short", share - (4 << 20), 0, 0, 0, &big, "a", false, 200},
        {"large, its client's share 2 MiB short", share - (2 << 20), 0, 0, 0, &big, "a", false, 503},
        {"large, the reserve free but not for it", 0, general - (2 << 20), 0, 0, &big, "c", true, 503},
        // Cut at the cap, its signature no longer matches.
        {"declared past the cap takes the cap", share - kMaxBody, 0, 0, 0, &huge, "a", true, 200},
    };
    testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        NoSyncs r({gh}, {}, file_, lock_);
        std::vector<std::unique_ptr<httpd::BodyBudget::Lease>> held;
        bool took = true;
        auto hold = [&](const std::string& client, std::size_t bytes) {
            held.push_back(std::make_unique<httpd::BodyBudget::Lease>(r.bodies(), client));
            took = took && held.back()->resize(bytes);
        };
        if (c.heldByA > 0) hold("a", c.heldByA);
        for (std::size_t left = c.heldByOthers, i = 0; left > 0; ++i, left -= std::min(left, share))
            hold("other" + std::to_string(i), std::min(left, share));
        if (c.reservedByA > 0) hold("a", c.reservedByA);
        for (std::size_t left = c.reservedByOthers, i = 0; left > 0; ++i, left -= std::min(left, lim.small))
            hold("small" + std::to_string(i), std::min(left, lim.small));
        const std::size_t before = r.bodies().held();
        httpd::Response reply = post(r, "github", *c.body, {{"X-Hub-Signature-256", sig(*c.body)}}, c.from, c.sized);
        EXPECT_TRUE(took) << c.name;
        EXPECT_EQ(reply.status, c.status) << c.name;
        EXPECT_EQ(reply.close, reply.status == 503) << c.name;
        EXPECT_EQ(r.bodies().held(), before) << c.name << ": the body's room is given back";
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GitHub push from a refused: the bodies being read are at their limit (16 MiB from one client, "
                       "64 MiB in all)"),
              std::string::npos)
        << out;
}

// A flood of bodies that cannot be read is logged as refusals are: one
// line, then a line a while with the count passed over.
TEST_F(ReceiverFile, ReadFailuresAreLoggedALineAWhile) {
    NoSyncs r({}, {}, file_, lock_);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 50; ++i) {
        httpd::Request req;
        req.method = "POST";
        req.path = "/hooks/github";
        req.remoteIP = req.client = "192.0.2.1";
        req.contentLength = 100;
        req.source = [](char*, std::size_t) -> std::size_t { throw httpd::BodyError("partial message"); };
        EXPECT_EQ(r.handle(req).status, 400);
    }
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("GitHub push refused: failed to read body: partial message"), std::string::npos) << out;
}

TEST(GitOps, RecordsKeepOutsideTextBounded) {
    // Nine MiB messages, a multi-byte character across the cut.
    const std::string big = std::string(kMaxRecordText - 4, 'a') + "é€" + std::string(9 << 20, 'b');
    GitOpsPipeline p{.name = "p"};
    for (int i = 0; i < 100; ++i)
        appendSyncHistory(p, GitOpsSync{.commit = big, .author = big, .message = big, .error = big});
    for (const auto& t : {p.lastSync->commit, p.lastSync->author, p.lastSync->message, p.history[0].error}) {
        EXPECT_LE(t.size(), kMaxRecordText);
        EXPECT_GE(t.size(), kMaxRecordText - 8);
        EXPECT_TRUE(text::validUtf8(t));
        EXPECT_TRUE(text::endsWith(t, "..."));
    }
    EXPECT_EQ(p.history[0].message.substr(0, kMaxRecordText - 4), big.substr(0, kMaxRecordText - 4));
    // Short texts stay as they are.
    appendSyncHistory(p, GitOpsSync{.author = "Ann", .message = "fix"});
    EXPECT_EQ(p.lastSync->author + p.lastSync->message, "Annfix");
    EXPECT_LT(encodePipelines({p}).size(), std::size_t(2) << 20);
}

// What no record reads is left out as it is parsed, however much of it there
// is; what is read is kept up to 100000 values, so a body of small values
// cannot make a tree twenty times its size, and a wide list is read in time
// that grows with it, not with its square. (After the test of long records:
// these bodies move glibc's threshold for mapping large blocks, which makes
// that test's nine MiB copies fault page by page on some machines.)
TEST(GitOps, PushesReadOnlyWhatTheyKeep) {
    std::string many;
    for (int i = 0; i < 200000; ++i) many += "{\"x\":[0]},";
    many.pop_back();
    const std::string unread = R"({"ref":"refs/heads/main","extra":[)" + many + R"(],"repository":{"full_name":"o/r","x":[)" +
                               many + "]}}";
    EXPECT_EQ(parseGitHubPush(unread).repo, "o/r");
    std::string items;
    for (int i = 0; i < 100000; ++i) items += "{},";
    EXPECT_THROW(parseGitLabPush(R"({"commits":[)" + items + R"({"message":"last"}]})"), zaro::Error);
    items.resize(3 * 1000);
    EXPECT_EQ(parseGitLabPush(R"({"commits":[)" + items + R"({"message":"last"}]})").message, "last");
}

TEST(GitOps, GitLabTokens) {
    struct Case {
        std::string token;
        bool want;
    } cases[] = {
        {"s3cret", true}, {"", false}, {"s3cre", false}, {"s3cret!", false}, {"S3cret", false}, {std::string("s3cret\0", 7), false},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.token, "s3cret"), c.want) << c.token;
    EXPECT_TRUE(tokenMatches("", ""));
}

TEST(GitOps, EqualFold) {
    EXPECT_TRUE(text::equalFold("Org/Repo", "org/repo"));
    EXPECT_TRUE(text::equalFold("ÄÖÜ", "äöü"));
    EXPECT_FALSE(text::equalFold("org/rep", "org/repo"));
    EXPECT_FALSE(text::equalFold("a", "b"));
    EXPECT_TRUE(text::equalFold("", ""));
}

// A redeploy that warns and then fails is recorded by the failure its
// command reported, as plain text.
TEST_F(ReceiverFile, SyncRecordsTheChildsErrorLine) {
    const std::string work = dir_ + "/work";
    ASSERT_EQ(std::system(("set -e; git init -q --bare " + dir_ + "/r.git; git init -q " + work + "; cd " + work +
                           "; echo one >README; git add README; git -c user.email=t@example.com -c user.name=T "
                           "commit -qm one; git push -q ../r.git HEAD:refs/heads/main 2>/dev/null")
                              .c_str()),
              0);
    const std::string warning = R"(printf '\033[33m\342\232\240\033[0m verify-before-run: manifest is unsigned\n' >&2)";
    struct Case {
        std::string stub;  // what the child does, after its warning
        std::string error;
    } cases[] = {
        {R"(printf 'Error: failed to restart workload app: systemctl start zaro-app.service failed\n'\
'failed to restart workload app: systemctl start zaro-app.service failed\n' >&2; exit 1)",
         "restart failed: failed to restart workload app: systemctl start zaro-app.service failed (exit status 1)"},
        // No error line at all: the exit is all there is to say.
        {"exit 3", "restart failed: exit status 3"},
        // An error it passed on from a run of its own comes before its own;
        // styles in the line are dropped, other controls escaped.
        {R"(printf 'Error: inner\nError: \033[31mouter\033[0m \001 failed\nouter failed\n' >&2; exit 1)",
         "restart failed: outer \\x01 failed (exit status 1)"},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::string stub = dir_ + "/stub" + std::to_string(i);
        fs::writeFile(stub, "#!/bin/sh\n" + warning + "\n" + c.stub + "\n", 0755);
        GitOpsPipeline p{.name = "p" + std::to_string(i++), .repoURL = "file://" + dir_ + "/r.git",
                         .provider = "github", .branch = "main", .workload = "app"};
        SyncEnv env;
        env.dataBase = dir_ + "/data";
        env.program = stub;
        GitOpsSync s = executePipelineSync(p, "", "manual", env);
        EXPECT_EQ(s.status, "failed");
        EXPECT_EQ(s.error, c.error);
    }
}

}  // namespace
