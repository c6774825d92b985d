// The registry group: the server, status, listing, collection and tokens.
#include <malloc.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/output.h"
#include "cmd/cas.h"
#include "cmd/groups.h"
#include "unitctl/unitctl.h"
#include "httpd/httpd.h"
#include "registry/kept.h"
#include "registry/registry.h"
#include "registry/server.h"
#include "storage/cas.h"
#include "net/link.h"

namespace zaro::cmd {

namespace {

using registry::kCASDir;
using registry::kRegistryRoot;

// Counts and sizes of the non-directories below root; entries that cannot
// be examined are skipped.
std::pair<int64_t, int64_t> countFiles(const std::string& root) {
    // Both totals live outside the try block and the callback adds to them by reference, so when a
    // walk throws partway the files already counted are still returned.
    int64_t n = 0, size = 0;
    if (!fs::isDir(root)) return {0, 0};
    try {
        fs::walk(root, [&](const std::string&, const struct stat& st) {
            if (!S_ISDIR(st.st_mode)) {
                ++n;
                // Adds the file's length in bytes, not the disk blocks it occupies, so a sparse or
                // very small file counts at its nominal size.
                size += st.st_size;
            }
            return true;
        });
    } catch (const std::exception&) {
        // An unreadable registry tree lists as empty.
    }
    return {n, size};
}

cli::Styled yesNo(bool b) { return b ? cli::Green("yes") : cli::Yellow("no"); }

// Runs the server in the foreground. Settings are read and checked first, then the directories,
// token key, manifest index and CAS store are prepared, and only then does server.listen() open
// the port. A start that fails on disk therefore ends before a client can connect.
void registryServeRun(cli::Context& ctx) {
    exec::RequireRoot();
    // Writing to a connection the client has closed raises SIGPIPE, whose default action ends the
    // process. One dropped download must not take the whole server down.
    exec::IgnoreBrokenPipes();
    // Manifest bodies (up to 10 MiB each, one per request in flight) are
    // mapped and go back to the system when freed; with the threshold
    // glibc raises after each such free, a burst would stay resident.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    registry::registryConfig cfg;
    cfg.Port = static_cast<int>(ctx.integer("port"));
    // The flag accepts 0, and here 0 means the default: "--port 0" serves on 5000, not on a port
    // picked by the system.
    if (cfg.Port == 0) cfg.Port = 5000;
    cfg.TLS = ctx.boolean("tls");
    cfg.CertFile = ctx.str("cert");
    cfg.KeyFile = ctx.str("key");
    cfg.ReadOnly = ctx.boolean("read-only");
    cfg.Public = ctx.boolean("public");
    // Zero has been replaced by now, so what passes is 1 to 65535. The check comes before the
    // directories are made, so a bad port leaves nothing behind on disk.
    if (cfg.Port < 0 || cfg.Port > 65535) throw Error(fmt::format("invalid port {}", cfg.Port));
    for (const char* sub : {"manifests", "tags", "uploads", "tokens"}) {
        std::string dir = fs::join(kRegistryRoot, sub);
        withContext([&] { return "failed to create registry directory " + dir; }, [&] { fs::mkdirAll(dir, 0755); });
    }
    // The token command gets its key from this same call, so the server and tokens signed by a
    // separate process share one key, whichever of the two runs first.
    cfg.TokenKey = registry::registryLoadOrCreateTokenKey();
    withContext("failed to index registry manifests", [&] { registry::registryBuildIndex(); });
    // This store object is used only for Init(), which has to succeed before the server starts. It
    // is not handed to srv.
    storage::CASStore cas = storage::NewCASStore(kCASDir);
    withContext("failed to initialize CAS store", [&] { cas.Init(); });
    // Must be declared before server: the request handler and the cleanup job both hold srv by
    // reference, and locals are destroyed in reverse order, so the server goes away while srv
    // still exists.
    registry::registryServer srv(cfg);

    httpd::Config hc;
    hc.port = cfg.Port;
    hc.readTimeout = std::chrono::seconds(60);
    hc.writeTimeout = std::chrono::seconds(120);
    hc.idleTimeout = std::chrono::seconds(120);
    hc.tls = cfg.TLS;
    hc.certFile = cfg.CertFile;
    hc.keyFile = cfg.KeyFile;
    httpd::Server server(hc, [&srv](httpd::Request& r) { return srv.handleRoot(r); });
    // The clock is read inside the lambda, so each run judges stalled uploads against the time of
    // that run and not against the time the job was registered.
    server.every(
        std::chrono::seconds(600), std::chrono::seconds(600), [&srv] { srv.cleanupStalledUploads(srv.clock()); },
        "upload cleanup");

    cli::print("{}\n\n", cli::Bold("=== Zaro Registry ==="));
    cli::print("  Port:      {}\n", cfg.Port);
    cli::print("  TLS:       {}\n", yesNo(cfg.TLS));
    cli::print("  Read-only: {}\n", yesNo(cfg.ReadOnly));
    cli::print("  Public:    {}\n", yesNo(cfg.Public));
    cli::print("  CAS:       {}\n\n", kCASDir);
    // TLS needs both files named; one alone is refused. This stands ahead of listen(), so no port
    // is opened without them.
    if (cfg.TLS && (cfg.CertFile.empty() || cfg.KeyFile.empty()))
        throw Error("--cert and --key are required when --tls is enabled");
    cli::print("  Listening on :{} ({})\n", cfg.Port, cfg.TLS ? "HTTPS" : "HTTP");
    cli::print("  Registry running. Press Ctrl+C to stop.\n");
    server.listen();
    server.run();
}

// The tag index of each repository; one that cannot be read fails the
// command, naming its repository.
std::map<std::string, registry::registryTagIndex> repoTags(const std::vector<std::string>& repos) {
    // Every repository passed in gets an entry, even one whose index has no tags. Callers rely on
    // this when they look up the same names with at(), which throws on a missing key.
    std::map<std::string, registry::registryTagIndex> out;
    for (const auto& repo : repos)
        out[repo] = withContext("repository " + text::quote(repo), [&] { return registry::registryLoadTags(repo); });
    return out;
}

// Gathers everything before printing the figures: files counted on disk, manifest states from the
// tag indexes, and the service state from systemd or the socket list. The repository lines at the
// end reuse the same tags map.
void registryStatusRun(cli::Context&) {
    cli::print("{}\n\n", cli::Bold("=== Registry Status ==="));
    auto repos = registry::registryListRepos();
    // Counts every file under objects, whether or not a manifest still refers to it, so blobs
    // waiting for collection are included. Total storage below is this size alone; the manifests'
    // own bytes in msize are left out.
    auto [objects, size] = countFiles(fs::join(kCASDir, "objects"));
    auto [manifests, msize] = countFiles(fs::join(kRegistryRoot, "manifests"));
    (void)msize;
    // Manifests the server no longer serves (their bytes are not their
    // digest's) are told apart, as the listing tells them; the lines below
    // stay as they are without them.
    const auto tags = repoTags(repos);
    // Holds only repositories with at least one damaged manifest, so a failed find() further down
    // means the repository has none.
    std::map<std::string, int64_t> damaged;
    int64_t damagedTotal = 0;
    for (const auto& [repo, states] : registry::registryManifestStates(tags))
        for (const auto& [digest, state] : states)
            if (state == registry::ManifestState::Damaged) {
                // States are keyed by digest, so a manifest counts once per repository however
                // many tags point at it. If "latest" and "v1" name the same damaged digest, that
                // adds 1; the same digest in a second repository makes the total 2.
                ++damaged[repo];
                ++damagedTotal;
            }
    std::string state = "stopped";
    auto active = unitctl::unitVerb("is-active", "zaro-registry.service");
    // The answer is trimmed because is-active ends its word with a newline. Any other answer, such
    // as "inactive" or "failed", falls through to the list of listening sockets, since a server
    // started by hand has no active unit.
    if (text::trimSpace(active.output) == "active") {
        state = "running";
    } else {
        auto ss = net::listeningSockets();
        if (text::contains(ss.output, ":5000")) state = "running (foreground)";
    }
    // The foreground state skips ColorStatus, which is given only the plain words "running" and
    // "stopped".
    cli::Styled shown = state == "running (foreground)" ? cli::Styled(state) : cli::ColorStatus(state);
    cli::print("  {:<20} {}\n", "Status:", shown);
    cli::print("  {:<20} {}\n", "Repositories:", repos.size());
    cli::print("  {:<20} {}\n", "Manifests:", manifests);
    if (damagedTotal > 0) cli::print("  {:<20} {}\n", "Damaged manifests:", cli::Red(std::to_string(damagedTotal)));
    cli::print("  {:<20} {}\n", "Blobs (CAS):", objects);
    cli::print("  {:<20} {}\n", "Total storage:", formatBytes(size));
    cli::print("  {:<20} {}\n", "CAS path:", kCASDir);
    cli::print("  {:<20} {}\n\n", "Registry path:", kRegistryRoot);
    // With no repositories the report ends here, without an empty heading.
    if (repos.empty()) return;
    cli::print("{}\n", cli::Bold("  Repositories:"));
    for (const auto& r : repos) {
        auto it = damaged.find(r);
        const std::size_t n = tags.at(r).Tags.size();
        if (it == damaged.end()) {
            cli::print("    {}  {} ({} tags)\n", cli::Green("●"), r, n);
        } else {
            cli::print("    {}  {} ({} tags, {} damaged)\n", cli::Red("●"), r, n, it->second);
        }
    }
}

// Prints one row per tag, or a placeholder row for a repository without tags. Rows are always
// built with six cells, the state last, because whether the STATE column is needed is known only
// after every tag has been seen.
void registryListRun(cli::Context&) {
    auto repos = registry::registryListRepos();
    if (repos.empty()) {
        cli::print("No repositories in registry.\n");
        cli::print("  Push an image with: {}\n", cli::Cyan("oras push localhost:5000/myimage:latest ./artifact"));
        return;
    }
    std::vector<cli::Row> rows;
    // A tag whose manifest the server refuses (its bytes are not its
    // digest's) is marked in a STATE column, shown only when there is one:
    // a sound registry lists as it always did.
    bool anyDamaged = false;
    const auto tags = repoTags(repos);
    const auto states = registry::registryManifestStates(tags);
    for (const auto& repo : repos) {
        const auto& idx = tags.at(repo);
        if (idx.Tags.empty()) {
            // Needs all six cells like the tag rows, since the last one may be removed from every
            // row below.
            rows.push_back({repo, "(none)", "-", "-", "-", "-"});
            continue;
        }
        for (const auto& [tag, digest] : idx.Tags) {
            std::string size = "-", created = "-";
            struct stat st;
            // SIZE is the length of the manifest file itself, not of the layers it refers to, and
            // CREATED is that file's modification time. If stat fails, both stay "-" and the tag
            // is still listed.
            if (::stat(registry::registryManifestPath(repo, digest).c_str(), &st) == 0) {
                size = formatBytes(st.st_size);
                created = time::format(time::local(time::fromTimespec(st.st_mtim)), time::Layout::DateTimeMinutes);
            }
            cli::Styled state = "-";
            // Both at() calls throw on a missing key, so this depends on registryManifestStates
            // giving a state for every tagged digest of every repository in tags. States other
            // than intact and damaged keep the "-".
            switch (states.at(repo).at(digest)) {
            case registry::ManifestState::Intact: state = "ok"; break;
            case registry::ManifestState::Damaged:
                state = cli::Red("damaged");
                anyDamaged = true;
                break;
            default: break;
            }
            rows.push_back({repo, tag, shortDigest(digest, 19), size, created, state});
        }
    }
    std::vector<std::string> headers = {"REPOSITORY", "TAG", "DIGEST", "SIZE", "CREATED"};
    if (anyDamaged) {
        headers.push_back("STATE");
    } else {
        // Drops the state cell so that each row matches the five headers. Any column added later
        // has to go before the state, or this would remove the wrong one.
        for (auto& row : rows) row.pop_back();
    }
    cli::PrintTable(headers, rows);
}

// Works by mark and sweep: take the lock, collect the names of all objects still referred to, then
// walk the objects and remove those that are neither named nor recent. A dry run follows the same
// path but only reports.
void registryGCRun(cli::Context& ctx) {
    bool dryRun = ctx.boolean("dry-run");
    cli::print("{}\n", cli::Bold("=== Registry Garbage Collection ==="));
    if (dryRun) cli::print("{}\n", cli::Yellow("  (dry run — no files will be deleted)"));
    cli::print("\n");

    storage::CASStore cas = storage::NewCASStore(kCASDir);
    std::string objects = cas.objectsDir();
    // The store's sweep lock: no ingest or registry push is between storing
    // objects and naming them while the kept set is read and applied.
    storage::StoreLock lock;
    if (fs::isDir(kCASDir)) {
        try {
            // Assigned to the variable declared outside this block, so the lock lasts through the
            // marking and the whole sweep instead of ending with the try.
            lock = cas.lockExclusive();
        } catch (const std::exception&) {
            // A real run must not delete without the lock, so the error ends it. A dry run deletes
            // nothing and carries on unlocked, which means its report may be out of date if a push
            // is under way.
            if (!dryRun) throw;
        }
    }
    // The store is shared, so names kept by the registry are joined with those from the store's
    // own manifests; leaving out either set would delete objects the other still needs. Neither
    // call is inside a try block, so an error in one ends the command before anything is removed.
    std::unordered_set<std::string> kept = storage::registryKept(kRegistryRoot, "registry gc");
    for (const auto& [d, n] : storage::strictManifestRefs(cas, "registry gc")) kept.insert(d);

    if (!fs::isDir(objects)) {
        cli::print("  CAS store not initialized. Nothing to collect.\n");
        return;
    }
    // Objects modified after the cutoff are spared. If the grace were 3600 seconds and the time
    // 10000, the cutoff would be 6400: a file dated 6400 may be swept, one dated 6401 stays.
    const int64_t cutoff = static_cast<int64_t>(::time(nullptr)) - storage::kSweepGraceSeconds;
    int64_t count = 0, freed = 0;
    // Kept apart from count, because it is set for every candidate, even one whose unlink fails.
    // The summary then says 0 blobs were removed instead of claiming none were unreferenced.
    bool any = false;
    try {
        fs::walk(objects, [&](const std::string& rel, const struct stat& st) {
            if (S_ISDIR(st.st_mode)) return true;
            std::string name = fs::baseName(rel);
            // Objects are matched by file name alone, so the kept set must hold names in exactly
            // the form used on disk. Names that start with a dot are passed over and not counted.
            if (name.empty() || name[0] == '.' || kept.count(name)) return true;
            if (st.st_mtim.tv_sec > cutoff) return true;  // a push may still name it
            any = true;
            std::string shown = shortDigest(name, 16);
            if (dryRun) {
                ++count;
                freed += st.st_size;
                cli::print("  would delete: {} ({})\n", shown, formatBytes(st.st_size));
                return true;
            }
            // Count and bytes grow only after a successful unlink. An object that cannot be
            // removed is left in place and the sweep goes on to the next.
            if (::unlink(fs::join(objects, rel).c_str()) == 0) {
                ++count;
                freed += st.st_size;
                cli::print("  {}  {} deleted ({})\n", cli::Green("✓"), shown, formatBytes(st.st_size));
            }
            return true;
        });
    } catch (const std::exception&) {
        // An unreadable registry tree lists as empty.
    }
    cli::print("\n");
    if (!any) {
        cli::print("  No unreferenced blobs found.\n");
    } else if (dryRun) {
        cli::print("  Would free {} ({} blobs)\n", formatBytes(freed), count);
    } else {
        cli::print("  Freed {} ({} blobs removed)\n", formatBytes(freed), count);
    }
}

void registryTokenRun(cli::Context& ctx) {
    std::string key = registry::registryLoadOrCreateTokenKey();
    std::string exp = ctx.str("expiry");
    // The flag already defaults to 24h, so this value matters only when an empty --expiry is
    // given.
    time::Duration d = std::chrono::hours(24);
    if (!exp.empty()) {
        d = withContext([&] { return "invalid expiry duration " + text::quote(exp); }, [&] {
            return time::parseDuration(exp);
        });
    }
    bool push = ctx.boolean("push");
    // The lifetime becomes a fixed moment, which is signed into the token as Unix seconds. Issued
    // at 1700000000 with 24h, the token carries 1700086400. The printed time is the same moment in
    // local time.
    time::Time expiry = time::add(time::nowUTC(), d);
    std::string token = registry::registrySignToken(key, push, expiry.unixSec);
    cli::print("{}\n\n", cli::Bold("=== Registry Access Token ==="));
    cli::print("  Access:  {}\n", push ? "pull,push" : "pull");
    cli::print("  Expires: {}\n\n", time::format(time::local(expiry), time::Layout::DateTimeSeconds));
    cli::print("  Token:\n  {}\n\n", cli::Cyan(token));
    cli::print("  Use with:\n");
    cli::print("    export REGISTRY_TOKEN={}\n", text::quote(token));
    cli::print("    oras login localhost:5000 --username token --password $REGISTRY_TOKEN\n");
}

}  // namespace

// The name, alias and short description are repeated in root.cpp: the lazy table needs "registry"
// and "reg" to find this function, and the root help shows its own copy of the description. Change
// them together.
void addRegistryCommands(cli::Command& root) {
    auto& reg = root.add({
        .use = "registry",
        .aliases = {"reg"},
        .shortText = "OCI-compliant container registry backed by Cairn CAS",
        .longText = "Manage the built-in OCI Distribution Spec compliant container registry.\n\n"
                    "The registry stores all blobs in Cairn CAS — the SHA-256 digest IS\n"
                    "the CAS address. Manifests and tags are indexed alongside the CAS store.",
        .example = "  zaro registry serve\n"
                   "  zaro registry serve --port 5000 --tls --cert /etc/zaro/certs/reg.pem --key /etc/zaro/certs/reg.key\n"
                   "  zaro registry list\n"
                   "  zaro registry status\n"
                   "  zaro registry gc --dry-run\n"
                   "  zaro registry token",
    });
    auto& serve = reg.add({.use = "serve",
                           .shortText = "Start the OCI registry server (foreground)",
                           .longText = "Start the OCI Distribution Spec compliant registry server.\n\n"
                                       "For production use, run as a systemd service:\n"
                                       "  systemctl enable --now zaro-registry.service",
                           .run = registryServeRun});
    // Flag names and types declared here must agree with what registryServeRun reads through ctx;
    // nothing at compile time ties the two together.
    serve.flags().Int("port", 0, 5000, "Listen port", cli::kPortOrZero);
    serve.flags().Bool("tls", 0, false, "Enable TLS");
    serve.flags().String("cert", 0, "", "TLS certificate file");
    serve.flags().String("key", 0, "", "TLS key file");
    serve.flags().Bool("read-only", 0, false, "Read-only mode (pull only)");
    // Anonymous pull is on by default, so requiring credentials for reads takes an explicit
    // --public=false.
    serve.flags().Bool("public", 0, true, "Allow anonymous pull");
    reg.add({.use = "status", .shortText = "Show registry status and statistics", .run = registryStatusRun});
    reg.add({.use = "list", .aliases = {"ls"}, .shortText = "List all repositories and their tags", .run = registryListRun});
    auto& gc = reg.add({.use = "gc", .shortText = "Garbage collect unreferenced registry blobs", .run = registryGCRun});
    gc.flags().Bool("dry-run", 0, false, "Show what would be deleted without deleting");
    auto& token = reg.add({.use = "token",
                           .shortText = "Generate a registry access token",
                           .longText = "Generate a bearer token for authenticating with the registry.\n\n"
                                       "Tokens are HMAC-SHA256 signed and include an expiration time.\n"
                                       "Use --push to generate a token with push (write) access.",
                           .run = registryTokenRun});
    token.flags().Bool("push", 0, false, "Generate token with push (write) access");
    token.flags().String("expiry", 0, "24h", "Token expiry duration (e.g. 24h, 7d)");
}

}  // namespace zaro::cmd
