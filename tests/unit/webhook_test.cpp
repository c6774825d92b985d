// Webhook matching, texts and deliveries against a loopback receiver.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "httpd/httpd.h"
#include "loopback.h"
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
    EXPECT_EQ(text,
              "hooks:\n    - name: a\n      url: https://x/y\n      events:\n        - deploy\n        - crash\n"
              "      headers:\n        X-Key: 'v: w'\n      secret: s3\n      format: slack\n      enabled: true\n"
              "    - name: b\n      url: http://z\n      events:\n        - '*'\n      enabled: false\n");
    EXPECT_THROW(parseConfig("hooks: {a: 1}"), Error);
    // A member of the wrong kind is one error naming the hook.
    const std::pair<const char*, const char*> bad[] = {
        {"hooks:\n  - name: c\n    url: [u]\n    enabled: true\n", "hook \"c\": url: expected a scalar"},
        {"hooks:\n  - name: c\n    events: deploy\n    enabled: true\n", "hook \"c\": events: expected a sequence"},
        {"hooks:\n  - name: c\n    events: [{a: 1}]\n    enabled: true\n", "hook \"c\": events: expected a scalar"},
        {"hooks:\n  - name: c\n    headers: [x]\n    enabled: true\n", "hook \"c\": headers: expected a mapping"},
        {"hooks:\n  - name: c\n    url: u\n", "hook \"c\": enabled: expected true or false"},
    };
    for (const auto& [text, want] : bad) {
        try {
            parseConfig(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), want) << text;
        }
    }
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

// The failure a delivery throws, or nullopt once the endpoint took it.
std::optional<std::string> deliveryFailure(const Hook& h, const Payload& p, const RetryPolicy& retry) {
    try {
        deliver(h, p, retry);
        return std::nullopt;
    } catch (const Error& e) {
        return e.message();
    }
}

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
        auto err = deliveryFailure(h, p, fast);
        EXPECT_EQ(err.value_or("").substr(0, c.error.size()), c.error);
        EXPECT_EQ(err.has_value(), !c.error.empty());
        EXPECT_EQ(r.hits, c.hits);
        EXPECT_EQ(r.signature, "sha256=" + crypto::hexEncode(crypto::hmacSha256("s3cret", r.body)));
        EXPECT_EQ(r.custom, "k1");
        EXPECT_EQ(r.userAgent, "mine");
    }
    Hook down{"down", "http://127.0.0.1:1/", {"*"}, {}, "", "", true};
    auto err = deliveryFailure(down, p, fast);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("webhook: failed to send to down after 3 attempts: ", 0), 0u) << *err;
    // A redirect is never followed, whatever the scheme: the body and its
    // signature reach only the URL the hook names.
    for (std::string location : {std::string("/elsewhere"), std::string("ftp://127.0.0.1:1/x")}) {
        Receiver rr;
        rr.statuses = {200};
        rr.location = location;
        err = deliveryFailure(Hook{"h", rr.url(), {"*"}, {}, "s", "", true}, p, fast);
        ASSERT_TRUE(err);
        std::string where = location[0] == '/' ? rr.url().substr(0, rr.url().size() - 5) + location : location;
        EXPECT_EQ(*err, "webhook: h returned HTTP 307 (redirect to " + where + ", not followed)");
        EXPECT_EQ(rr.hits, 1);
    }
    // Headers the file holds are checked again before anything is sent.
    Receiver checked;
    checked.statuses = {200};
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{{"X-A", "1\r\nX-B: 2"},
                                                                               {"X Bad Name", "v"}}) {
        err = deliveryFailure(Hook{"inj", checked.url(), {"*"}, {{k, v}}, "", "", true}, p, fast);
        EXPECT_TRUE(err) << k;
    }
    EXPECT_EQ(checked.hits, 0);
}

// An endpoint that answers 200 and then sends its headers a line every
// 0.2 s, never ending them, took the delivery at its status line: one POST,
// no failure, no attempt waiting out its time limit.
TEST(Webhook, SuccessStatusLineEndsTheDelivery) {
    std::string port;
    int lfd = zaro::testing::listenLoopback(port);
    std::atomic<int> posts{0};
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        while (!stop) {
            struct pollfd pfd = {lfd, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0) continue;
            int c = ::accept(lfd, nullptr, nullptr);
            if (c < 0) continue;
            zaro::testing::readUntil(c, "\r\n\r\n");
            ++posts;
            // Until the client ends the connection (a write then fails).
            std::string line = "HTTP/1.1 200 OK\r\n";
            for (int i = 0; !stop && i < 100 && ::send(c, line.data(), line.size(), MSG_NOSIGNAL) >= 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                line = "X-Trickle-" + std::to_string(i) + ": 1\r\n";
            }
            ::close(c);
        }
    });
    RetryPolicy fast{3, std::chrono::milliseconds(5), 2};
    auto err = deliveryFailure(Hook{"h", "http://127.0.0.1:" + port + "/hook", {"*"}, {}, "", "", true},
                               makePayload("deploy", "w", "m"), fast);
    stop = true;
    receiver.join();
    ::close(lfd);
    EXPECT_FALSE(err) << err.value_or("");
    EXPECT_EQ(posts, 1);
}

// Dispatch returns at once; the manager owns the deliveries and its end
// waits for them, so none outlives it.
TEST(Webhook, DispatchDeliveriesAreOwned) {
    Receiver r;
    r.statuses = {0};  // each answer takes 1.5 s
    auto path = std::filesystem::temp_directory_path() / ("zaro-hooks-" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(path) << encodeConfig({Hook{"a", r.url(), {"deploy"}, {}, "", "", true},
                                         Hook{"b", r.url(), {"*"}, {}, "", "", true},
                                         Hook{"off", r.url(), {"*"}, {}, "", "", false},
                                         Hook{"c", r.url(), {"crash"}, {}, "", "", true}});
    {
        Manager m(path.string());
        m.Load();
        m.Dispatch("deploy.fail", "w", "m");
        m.Dispatch("scale", "w", "m");
    }
    std::lock_guard l(r.mu);
    EXPECT_EQ(r.hits, 3);
    std::filesystem::remove(path);
}

TEST(Webhook, HeaderNamesAreTokens) {
    struct Case {
        std::string name, value;
        bool ok;
    } cases[] = {
        {"X-Api-Key", "a: b", true},  {"x_custom.1~", "v\tw", true}, {"X Bad Name", "v", false},
        {"X-A:", "v", false},          {"", "v", false},               {"X-\xc3\xa9", "v", false},
        {"X-A\n", "v", false},         {"X-A", "v\r\nX-B: 2", false},  {"X-A", std::string("v\0w", 3), false},
        {"X-A", "bell\a", false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            checkHeader(c.name, c.value);
        } catch (const Error&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.ok) << c.name;
    }
    // `webhook add` refuses such a name before the file is written.
    Manager m("/nonexistent/webhooks.yaml");
    EXPECT_THROW(m.AddHook("n", "http://x", {"*"}, {{"X Bad Name", "v"}}, "", ""), Error);
    EXPECT_TRUE(m.ListHooks().empty());
}

// A file cut short still reads as YAML (the torn line joins the scalar
// before it, or a key goes missing): it must not read as hooks, or the next
// save would write the damage back.
TEST(Webhook, TornConfigDoesNotParse) {
    Hook a{"a", "http://x/a", {"deploy", "crash"}, {}, "", "json", true};
    Hook b{"b", "http://x/b", {"crash"}, {{"X-K", "v"}}, "", "slack", true};
    std::string whole = encodeConfig({a, b});
    ASSERT_EQ(whole.substr(whole.size() - 20), "      enabled: true\n");
    // Every cut inside the last hook from its "-" on, at a line end or in the
    // middle of a line.
    size_t lastHook = whole.find("    - name: b");
    for (size_t cut = lastHook + 5; cut < whole.size() - 1; cut++) {
        std::string torn = whole.substr(0, cut);
        EXPECT_THROW(parseConfig(torn), Error) << torn;
    }
    EXPECT_THROW(parseConfig(whole.substr(0, whole.size() - 6) + "\n"), Error);
    EXPECT_THROW(parseConfig("hooks:\n    - name: c\n      url: u\n      enabled: maybe\n"), Error);
    EXPECT_EQ(parseConfig(whole.substr(0, whole.size() - 1)).size(), 2u);
}

}  // namespace
