// Webhook matching, texts and deliveries against a loopback receiver.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "httpd/httpd.h"
#include "webhook/webhook.h"

using namespace zaro;
using namespace zaro::webhook;

namespace {

TEST(Webhook, EventMatching) {
    struct Case {
        std::vector<std::string> events;
        std::string event;
        bool want;
    } cases[] = {
        {{"deploy"}, "deploy", true},          {{"deploy"}, "deploy.fail", true},
        {{"health"}, "health.ok", true},       {{"*"}, "anything", true},
        {{"deploy"}, "deployment", false},     {{"deploy.fail"}, "deploy", false},
        {{"Deploy"}, "deploy", false},         {{"crash", "scale"}, "scale", true},
        {{""}, "deploy", false},
    };
    for (const auto& c : cases) {
        Hook h;
        h.events = c.events;
        EXPECT_EQ(hookMatchesEvent(h, c.event), c.want) << c.event;
    }
}

TEST(Webhook, Texts) {
    EXPECT_EQ(formatSlackMessage("crash", "T", "h", "", "m"), "💥 *[crash]* m\n• Host: `h`\n• Time: T");
    EXPECT_EQ(formatSlackMessage("odd", "T", "h", "w", "m"), "ℹ️ *[odd]* m\n• Workload: `w`\n• Host: `h`\n• Time: T");
    EXPECT_EQ(canonicalHeaderKey("x-api-KEY"), "X-Api-Key");
    EXPECT_EQ(canonicalHeaderKey("bad key"), "bad key");
    EXPECT_THROW(checkHeader("X-A", "v\r\nX-Injected: 1"), Error);
    EXPECT_THROW(checkHeader("X-A\n", "v"), Error);
    EXPECT_NO_THROW(checkHeader("X-A", "a: b"));
    Payload p{"deploy", "2026-01-01T00:00:00Z", "host", "", "hi <b>", std::nullopt};
    Hook h;
    EXPECT_EQ(requestBody(h, p),
              "{\"event\":\"deploy\",\"timestamp\":\"2026-01-01T00:00:00Z\",\"hostname\":\"host\",\"message\":\"hi "
              "\\u003cb\\u003e\"}");
    h.format = "slack";
    EXPECT_EQ(requestBody(h, p), "{\"text\":\"🚀 *[deploy]* hi \\u003cb\\u003e\\n• Host: `host`\\n• Time: "
                                 "2026-01-01T00:00:00Z\"}");
}

TEST(Webhook, ConfigRoundTrip) {
    Hook a{"a", "https://x/y", {"deploy", "crash"}, {{"X-Key", "v: w"}}, "s3", "slack", true};
    Hook b{"b", "http://z", {"*"}, {}, "", "", false};
    auto text = encodeConfig({a, b});
    auto back = parseConfig(text);
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].headers.at("X-Key"), "v: w");
    EXPECT_EQ(back[0].secret, "s3");
    EXPECT_FALSE(back[1].enabled);
    EXPECT_EQ(encodeConfig(back), text);
    EXPECT_THROW(parseConfig("hooks: {a: 1}"), Error);
}

struct Receiver {
    std::mutex mu;
    std::vector<int> statuses;  // answers, in turn; the last one repeats; 0 stalls 1.5 s, then 200
    int hits = 0;
    std::string location;  // when set, every answer is a redirect there
    std::string body, signature, userAgent, custom;
    httpd::Server srv;
    std::thread th;
    Receiver()
        : srv(httpd::Config{.address = "127.0.0.1"}, [this](httpd::Request& req) {
              int s;
              {
                  std::lock_guard l(mu);
                  std::string b;
                  req.readBody(b, 1 << 20);
                  body = b;
                  signature = req.header("X-Zaro-Signature-256").value_or("");
                  userAgent = req.header("User-Agent").value_or("");
                  custom = req.header("X-Api-Key").value_or("");
                  s = statuses[std::min<size_t>(hits, statuses.size() - 1)];
                  hits++;
                  if (!location.empty()) return httpd::redirect(location, 307);
              }
              if (s == 0) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                  s = 200;
              }
              return httpd::Response(s);
          }) {
        srv.listen();
        th = std::thread([this] { srv.run(); });
    }
    ~Receiver() {
        srv.stop();
        th.join();
    }
    std::string url() { return "http://127.0.0.1:" + std::to_string(srv.port()) + "/hook"; }
};

TEST(Webhook, DeliveryRetriesAndSignature) {
    RetryPolicy fast{3, std::chrono::milliseconds(5), 1};
    Payload p = makePayload("deploy", "w", "m");
    struct Case {
        std::vector<int> statuses;
        int hits;
        std::string error;
    } cases[] = {
        {{200}, 1, ""},
        {{404}, 1, "webhook: h returned HTTP 404"},
        {{503}, 3, "webhook: h returned HTTP 503"},
        {{502, 204}, 2, ""},
        // An endpoint that stalls is a failed attempt once the limit passes.
        {{0}, 3, "webhook: failed to send to h after 3 attempts: "},
    };
    for (const auto& c : cases) {
        Receiver r;
        r.statuses = c.statuses;
        Hook h{"h", r.url(), {"deploy"}, {{"x-api-key", "k1"}, {"user-agent", "mine"}}, "s3cret", "", true};
        auto err = deliver(h, p, fast);
        EXPECT_EQ(err.value_or("").substr(0, c.error.size()), c.error);
        EXPECT_EQ(err.has_value(), !c.error.empty());
        EXPECT_EQ(r.hits, c.hits);
        EXPECT_EQ(r.signature, "sha256=" + crypto::hexEncode(crypto::hmacSha256("s3cret", r.body)));
        EXPECT_EQ(r.custom, "k1");
        EXPECT_EQ(r.userAgent, "mine");
    }
    Hook down{"down", "http://127.0.0.1:1/", {"*"}, {}, "", "", true};
    auto err = deliver(down, p, fast);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("webhook: failed to send to down after 3 attempts: ", 0), 0u) << *err;
    // Redirects are followed to http and https only.
    Receiver r;
    r.statuses = {200};
    r.location = "ftp://127.0.0.1:1/x";
    err = deliver(Hook{"h", r.url(), {"*"}, {}, "", "", true}, p, fast);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("Protocol \"ftp\" not supported"), std::string::npos) << *err;
    Hook injected{"inj", "http://127.0.0.1:1/", {"*"}, {{"X-A", "1\r\nX-B: 2"}}, "", "", true};
    EXPECT_TRUE(deliver(injected, p, fast));
}

}  // namespace
