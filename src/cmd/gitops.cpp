// gitops create|list|delete|status|serve|sync|logs|install-service: pipelines
// that redeploy a workload when a repository branch moves.
#include <algorithm>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "cli/output.h"
#include "cmd/config.h"
#include "cmd/groups.h"
#include "gitops/gitops.h"
#include "gitops/receiver.h"
#include "httpd/httpd.h"
#include "net/link.h"
#include "unitctl/unitctl.h"
#include "validate/name.h"

namespace zaro::cmd {
namespace {

using gitops::GitOpsPipeline;

// Defines the `gitops` command group and the run functions behind it, each working on the pipeline
// list that the gitops library loads and saves. Commands that change the list (create, delete and
// the recording step of a manual sync) take the pipeline lock, read the list afresh, change it and
// save it whole before the lock goes. Views take no lock here, and differ in whether a failed load
// counts as an empty list or as an error. The serve command hands the list to a receiver, which
// answers webhooks through the HTTP server and gets periodic ticks for SVN polling and its watch
// step. The registration function at the end ties flags and run functions to the command tree.
constexpr const char* kUnitPath = "/etc/systemd/system/zaro-gitops.service";
// Must stay the file name at the end of kUnitPath: status asks systemd about this name, while
// install-service writes that path. The hints printed after an install spell the name out again.
constexpr const char* kUnitName = "zaro-gitops.service";
// Shared by the serve flag, the webhook URLs printed by create and the port probe in status. The
// unit's ExecStart passes no --port, so the installed service listens here too. The group's help
// text spells out 9090 separately and has to change along with it.
constexpr int kDefaultPort = 9090;

// What a deploy writes: the workload state and configs, the machines and
// their units. "-" lets a host without one of them start the unit.
constexpr const char* kUnitText =
    "[Unit]\n"
    "Description=Zaro GitOps Webhook Server\n"
    "Documentation=https://docs.zaro.dev/gitops\n"
    "After=network.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=/usr/local/bin/zaro gitops serve\n"
    "Restart=always\n"
    "RestartSec=5s\n"
    "LimitNOFILE=65535\n"
    "\n"
    "# Security hardening\n"
    "ProtectSystem=strict\n"
    "ProtectHome=yes\n"
    "ReadWritePaths=-/etc/zaro -/var/lib/zaro -/var/lib/machines -/etc/systemd/system\n"
    "NoNewPrivileges=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

// The flag wins over the first positional argument: `--name web api` gives web, a bare `api` gives
// api. An empty flag counts as not given, so the result is never empty.
std::string nameArg(const cli::Context& ctx) {
    std::string name = ctx.str("name");
    if (name.empty() && !ctx.args.empty()) name = ctx.args[0];
    if (name.empty()) throw Error("--name is required");
    return name;
}

// Readers: a missing, unreadable or unparsable file reads as no pipelines.
std::vector<GitOpsPipeline> pipelinesOrEmpty() {
    // The list, status and serve commands come through here, so they go on with zero pipelines
    // where a command that names one pipeline has to refuse.
    try {
        return gitops::loadGitOpsPipelines();
    } catch (const std::exception&) {
        // Any failure to load is the empty list these views show (see above).
        return {};
    }
}

// For commands that need one named pipeline. Whatever made the load throw, the user sees the same
// message; a list that loads but is empty is returned as it is, and the caller then reports the
// name as not found.
std::vector<GitOpsPipeline> pipelinesOrFail() {
    try {
        return gitops::loadGitOpsPipelines();
    } catch (const std::exception&) {
        throw Error("no pipelines configured");
    }
}

// Returns the first match, or null when there is none. The pointer aims into the caller's vector,
// so it is good only while that vector lives and is not changed.
const GitOpsPipeline* findPipeline(const std::vector<GitOpsPipeline>& list, const std::string& name) {
    for (const auto& p : list)
        if (p.name == name) return &p;
    return nullptr;
}

// Starts from the defaults that SyncEnv carries and passes each one along as the value to fall
// back on, so the default timeouts live in that struct and not here. Manual sync and serve both
// build their environment this way and so obey the same settings.
gitops::SyncEnv syncEnv() {
    gitops::SyncEnv env;
    env.okMark = cli::Green("✓");
    env.failMark = cli::Red("✗");
    env.runTimeout = configSeconds("gitops.run_timeout", env.runTimeout);
    env.lowSpeedTime = configSeconds("gitops.low_speed_time", env.lowSpeedTime);
    return env;
}

// Prints the settings to copy into the provider's webhook form. A generated secret has to be
// printed, as the user has no other copy yet; one typed by the user is replaced by a note, which
// keeps it out of the terminal output. Any provider but the three webhook ones gets the polling
// text.
void printHint(const std::string& provider, const std::string& secret, bool generated) {
    const cli::Styled secretText = generated ? secret : cli::Dim("(the secret you provided)");
    // The last path segment is the provider name, matching the endpoints serve announces: github
    // gives port 9090 and /hooks/github. The host stays a placeholder for the user to fill in.
    auto url = [](const char* p) { return cli::Cyan(fmt::format("http://<your-host>:{}/hooks/{}", kDefaultPort, p)); };
    // The receiver speaks plain HTTP; https needs a TLS front before it.
    const cli::Styled tlsNote =
        "    " + cli::Dim("(plain HTTP; for https put a TLS front before it, e.g. an ingress route)") + cli::Styled::lines("\n");
    if (provider == "github") {
        cli::print("  Configure your GitHub webhook:\n");
        cli::print("    URL:          {}\n{}", url("github"), tlsNote);
        cli::print("    Content-Type: application/json\n");
        cli::print("    Secret:       {}\n", secretText);
        cli::print("    Events:       Just the push event\n");
    } else if (provider == "gitlab") {
        cli::print("  Configure your GitLab webhook:\n");
        cli::print("    URL:          {}\n{}", url("gitlab"), tlsNote);
        cli::print("    Secret Token: {}\n", secretText);
        cli::print("    Trigger:      Push events\n");
    } else if (provider == "bitbucket") {
        cli::print("  Configure your Bitbucket webhook:\n");
        cli::print("    URL:          {}\n{}", url("bitbucket"), tlsNote);
        cli::print("    Secret:       {}\n", secretText);
        cli::print("    Trigger:      Repository push\n");
    } else {
        cli::print("  SVN polling will start when you run: {}\n", cli::Cyan("zaro gitops serve"));
    }
    // Create never generates a secret for svn, so this note only follows one of the webhook blocks
    // above.
    if (generated) cli::print("  {}\n", cli::Dim("(the secret was generated and is shown only this once)"));
}

// Checks every argument first, then adds the entry under the lock, then makes the data directory
// and prints the summary. A refused argument therefore leaves the pipeline file and the disk
// untouched.
void gitopsCreateRun(cli::Context& ctx) {
    exec::RequireRoot();
    GitOpsPipeline p;
    p.name = ctx.str("name");
    p.repoURL = ctx.str("repo");
    p.provider = ctx.str("provider");
    p.workload = ctx.str("workload");
    if (p.name.empty() || p.repoURL.empty() || p.provider.empty() || p.workload.empty())
        throw Error("--name, --repo, --provider, and --workload are required");
    // The match is exact, letter case included, because later steps here and in printHint compare
    // the provider with lower-case literals.
    const auto& valid = gitops::providers();
    if (std::find(valid.begin(), valid.end(), p.provider) == valid.end())
        throw Error(fmt::format("invalid provider {} (valid: {})", text::quote(p.provider), text::join(valid, ", ")));
    // The file stores text as UTF-8: other bytes would come back changed,
    // a name no longer naming its directory, a secret no longer its own.
    for (const char* flag : {"name", "repo", "workload", "branch", "secret"})
        if (!text::validUtf8(ctx.str(flag))) throw Error(fmt::format("--{} is not valid UTF-8", flag));
    // The name becomes a directory under /var/lib/zaro/gitops.
    if (!fs::safeComponent(p.name)) throw Error("invalid pipeline name " + text::quote(p.name));
    // Checked now so that a bad workload name is refused at the prompt and not first met by a
    // later deploy.
    withContext("invalid workload", [&] { validate::WorkloadName(p.workload); });
    // The flag already defaults to main; this also covers a branch given explicitly as an empty
    // string.
    p.branch = ctx.str("branch").empty() ? "main" : ctx.str("branch");
    // The branch check is skipped for svn, whose repositories do not follow git's rules for branch
    // names.
    if (p.provider != "svn") gitops::checkBranch(p.branch);
    p.pollInterval = ctx.integer("poll-interval");
    // An explicit 0 would leave no pause between polls, so svn gets 60 seconds, the same as the
    // flag's default. For other providers the 0 is stored as given.
    if (p.provider == "svn" && p.pollInterval == 0) p.pollInterval = 60;
    p.secret = ctx.str("secret");
    bool generated = false;
    // A webhook pipeline never ends up without a secret: 32 random bytes become 64 hex digits when
    // none was given. An svn pipeline is polled and receives no webhook, so its secret may stay
    // empty.
    if (p.provider != "svn" && p.secret.empty()) {
        p.secret = crypto::hexEncode(crypto::randomBytes(32));
        generated = true;
    }
    p.createdAt = time::format(time::now(), time::Layout::DateTimeSeconds);
    p.enabled = true;

    {
        // Held over the read, the duplicate check and the save. Without it two creates at once
        // could both pass the check, or the later save could drop the entry of the earlier one.
        // The block ends the lock before the directory is made.
        UniqueFd lock = gitops::lockPipelines();
        // Never replace a file we could not read with one holding only the new pipeline.
        std::vector<GitOpsPipeline> list = withContext("failed to load pipeline config", [&] {
            // An empty optional starts a new list; an exception leaves the block before anything
            // is saved.
            return gitops::readPipelines().value_or(std::vector<GitOpsPipeline>{});
        });
        // Keeps names unique, which matters because delete, logs and sync find a pipeline by name
        // alone and share one data directory per name.
        if (findPipeline(list, p.name)) throw Error(fmt::format("pipeline {} already exists — delete it first", text::quote(p.name)));
        list.push_back(p);
        withContext("failed to save pipeline config", [&] { gitops::saveGitOpsPipelines(list); });
    }
    // The name is used as a path part here, which is why the component check has to come earlier.
    withContext("failed to create pipeline data directory", [&] { fs::mkdirAll(gitops::dataDir(p.name), 0755); });

    cli::print("  {} GitOps pipeline '{}' created.\n", cli::Green("✓"), p.name);
    // A repository URL can carry a user name and password, so it is shown in redacted form here,
    // in the list and in a manual sync.
    cli::print("     Repo:     {}\n", cli::Cyan(gitops::redactURL(p.repoURL)));
    cli::print("     Provider: {}\n", p.provider);
    cli::print("     Branch:   {}\n", p.branch);
    cli::print("     Workload: {}\n", p.workload);
    // Says only that a secret exists. Its value appears at most once, in the hint below, and only
    // if it was generated.
    if (!p.secret.empty()) cli::print("     Secret:   {}\n", cli::Dim("(configured)"));
    if (p.provider == "svn") cli::print("     Poll:     every {}s\n", p.pollInterval);
    cli::print("\n");
    printHint(p.provider, p.secret, generated);
}

void gitopsListRun(cli::Context&) {
    auto list = pipelinesOrEmpty();
    if (list.empty()) {
        cli::print("No GitOps pipelines configured.\n");
        cli::print("  Create one with: {}\n",
                   cli::Cyan("zaro gitops create --name web --repo https://github.com/example/web.git --provider "
                             "github --branch main --workload web"));
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& p : list) {
        std::string repo = gitops::redactURL(p.repoURL);
        // Keeps the column at 50 characters: a URL of 50 is shown whole, one of 51 becomes its
        // first 47 plus three dots. Redaction comes first, so the cut cannot hide part of a
        // credential from it.
        if (repo.size() > 50) repo = repo.substr(0, 47) + "...";
        rows.push_back({p.name, p.provider, repo, p.branch, p.workload,
                        p.enabled ? cli::Green("yes") : cli::Yellow("no"), p.createdAt});
    }
    cli::PrintTable({"NAME", "PROVIDER", "REPO", "BRANCH", "WORKLOAD", "ENABLED", "CREATED"}, rows);
}

void gitopsDeleteRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string name = nameArg(ctx);
    {
        // Covers load, erase and save, so that a create or a sync recording its result in the
        // meantime is not overwritten by an older list.
        UniqueFd lock = gitops::lockPipelines();
        std::vector<GitOpsPipeline> list;
        try {
            // A failed load must stop the command here: going on with an empty list and saving it
            // would wipe pipelines that could not be read.
            list = gitops::loadGitOpsPipelines();
        } catch (const std::exception&) {
            // A start stamp that does not read has no age to show.
            throw Error("no pipelines configured");
        }
        // Removes every entry of that name, so a file edited by hand to hold two of them loses
        // both. A count of 0 throws before the save and leaves the file as it was.
        auto n = std::erase_if(list, [&](const GitOpsPipeline& p) { return p.name == name; });
        if (n == 0) throw Error(fmt::format("pipeline {} not found", text::quote(name)));
        withContext("failed to save pipeline config", [&] { gitops::saveGitOpsPipelines(list); });
    }
    // A name that is no single component (one written into the file by
    // hand) has no directory of its own to remove. A checkout left behind
    // would be what a new pipeline of the name syncs: failing to remove it fails.
    if (fs::safeComponent(name)) {
        std::string dir = gitops::dataDir(name);
        withContext("failed to remove pipeline data directory", [&] {
            // The existence test lets a pipeline be deleted even when its directory is already
            // gone.
            if (fs::lexists(dir)) fs::removeTree(dir);
        });
    }
    cli::print("  {} GitOps pipeline '{}' deleted.\n", cli::Green("✓"), name);
}

// Reads the stamp as local time and returns its age in whole seconds, formatted: 90.7 seconds
// count as 90. A stamp that does not parse gives a dash, so one bad entry cannot stop the whole
// status table.
std::string ago(const std::string& startedAt) {
    try {
        time::Time t = time::parseLocal(startedAt, time::Layout::DateTimeSeconds);
        auto d = std::chrono::duration_cast<std::chrono::seconds>(time::since(t));
        return time::formatDuration(d);
    } catch (const std::exception&) {
        return "-";
    }
}

void gitopsStatusRun(cli::Context&) {
    auto list = pipelinesOrEmpty();
    cli::print("{}\n\n", cli::Bold("=== GitOps Status ==="));
    cli::print("  Pipelines: {} configured\n", list.size());
    auto active = unitctl::unitVerb("is-active", kUnitName);
    // Needs the exact word once the trailing newline is trimmed. A substring test would also
    // accept "inactive". If the unit is not active, the listening sockets are searched for ":9090"
    // to notice a receiver started by hand; no longer port number begins with those digits, since
    // 90900 already exceeds 65535.
    if (text::trimSpace(active.output) == "active") {
        cli::print("  Server:    {}\n", cli::Green("running"));
    } else if (text::contains(net::listeningSockets().output, fmt::format(":{}", kDefaultPort))) {
        cli::print("  Server:    {} (foreground)\n", cli::Green("running"));
    } else {
        cli::print("  Server:    {}\n", cli::Yellow("stopped"));
    }
    cli::print("  Port:      {}\n\n", kDefaultPort);
    if (list.empty()) return;
    std::vector<cli::Row> rows;
    for (const auto& p : list) {
        // The last sync is optional and is read only when set. A pipeline that has not synced yet
        // gets placeholders, and both branches must fill the same seven columns as the header.
        if (p.lastSync) {
            const auto& s = *p.lastSync;
            // The commit is cut to 10 characters before escaping, so the cut cannot split an
            // escape. A shorter or empty commit passes through substr unchanged.
            rows.push_back({p.name, p.provider, p.workload, s.startedAt, cli::ColorStatus(s.status),
                            text::escapeControls(s.commit.substr(0, 10)), ago(s.startedAt)});
        } else {
            rows.push_back({p.name, p.provider, p.workload, "-", cli::Dim("never"), "-", "-"});
        }
    }
    cli::PrintTable({"NAME", "PROVIDER", "WORKLOAD", "LAST DEPLOY", "STATUS", "COMMIT", "AGO"}, rows);
}

void logsRun(cli::Context& ctx) {
    const std::string name = nameArg(ctx);
    auto limit = ctx.integer("limit");
    // 0 asks for the default of 20. A negative number would switch the limit off in the loop
    // below.
    if (limit == 0) limit = 20;
    auto list = pipelinesOrFail();
    const GitOpsPipeline* p = findPipeline(list, name);
    if (!p) throw Error(fmt::format("pipeline {} not found", text::quote(name)));
    if (p->history.empty()) {
        cli::print("No deploy history for pipeline {}.\n", text::quote(name));
        return;
    }
    cli::print("Deploy history for {}:\n\n", cli::Bold(name));
    std::vector<cli::Row> rows;
    std::int64_t shown = 0;
    // Walks from the back, so the entry stored last is printed first. With 25 entries and a limit
    // of 20 it shows entries 25 down to 6.
    for (auto it = p->history.rbegin(); it != p->history.rend() && (limit < 0 || shown < limit); ++it, ++shown) {
        // The message is text from the repository, so control characters are escaped before they
        // reach the terminal. Shortening comes first, because cutting afterwards could break an
        // escape in two.
        std::string msg = it->message.empty() ? "-" : text::escapeControls(text::ellipsis(it->message, 40, 37));
        rows.push_back({it->id, cli::ColorStatus(it->status), text::escapeControls(gitops::truncateCommit(it->commit)),
                        it->branch,
                        it->trigger, it->startedAt, it->duration.empty() ? "-" : it->duration, msg});
    }
    cli::PrintTable({"ID", "STATUS", "COMMIT", "BRANCH", "TRIGGER", "STARTED", "DURATION", "MESSAGE"}, rows);
}

void syncRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string name = nameArg(ctx);
    auto list = pipelinesOrFail();
    const GitOpsPipeline* found = findPipeline(list, name);
    if (!found) throw Error(fmt::format("pipeline {} not found", text::quote(name)));
    // A copy, so the sync works on fixed settings that do not depend on the list it was found in.
    const GitOpsPipeline p = *found;
    const gitops::SyncEnv env = syncEnv();
    cli::print("⚡ Manual sync: {}\n", cli::Bold(name));
    cli::print("  Repo:     {}\n  Branch:   {}\n  Workload: {}\n\n", gitops::redactURL(p.repoURL), p.branch, p.workload);
    // Runs without the pipeline lock held here, so a long checkout or deploy does not keep create
    // and delete waiting.
    auto result = gitops::executePipelineSync(p, "", "manual", env);
    // The list loaded before the sync may be minutes old: record the result
    // in the file as it is now, under its lock.
    try {
        UniqueFd lock = gitops::lockPipelines();
        auto now = gitops::loadGitOpsPipelines();
        for (auto& q : now) {
            // If the pipeline was deleted while the sync ran, no entry matches and nothing is
            // saved, so the deleted pipeline does not come back.
            if (q.name != name) continue;
            gitops::appendSyncHistory(q, result);
            gitops::saveGitOpsPipelines(now);
            break;
        }
    } catch (const std::exception& e) {
        // The workload has been dealt with by now, so failing to record the result only warns. The
        // outcome of the sync alone decides how the command ends.
        cli::printErr("Warning: failed to save pipeline state: {}\n", e.what());
    }
    if (result.status == "success") {
        cli::print("\n  {} Sync complete (commit: {})\n", cli::Green("✓"), gitops::truncateCommit(result.commit));
        return;
    }
    cli::print("\n  {} Sync failed: {}\n", cli::Red("✗"), text::escapeControls(result.error));
    // The details are already printed; the throw is what makes the command itself fail.
    throw Error("sync failed");
}

void serveRun(cli::Context& ctx) {
    exec::RequireRoot();
    // Writing to a connection the peer has closed raises SIGPIPE, whose default action ends the
    // process. A long-running receiver has to outlast such clients.
    exec::IgnoreBrokenPipes();
    int port = static_cast<int>(ctx.integer("port"));
    // 0 stands for the default port, so this must come before the range check, which accepts 0 as
    // well.
    if (port == 0) port = kDefaultPort;
    if (port < 0 || port > 65535) throw Error(fmt::format("invalid port {}", port));
    const gitops::SyncEnv env = syncEnv();
    auto pipelines = pipelinesOrEmpty();
    cli::print("Starting Zaro GitOps Webhook Server...\n");
    cli::print("  Port:      :{}\n  Pipelines: {}\n\n  Endpoints:\n", port, pipelines.size());
    cli::print("    POST /hooks/github    — GitHub push webhooks\n");
    cli::print("    POST /hooks/gitlab    — GitLab push webhooks\n");
    cli::print("    POST /hooks/bitbucket — Bitbucket push webhooks\n");
    cli::print("    GET  /healthz         — Health check\n\n");

    // Must be declared before the server: the request handler and the timers hold it by reference,
    // and locals are destroyed in reverse order, so the server goes first.
    gitops::Receiver receiver(pipelines, env);
    httpd::Config hc;
    hc.port = port;
    // The three limits bound how long a slow or silent client can occupy one of its few
    // connections.
    hc.readTimeout = std::chrono::seconds(30);
    hc.writeTimeout = std::chrono::seconds(60);
    hc.idleTimeout = std::chrono::seconds(120);
    // Webhooks come a few at a time: one address holds few connections, so
    // its memory (each connection's buffers and stack) stays small beside
    // its share of the body budget.
    hc.maxPerClient = gitops::kConnectionsPerAddress;
    hc.bodies = receiver.sharedBodies();
    httpd::Server server(hc, [&receiver](httpd::Request& r) { return receiver.handle(r); });
    if (!receiver.findPipelinesByProvider("svn").empty()) {
        cli::print("[{}] Starting SVN pollers for {} pipeline(s)\n", gitops::logTime(),
                   receiver.findPipelinesByProvider("svn").size());
        // The wait between cycles depends on the pipelines of each cycle: a
        // one-second tick runs a cycle once its time has come.
        auto due = std::make_shared<std::chrono::steady_clock::time_point>();
        server.every(std::chrono::milliseconds(1), std::chrono::seconds(1), [&receiver, due] {
            if (std::chrono::steady_clock::now() < *due) return;
            // The next due time is counted from the end of the cycle. One that starts at 0 s,
            // takes 20 s and returns a wait of 60 s makes the next one due at 80 s, so slow
            // repositories do not cause back-to-back polling.
            auto wait = receiver.pollOnce();
            *due = std::chrono::steady_clock::now() + wait;
        });
    }
    // Registered whether or not there are SVN pipelines, unlike the poller above.
    server.every(std::chrono::seconds(5), std::chrono::seconds(5), [&receiver] { receiver.watchOnce(); });
    // Kept apart from run so that a port already in use fails here, before the line saying the
    // server is running is printed.
    withContext("HTTP server error", [&] { server.listen(); });
    cli::print("  GitOps webhook server running on :{}. Press Ctrl+C to stop.\n", port);
    withContext("HTTP server error", [&] { server.run(); });
}

// Writes the built-in unit text and leaves enabling to the user. Running it again replaces the
// unit file, including edits made to it by hand.
void installServiceRun(cli::Context&) {
    exec::RequireRoot();
    withContext("failed to write unit file", [&] { fs::writeFileAtomic(kUnitPath, kUnitText, 0644); });
    // systemd keeps using the unit definitions it has loaded until it is told to reload, so this
    // has to follow the write.
    unitctl::daemonReload();
    cli::print("  {} Systemd service installed: {}\n", cli::Green("✓"), kUnitPath);
    cli::print("\n  Enable and start with:\n    systemctl enable --now zaro-gitops.service\n");
    cli::print("\n  View logs with:\n    journalctl -u zaro-gitops.service -f\n");
}

}  // namespace

// Builds the command tree. Run functions fetch flags by their string names, so renaming a flag
// here means changing the matching lookup in its run function; the compiler does not notice a
// mismatch.
void addGitOpsCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "gitops",
        .aliases = {"go"},
        .shortText = "GitOps continuous deployment from Git providers",
        .longText = "GitOps pipelines link a repository branch to a workload: when the branch moves, the\n"
                    "repository is checked out and the workload redeployed.\n\n"
                    "GitHub, GitLab and Bitbucket notify the receiver by webhooks; SVN repositories are polled.\n"
                    "The receiver listens on port 9090 by default and runs in production as zaro-gitops.service.",
        .example = "  zaro gitops create --name web --repo https://github.com/example/web.git --provider github "
                   "--branch main --workload web\n"
                   "  zaro gitops list\n  zaro gitops status\n  zaro gitops serve\n"
                   "  zaro gitops sync --name web\n  zaro gitops logs --name web\n  zaro gitops delete --name web",
    });
    auto& create = group.add({
        .use = "create",
        .shortText = "Create a GitOps pipeline",
        .longText = "Create a pipeline. A push on the tracked branch (webhook, or SVN polling) makes the pipeline\n"
                    "clone or pull the repository, look for a manifest in the repository root, deploy or update\n"
                    "the workload and log the result.\n\n"
                    "--secret sets the HMAC secret for webhook signature validation.",
        .run = gitopsCreateRun,
    });
    // The four flags marked required default to an empty string, which is how gitopsCreateRun
    // notices that one is missing.
    create.flags().String("name", 0, "", "Pipeline name (required)");
    create.flags().String("repo", 0, "", "Repository URL (required)");
    create.flags().String("provider", 0, "", "Git provider: github, gitlab, bitbucket, svn (required)");
    create.flags().String("branch", 0, "main", "Branch to track");
    create.flags().String("workload", 0, "", "Target workload name (required)");
    create.flags().String("secret", 0, "", "Webhook HMAC secret for signature validation");
    create.flags().Int("poll-interval", 0, 60, "SVN poll interval in seconds", cli::kNonNegative);
    group.add({.use = "list", .aliases = {"ls"}, .shortText = "List all configured GitOps pipelines", .run = gitopsListRun});
    auto& del = group.add({.use = "delete", .aliases = {"rm"}, .shortText = "Delete a GitOps pipeline", .run = gitopsDeleteRun});
    // Not marked as required, since nameArg also takes the name as a positional argument; the same
    // goes for sync and logs.
    del.flags().String("name", 0, "", "Pipeline name to delete");
    group.add({.use = "status", .shortText = "Show all pipelines with last deploy status", .run = gitopsStatusRun});
    auto& serve = group.add({
        .use = "serve",
        .shortText = "Start the webhook receiver HTTP server (foreground)",
        .longText = "Start the webhook receiver in the foreground.\n\n"
                    "Endpoints:\n"
                    "  POST /hooks/github     GitHub push webhooks\n"
                    "  POST /hooks/gitlab     GitLab push webhooks\n"
                    "  POST /hooks/bitbucket  Bitbucket push webhooks\n"
                    "  GET  /healthz          Health check\n\n"
                    "Run it as a service with:\n"
                    "  zaro gitops install-service\n"
                    "  systemctl enable --now zaro-gitops.service",
        .run = serveRun,
    });
    serve.flags().Int("port", 0, kDefaultPort, "HTTP listen port", cli::kPortOrZero);
    auto& sync = group.add({.use = "sync", .shortText = "Manually trigger a sync/deploy for a pipeline", .run = syncRun});
    sync.flags().String("name", 0, "", "Pipeline name to sync");
    auto& logs = group.add({.use = "logs", .shortText = "Show deploy history for a pipeline", .run = logsRun});
    logs.flags().String("name", 0, "", "Pipeline name");
    // The default is repeated in logsRun as the meaning of 0, so change both together.
    logs.flags().Int("limit", 0, 20, "Number of entries to show", cli::kNonNegative);
    group.add({.use = "install-service", .shortText = "Install the zaro-gitops systemd service", .run = installServiceRun});
}

}  // namespace zaro::cmd
