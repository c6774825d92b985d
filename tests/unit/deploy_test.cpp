// The deploy engine over a fake executor and checker: every failure point
// with and without automatic rollback, canary paths, rollback's choice.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "deploy/deploy.h"
#include "deploy/executor.h"
#include "security/scanner.h"
#include "storage/cas.h"
#include "deploy/history.h"
#include "files.h"

using namespace zaro;
using namespace zaro::deploy;
using namespace std::chrono_literals;

namespace {

// Records every call as one line; a call named in `fail` throws its error.
struct Fake : Executor, HealthChecker {
    // ListInstances hands these back in this order for whatever target is asked, so the expected
    // call lists can be written out as a, then b, then c.
    std::vector<std::string> instances = {"a", "b", "c"};
    // GetInstanceImage answers from this map, and updates do not write to it: after "update a
    // new", a is still reported as r-a. Since c has no entry, a rollback has nothing to write back
    // for it, which shows as "remove c" instead of "update c ...".
    std::map<std::string, std::string> refs = {{"a", "r-a"}, {"b", "r-b"}};  // c has none
    // The key is the complete recorded line, arguments included. "update b new" fails the switch
    // of b but not its rollback "update b r-b", while "start c" fails both in the deploy and again
    // in the rollback.
    std::map<std::string, std::string> fail;
    std::vector<std::string> calls;
    std::function<void(const std::string&)> hook;  // runs at every call

    // The order matters: the line is recorded first, so a failing call still appears in `calls`;
    // the hook runs next and may edit `fail`; only then is the failure looked up, so what the hook
    // adds already counts for this same call.
    void call(const std::string& c) {
        calls.push_back(c);
        if (hook) hook(c);
        if (auto it = fail.find(c); it != fail.end()) throw Error(it->second);
    }
    void CreateInstance(const std::string& n, const std::string& r) override { call("create " + n + " " + r); }
    void DeleteInstance(const std::string& n) override { call("delete " + n); }
    // Two kinds of failure meet here: one planned in `fail` throws from call(), and an instance
    // without an entry in `refs` throws the text that SystemExecutor also uses for an absent
    // reference.
    std::string GetInstanceImage(const std::string& n) override {
        call("image " + n);
        auto it = refs.find(n);
        if (it == refs.end()) throw Error("no CAS ref found for instance " + n);
        return it->second;
    }
    // Image, status and the last flag are filler values; the tests steer the engine through the
    // names and their order.
    std::vector<Instance> ListInstances(const std::string& t) override {
        call("list " + t);
        std::vector<Instance> out;
        for (const auto& n : instances) out.push_back({n, "", "unknown", false});
        return out;
    }
    void StartInstance(const std::string& n) override { call("start " + n); }
    void StopInstance(const std::string& n) override { call("stop " + n); }
    void UpdateInstanceImage(const std::string& n, const std::string& r) override { call("update " + n + " " + r); }
    void UpdateTrafficWeight(const std::string& t, const std::string& c, int64_t p) override {
        call("weight " + t + " " + c + " " + std::to_string(p));
    }
    void removeInstanceImage(const std::string& n) override { call("remove " + n); }
    // The health check settings are ignored and the answer is immediate, so no test waits for an
    // interval or a retry. An unhealthy instance is modelled by putting "check <name>" into
    // `fail`.
    void WaitHealthy(const std::string& n, const HealthCheck&) override { call("check " + n); }
};

// A private directory per object, so history files of one case cannot be seen by the next. It must
// be declared before the stores and executors that use its path, because locals are destroyed in
// reverse order and the directory should go last.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/deploy-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// What one deploy left behind, copied out of the store so that it outlives the temporary
// directory. An empty `error` means that the deploy returned normally.
struct Outcome {
    std::vector<std::string> reports;  // "phase|progress|message"
    std::string error;
    std::vector<HistoryEntry> history;
};

// Runs one deploy against a new, empty history and turns its result into plain data. A config
// whose strategy is not canary goes to RollingDeploy, which is how an unknown strategy name
// reaches validation. Only Error is caught; another exception type would escape and fail the test.
Outcome run(Fake& fake, DeployConfig cfg) {
    TempDir dir;
    HistoryStore store(dir.path);
    Outcome o;
    auto progress = [&](const DeployStatus& s) {
        o.reports.push_back(s.phase + "|" + s.Progress + "|" + s.Message);
        // While a deploy is under way, the global list must hold exactly this deploy in the phase
        // just reported. The two final phases are exempt here; that the list ends up empty is
        // checked after the deploy has returned.
        if (s.phase != kComplete && s.phase != kFailed) {
            auto active = GetActiveDeployments();
            EXPECT_EQ(active.size(), 1u);
            // EXPECT_EQ does not stop the callback, so without this guard an empty list would be
            // indexed.
            if (!active.empty()) {
                EXPECT_EQ(active[0].phase, s.phase);
            }
        }
    };
    try {
        if (cfg.strategy == kCanary) {
            CanaryDeploy(cfg, fake, fake, &store, progress);
        } else {
            RollingDeploy(cfg, fake, fake, &store, progress);
        }
    } catch (const Error& e) {
        o.error = e.what();
    }
    o.history = store.ListAll();
    // The list of active deployments is shared by the whole process. An entry left over on a
    // success or error path would also make the size check of the following case fail.
    EXPECT_TRUE(GetActiveDeployments().empty());
    return o;
}

// The common rolling setup. Timeout and the health check are left for Validate to fill in, so
// callers set just the fields their case is about.
DeployConfig rolling(bool autoRollback) {
    DeployConfig c;
    c.strategy = kRolling;
    c.Target = "web";
    c.NewImage = "new";
    c.AutoRollback = autoRollback;
    return c;
}

// Reports of a run in which a passes and b is about to be switched; cases append what differs from
// there. The counter moves after the health check and not after the update: a is still "0/3" while
// verifying and becomes "1/3" once its check has passed.
const std::vector<std::string> kSwitchA = {
    "preparing||",
    "deploying|0/3 instances updated|",
    "deploying|0/3 instances updated (updating a)|",
    "verifying|0/3 instances updated (updating a)|",
    "deploying|1/3 instances updated|",
    "deploying|1/3 instances updated (updating b)|",
};
// The calls that go with kSwitchA. "image a" appears twice: the first read supplies the old
// reference for the history record before anything is switched, the second is the per-instance
// read that rollback relies on. For b there is just the per-instance read.
const std::vector<std::string> kCallsA = {"list web", "image a", "image a", "update a new", "start a", "check a",
                                          "image b",  "update b new"};

// Takes the first list by value, so appending to it leaves shared prefixes such as kSwitchA
// unchanged for the other cases.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Each case breaks one call and compares the complete report list, the complete call list, the
// error and the history entry. Because whole lists are compared, an extra or reordered call fails
// the test just as a lacking one does.
TEST(DeployEngine, RollingFailurePointsWithAndWithoutRollback) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> fail;
        std::vector<std::string> instances;
        bool autoRollback;
        // 0ns stands for "not set": Validate replaces it with its ten minute default, so these
        // cases do not time out.
        std::chrono::nanoseconds timeout;
        std::vector<std::string> reports;
        std::vector<std::string> calls;
        std::string error;
        // Expected InstancesUpdated, which counts instances that passed their check and is not
        // lowered by a rollback. In "check fails at b, rollback" a is put back on r-a, yet the
        // count stays 1.
        int64_t count;
        // Whether CompletedAt is set in the record. It stays zero when the deploy ends before it
        // has instances to work on, as with a failed listing or an empty target.
        bool completed;
    };
    // These texts occur bare in the reports and in the history, and with "deploy: " in front in
    // the thrown error.
    const std::string checkB = "health check failed for b: unhealthy";
    const std::string updB = "failed to update instance b: disk full";
    const std::string startC = "failed to start instance c: unit failed";
    // c cannot start on its old reference either: the rollback says so.
    const std::string startCAgain = "; rollback incomplete: c not started again: unit failed";
    // Rollback treats each instance by how far it got. If its update failed, it is just started
    // again. If it was switched, its own old reference is written back before the start, and if it
    // had none, the new one is removed. So a failing "start c" gives "update a r-a", "start a",
    // "update b r-b", "start b", "remove c", "start c". The 1ns case ends before the first switch,
    // hence without a rolling-back report even though rollback is on.
    const std::vector<Case> cases = {
        {"all pass", {}, {"a", "b", "c"}, true, 0ns,
         cat(kSwitchA, {"verifying|1/3 instances updated (updating b)|", "deploying|2/3 instances updated|",
                        "deploying|2/3 instances updated (updating c)|",
                        "verifying|2/3 instances updated (updating c)|", "deploying|3/3 instances updated|",
                        "complete|3/3 instances updated|"}),
         cat(kCallsA, {"start b", "check b", "image c", "update c new", "start c", "check c"}), "", 3, true},
        {"listing fails", {{"list web", "boom"}}, {"a"}, true, 0ns,
         {"preparing||", "failed||failed to list instances: boom"}, {"list web"},
         "deploy: failed to list instances: boom", 0, false},
        {"empty target", {}, {}, true, 0ns, {"preparing||", "failed||no instances found matching target"},
         {"list web"}, "deploy: no instances found matching target", 0, false},
        {"update fails at the first, rollback", {{"update a new", "disk full"}}, {"a", "b", "c"}, true, 0ns,
         {"preparing||", "deploying|0/3 instances updated|", "deploying|0/3 instances updated (updating a)|",
          "rolling-back|0/3 instances updated (updating a)|failed to update instance a: disk full",
          "failed|0/3 instances updated (updating a)|failed to update instance a: disk full"},
         {"list web", "image a", "image a", "update a new", "start a"},
         "deploy: failed to update instance a: disk full", 0, true},
        {"update fails at b, rollback", {{"update b new", "disk full"}}, {"a", "b", "c"}, true, 0ns,
         cat(kSwitchA, {"rolling-back|1/3 instances updated (updating b)|" + updB,
                        "failed|1/3 instances updated (updating b)|" + updB}),
         cat(kCallsA, {"update a r-a", "start a", "start b"}), "deploy: " + updB, 1, true},
        {"update fails at b, no rollback", {{"update b new", "disk full"}}, {"a", "b", "c"}, false, 0ns,
         cat(kSwitchA, {"failed|1/3 instances updated (updating b)|" + updB}), kCallsA, "deploy: " + updB, 1, true},
        {"start fails at c, rollback to each own reference", {{"start c", "unit failed"}}, {"a", "b", "c"}, true, 0ns,
         cat(kSwitchA, {"verifying|1/3 instances updated (updating b)|", "deploying|2/3 instances updated|",
                        "deploying|2/3 instances updated (updating c)|",
                        "rolling-back|2/3 instances updated (updating c)|" + startC,
                        "failed|2/3 instances updated (updating c)|" + startC + startCAgain}),
         cat(kCallsA, {"start b", "check b", "image c", "update c new", "start c", "update a r-a", "start a",
                       "update b r-b", "start b", "remove c", "start c"}),
         "deploy: " + startC + startCAgain, 2, true},
        {"check fails at b, rollback", {{"check b", "unhealthy"}}, {"a", "b", "c"}, true, 0ns,
         cat(kSwitchA, {"verifying|1/3 instances updated (updating b)|",
                        "rolling-back|1/3 instances updated (updating b)|" + checkB,
                        "failed|1/3 instances updated (updating b)|" + checkB}),
         cat(kCallsA, {"start b", "check b", "update a r-a", "start a", "update b r-b", "start b"}),
         "deploy: " + checkB, 1, true},
        {"check fails at b, no rollback", {{"check b", "unhealthy"}}, {"a", "b", "c"}, false, 0ns,
         cat(kSwitchA, {"verifying|1/3 instances updated (updating b)|",
                        "failed|1/3 instances updated (updating b)|" + checkB}),
         cat(kCallsA, {"start b", "check b"}), "deploy: " + checkB, 1, true},
        {"1ns timeout", {}, {"a", "b", "c"}, true, 1ns,
         {"preparing||", "deploying|0/3 instances updated|",
          "failed|0/3 instances updated|deployment timed out after 1ns"},
         {"list web", "image a"}, "deployment timed out after 1ns", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Fake for each case keeps the calls and failures of one case out of the next.
        Fake fake;
        fake.fail = c.fail;
        fake.instances = c.instances;
        auto cfg = rolling(c.autoRollback);
        cfg.Timeout = c.timeout;
        auto o = run(fake, cfg);
        EXPECT_EQ(o.reports, c.reports);
        EXPECT_EQ(fake.calls, c.calls);
        EXPECT_EQ(o.error, c.error);
        // ASSERT and not EXPECT, because the next line indexes the entry. Even a failed deploy
        // must leave exactly one record.
        ASSERT_EQ(o.history.size(), 1u);
        const auto& h = o.history[0];
        EXPECT_EQ(h.Status, c.error.empty() ? "complete" : "failed");
        EXPECT_EQ(h.InstancesUpdated, c.count);
        EXPECT_EQ(h.CompletedAt.isZero(), !c.completed);
        EXPECT_EQ(h.Strategy, "rolling");
        EXPECT_EQ(h.NewRef, "new");
        // The old reference comes from the first instance. It is empty when no instance was found:
        // the target was empty or the listing itself failed.
        EXPECT_EQ(h.OldRef, c.instances.empty() || c.fail.count("list web") ? "" : "r-a");
        // The recorded message is the text after the last '|' of the final report, for example
        // "failed to update instance b: disk full". This works as long as no message contains a
        // '|', and it avoids the "deploy: " prefix found in the error.
        EXPECT_EQ(h.Message, c.error.empty() ? "" : o.reports.back().substr(o.reports.back().rfind('|') + 1));
        // rfind with position 0 looks at the start of the string only, so it serves as a prefix
        // test.
        EXPECT_TRUE(h.ID.rfind("deploy-", 0) == 0);
    }
}

// Covers a success and a failure at each step of a canary. What cleanup follows depends on the
// step: nothing after a failed create, always stop and delete after a failed start, and after a
// failed check only when automatic rollback is on.
TEST(DeployEngine, CanaryPaths) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> fail;
        bool autoRollback;
        std::vector<std::string> tail;   // reports after "deploying|creating..."
        std::vector<std::string> calls;  // after "list web", "image a"
        std::string error;
        // Whether CompletedAt is set: false for failures at create and start, true once the canary
        // has reached its health check, however that ends.
        bool completed;
    };
    // One string is used both as the key of the planned failure and as the expected call, so the
    // two cannot drift apart.
    const std::string create = "create web-canary new";
    // Every list starts after the shared prefix that the loop adds. A failed check announces
    // "rolling-back" before the removal, whereas after a failed routing step or a failed start the
    // removal shows in the calls alone.
    const std::vector<Case> cases = {
        {"live", {}, true,
         {"verifying|verifying canary health|", "verifying|routing 10% traffic to canary|",
          "complete|canary live with 10% traffic|"},
         {create, "start web-canary", "check web-canary", "weight web web-canary 10"}, "", true},
        {"create fails", {{create, "no manifest"}}, true,
         {"failed|creating canary instance web-canary|failed to create canary: no manifest"}, {create},
         "deploy: failed to create canary: no manifest", false},
        {"start fails, removed even without rollback", {{"start web-canary", "boom"}}, false,
         {"failed|creating canary instance web-canary|failed to start canary: boom"},
         {create, "start web-canary", "stop web-canary", "delete web-canary"}, "deploy: failed to start canary: boom",
         false},
        {"check fails, rollback", {{"check web-canary", "down"}}, true,
         {"verifying|verifying canary health|", "rolling-back|verifying canary health|canary health check failed: down",
          "failed|verifying canary health|canary health check failed: down"},
         {create, "start web-canary", "check web-canary", "stop web-canary", "delete web-canary"},
         "deploy: canary health check failed: down", true},
        {"check fails, left running", {{"check web-canary", "down"}}, false,
         {"verifying|verifying canary health|", "failed|verifying canary health|canary health check failed: down"},
         {create, "start web-canary", "check web-canary"}, "deploy: canary health check failed: down", true},
        {"routing fails, rollback", {{"weight web web-canary 10", "read-only"}}, true,
         {"verifying|verifying canary health|", "verifying|routing 10% traffic to canary|",
          "failed|routing 10% traffic to canary|failed to update traffic routing: read-only"},
         {create, "start web-canary", "check web-canary", "weight web web-canary 10", "stop web-canary",
          "delete web-canary"},
         "deploy: failed to update traffic routing: read-only", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fake fake;
        fake.fail = c.fail;
        DeployConfig cfg;
        cfg.strategy = kCanary;
        cfg.Target = "web";
        cfg.NewImage = "new";
        // This number turns up again in the expected call "weight web web-canary 10" and in the
        // "10% traffic" reports; change them together.
        cfg.CanaryWeight = 10;
        cfg.AutoRollback = c.autoRollback;
        auto o = run(fake, cfg);
        EXPECT_EQ(o.reports, cat({"preparing||", "deploying|creating canary instance web-canary|"}, c.tail));
        EXPECT_EQ(fake.calls, cat({"list web", "image a"}, c.calls));
        EXPECT_EQ(o.error, c.error);
        ASSERT_EQ(o.history.size(), 1u);
        // A canary deploy adds one instance at most, so the count is 1 when it went live and 0 on
        // every failure, even where the canary is left running.
        EXPECT_EQ(o.history[0].InstancesUpdated, c.error.empty() ? 1 : 0);
        EXPECT_EQ(o.history[0].CompletedAt.isZero(), !c.completed);
        EXPECT_EQ(o.history[0].Strategy, "canary");
        EXPECT_EQ(o.history[0].OldRef, "r-a");
    }
}

// Validation comes ahead of the first report, executor call and history write, so a refused config
// leaves no trace at all. That differs from a failed listing, which does leave a failed record.
TEST(DeployEngine, ValidateRefusesBeforeAnything) {
    struct Case {
        std::string strategy, target, image;
        // Matters for the canary strategy alone: the rolling rows use 0, and rolling deploys with
        // an unset weight run normally in the other tests.
        int64_t weight;
        std::string error;
    };
    // The references are quoted with escapes in the error, so a newline or a broken byte cannot
    // reach the output raw. The limits are tested from just outside: weights 0 and 100 around the
    // range 1 to 99, and 256 bytes against a maximum of 255.
    const std::vector<Case> cases = {
        {"rolling", "", "x", 0, "deploy: target is required"},
        {"rolling", "web", "", 0, "deploy: new image (CAS ref) is required"},
        {"blue", "web", "x", 0, "deploy: unknown strategy \"blue\" (use 'rolling' or 'canary')"},
        {"canary", "web", "x", 0, "deploy: canary weight must be between 1 and 99, got 0"},
        {"canary", "web", "x", 100, "deploy: canary weight must be between 1 and 99, got 100"},
        // One reference rule for both strategies: a manifest file name.
        {"rolling", "web", "../../etc/passwd", 0,
         "deploy: invalid image reference \"../../etc/passwd\": not a plain file name"},
        {"canary", "web", "../../etc/passwd", 10,
         "deploy: invalid image reference \"../../etc/passwd\": not a plain file name"},
        {"rolling", "web", "-rf", 0, "deploy: invalid image reference \"-rf\": begins with \"-\""},
        {"canary", "web", "bad\xff", 10, "deploy: invalid image reference \"bad\\xff\": not valid UTF-8"},
        {"rolling", "web", "..", 0, "deploy: invalid image reference \"..\": not a plain file name"},
        {"rolling", "web", "new\n", 0, "deploy: invalid image reference \"new\\n\": not a plain file name"},
        {"rolling", "web", " new", 0, "deploy: invalid image reference \" new\": begins or ends with a blank"},
        {"rolling", "web", std::string(256, 'a'), 0,
         "deploy: invalid image reference \"" + std::string(256, 'a') + "\": longer than 255 bytes"},
    };
    for (const auto& c : cases) {
        Fake fake;
        DeployConfig cfg;
        cfg.strategy = c.strategy;
        cfg.Target = c.target;
        cfg.NewImage = c.image;
        cfg.CanaryWeight = c.weight;
        auto o = run(fake, cfg);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.reports.empty());
        EXPECT_TRUE(fake.calls.empty());
        // Not even a failed entry is written for a config that was refused.
        EXPECT_TRUE(o.history.empty());
    }
    DeployConfig d;
    d.strategy = kRolling;
    d.Target = "t";
    d.NewImage = "i";
    // A negative value is raised to 0 and not refused, as the check below shows.
    d.MaxUnavailable = -2;
    // Validate changes the config it is called on: fields not set here receive the defaults
    // compared below. Code that reads them must therefore run after it.
    d.Validate();
    EXPECT_EQ(d.MaxSurge, 1);
    EXPECT_EQ(d.MaxUnavailable, 0);
    EXPECT_EQ(d.Timeout, std::chrono::minutes(10));
    EXPECT_EQ(d.Check.Type, "none");
    EXPECT_EQ(d.Check.Interval, std::chrono::seconds(5));
    EXPECT_EQ(d.Check.Retries, 3);
}

// Targets whose instances overlap never share a canary, and no canary is an
// instance a rolling deploy of an overlapping target would switch.
TEST(DeployEngine, EachTargetHasItsOwnCanary) {
    // web-1 and web-2 are both instances of the target web. If their canaries had one name, a
    // canary of one could replace or remove that of the other.
    EXPECT_NE(canaryInstanceName("web-1"), canaryInstanceName("web-2"));
    EXPECT_NE(canaryInstanceName("web"), canaryInstanceName("web-1"));
    // Tries every ordered pair, a target with itself included. The names ending in digits are the
    // critical ones, since instance names are recognised by a numeric ending.
    for (const char* target : {"web", "web-1", "web1", "2024"}) {
        for (const char* other : {"web", "web-1", "web1", "2024"}) {
            EXPECT_FALSE(isInstanceName(other, canaryInstanceName(target))) << target << " " << other;
        }
    }
}

// Rollback must pick the newest entry that is complete, belongs to exactly this target and names
// an old reference. The entries below each break one of these conditions, except the one it should
// find.
TEST(DeployEngine, RollbackTakesTheTargetsNewestCompleteEntry) {
    TempDir dir;
    HistoryStore store(dir.path);
    // `sec` gives both the ID and the start time, so a larger number means a newer entry whatever
    // the order in which they are appended.
    auto entry = [](std::string target, std::string status, std::string old, int64_t sec) {
        HistoryEntry e;
        e.ID = "deploy-" + std::to_string(sec);
        e.Target = target;
        e.Strategy = "rolling";
        e.OldRef = old;
        e.NewRef = "cur";
        e.Status = status;
        e.StartedAt = time::fromUnix(sec);
        return e;
    };
    Fake fake;
    // The inner catch compares the message and rethrows, so EXPECT_THROW can still see that an
    // Error was thrown. A call that does not throw fails the test too.
    EXPECT_THROW(
        {
            try {
                Rollback("web.app", fake, nullptr, nullptr);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "deploy rollback: no history store available");
                throw;
            }
        },
        Error);
    // Complete, but with no old reference: there is nothing to go back to, so this entry alone
    // counts as having no previous version.
    store.Append(entry("web.app", "complete", "", 400));
    try {
        Rollback("web.app", fake, &store, nullptr);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "deploy rollback: no previous version found in history for \"web.app\"");
    }
    // From newest to oldest the candidates are now 500 (failed), 400 (no old reference), 300
    // (other target) and 100. The last one is chosen, hence r-1.
    store.Append(entry("web.app", "complete", "r-1", 100));
    store.Append(entry("web.app", "failed", "r-0", 500));
    store.Append(entry("web_app", "complete", "foreign", 300));  // shares web_app.yaml
    // One instance keeps the expected calls short.
    fake.instances = {"a"};
    std::vector<std::string> reports;
    Rollback("web.app", fake, &store, [&](const DeployStatus& s) {
        reports.push_back(s.phase + "|" + s.NewVersion + "|" + s.Message);
    });
    EXPECT_EQ(reports.front(), "rolling-back|r-1|rollback to previous version");
    EXPECT_EQ(reports.back(), "complete|r-1|");
    // The same Fake was passed to both refused rollbacks above. That the list begins with this
    // rollback's own "list web.app" shows that they made no calls.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"list web.app", "image a", "image a", "update a r-1", "start a"}));
    auto all = store.ListByTarget("web.app");
    // Four appended entries plus the record of the rollback itself. The web_app entry is among
    // them: ListByTarget returns what the shared file holds, so a caller that needs one exact
    // target has to compare Target itself.
    ASSERT_EQ(all.size(), 5u);
    // The list is newest first. The rollback started now and the others within minutes of 1970, so
    // it comes first. It is recorded like a deploy, from r-a, which the instance ran, to r-1.
    EXPECT_EQ(all[0].NewRef, "r-1");
    EXPECT_EQ(all[0].OldRef, "r-a");
    EXPECT_EQ(all[0].Status, "complete");
}

// An instance is a directory named as the target, or the target followed by digits with an
// optional single dash between. Other names sharing the prefix must stay out, because a rolling
// deploy switches whatever this listing returns.
TEST(DeployExecutor, InstancesAreTheTargetAndItsNumberedNames) {
    TempDir dir;
    // The near misses each fail in one way: "web-2a" has a letter after the digits, "web--3" two
    // dashes, "web-" no digits and "web.old" a different separator.
    for (const char* d : {"web", "web1", "web-2", "web-10", "web-canary", "web-db", "web-2a", "web--3", "webapp",
                          "web-", "api", "web.old"}) {
        ASSERT_EQ(::mkdir((dir.path + "/" + d).c_str(), 0755), 0);
    }
    fs::writeFile(dir.path + "/web.txt", "", 0644);
    fs::writeFile(dir.path + "/web-9", "", 0644);  // a plain file
    ASSERT_EQ(::symlink("/etc", (dir.path + "/web-link").c_str()), 0);
    SystemExecutor ex(dir.path, "");
    std::vector<std::string> names;
    for (const auto& i : ex.ListInstances("web")) {
        names.push_back(i.Name);
        EXPECT_EQ(i.Status, "unknown");
    }
    // web-db and the canary share the prefix only: a rolling deploy of web never touches them.
    EXPECT_EQ(names, (std::vector<std::string>{"web", "web-10", "web-2", "web1"}));
    // Names with path parts or pattern characters are refused with an error. An empty result would
    // look like a target that has no instances.
    for (const char* bad : {"../etc", "web*", "we[b", "a/b", "", ".."}) {
        EXPECT_THROW(ex.ListInstances(bad), Error) << bad;
    }
    // A container directory that does not exist simply has no instances; this is not an error.
    EXPECT_TRUE(SystemExecutor(dir.path + "/missing", "").ListInstances("web").empty());
}

// Covers the small reference file of an instance (reading, size limit, removal) and the file of
// traffic weights.
TEST(DeployExecutor, ReferenceFileIsReadWithoutFollowingLinks) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir.path + "/web-1").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir.path + "/web-2").c_str(), 0755), 0);
    // A link to a whole instance directory, as opposed to the link made below for web-2, which
    // replaces just the reference file.
    ASSERT_EQ(::symlink((dir.path + "/web-1").c_str(), (dir.path + "/web-3").c_str()), 0);
    SystemExecutor ex(dir.path, "");
    // The blank in front and the newline at the end are trimmed on reading, so the result is
    // exactly "ref-1".
    fs::writeFile(dir.path + "/web-1/.zaro-cas-ref", " ref-1\n", 0644);
    EXPECT_EQ(ex.GetInstanceImage("web-1"), "ref-1");
    ASSERT_EQ(::symlink((dir.path + "/web-1/.zaro-cas-ref").c_str(), (dir.path + "/web-2/.zaro-cas-ref").c_str()), 0);
    // A linked file, a linked directory and an absent instance all give the same error, so a
    // caller treats each as an instance without a reference.
    for (const char* name : {"web-2", "web-3", "web-4"}) {
        try {
            ex.GetInstanceImage(name);
            ADD_FAILURE() << name;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), std::string("no CAS ref found for instance ") + name);
        }
    }
    // One byte over the limit. The read must fail and not return a shortened reference, which
    // would name something else.
    fs::writeFile(dir.path + "/web-1/.zaro-cas-ref", std::string(kMaxRefSize + 1, 'x'), 0644);
    EXPECT_THROW(ex.GetInstanceImage("web-1"), Error);
    // The second call finds no file and must not throw, so a rollback can remove a reference
    // without first checking that it exists.
    ex.removeInstanceImage("web-1");
    ex.removeInstanceImage("web-1");  // none is fine
    EXPECT_FALSE(fs::exists(dir.path + "/web-1/.zaro-cas-ref"));
    ex.removeInstanceImage("web-2");  // removes the link itself
    EXPECT_FALSE(fs::exists(dir.path + "/web-2/.zaro-cas-ref"));

    // Weights are appended and not replaced: after 10 and 25 the file holds both lines, in the
    // order of the calls.
    ex.UpdateTrafficWeight("web", "web-canary", 10);
    ex.UpdateTrafficWeight("web", "web-canary", 25);
    EXPECT_EQ(test::fileText(dir.path + "/.traffic-weights"), "web:web-canary:10\nweb:web-canary:25\n");
    // The file has one record per line, so a newline inside a name would split one record into
    // two.
    EXPECT_THROW(ex.UpdateTrafficWeight("web\nx", "web-canary", 1), Error);
}

// The HTTP path and the port become part of the address that is checked, so Validate has to refuse
// values that would point the check at another host.
TEST(DeployEngine, ValidateRefusesCheckTargetsElsewhere) {
    struct Case {
        std::string type, path;
        int64_t port;
        std::string error;  // "" when accepted
    };
    // In a URL, what stands before an '@' is user information, so a path starting with '@' placed
    // after host and port would turn those into a user name and itself into the host. Requiring a
    // leading '/' rules that out. Ports are tested at both edges: 0 and 65536 are refused, 65535
    // is accepted. For "exec" and "none" even a port of -1 passes.
    const std::vector<Case> cases = {
        {"http", "/healthz", 8080, ""},
        {"http", "@127.0.0.2:18090/", 8080, "deploy: health check: invalid HTTP path \"@127.0.0.2:18090/\""},
        {"http", "healthz", 8080, "deploy: health check: invalid HTTP path \"healthz\""},
        {"http", "/a b", 8080, "deploy: health check: invalid HTTP path \"/a b\""},
        {"http", "/", 0, "deploy: health check: invalid port 0: must be between 1 and 65535"},
        {"tcp", "", 65536, "deploy: health check: invalid port 65536: must be between 1 and 65535"},
        {"tcp", "", 65535, ""},
        {"exec", "", 0, ""},  // neither is used
        {"none", "x", -1, ""},
    };
    for (const auto& c : cases) {
        DeployConfig d = rolling(true);
        d.Check.Type = c.type;
        d.Check.Path = c.path;
        d.Check.Port = c.port;
        try {
            d.Validate();
            // Reached only when Validate did not throw, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "") << c.type << " " << c.path << " " << c.port;
        } catch (const Error& e) {
            // Compares just the start of the message. For a row expecting success this prefix is
            // empty and would match anything, which is why the next check is needed as well.
            EXPECT_EQ(std::string(e.what()).substr(0, c.error.size()), c.error);
            EXPECT_FALSE(c.error.empty()) << e.what();
        }
    }
}

// A deploy is in the history from before its first instance is touched to
// its end; a record that cannot be written fails the deploy.
TEST(DeployEngine, RunningRecordFirstAndHistoryFailuresFailTheDeploy) {
    {
        TempDir dir;
        HistoryStore store(dir.path);
        Fake fake;
        std::vector<std::string> seen;
        // The hook runs inside the deploy, just as the first instance is about to change. What the
        // store shows at this moment is what a process killed here would leave behind, so the
        // running record must already hold both references.
        fake.hook = [&](const std::string& c) {
            if (c != "update a new") return;
            for (const auto& e : store.ListByTarget("web")) seen.push_back(e.Status + "|" + e.OldRef + "|" + e.NewRef);
        };
        RollingDeploy(rolling(true), fake, fake, &store, nullptr);
        EXPECT_EQ(seen, (std::vector<std::string>{"running|r-a|new"}));
        auto after = store.ListByTarget("web");
        // Still one entry: finishing turns the running record into the complete one and does not
        // add a second.
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].Status, "complete");
        EXPECT_EQ(after[0].InstancesUpdated, 3);

        // A second deploy killed half-way leaves its running record; the
        // next holder of the target's lock marks it.
        HistoryEntry killed = after[0];
        // A different ID, so that this counts as a separate deploy beside the finished one copied
        // from.
        killed.ID = "deploy-1";
        killed.Status = kHistoryRunning;
        store.Append(killed);
        EXPECT_EQ(recoverInterrupted("web", fake, store),
                  (std::vector<std::string>{"1 earlier deploy(s) of web never finished; recorded as failed"}));
        // The first call has already marked the record as failed, so a second one finds nothing
        // and reports nothing.
        EXPECT_TRUE(recoverInterrupted("web", fake, store).empty());
        int failed = 0;
        for (const auto& e : store.ListByTarget("web"))
            failed += e.Status == "failed" && e.Message == "interrupted: the deploy ended before it finished";
        // Exactly the killed record was marked; the finished deploy of the same target keeps its
        // own status.
        EXPECT_EQ(failed, 1);
    }
    {
        // The history cannot be written at all: nothing is touched.
        TempDir dir;
        // A regular file stands where the store expects its directory, so every write to the
        // history fails.
        fs::writeFile(dir.path + "/history", "", 0644);
        HistoryStore store(dir.path + "/history");
        Fake fake;
        try {
            RollingDeploy(rolling(true), fake, fake, &store, nullptr);
            ADD_FAILURE();
        } catch (const Error& e) {
            // Compares the beginning only, since the rest is the detail of the underlying failure.
            EXPECT_EQ(std::string(e.what()).rfind("deploy: cannot record the deploy in the history: history: ", 0), 0u)
                << e.what();
        }
        // Listed and read, never switched.
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"list web", "image a"}));
        // A deploy that ends this early must also leave the active list, although its history
        // record was never written.
        EXPECT_TRUE(GetActiveDeployments().empty());
    }
    {
        // The record cannot be finished: the switched deploy does not report success.
        TempDir dir;
        HistoryStore store(dir.path);
        Fake fake;
        // "check c" is the last call to the executor, so the running record has been written
        // normally and every instance is switched by now. Putting a directory in place of the
        // history file makes just the final write fail.
        fake.hook = [&](const std::string& c) {
            if (c != "check c") return;
            std::filesystem::remove(store.historyFile("web"));
            std::filesystem::create_directory(store.historyFile("web"));
        };
        try {
            RollingDeploy(rolling(true), fake, fake, &store, nullptr);
            ADD_FAILURE();
        } catch (const Error& e) {
            // The message says both things: the instances are on the new version, and the record
            // is not. It is still thrown as an error, so a caller cannot take it for a plain
            // success.
            EXPECT_EQ(std::string(e.what()).rfind("deploy: complete, but its history record could not be written: ", 0),
                      0u)
                << e.what();
        }
    }
}

// Targets sharing a history file share its deploy lock: the record a killed
// deploy of either left is ended by the next deploy of either.
TEST(DeployEngine, ARecordKilledForATargetSharingTheFileIsEndedByEither) {
    TempDir dir;
    HistoryStore store(dir.path);
    Fake fake;
    HistoryEntry killed;
    killed.ID = "deploy-1";
    killed.Target = "web.app";
    killed.Strategy = kRolling;
    killed.Status = kHistoryRunning;
    store.Append(killed);
    // Recovery is asked for web_app, yet the message names web.app, the target in the record. It
    // therefore goes through the shared file and does not filter by the name it was given.
    EXPECT_EQ(recoverInterrupted("web_app", fake, store),
              (std::vector<std::string>{"1 earlier deploy(s) of web.app never finished; recorded as failed"}));
    EXPECT_TRUE(recoverInterrupted("web.app", fake, store).empty());
    auto after = store.ListByTarget("web.app");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].Status, "failed");
    // An interrupted rolling deploy is only marked; recovery starts, stops or switches nothing. A
    // canary record is treated differently, as a later test shows.
    EXPECT_TRUE(fake.calls.empty());
}

TEST(DeployEngine, RunningRecordCountsTheSwitchedInstances) {
    TempDir dir;
    HistoryStore store(dir.path);
    Fake fake;
    std::vector<int64_t> seen;
    // Killed here, the record must say that a and b were switched.
    fake.hook = [&](const std::string& c) {
        // When c is about to be switched, a and b have passed their checks. The record on disk
        // must say 2 already, so it is rewritten as the deploy goes on and not just at the end.
        if (c != "update c new") return;
        for (const auto& e : store.ListByTarget("web"))
            if (e.Status == kHistoryRunning) seen.push_back(e.InstancesUpdated);
    };
    RollingDeploy(rolling(true), fake, fake, &store, nullptr);
    EXPECT_EQ(seen, (std::vector<int64_t>{2}));
    // The finished deploy left no running record behind, so there is nothing to recover.
    EXPECT_TRUE(recoverInterrupted("web", fake, store).empty());

    // A rollback to a reference the rule refuses is refused before anything runs.
    HistoryEntry hostile = store.ListByTarget("web")[0];
    // The copied entry keeps its complete status. With its own ID and a start time of now it is
    // the newest candidate, so Rollback picks it and meets the bad reference.
    hostile.ID = "deploy-2";
    hostile.OldRef = "-rf";
    hostile.StartedAt = time::nowUTC();
    store.Append(hostile);
    Fake again;
    try {
        Rollback("web", again, &store, nullptr);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "deploy: invalid image reference \"-rf\": begins with \"-\"");
    }
    EXPECT_TRUE(again.calls.empty());
    // The deploy and the entry added above. The refused rollback writes no record of its own.
    EXPECT_EQ(store.ListByTarget("web").size(), 2u);
}

// One instance that cannot be put back must not stop the rollback for the others, and each of them
// has to be named in the error.
TEST(DeployEngine, RollbackNamesEveryInstanceItCouldNotPutBack) {
    Fake fake;
    // The check of c starts the rollback after all three were switched. Putting a back then fails,
    // so a stays on the new reference.
    fake.fail = {{"check c", "unhealthy"}, {"update a r-a", "disk full"}};
    // b starts when switched, then fails to start again during the rollback.
    fake.hook = [&](const std::string& c) {
        // "start b" must succeed during the deploy and fail afterwards, so the failure is added
        // when the rollback writes b's old reference, just before it starts b again.
        if (c == "update b r-b") fake.fail["start b"] = "unit failed";
    };
    auto o = run(fake, rolling(true));
    // c is not in the list: it had no old reference, and its "remove c" and "start c" both
    // succeed.
    EXPECT_EQ(o.error,
              "deploy: health check failed for c: unhealthy; rollback incomplete: a left on new: disk full; "
              "b not started again: unit failed");
    ASSERT_FALSE(o.reports.empty());
    // substr(8) drops the eight characters of "deploy: ". The last report and the history message
    // must carry the full list of instances, not just the first error.
    EXPECT_EQ(o.reports.back().substr(o.reports.back().rfind('|') + 1), o.error.substr(8));
    ASSERT_EQ(o.history.size(), 1u);
    EXPECT_EQ(o.history[0].Message, o.error.substr(8));
}

// The lock lasts as long as the returned descriptor is open. It is separate for each target and
// has to keep out a second taker even within the same process.
TEST(DeployLock, OneDeployOfATargetAtATimeUntilTheDeadline) {
    TempDir dir;
    const auto later = std::chrono::steady_clock::now() + 1h;
    UniqueFd held = lockDeployTarget(dir.path, "web", later, nullptr);
    // Atomic because the second thread writes the first two while this thread reads them.
    std::atomic<bool> waited = false, acquired = false, otherWaited = false;
    std::thread second([&] {
        // The callback is called when the lock is taken by someone else and a wait begins, so
        // `waited` tells waiting apart from a thread that has not got that far.
        UniqueFd l = lockDeployTarget(dir.path, "web", later, [&] { waited = true; });
        acquired = true;
    });
    // Taken from this thread while web is held. If locks were not per target, this call would
    // block until its deadline an hour away.
    UniqueFd other = lockDeployTarget(dir.path, "api", later, [&] { otherWaited = true; });
    // Gives the second thread time to reach its wait. The three checks below look at the state
    // while web is still held.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(waited);
    EXPECT_FALSE(acquired);
    EXPECT_FALSE(otherWaited);
    // Closing the descriptor hands the lock to the waiting thread. The join then ensures that
    // `acquired` is read after that thread has finished.
    held.reset();
    second.join();
    EXPECT_TRUE(acquired);
    // A wait ends at the deadline, naming why.
    UniqueFd api = lockDeployTarget(dir.path, "api2", later, nullptr);
    try {
        // Here the lock is never released, so the call can end only through its deadline of 100
        // ms, and it must throw and not return an invalid descriptor.
        lockDeployTarget(dir.path, "api2", std::chrono::steady_clock::now() + 100ms, nullptr);
        ADD_FAILURE() << "taken while held";
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("another deploy of api2 still held"));
    }
}

// History files are read only when they are regular files within the cap:
// a FIFO would hang every deploy of its target. Should a read wait on the
// FIFO after all, a writer that comes and goes ends it, so the test fails
// rather than hangs.
TEST(DeployHistory, ReadsAreBoundedRegularFiles) {
    TempDir dir;
    HistoryStore store(dir.path);
    HistoryEntry ok;
    ok.ID = "deploy-1";
    ok.Target = "api";
    ok.Strategy = "rolling";
    ok.Status = "complete";
    // The one readable history. ListAll must still return it when the files around it are refused.
    store.Append(ok);
    const std::string fifo = store.historyFile("web");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
        UniqueFd big(::open(store.historyFile("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(big);
        // ftruncate sets the size, one byte past the bound, without writing any data.
        ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(kMaxHistoryEntrySize) + 1), 0);
        // Comment lines only, past the bound of an entry: never held whole.
        std::string line = "# " + std::string(78, 'c') + "\n";
        std::string comments;
        while (comments.size() <= kMaxHistoryEntrySize) comments += line;
        // A proper entry follows the comments, so the refusal is due to the amount of text before
        // it and not to a file without entries.
        comments += "- id: deploy-9\n  target: notes\n";
        UniqueFd notes(::open(store.historyFile("notes").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(notes);
        ASSERT_EQ(::write(notes.get(), comments.data(), comments.size()), static_cast<ssize_t>(comments.size()));
    }
    std::atomic<bool> done = false;
    std::thread unblock([&] {
        while (!done) {
            std::this_thread::sleep_for(200ms);
            // Opening a FIFO for writing with O_NONBLOCK fails at once when nobody reads it. If a
            // reader is waiting, the open succeeds and the close that follows gives that reader
            // the end of the file.
            UniqueFd w(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        }
    });
    // Returns the message, or "no error" when nothing was thrown, so a failing match prints what
    // really happened.
    auto failure = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    const struct {
        const char* target;
        const char* error;
    } cases[] = {{"web", ": not a regular file"}, {"big", " larger than "}, {"notes", " bytes before the first entry"}};
    // Both directions are tried. Append has to refuse such a file as well, since it would
    // otherwise add an entry to something that can no longer be read.
    for (const auto& c : cases) {
        EXPECT_THAT(failure([&] { store.ListByTarget(c.target); }), ::testing::HasSubstr(c.error)) << c.target;
        HistoryEntry e = ok;
        e.Target = c.target;
        EXPECT_THAT(failure([&] { store.Append(e); }), ::testing::HasSubstr(c.error)) << c.target;
    }
    // The merged list leaves them out and keeps the readable one.
    auto all = store.ListAll();
    // The thread is stopped and joined before the ASSERT below. An ASSERT returns from the
    // function, and destroying a thread that is still joinable ends the whole process.
    done = true;
    unblock.join();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Target, "api");
}

// A write killed while its entry was being appended: the file holds the
// earlier entries and any part of the new one, the side file the whole
// entry. Readers see the entry once; the next write cuts the part off,
// appends it whole and adds its own.
TEST(DeployHistory, HalfWrittenAppendIsReadAndRepairedByTheNextWrite) {
    auto entry = [](const std::string& id, const std::string& status) {
        HistoryEntry e;
        e.ID = id;
        e.Target = "web";
        e.Strategy = "rolling";
        e.Status = status;
        // The last digit of the ID becomes the day, so deploy-4 starts on 2026-01-04 and a higher
        // number is always newer. IDs must end in a digit from 1 to 9.
        e.StartedAt = time::parseRFC3339("2026-01-0" + id.substr(id.size() - 1) + "T00:00:00Z");
        e.Message = "done with " + id;
        return e;
    };
    // The exact bytes that an append of this entry adds to the file; the cuts below are offsets
    // into this text.
    const std::string last = encodeHistory({entry("deploy-4", "complete")});
    // The length of the first line including its newline.
    const size_t firstLine = last.find('\n') + 1;
    // The cuts run from nothing written to everything written, with stops where parsing is likely
    // to differ: after the first byte, within a line, at the end of a line and just before the
    // final newline.
    const struct {
        const char* what;
        size_t cut;  // bytes of the last entry in the file
    } cases[] = {
        {"none", 0},
        {"its dash", 1},
        {"mid first line", firstLine / 2},
        {"first line whole", firstLine},
        {"mid entry", last.size() / 2},
        {"all but its newline", last.size() - 1},
        {"whole, side file not yet removed", last.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        HistoryStore store(dir.path);
        for (const char* id : {"deploy-1", "deploy-2", "deploy-3"}) store.Append(entry(id, "complete"));
        const std::string path = store.historyFile("web");
        const std::string before = test::fileText(path);
        // The side file starts with the size of the history before the append, followed by the
        // whole entry. That size tells a reader where the half-written part begins, whatever it
        // looks like.
        fs::writeFile(path + ".pending", fmt::format("# base {}\n", before.size()) + last, 0644);
        fs::writeFile(path, before + last.substr(0, c.cut), 0644);

        auto ids = [&] {
            std::vector<std::string> out;
            for (const auto& e : store.ListByTarget("web")) out.push_back(e.ID + "|" + e.Status + "|" + e.Message);
            return out;
        };
        const std::vector<std::string> four = {"deploy-4|complete|done with deploy-4",
                                               "deploy-3|complete|done with deploy-3",
                                               "deploy-2|complete|done with deploy-2",
                                               "deploy-1|complete|done with deploy-1"};
        // The same result for every cut. At 0 the entry comes from the side file alone; at full
        // length it is in both files and must still be listed once.
        EXPECT_EQ(ids(), four);

        HistoryEntry next = entry("deploy-5", kHistoryRunning);
        // This write first repairs the file. The check below also shows that the new running
        // record is not in the history file itself; finish puts it there.
        store.Append(next);
        EXPECT_EQ(test::fileText(path), before + last);
        next.Status = "complete";
        store.finish(next);
        EXPECT_EQ(test::fileText(path), before + last + encodeHistory({next}));
        // lexists looks at the name itself, so even a dangling link left here would be noticed.
        // Once the entry is safely in the history, the side file must be gone.
        EXPECT_FALSE(fs::lexists(path + ".pending"));
        EXPECT_EQ(ids().size(), 5u);
    }
}

// A store manifest one of whose files cannot be placed (a/b under the file
// a): neither a canary nor a scan may go on with the tree that is left.
TEST(DeployExecutor, PartialAssembliesAreRefused) {
    TempDir dir;
    storage::CASStore store(dir.path + "/cas");
    std::istringstream x("x");
    std::string digest = store.Put(x).digest;
    // All three names use the same content, so nothing is absent from the store. The conflict is
    // in the names alone: once "a" is a file, "a/b" has no directory to go into, while "c" can be
    // placed.
    storage::BlobManifest bad{"broken", "2026-01-01T00:00:00Z", {{"a", digest}, {"a/b", digest}, {"c", digest}}};
    // A reference is the file name of the saved manifest, without its directory.
    std::string ref = std::filesystem::path(store.SaveManifest(bad)).filename().string();
    SystemExecutor ex(dir.path + "/containers", dir.path + "/cas");
    // Keeps the assembly inside the temporary directory, so it is removed along with it.
    ex.StagingDir = dir.path + "/staging";
    const std::vector<std::pair<const char*, std::function<void()>>> callers = {
        {"canary", [&] { ex.CreateInstance("web-canary", ref); }},
        {"scan", [&] { security::ScanCASRef(store, ref); }},
    };
    for (const auto& [name, call] : callers) {
        try {
            call();
            ADD_FAILURE() << name << " went on with a partial tree";
        } catch (const Error& e) {
            // Counts the whole manifest: "a/b" is the one that failed out of a, a/b and c.
            EXPECT_THAT(e.what(), ::testing::HasSubstr("1 of 3 files could not be placed")) << name;
        }
    }
    // The refused tree must not show up as an instance, not even partly, or a later listing or
    // start could pick it up.
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/containers/web-canary"));
}

// A canary deploy records each step before it takes it, so that what a kill
// leaves can be told apart by the next deploy; a leftover is then removed
// unless the canary went live, which is adopted.
TEST(DeployEngine, CanaryStepsAreRecordedFirstAndFinishedByTheNextDeploy) {
    TempDir dir;
    HistoryStore store(dir.path);
    Fake fake;
    std::vector<std::string> seen;
    // Notes the recorded step at each executor call. "list web" and "image a" are absent from the
    // expected list because they come before the running record is written.
    fake.hook = [&](const std::string& c) {
        for (const auto& e : store.ListByTarget("web"))
            if (e.Status == kHistoryRunning) seen.push_back(c + "|" + e.Step);
    };
    DeployConfig cfg;
    cfg.strategy = kCanary;
    cfg.Target = "web";
    cfg.NewImage = "new";
    cfg.CanaryWeight = 10;
    CanaryDeploy(cfg, fake, fake, &store, nullptr);
    // "start" still runs under the step "creating", so a record with that step may mean that the
    // canary exists and is already running. That is why recovery stops it before deleting it.
    EXPECT_EQ(seen, (std::vector<std::string>{"create web-canary new|creating", "start web-canary|creating",
                                              "check web-canary|verifying", "weight web web-canary 10|routing"}));

    // A Fake that can claim that the canary's traffic weight was written. The question is not
    // recorded in `calls`, so the lists below show just the actions taken.
    struct Leftover : Fake {
        bool live = false;
        bool hasTrafficWeight(const std::string&, const std::string&) override { return live; }
    };
    // Three steps with and without a weight give six cases, each with its own history holding one
    // killed canary record.
    for (const char* step : {kStepCreating, kStepVerifying, kStepRouting}) {
        for (bool live : {false, true}) {
            SCOPED_TRACE(std::string(step) + (live ? " live" : ""));
            TempDir d;
            HistoryStore h(d.path);
            HistoryEntry killed;
            killed.ID = "deploy-1";
            killed.Target = "web";
            killed.Strategy = kCanary;
            killed.Status = kHistoryRunning;
            killed.Step = step;
            h.Append(killed);
            Leftover ex;
            ex.live = live;
            recoverInterrupted("web", ex, h);
            // The weight is written during the step "routing", so a canary counts as live only
            // when both agree. With an earlier step, a weight that is found does not save it: step
            // "verifying" with live set still ends in stop and delete.
            bool adopt = live && std::string(step) == kStepRouting;
            const std::vector<std::string> removed = {"stop web-canary", "delete web-canary"};
            EXPECT_EQ(ex.calls, adopt ? std::vector<std::string>() : removed);
            auto after = h.ListByTarget("web");
            ASSERT_EQ(after.size(), 1u);
            EXPECT_EQ(after[0].Status, adopt ? "complete" : "failed");
            // An adopted canary is recorded as if its deploy had finished normally, with one
            // instance. The step is cleared in both outcomes, because it describes a deploy that
            // is still running.
            EXPECT_EQ(after[0].InstancesUpdated, adopt ? 1 : 0);
            EXPECT_EQ(after[0].Step, "");
        }
    }
}
