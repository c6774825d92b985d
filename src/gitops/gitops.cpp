#include "gitops/gitops.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/pool.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "base/value.h"

namespace zaro::gitops {

namespace {

// The pipeline file holds at most a few hundred records of 100 syncs each.
constexpr std::size_t kMaxFileBytes = 64 << 20;

using json::Empty;

constinit const json::Record<GitOpsSync> kGitopsSync("sync record", [] {
    return json::Record<GitOpsSync>::table({
        {"id", &GitOpsSync::id},
        {"commit", &GitOpsSync::commit},
        {"branch", &GitOpsSync::branch},
        {"author", &GitOpsSync::author, Empty::Omit},
        {"message", &GitOpsSync::message, Empty::Omit},
        {"status", &GitOpsSync::status},
        {"error", &GitOpsSync::error, Empty::Omit},
        {"started_at", &GitOpsSync::startedAt},
        {"duration", &GitOpsSync::duration, Empty::Omit},
        {"trigger", &GitOpsSync::trigger},
    });
});

constinit const json::Record<GitOpsPipeline> kGitopsPipeline("pipeline", [] {
    return json::Record<GitOpsPipeline>::table({
        {"name", &GitOpsPipeline::name},
        {"repo_url", &GitOpsPipeline::repoURL},
        {"provider", &GitOpsPipeline::provider},
        {"branch", &GitOpsPipeline::branch},
        {"secret", &GitOpsPipeline::secret, Empty::Omit},
        {"workload", &GitOpsPipeline::workload},
        {"poll_interval", &GitOpsPipeline::pollInterval, Empty::Omit},
        {"build_commands", &GitOpsPipeline::buildCommands, Empty::Omit},
        {"last_sync", &GitOpsPipeline::lastSync, kGitopsSync, Empty::Omit},
        {"history", &GitOpsPipeline::history, kGitopsSync, Empty::Omit},
        {"created_at", &GitOpsPipeline::createdAt},
        {"enabled", &GitOpsPipeline::enabled},
    });
});

// A member as an object: missing or null reads as an empty object, any
// other kind is a decoding failure.
const nlohmann::json& object(const nlohmann::json& o, const char* key) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return kEmpty;
    if (!it->is_object()) throw Error(std::string(key) + ": expected an object");
    return *it;
}

const nlohmann::json& list(const nlohmann::json& o, const char* key) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return kEmpty;
    if (!it->is_array()) throw Error(std::string(key) + ": expected an array");
    return *it;
}

// The members the push records read ("*" is any item of a list). The rest
// of a body is left out of the tree as the parser meets it, and the tree
// keeps at most kMaxPushValues values, so a body's tree costs what its push
// takes, not twenty times the body as a whole tree of small values would.
constexpr std::array<std::string_view, 14> kPushPaths = {
    "ref", "after", "repository.full_name", "head_commit.message", "head_commit.author.name",
    "project.path_with_namespace", "commits.*.message", "commits.*.author.name", "push.changes.*.new.name",
    "push.changes.*.new.target.hash", "push.changes.*.new.target.message", "push.changes.*.new.target.author.raw",
    "changes.*.ref.displayId", "changes.*.toHash"};
constexpr std::size_t kMaxPushValues = 100000;

// Whether the first n names of at lead to a member a push record reads.
bool readByPush(const std::vector<std::string>& at, std::size_t n) {
    for (std::string_view p : kPushPaths) {
        std::size_t i = 0;
        for (; i < n; ++i) {
            std::string_view name = p.substr(0, p.find('.'));
            if (p.empty() || name != at[i]) break;
            p.remove_prefix(std::min(p.size(), name.size() + 1));
        }
        if (i == n) return true;
    }
    return false;
}

nlohmann::json parseBody(std::string_view body) {
    using Ev = nlohmann::json::parse_event_t;
    std::vector<std::string> at;  // the names leading to the value met, by depth ("*" for a list item)
    std::size_t kept = 0;
    nlohmann::json j = json::parse(body, [&](int depth, Ev ev, nlohmann::json& v) {
        const auto d = static_cast<std::size_t>(depth);
        if (ev == Ev::object_end || ev == Ev::array_end) return true;
        if (ev == Ev::key) {
            at.resize(d - 1);
            at.push_back(v.get<std::string>());
            return readByPush(at, d);
        }
        if (!readByPush(at, d)) return false;
        if (++kept > kMaxPushValues) throw Error("more than " + std::to_string(kMaxPushValues) + " values to read");
        if (ev == Ev::array_start) {
            at.resize(d);
            at.push_back("*");
        }
        return true;
    });
    if (j.is_null()) return nlohmann::json::object();
    if (!j.is_object()) throw Error("expected an object");
    return j;
}

std::string branchOfRef(const std::string& ref) {
    return text::startsWith(ref, "refs/heads/") ? ref.substr(11) : ref;
}


// Combined output of a failed run, or the run's own failure when it said
// nothing; a run that hit its time limit says so first.
std::string failureText(const exec::RunResult& r) { return exec::RunFailure(r); }

// What the git and svn runs of one sync share: the limits, and a mark in
// their environment ("ZARO_GITOPS_SYNC=<data dir>") that whatever they start
// inherits, so that the next sync finds them if this one is killed.
struct GitopsRun {
    const SyncEnv& env;
    std::string mark;
};

// A git or svn run within the sync's limits. It leads a process group of its
// own, which is killed whole at the time limit.
exec::RunResult gitopsTool(const GitopsRun& run, const std::string& tool, const std::vector<std::string>& args,
                           bool silent = false) {
    const std::int64_t lowSpeedTime = std::max<std::int64_t>(1, run.env.lowSpeedTime.count());
    std::vector<std::string> full;
    if (tool == "git") {
        full = {"-c", fmt::format("http.lowSpeedLimit={}", run.env.lowSpeedLimit), "-c",
                fmt::format("http.lowSpeedTime={}", lowSpeedTime)};
    } else {
        full = {"--non-interactive", "--config-option", fmt::format("servers:global:http-timeout={}", lowSpeedTime)};
    }
    full.insert(full.end(), args.begin(), args.end());
    exec::ExecOptions opts;
    opts.timeout = run.env.runTimeout;
    // No prompt for credentials on a terminal that nobody watches.
    opts.env = {"GIT_TERMINAL_PROMPT=0"};
    if (!run.mark.empty()) opts.env.push_back(run.mark);
    return silent ? exec::RunCommandSilent(tool, full, opts) : exec::RunCommand(tool, full, opts);
}

// Whether the process's environment holds exactly the entry `mark`.
bool gitopsEnvironHas(long pid, const std::string& mark) {
    UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string env;
    char buf[16384];
    for (ssize_t n; env.size() < (1u << 20) && (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        env.append(buf, std::size_t(n));
    }
    for (std::size_t at = 0; at < env.size();) {
        std::size_t end = std::min(env.find('\0', at), env.size());
        if (env.compare(at, end - at, mark) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Ends what a killed sync of the pipeline left running (its git and svn runs
// and what they started, found by their mark) and waits, ten seconds at
// most, until they are gone: only then are their lock files stale and the
// checkout the next sync's alone.
void gitopsEndLeftovers(const std::string& mark) {
    UniqueDir proc = UniqueDir::open("/proc");
    if (!proc) return;
    std::vector<UniqueFd> ending;
    while (struct dirent* e = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 1 || *end != '\0' || pid == ::getpid()) continue;
        // The descriptor pins the process: the one read is the one killed.
        UniqueFd pidfd = openPidfd(static_cast<pid_t>(pid));
        if (!pidfd || !gitopsEnvironHas(pid, mark)) continue;
        if (signalPidfd(pidfd, SIGKILL)) ending.push_back(std::move(pidfd));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (const auto& pidfd : ending) {
        // A process descriptor turns readable once the process has ended.
        struct pollfd p {pidfd.get(), POLLIN, 0};
        for (;;) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != -1 || errno != EINTR) break;
        }
    }
}

std::string gitopsGetHeadCommit(const GitopsRun& run, const std::string& dir, const std::string& provider) {
    if (provider == "svn") {
        auto r = gitopsTool(run, "svn", {"info", "--show-item", "revision", "--", dir}, true);
        return r.ok() ? "r" + r.output : "unknown";
    }
    auto r = gitopsTool(run, "git", {"-C", dir, "rev-parse", "HEAD"}, true);
    return r.ok() ? r.output : "unknown";
}

// A git run killed half-way (by the time limit, or with its sync) leaves its
// lock files (index.lock, shallow.lock, a ref's .lock), and every later run
// in the checkout fails on them. The caller holds the pipeline's sync lock
// and has ended what a killed sync left running, so whatever lock is found
// here is stale.
void gitopsClearStaleLocks(const std::string& gitDir) {
    fs::walk(gitDir, [&gitDir](const std::string& rel, const struct stat& st) {
        if (S_ISDIR(st.st_mode)) {
            // The fan-out directories of loose objects hold objects only.
            return !(rel.size() == 10 && text::startsWith(rel, "objects/") &&
                     std::isxdigit(static_cast<unsigned char>(rel[8])) &&
                     std::isxdigit(static_cast<unsigned char>(rel[9])));
        }
        if (S_ISREG(st.st_mode) && text::endsWith(rel, ".lock")) {
            const std::string path = fs::join(gitDir, rel);
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                throw Error("remove stale " + path + ": " + std::strerror(errno));
        }
        return true;
    });
}

// The commit the last fetch brought: the first object name in FETCH_HEAD.
std::string fetchedCommit(const std::string& dir) {
    std::optional<std::string> text;
    try {
        text = fs::readFileCappedIfExists(fs::join(dir, ".git/FETCH_HEAD"), 1 << 20);
    } catch (const std::exception&) {
        // No commit known: the sync takes the full update.
        return "";
    }
    if (!text) return "";
    std::string sha = text->substr(0, text->find_first_of("\t\n"));
    if (sha.size() != 40 && sha.size() != 64) return "";
    for (char c : sha)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    return sha;
}

// A digest of every entry under the work tree (.git aside): path, type and
// mode, size, inode and both times. Any edit, chmod, replacement, new or
// removed entry, empty directories included, changes the change time or the
// listing. nullopt when an entry changed so recently that a later change in
// the same clock tick (or second, on coarse file systems) could keep its
// times, or once stop is set (the caller no longer wants it). Each top-level
// directory is hashed on its own, a few at a time, and the top level then
// names every entry and its subtree's digest in name order.
std::optional<std::string> treeDigest(const std::string& dir, const std::atomic<bool>& stop) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t settled = (std::int64_t(now.tv_sec) - 2) * 1000000000 + now.tv_nsec;
    auto ns = [](const struct timespec& t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    std::atomic<bool> recent{false};
    // The path's length, the path, then fixed-width fields: no two listings
    // give the same bytes.
    auto record = [&](std::string& rec, const std::string& rel, const struct stat& st) {
        auto put = [&rec](std::uint64_t v) { rec.append(reinterpret_cast<const char*>(&v), sizeof v); };
        rec.clear();
        put(rel.size());
        rec += rel;
        for (std::uint64_t v : {std::uint64_t(st.st_mode), std::uint64_t(st.st_size), std::uint64_t(st.st_dev),
                                std::uint64_t(st.st_ino), std::uint64_t(ns(st.st_mtim)), std::uint64_t(ns(st.st_ctim))})
            put(v);
        if (stop.load(std::memory_order_relaxed) || ns(st.st_ctim) >= settled || ns(st.st_mtim) >= settled)
            recent = true;
    };
    struct Top {
        std::string rel;
        struct stat st;
        std::string subtree;  // the digest of what lies beneath a directory
    };
    std::vector<Top> top;
    fs::walk(dir, [&](const std::string& rel, const struct stat& st) {
        if (rel != ".git") top.push_back({rel, st, {}});
        return false;
    });
    std::vector<std::size_t> dirs;
    for (std::size_t i = 0; i < top.size(); ++i)
        if (S_ISDIR(top[i].st.st_mode)) dirs.push_back(i);
    std::atomic<bool> failed{false};
    pool::runBounded(static_cast<int64_t>(dirs.size()), 4, [&](int64_t n) {
        Top& t = top[dirs[static_cast<std::size_t>(n - 1)]];
        try {
            crypto::Hasher h;
            std::string rec;
            fs::walk(fs::join(dir, t.rel), [&](const std::string& rel, const struct stat& st) {
                record(rec, t.rel + "/" + rel, st);
                h.update(rec);
                return !recent.load(std::memory_order_relaxed);
            });
            t.subtree = h.finishHex();
        } catch (const std::exception&) {
            // Removed or unreadable meanwhile: no digest, the full update runs.
            failed = true;
        }
    });
    if (failed || recent) return std::nullopt;
    crypto::Hasher h;
    std::string rec;
    for (const Top& t : top) {
        record(rec, t.rel, t.st);
        h.update(rec);
        h.update(t.subtree);
    }
    if (recent) return std::nullopt;
    return h.finishHex();
}

// What the last full update (reset and clean) left: "<commit> <tree digest>".
// An unchanged sync finds the fetched commit and the same digest and skips
// both tree walks of git; anything else takes the full update.
std::string stampPath(const std::string& dir) { return dir.substr(0, dir.rfind('/')) + "/.sync.stamp"; }

std::optional<std::string> readStamp(const std::string& dir) {
    try {
        return fs::readFileCappedIfExists(stampPath(dir), 4096);
    } catch (const std::exception&) {
        // No stamp to trust: the sync takes the full update.
        return std::nullopt;
    }
}

// The work tree's digest, taken on a thread of its own while git fetches:
// the fetch writes only beneath .git, so the walk adds no time to the sync.
// Dropping it stops the walk and waits for the thread.
class DigestBesideFetch {
public:
    explicit DigestBesideFetch(const std::string& dir)
        : result_(std::async(std::launch::async, [this, dir]() -> std::optional<std::string> {
              try {
                  return treeDigest(dir, stop_);
              } catch (const std::exception&) {
                  // No digest: the sync takes the full update.
                  return std::nullopt;
              }
          })) {}
    ~DigestBesideFetch() {
        stop_ = true;
        if (result_.valid()) result_.wait();
    }
    DigestBesideFetch(const DigestBesideFetch&) = delete;
    DigestBesideFetch& operator=(const DigestBesideFetch&) = delete;
    std::optional<std::string> get() { return result_.get(); }

private:
    std::atomic<bool> stop_{false};
    std::future<std::optional<std::string>> result_;
};

void writeStamp(const std::string& dir, const std::string& head) {
    try {
        const std::atomic<bool> never{false};
        if (auto digest = treeDigest(dir, never)) fs::writeFileAtomic(stampPath(dir), head + " " + *digest, 0600);
    } catch (const std::exception&) {
        // Without a stamp the next sync takes the full update.
    }
}

// Clones the branch into `staging` and moves it to `dir` once whole, so a
// clone killed half-way never leaves a checkout that later syncs would take
// for a git tree. An existing `dir` is replaced only when `replace` is set.
void gitopsClone(const GitopsRun& run, const std::string& url, const std::string& dir, const std::string& branch,
                 const std::string& staging, bool replace) {
    auto r = gitopsTool(run, "git", {"clone", "--branch", branch, "--depth", "1", "--", url, staging});
    if (!r.ok()) {
        if (fs::lexists(staging)) fs::removeTree(staging);
        throw Error("git clone: " + failureText(r));
    }
    try {
        if (replace) {
            fs::replaceTree(staging, dir);
            return;
        }
        // An empty directory stands for nothing; anything else is not ours to replace.
        if (::rmdir(dir.c_str()) != 0 && errno != ENOENT)
            throw Error("destination path '" + dir + "' already exists and is not an empty directory");
        if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0)
            throw Error("rename " + staging + " " + dir + ": " + std::strerror(errno));
    } catch (const std::exception& e) {
        fs::removeTree(staging);
        throw Error(std::string("git clone: ") + e.what());
    }
}

// Updates the checkout; gives the checked-out commit when it already knows it.
std::string gitopsCloneOrPull(const GitopsRun& run, const std::string& url, const std::string& dir,
                              const std::string& branch) {
    // What a clone killed half-way left.
    const std::string staging = fs::stagingBeside(dir, "clone");
    if (fs::lexists(staging)) fs::removeTree(staging);
    if (fs::isDir(fs::join(dir, ".git"))) {
        gitopsClearStaleLocks(fs::join(dir, ".git"));
        std::optional<std::string> stamp = readStamp(dir);
        std::optional<DigestBesideFetch> digest;
        try {
            if (stamp) digest.emplace(dir);
        } catch (const std::system_error&) {
            // No thread to spare: the full update below needs no digest.
        }
        // Housekeeping is left to the full update below, which runs whenever
        // the fetch brought something.
        auto r = gitopsTool(run, "git", {"-C", dir, "fetch", "--no-auto-maintenance", "--", "origin", branch});
        if (!r.ok()) throw Error("git fetch: " + failureText(r));
        // The checkout provably equals the fetched commit: nothing to update.
        if (std::string fetched = fetchedCommit(dir);
            digest && !fetched.empty() && text::startsWith(*stamp, fetched + " ")) {
            if (auto d = digest->get(); d && *stamp == fetched + " " + *d) return fetched;
        }
        digest.reset();  // the walk ends before git rewrites the tree
        // A stale stamp must never vouch for a tree that a failed update left half-way.
        if (::unlink(stampPath(dir).c_str()) != 0 && errno != ENOENT)
            throw Error(std::string("remove sync stamp: ") + std::strerror(errno));
        r = gitopsTool(run, "git", {"-C", dir, "reset", "--hard", "origin/" + branch, "--"});
        if (r.ok()) {
            r = gitopsTool(run, "git", {"-C", dir, "clean", "-fdx"});
            if (!r.ok()) r.error = "git clean: " + failureText(r);
        } else {
            r.error = "git reset: " + failureText(r);
        }
        if (!r.ok()) {
            // The fetch worked, so the remote answers: a checkout that git can
            // no longer update is replaced by a fresh clone.
            try {
                gitopsClone(run, url, dir, branch, staging, true);
            } catch (const std::exception& e) {
                throw Error(*r.error + "; " + e.what());
            }
        }
        gitopsTool(run, "git", {"-C", dir, "maintenance", "run", "--auto", "--quiet"}, true);
        std::string head = gitopsGetHeadCommit(run, dir, "git");
        if (head != "unknown") writeStamp(dir, head);
        return head;
    }
    withContext("mkdir", [&] { fs::mkdirAll(dir.substr(0, dir.rfind('/')), 0755); });
    gitopsClone(run, url, dir, branch, staging, false);
    return "";
}

void gitopsSVNCheckout(const GitopsRun& run, const std::string& url, const std::string& dir) {
    if (fs::isDir(fs::join(dir, ".svn"))) {
        // A run killed half-way leaves the working copy locked for the next.
        gitopsTool(run, "svn", {"cleanup", "--", dir});
        auto r = gitopsTool(run, "svn", {"update", "--", dir});
        if (!r.ok()) throw Error("svn update: " + failureText(r));
        return;
    }
    withContext("mkdir", [&] { fs::mkdirAll(dir.substr(0, dir.rfind('/')), 0755); });
    auto r = gitopsTool(run, "svn", {"checkout", "--", url, dir});
    if (!r.ok()) throw Error("svn checkout: " + failureText(r));
}

// The first manifest name present in the checkout's top directory. It must
// be a regular file of the checkout: a link would hand the child a file from
// anywhere on this host. Nothing else writes the checkout while the sync
// holds its lock, so the child reads what was checked here.
std::string gitopsFindManifest(const std::string& dir) {
    UniqueFd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top) throw Error("open " + dir + ": " + std::strerror(errno));
    for (const char* f : {"zaro-manifest.yaml", "zaro-manifest.yml", "Zarofile", "zarofile"}) {
        struct stat st {};
        if (::fstatat(top.get(), f, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            throw Error(std::string("stat ") + f + ": " + std::strerror(errno));
        }
        if (S_ISLNK(st.st_mode)) throw Error(fmt::format("manifest {} is a symbolic link, not a regular file", f));
        if (!S_ISREG(st.st_mode)) throw Error(fmt::format("manifest {} is not a regular file", f));
        return fs::join(dir, f);
    }
    return "";
}

// A child run of the program itself. Its output goes where ours goes, its
// standard error too as it comes (escaped), and a failure carries the error
// line it reported last, however much it wrote before it.
void runSelf(const std::string& program, const std::vector<std::string>& args) {
    exec::StreamIO io;
    io.stdoutFd = STDOUT_FILENO;
    io.errOutput = [](std::string_view chunk) { terminal::err() << chunk; };
    auto r = exec::RunCommandStreams(program, args, io);
    terminal::err().flush();
    if (r.ok()) return;
    std::string line = exec::ReportedError(io.errText);
    throw Error(line.empty() ? *r.error : line + " (" + *r.error + ")");
}

}  // namespace

const std::vector<std::string>& providers() {
    static const std::vector<std::string> kP = {"github", "gitlab", "bitbucket", "svn"};
    return kP;
}

std::string encodePipelines(const std::vector<GitOpsPipeline>& list) {
    return json::dump(kGitopsPipeline.encodeList(list), 2);
}

std::vector<GitOpsPipeline> parsePipelines(const std::string& text) {
    nlohmann::json j = json::parse(text);
    std::vector<GitOpsPipeline> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw Error("pipelines: expected an array");
    for (const auto& o : j) out.push_back(kGitopsPipeline.decode(o));
    return out;
}

std::optional<std::vector<GitOpsPipeline>> readPipelines(const std::string& path) {
    auto text = fs::readFileCappedIfExists(path, kMaxFileBytes);
    if (!text) return std::nullopt;
    return parsePipelines(*text);
}

std::vector<GitOpsPipeline> loadGitOpsPipelines(const std::string& path) {
    return parsePipelines(fs::readFileCapped(path, kMaxFileBytes));
}

void saveGitOpsPipelines(const std::vector<GitOpsPipeline>& list, const std::string& path) {
    fs::mkdirAll(path.substr(0, path.rfind('/')), 0755);
    fs::writeFileAtomic(path, encodePipelines(list), 0600);
}

UniqueFd lockPipelines(const std::string& lockPath) {
    fs::mkdirAll(lockPath.substr(0, lockPath.rfind('/')), 0755);
    return fs::lockFile(lockPath);
}

void appendSyncHistory(GitOpsPipeline& p, const GitOpsSync& s) {
    GitOpsSync kept = s;
    for (std::string* t : {&kept.commit, &kept.author, &kept.message, &kept.error})
        if (t->size() > kMaxRecordText) *t = text::ellipsis(*t, kMaxRecordText, kMaxRecordText - 3);
    p.lastSync = kept;
    p.history.push_back(std::move(kept));
    if (p.history.size() > kMaxHistory) p.history.erase(p.history.begin(), p.history.end() - kMaxHistory);
}

std::string truncateCommit(const std::string& commit) {
    if (commit.empty()) return "-";
    return commit.substr(0, 10);
}

std::string redactURL(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    auto colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool plainBranch(std::string_view branch) {
    if (branch.empty() || branch == "HEAD") return false;
    for (std::string_view part : text::split(branch, "/")) {
        if (part.empty() || part[0] == '-') return false;
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    return true;
}

void checkBranch(const std::string& branch) {
    if (branch.empty() || branch[0] == '-') throw Error("invalid branch name " + text::quote(branch));
    // Every sync checks its branch; the common names need no git run to pass.
    if (plainBranch(branch)) return;
    if (!exec::RunCommand("git", {"check-ref-format", "--branch", branch}).ok())
        throw Error("invalid branch name " + text::quote(branch));
}

std::string dataDir(const std::string& name, const std::string& base) {
    if (!fs::safeComponent(name)) throw Error("invalid pipeline name " + text::quote(name));
    return fs::joinBeneath(base, name);
}

bool gitopsRepoMatches(const std::string& repoURL, const std::string& name) {
    std::string u = repoURL;
    auto dropSuffix = [](std::string& s, std::string_view suffix) {
        if (text::endsWith(s, suffix)) s.resize(s.size() - suffix.size());
    };
    auto dropPrefix = [](std::string& s, std::string_view prefix) {
        if (text::startsWith(s, prefix)) s.erase(0, prefix.size());
    };
    dropSuffix(u, ".git");
    dropPrefix(u, "https://");
    dropPrefix(u, "http://");
    dropPrefix(u, "git@");
    if (auto colon = u.find(':'); colon != std::string::npos && colon > 0 &&
                                  u.substr(0, colon).find('/') == std::string::npos)
        u.erase(0, colon + 1);
    if (auto slash = u.find('/'); slash != std::string::npos && u.substr(0, slash).find('.') != std::string::npos)
        u.erase(0, slash + 1);
    std::string n = name;
    dropSuffix(n, ".git");
    return text::equalFold(u, n);
}

bool signatureShaped(std::string_view header) {
    return header.size() == 7 + 64 && header.substr(0, 7) == "sha256=";
}

bool signatureMatches(std::string_view header, std::string_view mac) {
    if (!signatureShaped(header)) return false;
    std::string want = crypto::hexEncode(mac);
    return crypto::constantTimeEqual(header.substr(7), want);
}

bool validateSignature(std::string_view body, const std::string& secret, std::string_view header) {
    return signatureShaped(header) && signatureMatches(header, crypto::hmacSha256(secret, body));
}

bool tokenMatches(const std::string& token, const std::string& secret) {
    // Digests are of one length, so the comparison runs its full course.
    return crypto::constantTimeEqual(crypto::sha256(token), crypto::sha256(secret));
}

Push parseGitHubPush(std::string_view body) {
    auto j = parseBody(body);
    Push p;
    p.branch = branchOfRef(json::stringField(j, "ref"));
    p.commit = json::stringField(j, "after");
    p.repo = json::stringField(object(j, "repository"), "full_name");
    const auto& head = object(j, "head_commit");
    p.message = json::stringField(head, "message");
    p.author = json::stringField(object(head, "author"), "name");
    return p;
}

Push parseGitLabPush(std::string_view body) {
    auto j = parseBody(body);
    Push p;
    p.branch = branchOfRef(json::stringField(j, "ref"));
    p.commit = json::stringField(j, "after");
    p.repo = json::stringField(object(j, "project"), "path_with_namespace");
    const auto& commits = list(j, "commits");
    for (const auto& c : commits)
        if (!c.is_null() && !c.is_object()) throw Error("commits: expected objects");
    if (!commits.empty() && !commits.back().is_null()) {
        p.message = json::stringField(commits.back(), "message");
        p.author = json::stringField(object(commits.back(), "author"), "name");
    }
    return p;
}

std::optional<Push> parseBitbucketPush(std::string_view body) {
    auto j = parseBody(body);
    const auto& cloud = list(object(j, "push"), "changes");
    const auto& server = list(j, "changes");
    for (const auto* l : {&cloud, &server})
        for (const auto& c : *l)
            if (!c.is_null() && !c.is_object()) throw Error("changes: expected objects");
    std::string repo = json::stringField(object(j, "repository"), "full_name");
    static const nlohmann::json kNone = nlohmann::json::object();
    auto first = [](const nlohmann::json& l) -> const nlohmann::json& { return l[0].is_null() ? kNone : l[0]; };
    if (!cloud.empty()) {
        const auto& n = object(first(cloud), "new");
        const auto& target = object(n, "target");
        return Push{json::stringField(n, "name"), repo, json::stringField(target, "hash"),
                    json::stringField(object(target, "author"), "raw"), json::stringField(target, "message")};
    }
    if (!server.empty()) {
        const auto& c = first(server);
        return Push{json::stringField(object(c, "ref"), "displayId"), repo, json::stringField(c, "toHash"), "", ""};
    }
    return std::nullopt;
}

std::string findZaroBinary() {
    for (const char* p : {"/usr/local/bin/zaro", "/usr/bin/zaro"})
        if (fs::exists(p)) return p;
    if (auto p = exec::LookPath("zaro")) return *p;
    return "zaro";
}

std::string syncDuration(std::int64_t nanos) {
    return time::formatDuration(std::chrono::milliseconds(nanos / 1000000));
}

GitOpsSync executePipelineSync(const GitOpsPipeline& p, const std::string& commit, const std::string& trigger,
                               const SyncEnv& env) {
    const auto t0 = std::chrono::steady_clock::now();
    const time::Time start = time::now();
    GitOpsSync s;
    s.id = fmt::format("{}-{}", p.name, start.unixSec);
    s.commit = commit;
    s.branch = p.branch;
    s.startedAt = time::format(start, time::Layout::DateTimeSeconds);
    s.trigger = trigger;
    auto finish = [&](const std::string& status, const std::string& error) {
        s.status = status;
        s.error = error;
        s.duration = syncDuration((std::chrono::steady_clock::now() - t0).count());
        if (!error.empty()) terminal::print("  [{}] {} {}\n", p.name, env.failMark, text::escapeControls(error));
        return s;
    };
    terminal::print("  [{}] Cloning/pulling {}...\n", p.name, redactURL(p.repoURL));

    std::string dir, head;
    GitopsRun run{env, ""};
    UniqueFd lock;
    // Stands while the sync runs: one found at the start tells of a sync
    // that was killed.
    struct Running {
        std::string path;
        ~Running() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } running;
    try {
        std::string data = dataDir(p.name, env.dataBase);
        dir = fs::join(data, "repo");
        fs::mkdirAll(data, 0755);
        // Two syncs of one pipeline would share the checkout and restart the
        // same workload at once.
        lock = fs::lockFile(fs::join(data, ".sync.lock"));
        run.mark = "ZARO_GITOPS_SYNC=" + data;
        const std::string mark = fs::join(data, ".sync.running");
        if (fs::lexists(mark)) gitopsEndLeftovers(run.mark);
        UniqueFd made(::open(mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made) throw Error("create " + mark + ": " + std::strerror(errno));
        running.path = mark;
        if (p.provider == "svn") {
            gitopsSVNCheckout(run, p.repoURL, dir);
        } else {
            checkBranch(p.branch);
            head = gitopsCloneOrPull(run, p.repoURL, dir, p.branch);
        }
    } catch (const std::exception& e) {
        return finish("failed", std::string("clone/pull failed: ") + e.what());
    }
    // What the checkout holds now, whatever commit a push named: a replayed
    // or delayed push must not record a commit that is not deployed.
    if (head.empty()) head = gitopsGetHeadCommit(run, dir, p.provider);
    // The poller names revisions bare, as `svn info` prints them.
    s.commit = (p.provider == "svn" && !commit.empty() && text::startsWith(head, "r")) ? head.substr(1) : head;

    const std::string program = env.program.empty() ? findZaroBinary() : env.program;
    std::string manifest;
    try {
        manifest = gitopsFindManifest(dir);
    } catch (const std::exception& e) {
        return finish("failed", std::string("deploy failed: ") + e.what());
    }
    // "--" and "=": a workload name never reaches the child as an option.
    if (!manifest.empty()) {
        terminal::print("  [{}] Found manifest: {}\n", p.name, fs::baseName(manifest));
        try {
            try {
                runSelf(program, {"workload", "restart", "--", p.workload});
            } catch (const std::exception&) {
                // No such workload to restart yet: it is created from the manifest.
                runSelf(program, {"workload", "create", "--name=" + p.workload, "--manifest=" + manifest});
            }
        } catch (const std::exception& e) {
            return finish("failed", std::string("deploy failed: ") + e.what());
        }
    } else {
        terminal::print("  [{}] No zaro-manifest found, restarting workload...\n", p.name);
        try {
            runSelf(program, {"workload", "restart", "--", p.workload});
        } catch (const std::exception& e) {
            return finish("failed", std::string("restart failed: ") + e.what());
        }
    }
    finish("success", "");
    terminal::print("  [{}] {} Deploy complete ({})\n", p.name, env.okMark, s.duration);
    return s;
}

std::string getSVNRevision(const std::string& url, const SyncEnv& env) {
    auto r = gitopsTool(GitopsRun{env, ""}, "svn", {"info", "--show-item", "revision", "--", url}, true);
    return r.ok() ? r.output : "";
}

}  // namespace zaro::gitops
