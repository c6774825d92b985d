#pragma once
// The webhook receiver of `gitops serve`: push handlers for GitHub, GitLab
// and Bitbucket, the SVN poller and the pipeline-file watcher. Syncs run on
// threads of their own, one per pipeline at a time, owned by the receiver
// (joined before it goes); the reply never waits for them.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "gitops/gitops.h"
#include "httpd/httpd.h"

namespace zaro::gitops {

inline constexpr std::size_t kMaxBody = 10485760;
// The connections one client (an address, or an IPv6 /64) may hold at once.
inline constexpr std::size_t kConnectionsPerAddress = 256;

// One log line for a run of like events (refusals under a flood): the first
// at once, then at most one a while, with the count of those not logged.
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::seconds every = std::chrono::seconds(10)) : every_(every) {}
    // Whether to log this one; earlier gets the count of those passed over
    // since the last line.
    bool due(std::size_t& earlier);

private:
    std::chrono::seconds every_;
    std::mutex mu_;
    std::chrono::steady_clock::time_point logged_{};
    std::size_t unlogged_ = 0;
};

class Receiver {
public:
    Receiver(std::vector<GitOpsPipeline> pipelines, SyncEnv env, std::string file = kPipelinesFile,
             std::string lockFile = kLockFile);
    // Takes no more pushes and waits until those taken are synced and recorded.
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    httpd::Response handle(httpd::Request& req);
    std::vector<GitOpsPipeline> getPipelines() const;
    std::vector<GitOpsPipeline> findPipelinesByProvider(const std::string& provider) const;
    // Records a result in the file, re-read under its lock so that changes
    // by other processes stay; the in-memory list becomes the file's.
    void updatePipeline(const std::string& name, const GitOpsSync& result);

    // The watcher's step: reloads when the file's modification time moved.
    // Neither step throws; a failure is logged once until it changes.
    void watchOnce();
    // One poller cycle; returns the wait before the next one.
    std::chrono::seconds pollOnce();

    // Starts (or, while one runs for that pipeline, queues) a sync. When no
    // thread can be started the push stays queued for the next trigger.
    void trigger(const GitOpsPipeline& p, const std::string& commit, const std::string& trigger,
                 const std::string& author, const std::string& message);
    // Waits until no sync runs.
    void drain();
    // Whether a sync of that pipeline runs now.
    bool running(const std::string& name);
    // The room of bodies being read, which the server's other readers
    // share (httpd::Config::bodies).
    httpd::BodyBudget& bodies() { return *bodies_; }
    const std::shared_ptr<httpd::BodyBudget>& sharedBodies() const { return bodies_; }

protected:
    // Starts the thread of one pipeline's syncs (tests make it fail).
    virtual std::thread startThread(std::function<void()> fn);

private:
    httpd::Response webhook(httpd::Request& req, const std::string& provider);
    // The reply to a body that does not fit the budget, logged as the
    // refusals are counted (one line a while under a flood).
    httpd::Response overBudget(const httpd::Request& req, const char* title);
    void runSyncs(std::string name);

    struct Pending {
        std::string commit, trigger, author, message;
    };
    struct Slot {
        bool running = false;
        std::optional<Pending> next;
        GitOpsPipeline pipeline;
        std::thread thread;  // the last one started, joined before the next
    };
    // Logs a periodic task's failure once, until its text changes.
    void logFailure(std::string& last, const std::string& what, const std::string& why);

    mutable std::shared_mutex mu_;
    std::vector<GitOpsPipeline> pipelines_;
    SyncEnv env_;
    std::string file_, lockFile_;
    std::array<std::int64_t, 7> stamp_{};  // of the file as last read by the watcher
    std::map<std::string, std::string> revisions_;  // the poller's alone
    std::string watchFailure_, pollFailure_;         // last logged, per task

    std::shared_ptr<httpd::BodyBudget> bodies_ = std::make_shared<httpd::BodyBudget>();
    LogThrottle refusals_, readFailures_;

    std::mutex slotsMu_;
    std::condition_variable idle_;
    std::map<std::string, Slot> slots_;
    bool stopping_ = false;
};

// "[HH:MM:SS]" of the local time, for log lines.
std::string logTime();

}  // namespace zaro::gitops
