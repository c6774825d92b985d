// cas analytics and the retention commands.
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/cas.h"
#include "storage/cas.h"
#include "storage/paths.h"
#include "storage/retention.h"

namespace zaro::cmd {

// The width is half the percentage, so a full bar is 50 blocks: 1 of 3 blobs is 33.3%, which gives
// 16.7, cut to 16 blocks. total must be above zero, since 0/0 gives a NaN that has no defined
// conversion to int; casAnalytics prints "(no blobs)" instead of calling this for an empty store.
void printDistBar(const std::string& label, int64_t count, int64_t total) {
    double pct = static_cast<double>(count) / static_cast<double>(total) * 100;
    int width = static_cast<int>(pct * 0.5);
    // A group that has blobs still gets one block, so it can be told from an empty one: 1 of 1000
    // is 0.1%, whose width would be cut to 0.
    if (count > 0 && width == 0) width = 1;
    std::string bar;
    // The block is several bytes in UTF-8, so it is appended as a string; the repeat constructor
    // of std::string takes a single char.
    for (int i = 0; i < width; ++i) bar += "█";
    cli::print("{} {:5d} ({:5.1f}%) {}\n", label, count, pct, cli::Cyan(bar));
}

namespace {

// Takes one report from the store and prints it section by section. The report is computed before
// the first line goes out, so a failed analysis leaves no half-printed output.
void casAnalytics(cli::Context&) {
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    storage::AnalyticsReport r = withContext("analytics failed", [&] { return store.Analytics(); });
    cli::print("{}\n\n", cli::Bold("=== CAS Store Analytics ==="));
    cli::print("{}\n", cli::Bold("Store Overview"));
    cli::print("  {:<30} {}\n", "Total blobs:", r.TotalBlobs);
    cli::print("  {:<30} {}\n", "Total blob size:", formatBytes(r.TotalBlobSize));
    cli::print("  {:<30} {}\n", "Unique blobs:", r.UniqueBlobs);
    cli::print("  {:<30} {}\n\n", "Total references:", r.TotalReferences);
    cli::print("{}\n", cli::Bold("Deduplication"));
    cli::print("  {:<30} {:.2f}x\n", "Dedup ratio:", r.DedupRatio);
    cli::print("  {:<30} {}\n", "Actual storage used:", formatBytes(r.TotalBlobSize));
    cli::print("  {:<30} {}\n", "Without dedup would use:", formatBytes(r.WithoutDedupSize));
    // The percentage is taken of the size without dedup, not of the size in use: saving 100 bytes
    // where 400 would have been needed shows 25.0%. With nothing saved the division is skipped.
    if (r.StorageSavings > 0) {
        cli::print("  {:<30} {} ({:.1f}%)\n", "Storage savings:", cli::Green(formatBytes(r.StorageSavings)),
                   static_cast<double>(r.StorageSavings) / static_cast<double>(r.WithoutDedupSize) * 100);
    } else {
        cli::print("  {:<30} {}\n", "Storage savings:", "0 B");
    }
    cli::print("\n{}\n", cli::Bold("Blob Size Distribution"));
    // Keeps the division in printDistBar away from a zero total.
    if (r.TotalBlobs < 1) {
        cli::print("  (no blobs)\n");
    } else {
        const auto& d = r.Distribution;
        // The five labels are padded by hand to the same visible width, because printDistBar
        // prints them without a field width; a changed label needs the same padding to keep the
        // columns in line.
        printDistBar("  < 1 KiB  (tiny)  ", d.Tiny, r.TotalBlobs);
        printDistBar("  1–64 KiB (small) ", d.Small, r.TotalBlobs);
        printDistBar("  64K–1M   (medium)", d.Medium, r.TotalBlobs);
        printDistBar("  1–100M   (large) ", d.Large, r.TotalBlobs);
        printDistBar("  > 100M   (huge)  ", d.Huge, r.TotalBlobs);
    }
    cli::print("\n");
    if (!r.ManifestStats.empty()) {
        cli::print("{}\n", cli::Bold("Manifests"));
        for (const auto& m : r.ManifestStats)
            cli::print("  {} {} blobs  {} total  {} unique\n", text::padRight(m.Name + " (" + m.RefFile + ")", 40), m.BlobCount,
                       formatBytes(m.TotalSize), formatBytes(m.UniqueSize));
        cli::print("\n");
    }
    if (!r.TopBlobs.empty()) {
        cli::print("{}\n", cli::Bold("Top Referenced Blobs (highest dedup value)"));
        // Raised before it is printed, so ranks start at 1.
        int i = 0;
        for (const auto& b : r.TopBlobs)
            cli::print("  {:2d}. {}  {}  {} refs\n", ++i, shortDigest(b.Digest, 16), formatBytes(b.Size), b.RefCount);
        cli::print("\n");
    }
}

// Shared by show, set and run, so the three work on the same file when --config is left out. An
// empty --config counts as left out.
std::string configPath(cli::Context& ctx) {
    const std::string& p = ctx.str("config");
    return p.empty() ? storage::kRetentionConfigPath : p;
}

// The policy file; nothing when there is none. One that is there but
// cannot be read fails: it is never taken for no policy.
std::optional<storage::RetentionConfig> loadPolicy(const std::string& path) {
    // An absent path is the one case that gives nothing. A failure while loading is thrown on,
    // with the path in its message, so that set does not write defaults over a damaged file.
    if (!fs::lexists(path)) return std::nullopt;
    return withContext("cannot read the retention policy " + path, [&] { return storage::loadRetentionConfig(path); });
}

// Why the reader refuses the policy's limits, by key; empty when it takes them.
std::vector<std::pair<const char*, std::string>> limitFaults(const storage::RetentionPolicy& p) {
    // Each limit has its own try block, so a bad max_age does not hide a bad max_size. The parsed
    // values are dropped; what matters here is whether the parser throws and what it says.
    std::vector<std::pair<const char*, std::string>> out;
    try {
        storage::parseMaxAge(p.MaxAge);
    } catch (const std::exception& e) {
        out.emplace_back("max_age", e.what());
    }
    try {
        storage::parseMaxSize(p.MaxSize);
    } catch (const std::exception& e) {
        out.emplace_back("max_size", e.what());
    }
    return out;
}

// Builds the error and leaves throwing to the caller. Two faults end up in one message: "invalid
// retention policy in <path>: max_age: <reason>; max_size: <reason>".
Error invalidPolicy(const std::string& path, const std::vector<std::pair<const char*, std::string>>& faults) {
    std::vector<std::string> lines;
    for (const auto& f : faults) lines.push_back(std::string(f.first) + ": " + f.second);
    return Error("invalid retention policy in " + path + ": " + text::join(lines, "; "));
}

// A missing policy is a normal answer here: it prints how to set one and returns without an error.
// A policy with refused limits is printed in full first and then fails the command, so the user
// sees the values as well as the reasons.
void retentionShow(cli::Context& ctx) {
    std::string path = configPath(ctx);
    cli::print("{}\n", cli::Bold("=== CAS Retention Policy ==="));
    // Printed ahead of the load, so the path is on screen even if reading the file then fails.
    cli::print("  Config: {}\n\n", path);
    auto cfg = loadPolicy(path);
    if (!cfg) {
        cli::print("  No retention policy configured.\n\n  Set one with:\n"
                   "    zaro cas retention set --max-age 30d\n    zaro cas retention set --max-size 10G\n");
        return;
    }
    const auto& p = cfg->Retention;
    auto faults = limitFaults(p);
    // A limit the reader refuses is shown as it stands, marked, never as no limit.
    auto limit = [&faults](const char* key, const std::string& value) {
        // The keys are plain char pointers, so one side is made a string_view to compare the text
        // and not the addresses. The keys passed in below must match those limitFaults uses, or a
        // refused limit would be shown without its mark.
        for (const auto& f : faults)
            if (std::string_view(f.first) == key) return value + " (invalid)";
        return storage::valueOrDisabled(value);
    };
    cli::print("  {:<20} {}\n", "Max age:", limit("max_age", p.MaxAge));
    cli::print("  {:<20} {}\n", "Max size:", limit("max_size", p.MaxSize));
    cli::print("  {:<20} {}\n", "Min copies:", p.MinCopies);
    cli::print("  {:<20} {}\n", "Schedule:", storage::valueOrDisabled(p.Schedule));
    if (!faults.empty()) throw invalidPolicy(path, faults);
}

// Loads the stored policy or the defaults, lays the given flags over it, checks the result and
// then saves it. Settings without a flag keep their stored value, and each failure before the save
// leaves the file as it was.
void retentionSet(cli::Context& ctx) {
    std::string path = configPath(ctx);
    // No policy yet: the defaults, which the flags change.
    storage::RetentionConfig cfg = loadPolicy(path).value_or(storage::RetentionConfig{
        .Retention = {.MaxAge = "", .MaxSize = "", .MinCopies = 1, .Schedule = "daily"}});
    auto& p = cfg.Retention;
    // The new value is parsed before it is taken, so the error names the flag and not the policy
    // file. An empty value counts as not given and leaves the stored limit alone.
    if (const auto& v = ctx.str("max-age"); !v.empty()) {
        withContext("invalid --max-age", [&] { storage::parseMaxAge(v); });
        p.MaxAge = v;
    }
    if (const auto& v = ctx.str("max-size"); !v.empty()) {
        withContext("invalid --max-size", [&] { storage::parseMaxSize(v); });
        p.MaxSize = v;
    }
    // Asks whether the flag was given, because its default is 1: without this, setting just
    // --max-age would turn a stored 3 back into 1.
    if (ctx.changed("min-copies")) p.MinCopies = ctx.integer("min-copies");
    if (const auto& v = ctx.str("schedule"); !v.empty()) p.Schedule = v;
    // A hand-written limit the reader refuses is not written back as if it were one.
    if (auto faults = limitFaults(p); !faults.empty()) throw invalidPolicy(path, faults);
    withContext("failed to save retention config", [&] { storage::saveRetentionConfig(path, cfg); });
    cli::print("{} Retention policy saved to {}\n", cli::Green("✓"), path);
    cli::print("  Max age:    {}\n", storage::valueOrDisabled(p.MaxAge));
    cli::print("  Max size:   {}\n", storage::valueOrDisabled(p.MaxSize));
    cli::print("  Min copies: {}\n", p.MinCopies);
    cli::print("  Schedule:   {}\n", storage::valueOrDisabled(p.Schedule));
}

void retentionRun(cli::Context& ctx) {
    std::string path = configPath(ctx);
    bool confirm = ctx.boolean("confirm");
    auto loaded = loadPolicy(path);
    // Unlike show, which prints a hint and succeeds, run fails without a policy, so a script
    // notices that nothing was evaluated.
    if (!loaded) throw Error("no retention policy configured. Set one first:\n  zaro cas retention set --max-age 30d");
    storage::RetentionConfig cfg = *loaded;
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    cli::print("{}\n", cli::Bold("=== CAS Retention Execution ==="));
    if (!confirm) cli::print("{}\n", cli::Yellow("  (dry run — no files will be deleted, use --confirm to delete)"));
    cli::print("\n");
    storage::RetentionResult r = withContext("retention run failed", [&] {
        // The second argument asks for a dry run, so it is the opposite of confirm. Dropping the
        // negation would delete blobs by default.
        return store.ApplyRetention(cfg.Retention, !confirm);
    });
    if (r.Candidates.empty()) {
        cli::print("  No blobs to clean up. Store is within policy limits.\n");
        return;
    }
    // Read once, so the ages in the list are measured from the same instant.
    auto now = std::chrono::system_clock::now();
    for (const auto& c : r.Candidates) {
        if (confirm) {
            cli::print("  {}  deleted: {}  {}\n", cli::Green("✓"), shortDigest(c.Digest, 16), formatBytes(c.Size));
        } else {
            // Age, references and reason are shown in the dry run, where the user still has to
            // decide. The age is cut to whole hours: 260000 seconds shows as "72h0m0s".
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - c.ModTime).count();
            cli::print("  would delete: {}  {}  age={}  refs={}  ({})\n", shortDigest(c.Digest, 16),
                       formatBytes(c.Size), hoursAge(age), c.RefCount, c.Reason);
        }
    }
    cli::print("\n");
    if (confirm) {
        // After a real run the count is what the store reports as deleted; the dry run below
        // counts the candidates instead.
        cli::print("Freed: {} ({} blobs deleted)\n", formatBytes(r.TotalFreed), r.TotalDeleted);
    } else {
        cli::print("Would free: {} ({} blobs)\n\nRun with --confirm to execute.\n", formatBytes(r.TotalFreed),
                   r.Candidates.size());
    }
}

}  // namespace

void addCasAnalyticsCommands(cli::Command& cas) {
    cas.add({.use = "analytics",
             .shortText = "Show detailed CAS store analytics",
             .longText = "Analyze the CAS store for deduplication efficiency, size distribution,\n"
                         "and per-manifest breakdowns.",
             .run = casAnalytics});
    // The returned reference is the parent for show, set and run, which are added to it and not to
    // cas.
    auto& ret = cas.add({
        .use = "retention",
        .shortText = "Manage CAS retention policies",
        .longText = "Configure and run retention policies for automatic CAS blob cleanup.\n\n"
                    "Retention policies control how long unreferenced blobs are kept and\n"
                    "the maximum total store size.",
        .example = "  zaro cas retention show\n  zaro cas retention set --max-age 30d\n"
                   "  zaro cas retention set --max-size 10G\n  zaro cas retention run\n"
                   "  zaro cas retention run --confirm",
    });
    auto& show = ret.add({.use = "show", .shortText = "Show current retention policy", .run = retentionShow});
    // configPath reads "config" by name, so each of the three subcommands declares the flag
    // itself.
    show.flags().String("config", 0, "", "Path to retention config (default: /etc/zaro/cas-retention.yaml)");
    auto& set = ret.add({.use = "set", .shortText = "Set retention policy parameters", .run = retentionSet});
    set.flags().String("max-age", 0, "", "Max age for unreferenced blobs (e.g. 30d, 12h)");
    set.flags().String("max-size", 0, "", "Max total CAS store size (e.g. 10G, 500M)");
    set.flags().Int("min-copies", 0, 1, "Minimum reference count to protect a blob", cli::kNonNegative);
    set.flags().String("schedule", 0, "", "Auto-run schedule (e.g. daily, weekly)");
    set.flags().String("config", 0, "", "Path to retention config");
    auto& run = ret.add({.use = "run",
                         .shortText = "Execute retention policy",
                         .longText = "Evaluate and execute the retention policy. By default this is a dry-run\n"
                                     "showing what would be deleted. Use --confirm to actually delete blobs.",
                         .run = retentionRun});
    // The default must stay false: retentionRun takes a missing --confirm as a dry run.
    run.flags().Bool("confirm", 0, false, "Actually delete (default is dry-run)");
    run.flags().String("config", 0, "", "Path to retention config");
}

}  // namespace zaro::cmd
