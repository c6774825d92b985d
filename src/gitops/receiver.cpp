#include "gitops/receiver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/terminal.h"
#include "base/text.h"

namespace zaro::gitops {

namespace {

// The core's plain-text error form, with our status and message.
httpd::Response plain(int status, const std::string& msg) {
    httpd::Response r = httpd::notFound();
    r.status = status;
    r.body(msg + "\n");
    return r;
}

httpd::Response jsonReply(const std::string& body) {
    httpd::Response r(200);
    r.body(body);
    return r;
}

struct ProviderText {
    const char* title;
    const char* failure;
};

ProviderText providerText(const std::string& provider) {
    if (provider == "github") return {"GitHub", "signature validation failed"};
    if (provider == "gitlab") return {"GitLab", "secret token mismatch"};
    return {"Bitbucket", "signature validation failed"};
}

// What the watcher compares. The modification time alone misses a rewrite
// within one tick of the file system's clock; every save renames a new file in,
// so its inode and change time differ even then.
std::array<std::int64_t, 7> fileStamp(const struct stat& st) {
    return {std::int64_t(st.st_dev), std::int64_t(st.st_ino),  std::int64_t(st.st_size),
            st.st_mtim.tv_sec,       st.st_mtim.tv_nsec,       st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

}  // namespace

std::string logTime() {
    std::time_t t = std::time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

Receiver::Receiver(std::vector<GitOpsPipeline> pipelines, SyncEnv env, std::string file, std::string lockFile)
    : pipelines_(std::move(pipelines)), env_(std::move(env)), file_(std::move(file)), lockFile_(std::move(lockFile)) {}

Receiver::~Receiver() {
    {
        std::lock_guard lock(slotsMu_);
        stopping_ = true;
    }
    // Syncs started or queued finish and are recorded.
    drain();
    // Every thread has left runSyncs; none touches the slots any more.
    for (auto& entry : slots_)
        if (entry.second.thread.joinable()) entry.second.thread.join();
}

std::thread Receiver::startThread(std::function<void()> fn) { return std::thread(std::move(fn)); }

void Receiver::logFailure(std::string& last, const std::string& what, const std::string& why) {
    if (why == last) return;
    last = why;
    terminal::print("[{}] {}: {}\n", logTime(), what, text::escapeControls(why));
}

std::vector<GitOpsPipeline> Receiver::getPipelines() const {
    std::shared_lock lock(mu_);
    return pipelines_;
}

std::vector<GitOpsPipeline> Receiver::findPipelinesByProvider(const std::string& provider) const {
    std::shared_lock lock(mu_);
    std::vector<GitOpsPipeline> out;
    for (const auto& p : pipelines_)
        if (p.provider == provider && p.enabled) out.push_back(p);
    return out;
}

httpd::Response Receiver::handle(httpd::Request& req) {
    if (req.path == "/healthz") {
        std::size_t n;
        {
            std::shared_lock lock(mu_);
            n = pipelines_.size();
        }
        return jsonReply(fmt::format("{{\"status\":\"ok\",\"pipelines\":{}}}", n));
    }
    for (const char* provider : {"github", "gitlab", "bitbucket"})
        if (req.path == std::string("/hooks/") + provider) return webhook(req, provider);
    return httpd::notFound();
}

namespace {

// The header that carries the provider's signature of the body.
const char* signatureHeader(const std::string& provider) {
    return provider == "github" ? "X-Hub-Signature-256" : "X-Hub-Signature";
}

// A body's first room on the heap; it doubles from there as bytes arrive.
constexpr std::size_t kFirstRoom = 4 << 10;

struct OverBudget {};

}  // namespace

bool LogThrottle::due(std::size_t& earlier) {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (logged_ != std::chrono::steady_clock::time_point{} && now - logged_ < every_) {
        ++unlogged_;
        return false;
    }
    earlier = std::exchange(unlogged_, 0);
    logged_ = now;
    return true;
}

httpd::Response Receiver::overBudget(const httpd::Request& req, const char* title) {
    std::size_t earlier = 0;
    if (refusals_.due(earlier)) {
        const auto& lim = bodies_->limits();
        terminal::print("[{}] {} push from {} refused: the bodies being read are at their limit ({} MiB from one "
                        "client, {} MiB in all){}\n",
                        logTime(), title, text::escapeControls(req.client), lim.perClient >> 20,
                        lim.total >> 20,
                        earlier > 0 ? fmt::format("; {} more refused since the last such line", earlier) : std::string());
    }
    httpd::Response r = plain(503, "Too many request bodies at once, try again later");
    // Its unread body is not waited for.
    r.close = true;
    return r;
}

httpd::Response Receiver::webhook(httpd::Request& req, const std::string& provider) {
    if (req.method != "POST") return plain(405, "Method not allowed");
    const ProviderText words = providerText(provider);
    const std::vector<GitOpsPipeline> pipelines = findPipelinesByProvider(provider);
    // The sender is checked against the raw body before anything of it is
    // parsed: a body no pipeline's secret vouches for can trigger nothing,
    // so it is never read, however it is built. Only a pipeline without a
    // secret (logged and ignored below) has an unsigned body parsed, and
    // that parse is bounded in nesting and in what it keeps. Each distinct
    // secret's MAC is taken as the body arrives (none for a header no MAC
    // could match), so the check costs no pass over the body once it is in.
    const std::string signature = provider == "gitlab" ? "" : req.header(signatureHeader(provider)).value_or("");
    std::map<std::string, std::unique_ptr<crypto::HmacSha256>> macs;
    if (signatureShaped(signature))
        for (const auto& p : pipelines)
            if (!p.secret.empty() && !macs.count(p.secret))
                macs.emplace(p.secret, std::make_unique<crypto::HmacSha256>(p.secret));

    // The body takes room in the budget for bytes that have arrived, never
    // for what the request declares: a sender holds room only for what it
    // has sent. Its memory is a heap block doubling from a page, or past
    // that a mapping (of all of a declared length: pages are taken only as
    // written); room is held for what it takes from the system.
    httpd::BodyBudget::Lease lease(*bodies_, req.client);
    httpd::BodyBytes body;
    try {
        const bool sized = req.contentLength.has_value();
        // A longer body is cut at the cap; the cut JSON then fails to decode.
        const std::size_t limit =
            sized ? static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(*req.contentLength, 0), kMaxBody))
                  : kMaxBody;
        for (;;) {
            std::size_t n = req.waitBody(limit - body.size());
            if (n == 0) break;
            if (body.room() < n) {
                std::size_t next = std::max({body.size() + n, 2 * body.capacity(), kFirstRoom});
                if (next > httpd::BodyBytes::kOnHeap && sized) next = limit;
                body.reserve(std::min(next, limit));
            }
            if (!lease.resize(body.footprint(body.size() + n))) throw OverBudget{};
            n = req.readSome(body.end(), n);
            if (n == 0) break;
            for (auto& [secret, mac] : macs) mac->update({body.end(), n});
            body.added(n);
        }
    } catch (const OverBudget&) {
        return overBudget(req, words.title);
    } catch (const std::bad_alloc&) {
        return overBudget(req, words.title);
    } catch (const std::exception& e) {
        // The sender is told its body could not be read; under a flood of
        // such, the log has a line a while.
        std::size_t earlier = 0;
        if (readFailures_.due(earlier))
            terminal::print("[{}] {} push refused: failed to read body: {}{}\n", logTime(), words.title,
                            text::escapeControls(e.what()),
                            earlier > 0 ? fmt::format("; {} more such since the last such line", earlier)
                                        : std::string());
        return plain(400, "Failed to read body");
    }
    std::map<std::string, bool> checked;  // by secret
    for (auto& [secret, mac] : macs) checked[secret] = signatureMatches(signature, mac->finish());
    std::vector<bool> vouched(pipelines.size());
    bool anyOpen = false, anyVouched = false;
    for (std::size_t i = 0; i < pipelines.size(); ++i) {
        const std::string& secret = pipelines[i].secret;
        if (secret.empty()) {
            anyOpen = true;
            continue;
        }
        vouched[i] = provider == "gitlab" ? tokenMatches(req.header("X-Gitlab-Token").value_or(""), secret)
                                          : checked.count(secret) && checked[secret];
        anyVouched = anyVouched || vouched[i];
    }
    if (!anyOpen && !anyVouched) {
        if (pipelines.empty())
            terminal::print("[{}] {} push not read: no pipeline takes {} pushes\n", logTime(), words.title, words.title);
        else
            terminal::print("[{}] {} webhook: {} for every pipeline, push not read\n", logTime(), words.title,
                            words.failure);
        return jsonReply(R"({"status":"no_matching_pipeline"})");
    }
    Push push;
    try {
        if (provider == "github") {
            push = parseGitHubPush(body.view());
        } else if (provider == "gitlab") {
            push = parseGitLabPush(body.view());
        } else {
            auto p = parseBitbucketPush(body.view());
            if (!p) return plain(400, "Unrecognized push event format");
            push = *p;
        }
    } catch (const std::exception& e) {
        // The sender is told its payload is not JSON of a push; the log says why.
        terminal::print("[{}] {} push refused: invalid JSON payload: {}\n", logTime(), words.title,
                        text::escapeControls(e.what()));
        return plain(400, "Invalid JSON payload");
    }
    terminal::print("[{}] {} push: {}/{} (commit: {})\n", logTime(), words.title, text::escapeControls(push.repo),
               text::escapeControls(push.branch), text::escapeControls(truncateCommit(push.commit)));
    bool triggered = false;
    for (std::size_t i = 0; i < pipelines.size(); ++i) {
        const GitOpsPipeline& p = pipelines[i];
        if (p.branch != push.branch || !gitopsRepoMatches(p.repoURL, push.repo)) continue;
        // A pipeline without a secret would deploy for anyone who can reach the port.
        if (p.secret.empty()) {
            terminal::print("[{}] {} webhook for pipeline {}: no secret configured, push ignored\n", logTime(), words.title,
                       text::quote(p.name));
            continue;
        }
        if (!vouched[i]) {
            terminal::print("[{}] {} webhook for pipeline {}: {}\n", logTime(), words.title, text::quote(p.name),
                       words.failure);
            continue;
        }
        terminal::print("[{}] Triggering pipeline: {}\n", logTime(), p.name);
        trigger(p, push.commit, "webhook", push.author, push.message);
        triggered = true;
    }
    return jsonReply(triggered ? R"({"status":"accepted"})" : R"({"status":"no_matching_pipeline"})");
}

void Receiver::trigger(const GitOpsPipeline& p, const std::string& commit, const std::string& trigger,
                       const std::string& author, const std::string& message) {
    std::lock_guard lock(slotsMu_);
    if (stopping_) return;
    Slot& slot = slots_[p.name];
    slot.pipeline = p;
    // Pushes that arrive while a sync runs fold into one more sync, of the newest.
    slot.next = Pending{commit, trigger, author, message};
    if (slot.running) return;
    // The last thread has left its loop (running is false): joining is quick.
    if (slot.thread.joinable()) slot.thread.join();
    try {
        slot.thread = startThread([this, name = p.name] { runSyncs(name); });
    } catch (const std::exception& e) {
        // The push stays queued: the next trigger of the pipeline starts it.
        terminal::print("[{}] Cannot start a sync of {}: {}\n", logTime(), p.name, e.what());
        return;
    }
    // Only now: a slot marked running without its thread would never sync again.
    slot.running = true;
}

void Receiver::runSyncs(std::string name) {
    for (;;) {
        GitOpsPipeline p;
        Pending next;
        {
            std::lock_guard lock(slotsMu_);
            Slot& slot = slots_[name];
            if (!slot.next) {
                slot.running = false;
                idle_.notify_all();
                return;
            }
            p = slot.pipeline;
            next = *slot.next;
            slot.next.reset();
        }
        GitOpsSync result;
        try {
            result = executePipelineSync(p, next.commit, next.trigger, env_);
        } catch (const std::exception& e) {
            result.status = "failed";
            result.error = e.what();
        }
        result.author = next.author;
        result.message = next.message;
        updatePipeline(name, result);
    }
}

void Receiver::drain() {
    std::unique_lock lock(slotsMu_);
    idle_.wait(lock, [this] {
        for (const auto& entry : slots_)
            if (entry.second.running) return false;
        return true;
    });
}

bool Receiver::running(const std::string& name) {
    std::lock_guard lock(slotsMu_);
    auto it = slots_.find(name);
    return it != slots_.end() && it->second.running;
}

void Receiver::updatePipeline(const std::string& name, const GitOpsSync& result) {
    std::unique_lock lock(mu_);
    try {
        UniqueFd fileLock = lockPipelines(lockFile_);
        auto list = readPipelines(file_).value_or(std::vector<GitOpsPipeline>{});
        bool found = false;
        for (auto& p : list) {
            if (p.name != name) continue;
            appendSyncHistory(p, result);
            found = true;
            break;
        }
        // A pipeline deleted meanwhile stays deleted.
        if (found) saveGitOpsPipelines(list, file_);
        pipelines_ = std::move(list);
    } catch (const std::exception& e) {
        // An unreadable file is left as it is; the result is kept in memory.
        for (auto& p : pipelines_) {
            if (p.name != name) continue;
            appendSyncHistory(p, result);
            break;
        }
        terminal::print("[{}] Warning: failed to record sync of {}: {}\n", logTime(), name, e.what());
    }
}

void Receiver::watchOnce() {
    try {
        struct stat st {};
        if (::stat(file_.c_str(), &st) != 0) {
            // No file is no news: the list stays as it is.
            if (errno != ENOENT) throw Error("stat " + file_ + ": " + std::strerror(errno));
            return;
        }
        if (fileStamp(st) == stamp_) return;
        stamp_ = fileStamp(st);
        std::vector<GitOpsPipeline> list = loadGitOpsPipelines(file_);
        std::size_t n = list.size();
        {
            std::unique_lock lock(mu_);
            pipelines_ = std::move(list);
        }
        watchFailure_.clear();
        terminal::print("[{}] Pipelines reloaded: {} pipeline(s)\n", logTime(), n);
    } catch (const std::exception& e) {
        // The old list stays until the file changes again.
        logFailure(watchFailure_, "Pipelines not reloaded", e.what());
    }
}

std::chrono::seconds Receiver::pollOnce() {
    std::int64_t wait = 60;
    try {
        for (const auto& p : findPipelinesByProvider("svn")) {
            if (p.pollInterval > 0 && p.pollInterval < wait) wait = p.pollInterval;
            std::string rev = getSVNRevision(p.repoURL, env_);
            if (rev.empty()) continue;
            auto it = revisions_.find(p.name);
            if (it == revisions_.end()) {
                revisions_[p.name] = rev;
                terminal::print("[{}] SVN {}: initial revision {}\n", logTime(), p.name, text::escapeControls(rev));
            } else if (it->second != rev) {
                terminal::print("[{}] SVN {}: revision changed {} → {}\n", logTime(), p.name,
                           text::escapeControls(it->second), text::escapeControls(rev));
                it->second = rev;
                trigger(p, rev, "poll", "", "");
            }
        }
        pollFailure_.clear();
    } catch (const std::exception& e) {
        logFailure(pollFailure_, "SVN poll failed", e.what());
    }
    return std::chrono::seconds(wait);
}

}  // namespace zaro::gitops
