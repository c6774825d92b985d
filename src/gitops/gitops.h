#pragma once
// GitOps pipelines: the pipeline file and its records, the sync of one
// pipeline (checkout by git or svn, then a redeploy by the program's own
// `workload` commands), and what the webhook receiver needs to read pushes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/terminal.h"

namespace zaro::gitops {

inline constexpr const char* kConfigDir = "/etc/zaro/gitops";
inline constexpr const char* kPipelinesFile = "/etc/zaro/gitops/pipelines.json";
inline constexpr const char* kLockFile = "/etc/zaro/gitops/.pipelines.lock";
inline constexpr const char* kDataDir = "/var/lib/zaro/gitops";
inline constexpr std::size_t kMaxHistory = 100;
// What a sync record keeps of outside text (a push's author and message, a
// failure's text): the pipeline file holds 100 records per pipeline and
// stays far below its read cap.
inline constexpr std::size_t kMaxRecordText = 4096;

struct GitOpsSync {
    std::string id, commit, branch, author, message, status, error, startedAt, duration, trigger;
};

struct GitOpsPipeline {
    std::string name, repoURL, provider, branch, secret, workload;
    std::int64_t pollInterval = 0;
    std::vector<std::string> buildCommands;
    std::optional<GitOpsSync> lastSync;
    std::vector<GitOpsSync> history;
    std::string createdAt;
    bool enabled = false;
};

const std::vector<std::string>& providers();  // github, gitlab, bitbucket, svn

std::string encodePipelines(const std::vector<GitOpsPipeline>& list);
// Throws zaro::Error on malformed input.
std::vector<GitOpsPipeline> parsePipelines(const std::string& text);

// The pipeline file; a missing file gives nullopt, an unreadable or
// unparsable one throws.
std::optional<std::vector<GitOpsPipeline>> readPipelines(const std::string& path = kPipelinesFile);
// The list, or the read error (a missing file included) thrown.
std::vector<GitOpsPipeline> loadGitOpsPipelines(const std::string& path = kPipelinesFile);
// Makes the directory and replaces the file atomically with mode 0600.
void saveGitOpsPipelines(const std::vector<GitOpsPipeline>& list, const std::string& path = kPipelinesFile);
// The cross-process lock every writer of the pipeline file holds from its
// read to its rename.
UniqueFd lockPipelines(const std::string& lockPath = kLockFile);

// Records s, its outside texts cut to kMaxRecordText at a character boundary.
void appendSyncHistory(GitOpsPipeline& p, const GitOpsSync& s);
std::string truncateCommit(const std::string& commit);
// A password in a URL shown as "***" ("https://u:***@host/x").
std::string redactURL(const std::string& url);

// Throws zaro::Error when a branch would be read as an option or is no
// valid branch name for git.
void checkBranch(const std::string& branch);
// Names of letters, digits, '-' and '_' in components joined by single '/',
// none beginning with '-' and not "HEAD": git takes every one as a branch.
bool plainBranch(std::string_view branch);
// The pipeline's data directory, "/var/lib/zaro/gitops/<name>"; throws for
// a name that is not one path component.
std::string dataDir(const std::string& name, const std::string& base = kDataDir);

// Webhook pieces.
bool gitopsRepoMatches(const std::string& repoURL, const std::string& name);
// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret.
bool validateSignature(std::string_view body, const std::string& secret, std::string_view header);
// Whether header has the form of a signature ("sha256=" and 64 characters):
// no MAC matches one that has not.
bool signatureShaped(std::string_view header);
// Whether header is "sha256=" and the lower-case hex of mac (raw bytes),
// compared in a time that tells nothing of where they differ.
bool signatureMatches(std::string_view header, std::string_view mac);
// GitLab's token header against the secret, in a time that tells nothing of
// where they differ, their lengths included.
bool tokenMatches(const std::string& token, const std::string& secret);

struct Push {
    std::string branch, repo, commit, author, message;
};
// Decoding failures throw zaro::Error. parseBitbucketPush gives nullopt for
// a body of neither the Cloud nor the Server form.
Push parseGitHubPush(std::string_view body);
Push parseGitLabPush(std::string_view body);
std::optional<Push> parseBitbucketPush(std::string_view body);

// Sync of one pipeline. Progress lines and the children's output go to
// standard output.
struct SyncEnv {
    std::string dataBase = kDataDir;
    std::string program;  // empty: findZaroBinary()
    terminal::Styled okMark = "✓", failMark = "✗";  // coloured by the caller
    // Every git and svn run ends within runTimeout (its process group is
    // killed); an HTTP(S) transfer slower than lowSpeedLimit bytes a second
    // for lowSpeedTime ends sooner.
    std::chrono::seconds runTimeout{600};
    std::chrono::seconds lowSpeedTime{60};
    std::int64_t lowSpeedLimit = 1000;
};
std::string findZaroBinary();
// Never throws: every failure lands in the record. Syncs of one pipeline
// never overlap: a lock file in its data directory is held throughout. A
// sync that finds the last one was killed first ends what that one left
// running; then git's lock files and a half clone are stale, and go. The
// record names the commit the checkout holds once updated.
GitOpsSync executePipelineSync(const GitOpsPipeline& p, const std::string& commit, const std::string& trigger,
                               const SyncEnv& env = {});
// The duration notation of sync records: whole milliseconds.
std::string syncDuration(std::int64_t nanos);
// `svn info --show-item revision -- <url>` within env's limits, or "" on failure.
std::string getSVNRevision(const std::string& url, const SyncEnv& env = {});

}  // namespace zaro::gitops
