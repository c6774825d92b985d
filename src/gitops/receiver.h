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
// What the bodies of requests being read may hold together before their
// sender is checked, and what those of one client address may hold of it
// (room for one body at the cap; a push is far smaller).
inline constexpr std::size_t kBodyBudget = 64 << 20;
inline constexpr std::size_t kBodyBudgetPerAddress = 16 << 20;
// The connections one client address may hold at once.
inline constexpr std::size_t kConnectionsPerAddress = 256;

// The memory request bodies may take: a body takes its room before its
// bytes are read, and one that does not fit is not read.
class BodyBudget {
public:
    explicit BodyBudget(std::size_t total = kBodyBudget, std::size_t perAddress = kBodyBudgetPerAddress)
        : total_(total), perAddress_(perAddress) {}

    // The room one body holds, given back when it goes.
    class Lease {
    public:
        Lease(BodyBudget& budget, std::string address) : budget_(&budget), address_(std::move(address)) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        // Room for bytes in all; false, and the room unchanged, when the
        // whole or the address's share has not that much left.
        bool grow(std::size_t bytes);
        std::size_t bytes() const { return bytes_; }

    private:
        BodyBudget* budget_;
        std::string address_;
        std::size_t bytes_ = 0;
    };

    std::size_t held() const;
    std::size_t held(const std::string& address) const;

private:
    bool resize(const std::string& address, std::size_t from, std::size_t to);

    const std::size_t total_, perAddress_;
    mutable std::mutex mu_;
    std::size_t held_ = 0;
    std::map<std::string, std::size_t> byAddress_;  // addresses holding room, only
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
    // The room of bodies being read.
    BodyBudget& bodies() { return bodies_; }
    // Run every second or so: once requests have stopped coming for a tick,
    // hands what the allocator keeps free after them back to the system.
    void trimWhenQuiet();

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

    BodyBudget bodies_;
    std::atomic<std::uint64_t> requests_{0};        // webhook requests begun and ended so far
    std::uint64_t requestsSeen_ = 0, requestsTrimmed_ = 0;  // as trimWhenQuiet last saw them
    std::mutex refusalsMu_;
    std::chrono::steady_clock::time_point refusalLogged_{};
    std::size_t refusalsUnlogged_ = 0;

    std::mutex slotsMu_;
    std::condition_variable idle_;
    std::map<std::string, Slot> slots_;
    bool stopping_ = false;
};

// "[HH:MM:SS]" of the local time, for log lines.
std::string logTime();

}  // namespace zaro::gitops
