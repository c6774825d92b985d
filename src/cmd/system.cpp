// The `system` group: host information and health, the update notice,
// backup, restore and reset of the platform, its mode and kernel hardening.
#include "cmd/system.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "base/archive.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/root.h"
#include "system/system.h"
#include "tune/tune.h"

namespace zaro::cmd {

namespace {



// Rows of one group padded to the group's widest label plus two spaces.
std::string alignedGroup(const std::vector<std::pair<std::string, std::string>>& rows) {
    // Starting from zero, an empty group gives an empty string. The width is the longest label in
    // characters, not bytes, and belongs to this group alone: in the group with "  Hostname:" that
    // label is the widest at 11, so every value there starts after 13 columns, while "  Memory
    // Available:" with 19 puts the values of its group after 21.
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, text::runeCount(r.first));
    std::string out;
    for (const auto& [label, value] : rows) out += text::padRight(label, width + 2) + value + "\n";
    return out;
}

// Prints one row per check and keeps a single flag for the closing line. A failed check changes
// only the text: it throws nothing here and does not stop the rows after it from being printed.
void systemHealthRun(cli::Context&) {
    cli::out() << "⚡ Zaro Platform Health Check\n" << cli::ruleLine(50) << "\n";
    bool all = true;
    for (const auto& c : system::runHealthChecks()) {
        // Once false this stays false, so one failed check anywhere in the list decides the
        // closing message even if later ones pass.
        all = all && c.passed;
        cli::out() << "  " << (c.passed ? "✅" : "❌") << "  " << text::padRight(c.name, 22) << " " << c.message << "\n";
    }
    cli::out() << "\n";
    if (all) {
        cli::out() << "  All systems operational.\n";
    } else {
        cli::out() << "  Some checks failed. Review the items marked ❌ above.\n";
    }
}

// Makes no request and compares no versions: it prints the values built into this binary and tells
// the user where to look.
void systemUpdateRun(cli::Context&) {
    cli::out() << cli::Bold("=== Zaro Update Check ===") << "\n\n";
    cli::out() << "  Current version: " << Version << "\n";
    cli::out() << "  Build date:      " << BuildDate << "\n";
    cli::out() << "  Git commit:      " << GitCommit << "\n\n";
    cli::out() << "  Check https://zaro.dev/releases for updates.\n";
    cli::out() << "  Or use your package manager: apt update && apt upgrade zaro\n";
}

// Collects the sources first and creates an archive only if there are some. The stem is taken from
// the clock once, so the name announced before the work and the name handed to createBackup come
// from the same moment.
void systemBackupRun(cli::Context&) {
    std::string stem = system::backupStem(::time(nullptr));
    // Done before the sources are known, so the directory exists afterwards even when there turns
    // out to be nothing to back up.
    withContext("failed to create backup directory", [&] { fs::mkdirAll(system::kBackupDir, 0755); });
    cli::out() << cli::Bold("=== Zaro Platform Backup ===") << "\n\n";
    auto sources = system::backupSources();
    for (const auto& s : sources) cli::out() << s.line << "\n";
    if (sources.empty()) {
        cli::out() << "  No Zaro configuration found to back up.\n";
        return;
    }
    // Flushed so that the line is visible while the archive is being written, not only after it.
    cli::out() << "\n  Creating backup: " << system::kBackupDir << "/" << stem << ".tar.gz\n" << std::flush;
    std::string path = system::createBackup(system::kBackupDir, stem, sources,
                                            [](const std::string& line) { cli::out() << line << "\n"; });
    // The size is an extra: if stat fails, only that line is dropped, and the backup is still
    // reported because createBackup has already returned its path.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) cli::out() << "  Backup size: " << formatBytes(st.st_size) << "\n";
    cli::out() << "\n  " << cli::checkMark() << "  Backup created: " << path << "\n";
}

// Works in a fixed order: take the lock, spool the file, check every member, check the space,
// print the listing, and only then clear leftovers and extract. A failure in any step before the
// leftovers are cleared leaves the platform's files as they were, so new checks belong above that
// point.
void systemRestoreRun(cli::Context& ctx) {
    const std::string& file = ctx.args[0];
    // Tested ahead of the lock, so a mistyped path fails at once and does not wait for another run
    // to end.
    if (!fs::exists(file)) throw Error("backup file not found: " + file);
    cli::out() << cli::Bold("=== Zaro Platform Restore ===") << "\n\n";
    cli::out() << "  Restoring from: " << file << "\n\n  Archive contents:\n" << std::flush;
    // The descriptor lives until this function returns or throws, so spooling, checking and
    // extracting all happen under one lock. The callback flushes its line because the wait that
    // follows can be long.
    UniqueFd lock = system::lockRestore([] { cli::out() << "  Waiting for a restore or reset that is running...\n" << std::flush; });
    // Every member is checked, and the whole compressed stream, before
    // anything is written; the bytes checked are the bytes extracted (kept
    // in memory up to a cap, past it in a nameless file beside the backups).
    withContext("failed to read backup", [&] { fs::mkdirAll(system::kBackupDir, 0755); });
    archive::Spool spool(file, system::kRestoreSpoolBytes, system::kBackupDir);
    // Carries the space error past the listing: it is filled in below and thrown only after the
    // member names have been printed. An archive that fails the checks throws straight away,
    // before any name is shown.
    std::optional<std::string> noRoom;
    {
        // Lives only in this block, so whatever it gathered about the members is released before
        // the listing and the extraction. It must see each member through add, then finish, before
        // checkSpace is asked.
        system::RestoreCheck check;
        try {
            archive::list(spool, system::restoreMemberRefusal, system::restoreLimits(),
                          [&](const archive::Member& m) { check.add(m); });
            check.finish();
        } catch (const std::exception& e) {
            // The message can quote text from the archive, so control characters are escaped
            // before it reaches the terminal.
            throw Error(std::string("failed to read backup: ") + text::escapeControls(e.what()));
        }
        // Refused (after the listing) while nothing is written: a restore
        // that ran out of room half-way would leave the zones part old, part new.
        try {
            check.checkSpace();
        } catch (const std::exception& e) {
            noRoom = std::string("restore failed: ") + text::escapeControls(e.what());
        }
    }
    // The listing is printed from a second read of the checked bytes, a
    // member at a time: no list of every name is held for it.
    try {
        // Reads the spooled bytes and not the named file again, so a file changed in the meantime
        // cannot make the listing differ from what was checked. The same refusal rule and limits
        // apply as in the first pass; blank names are left out of the output.
        archive::list(spool.path(), system::restoreMemberRefusal, system::restoreLimits(), [](const archive::Member& m) {
            if (!text::trimSpace(m.name).empty()) cli::out() << "    " << text::escapeControls(m.name) << "\n";
        });
    } catch (const std::exception& e) {
        throw Error(std::string("failed to read backup: ") + text::escapeControls(e.what()));
    }
    cli::out() << std::flush;
    // Comes after the flush, so the whole listing is out before the error is reported.
    if (noRoom) throw Error(*noRoom);
    cli::out() << "\n  Extracting...\n" << std::flush;
    try {
        // Runs only once the archive has passed every check, and before extraction, so files from
        // an earlier interrupted run are cleared before this one starts writing. Nothing is
        // printed when the count is zero.
        if (int n = system::removeRestoreLeftovers(); n > 0) {
            cli::out() << "  Removed " << n << " file(s) left by an interrupted restore\n";
        }
        // Extracts with the root directory as the base, from the same spool that was checked and
        // listed.
        archive::extract(spool.path(), "/", system::restoreOptions());
    } catch (const std::exception& e) {
        // An error from here can come after some files were written. The space refusal above uses
        // the same "restore failed" prefix, so the prefix alone does not tell whether extraction
        // had begun.
        throw Error(std::string("restore failed: ") + text::escapeControls(e.what()));
    }
    cli::out() << "\n  " << cli::checkMark() << "  Restore complete.\n";
    cli::out() << "  You may need to reload services: systemctl daemon-reload\n";
}

// Without --confirm this only prints what a reset would do and returns normally, so the plain
// command is harmless to run.
void systemResetRun(cli::Context& ctx) {
    if (!ctx.boolean("confirm")) {
        cli::out() << cli::Red(cli::Bold("⚠️  WARNING: Zaro Platform Reset")) << "\n\n";
        cli::out() << "  This will:\n"
                  << "    • Stop all Zaro workloads (containers, VMs, services)\n"
                  << "    • Remove all Zaro-managed systemd units\n"
                  << "    • Reset /etc/zaro/ to default configuration\n"
                  << "    • Clear state metadata in /var/lib/zaro/state/\n\n"
                  << "  CAS objects in /var/lib/zaro/cas/ will NOT be removed.\n\n"
                  << "  To proceed, run:\n"
                  << "    zaro system reset --confirm\n";
        return;
    }
    cli::out() << cli::Bold("=== Zaro Platform Reset ===") << "\n\n" << std::flush;
    // Each line is flushed as it arrives, so the steps already done remain visible if a later one
    // throws; the completion line is then not reached.
    system::resetPlatform([](const std::string& line) { cli::out() << line << "\n" << std::flush; });
    cli::out() << "\n  " << cli::checkMark() << "  Platform reset complete.\n";
}

// With no argument the mode is read and shown, which asks for no root; only the path that writes
// calls RequireRoot.
void systemModeRun(cli::Context& ctx) {
    if (ctx.args.empty()) {
        std::string mode = system::readMode();
        cli::out() << cli::Bold("⚡ Zaro System Mode") << "\n" << cli::ruleLine(40) << "\n";
        cli::out() << "  Current mode: " << cli::Bold(mode) << "\n";
        return;
    }
    exec::RequireRoot();
    // The normalized form is what is stored and echoed, not the word as typed.
    std::string mode = system::normalizeMode(ctx.args[0]);
    system::writeMode(mode);
    cli::out() << "  " << cli::checkMark() << "  System mode set to: " << cli::Bold(mode) << "\n";
}

// Compares each setting of the config with the running kernel, writes those that differ and
// reports one row per setting. Root is required before anything else, for a dry run too.
void systemHardenRun(cli::Context& ctx) {
    exec::RequireRoot();
    bool dryRun = ctx.boolean("dry-run");
    const std::string& profile = ctx.str("profile");
    // The match is exact, so "Production" is refused. Past this point a profile that is not
    // "development" can only be "production", which the dev flag below relies on.
    if (profile != "production" && profile != "development") {
        throw Error("invalid profile: " + profile + " (use 'production' or 'development')");
    }
    std::string path = system::findHardeningConf(system::hardeningConfCandidates());
    if (path.empty()) throw Error("hardening config not found. Ensure 90-torvane-hardening.conf is installed");
    std::vector<system::sysctlSetting> settings = withContext("failed to parse hardening config", [&] {
        return system::parseSysctlConf(path);
    });
    cli::out() << cli::Bold("⚡ Zaro System Hardening") << "\n" << cli::ruleLine(60) << "\n";
    cli::out() << "  Profile:  " << profile << "\n";
    cli::out() << "  Config:   " << path << "\n";
    if (dryRun) cli::out() << "  Mode:     " << cli::Yellow("DRY RUN (no changes will be applied)") << "\n";
    cli::out() << "\n";

    // Applied counts settings that already had the target value as well as those written now. With
    // five settings, two already right, one written, one skipped for development and one refused,
    // the summary reads Applied: 3, Skipped: 1, Failed: 1.
    int applied = 0, skipped = 0, failed = 0;
    std::vector<cli::Row> table{
        {"  " + cli::Bold("SETTING"), cli::Bold("CURRENT"), cli::Bold("TARGET"), cli::Bold("STATUS")}};
    bool dev = profile == "development";
    // One deadline for all the reads and writes: a sysctl that never answers
    // costs seconds in all, not a time limit per setting.
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& s : settings) {
        // Values of several words (a port range, buffer sizes) are compared
        // word by word and shown with single spaces: the kernel separates
        // them by tabs, which would also split the table's columns.
        std::string current = system::sysctlWords(system::getSysctlValue(s.Key, deadline));
        // Normalized for comparison and display only: the write below passes the value as the
        // config gave it.
        std::string target = system::sysctlWords(s.Value);
        cli::Styled status;
        // Tested first, so under the development profile a key in this set is shown as skipped
        // even if its current value already matches the target.
        if (dev && system::hardeningDevSkipKeys().count(s.Key)) {
            status = cli::Yellow("skipped (dev)");
            ++skipped;
        } else if (current == target) {
            status = cli::Green("✓ already set");
            ++applied;
        } else if (dryRun) {
            // Taken before the branch that writes, which is what keeps a dry run from changing
            // anything. It raises no counter, as the summary is not printed in that mode.
            status = cli::Cyan("would change");
        } else if (tune::sysctlWrite(s.Key, s.Value, deadline).ok()) {
            status = cli::Green("✓ applied");
            ++applied;
        } else {
            // A refused write is recorded and the loop goes on, so one failure does not keep the
            // remaining settings from being tried.
            status = cli::Red("✗ failed");
            ++failed;
        }
        // The current value was read before any write, so a row marked as applied shows the old
        // value beside the target.
        table.push_back({"  " + s.Key, current, target, status});
    }
    // The table is printed in one go after the loop, so no row appears while settings are still
    // being read and written.
    cli::printColumns(table);
    cli::out() << "\n";
    if (dryRun) {
        cli::out() << "  Dry run complete. No changes were made.\n";
        return;
    }
    cli::out() << fmt::format("  Applied: {}  Skipped: {}  Failed: {}\n\n", applied, skipped, failed);
    if (failed > 0) {
        cli::print("  {}  Hardening complete with {} failures.\n", cli::Yellow("⚠"), failed);
    } else {
        cli::out() << "  " << cli::checkMark() << "  Hardening complete.\n";
    }
}

}  // namespace

// Serves `system info` and also the `status` shortcut, which reaches it by its command path. JSON
// and YAML are built from the same value; an output format other than those two gets the text
// form.
void systemInfoRun(cli::Context&) {
    auto info = system::collectSystemInfo({Version, BuildDate, GitCommit});
    const std::string& format = cli::globals().outputFormat;
    if (format == "json") {
        cli::PrintJSON(system::systemInfoValue(info));
        return;
    }
    if (format == "yaml") {
        cli::PrintYAML(system::systemInfoValue(info));
        return;
    }
    // The text is gathered in one string and written once. Each group is aligned separately, so
    // the value columns of different groups need not line up.
    std::string out = "⚡ Zaro Platform Information\n" + cli::ruleLine(50) + "\n";
    out += alignedGroup({{"  Version:", info.Version},
                         {"  Build Date:", info.BuildDate},
                         {"  Git Commit:", info.GitCommit},
                         {"  Compiler:", info.Compiler},
                         {"  Platform:", info.Platform}});
    out += "\n" + alignedGroup({{"  Hostname:", info.Hostname},
                                {"  OS:", info.OS},
                                {"  Kernel:", info.Kernel},
                                {"  Arch:", info.Arch}});
    out += "\n" + alignedGroup({{"  CPU:", info.CPU},
                                {"  CPU Cores:", std::to_string(info.CPUCores)},
                                {"  Memory Total:", info.MemoryTotal},
                                {"  Memory Available:", info.MemoryAvail}});
    out += "\n" + alignedGroup({{"  Disk (/):", info.Disk}, {"  Uptime:", info.Uptime}});
    cli::out() << out << std::flush;
}

// Builds the group and ties each word to its action. Where a command has flags, the reference
// returned by add is kept so they are attached to the registered command; their names must match
// the ones its action asks the context for.
void addSystemCommands(cli::Command& root) {
    auto& sys = root.add({
        .use = "system",
        .shortText = "System information and maintenance",
        .longText = "Platform-level system commands for information, health checks,\n"
                    "updates, backup/restore, and factory reset.",
    });
    // The `status` shortcut looks this up as "system info", so renaming either word makes that
    // shortcut fail with an unknown command error.
    sys.add({.use = "info", .shortText = "Show platform information", .run = systemInfoRun});
    sys.add({.use = "health", .shortText = "Run platform health checks", .run = systemHealthRun});
    sys.add({.use = "update", .shortText = "Check for Zaro platform updates", .run = systemUpdateRun});
    sys.add({.use = "backup", .shortText = "Backup platform configuration and state", .run = systemBackupRun});
    // Exactly one argument is demanded here, and systemRestoreRun depends on it: it reads the
    // first argument without checking that there is one.
    sys.add({.use = "restore [backup-file]",
             .shortText = "Restore platform from backup",
             .args = cli::exactArgs(1),
             .run = systemRestoreRun});
    auto& reset = sys.add({.use = "reset", .shortText = "Factory reset the Zaro platform", .run = systemResetRun});
    reset.flags().Bool("confirm", 0, false, "Confirm the reset (required)");
    auto& harden = sys.add({.use = "harden",
                            .shortText = "Apply TorvaneLinux sysctl hardening profile",
                            .longText = "Apply kernel security hardening based on the TorvaneLinux sysctl profile.\n\n"
                                        "Reads 90-torvane-hardening.conf and applies each setting with sysctl.\n"
                                        "Use --dry-run to preview the changes without applying them.",
                            .run = systemHardenRun});
    harden.flags().Bool("dry-run", 0, false, "Show changes without applying");
    // With this default, running harden without --profile skips no setting; the development
    // exceptions have to be asked for.
    harden.flags().String("profile", 0, "production", "Hardening profile: production or development");
    sys.add({.use = "mode [production|development|standalone]",
             .shortText = "Show or set system operating mode",
             .longText = "Show or set the platform's operating mode.\n\n"
                         "Modes:\n"
                         "  production   — full security hardening, strict defaults\n"
                         "  development  — relaxed settings for debugging and development\n"
                         "  standalone   — single-node operation (default)\n\n"
                         "The mode is stored in /etc/zaro/mode.",
             .run = systemModeRun});
}

}  // namespace zaro::cmd
