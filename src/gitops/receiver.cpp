#include "gitops/receiver.h"

#include <malloc.h>
#include <sys/mman.h>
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
    // Counted as it comes and as it ends: what a request held is freed only
    // once it is answered, which may be long after it came.
    ++requests_;
    struct Ended {
        std::atomic<std::uint64_t>& n;
        ~Ended() { ++n; }
    } ended{requests_};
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

// A body's bytes. A large body lives in memory mapped for it alone, so that
// its pages go back to the system the moment it goes: from the allocator a
// freed block of megabytes stays in the process for reuse (its threshold for
// mapping a block rises to the largest one freed), and a burst of bodies left
// the receiver at its peak. A push of ordinary size stays on the heap, whose
// blocks are reused with their pages warm: a fresh mapping costs a fault per
// page and its unmapping a flush on every thread.
class BodyBytes {
public:
    // The most a body keeps on the heap.
    static constexpr std::size_t kOnHeap = 128 << 10;

    BodyBytes() = default;
    ~BodyBytes() {
        if (mapped_ > 0) ::munmap(data_, mapped_);
    }
    BodyBytes(const BodyBytes&) = delete;
    BodyBytes& operator=(const BodyBytes&) = delete;

    // Room for n bytes in all, the bytes kept; mapped pages are taken as
    // they are written. Throws std::bad_alloc.
    void reserve(std::size_t n) {
        if (n <= room_) return;
        if (n <= kOnHeap) {
            std::unique_ptr<char[]> bigger(new char[n]);
            if (size_ > 0) std::memcpy(bigger.get(), data_, size_);
            heap_ = std::move(bigger);
            data_ = heap_.get();
        } else {
            static const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const std::size_t want = (n + kPage - 1) / kPage * kPage;
            void* p = mapped_ > 0 ? ::mremap(data_, mapped_, want, MREMAP_MAYMOVE)
                                  : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            if (mapped_ == 0 && size_ > 0) std::memcpy(p, data_, size_);
            heap_.reset();
            data_ = static_cast<char*>(p);
            mapped_ = want;
        }
        room_ = n;
    }
    char* end() { return data_ + size_; }
    std::size_t room() const { return room_ - size_; }
    std::size_t capacity() const { return room_; }
    void added(std::size_t n) { size_ += n; }
    std::string_view view() const { return {data_, size_}; }

private:
    std::unique_ptr<char[]> heap_;
    char* data_ = nullptr;
    std::size_t mapped_ = 0, room_ = 0, size_ = 0;
};

// The header that carries the provider's signature of the body.
const char* signatureHeader(const std::string& provider) {
    return provider == "github" ? "X-Hub-Signature-256" : "X-Hub-Signature";
}

// Bodies of unknown length take their room in steps from this size, doubling.
constexpr std::size_t kFirstRoom = 64 << 10;

struct OverBudget {};

}  // namespace

BodyBudget::Lease::~Lease() {
    if (bytes_ > 0) budget_->resize(address_, bytes_, 0);
}

bool BodyBudget::Lease::grow(std::size_t bytes) {
    if (bytes <= bytes_) return true;
    if (!budget_->resize(address_, bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
}

bool BodyBudget::resize(const std::string& address, std::size_t from, std::size_t to) {
    std::lock_guard lock(mu_);
    std::size_t& mine = byAddress_[address];
    if (to > from && (held_ - from + to > total_ || mine - from + to > perAddress_)) {
        if (mine == 0) byAddress_.erase(address);
        return false;
    }
    held_ = held_ - from + to;
    mine = mine - from + to;
    if (mine == 0) byAddress_.erase(address);
    return true;
}

std::size_t BodyBudget::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t BodyBudget::held(const std::string& address) const {
    std::lock_guard lock(mu_);
    auto it = byAddress_.find(address);
    return it == byAddress_.end() ? 0 : it->second;
}

httpd::Response Receiver::overBudget(const httpd::Request& req, const char* title) {
    {
        std::lock_guard lock(refusalsMu_);
        const auto now = std::chrono::steady_clock::now();
        if (refusalLogged_ != std::chrono::steady_clock::time_point{} && now - refusalLogged_ < std::chrono::seconds(10)) {
            ++refusalsUnlogged_;
        } else {
            const std::size_t earlier = std::exchange(refusalsUnlogged_, 0);
            refusalLogged_ = now;
            terminal::print("[{}] {} push from {} refused: the bodies being read are at their limit ({} MiB from one "
                            "address, {} MiB in all){}\n",
                            logTime(), title, text::escapeControls(req.remoteIP), kBodyBudgetPerAddress >> 20,
                            kBodyBudget >> 20,
                            earlier > 0 ? fmt::format("; {} more refused since the last such line", earlier)
                                        : std::string());
        }
    }
    httpd::Response r = plain(503, "Too many request bodies at once, try again later");
    // Its unread body is not waited for.
    r.close = true;
    return r;
}

void Receiver::trimWhenQuiet() {
    const std::uint64_t now = requests_.load();
    if (now != requestsSeen_) {
        requestsSeen_ = now;
        return;
    }
    if (now == requestsTrimmed_) return;
    requestsTrimmed_ = now;
    // What a burst's connections, heads and parses left free in the
    // allocator's arenas stays in the process until trimmed: freed small
    // blocks lie between others, which no threshold of the allocator returns.
    ::malloc_trim(0);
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

    // The body takes its room in the budget before its bytes are read: all
    // of a declared length at once (at most the cap, where a longer body is
    // cut; the cut JSON then fails to decode), else in doubling steps.
    BodyBudget::Lease lease(bodies_, req.remoteIP);
    BodyBytes body;
    try {
        const bool sized = req.contentLength.has_value();
        const std::size_t limit =
            sized ? static_cast<std::size_t>(std::min<std::int64_t>(std::max<std::int64_t>(*req.contentLength, 0), kMaxBody))
                  : kMaxBody;
        for (;;) {
            if (body.room() == 0) {
                if (body.capacity() >= limit) break;
                const std::size_t next = sized ? limit : std::min(limit, std::max(kFirstRoom, 2 * body.capacity()));
                if (!lease.grow(next)) throw OverBudget{};
                body.reserve(next);
            }
            const std::size_t n = req.readSome(body.end(), body.room());
            if (n == 0) break;
            for (auto& [secret, mac] : macs) mac->update({body.end(), n});
            body.added(n);
        }
    } catch (const OverBudget&) {
        return overBudget(req, words.title);
    } catch (const std::bad_alloc&) {
        return overBudget(req, words.title);
    } catch (const std::exception& e) {
        // The sender is told its body could not be read.
        terminal::print("[{}] {} push refused: failed to read body: {}\n", logTime(), words.title,
                        text::escapeControls(e.what()));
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
