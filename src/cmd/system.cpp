// The `system` group: host information and health, the update notice,
// backup, restore and reset of the platform, its mode and kernel hardening.
#include "cmd/system.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <iostream>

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
    size_t width = 0;
    for (const auto& r : rows) width = std::max(width, text::runeCount(r.first));
    std::string out;
    for (const auto& [label, value] : rows) out += text::padRight(label, width + 2) + value + "\n";
    return out;
}

void systemHealthRun(cli::Context&) {
    std::cout << "⚡ Zaro Platform Health Check\n" << cli::ruleLine(50) << "\n";
    bool all = true;
    for (const auto& c : system::runHealthChecks()) {
        all = all && c.passed;
        std::cout << "  " << (c.passed ? "✅" : "❌") << "  " << text::padRight(c.name, 22) << " " << c.message << "\n";
    }
    std::cout << "\n";
    if (all) {
        std::cout << "  All systems operational.\n";
    } else {
        std::cout << "  Some checks failed. Review the items marked ❌ above.\n";
    }
}

void systemUpdateRun(cli::Context&) {
    std::cout << cli::Bold("=== Zaro Update Check ===") << "\n\n";
    std::cout << "  Current version: " << Version << "\n";
    std::cout << "  Build date:      " << BuildDate << "\n";
    std::cout << "  Git commit:      " << GitCommit << "\n\n";
    std::cout << "  Check https://zaro.dev/releases for updates.\n";
    std::cout << "  Or use your package manager: apt update && apt upgrade zaro\n";
}

void systemBackupRun(cli::Context&) {
    std::string stem = system::backupStem(::time(nullptr));
    withContext("failed to create backup directory", [&] { fs::mkdirAll(system::kBackupDir, 0755); });
    std::cout << cli::Bold("=== Zaro Platform Backup ===") << "\n\n";
    auto sources = system::backupSources();
    for (const auto& s : sources) std::cout << s.line << "\n";
    if (sources.empty()) {
        std::cout << "  No Zaro configuration found to back up.\n";
        return;
    }
    std::cout << "\n  Creating backup: " << system::kBackupDir << "/" << stem << ".tar.gz\n" << std::flush;
    std::string path = system::createBackup(system::kBackupDir, stem, sources,
                                            [](const std::string& line) { std::cout << line << "\n"; });
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) std::cout << "  Backup size: " << formatBytes(st.st_size) << "\n";
    std::cout << "\n  " << cli::checkMark() << "  Backup created: " << path << "\n";
}

void systemRestoreRun(cli::Context& ctx) {
    const std::string& file = ctx.args[0];
    if (!fs::exists(file)) throw Error("backup file not found: " + file);
    std::cout << cli::Bold("=== Zaro Platform Restore ===") << "\n\n";
    std::cout << "  Restoring from: " << file << "\n\n  Archive contents:\n" << std::flush;
    UniqueFd lock = system::lockRestore([] { std::cout << "  Waiting for a restore or reset that is running...\n" << std::flush; });
    // Every member is checked, and the whole compressed stream, before
    // anything is written; the bytes checked are the bytes extracted (kept
    // in memory up to a cap, past it in a nameless file beside the backups).
    withContext("failed to read backup", [&] { fs::mkdirAll(system::kBackupDir, 0755); });
    archive::Spool spool(file, system::kRestoreSpoolBytes, system::kBackupDir);
    std::optional<std::string> noRoom;
    {
        system::RestoreCheck check;
        try {
            archive::list(spool, system::restoreMemberRefusal, system::restoreLimits(),
                          [&](const archive::Member& m) { check.add(m); });
            check.finish();
        } catch (const std::exception& e) {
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
        archive::list(spool.path(), system::restoreMemberRefusal, system::restoreLimits(),
                      [](const archive::Member& m) {
                          if (!text::trimSpace(m.name).empty()) cli::print("    {}\n", m.name);
                      });
    } catch (const std::exception& e) {
        throw Error(std::string("failed to read backup: ") + text::escapeControls(e.what()));
    }
    std::fflush(stdout);
    if (noRoom) throw Error(*noRoom);
    std::cout << "\n  Extracting...\n" << std::flush;
    try {
        if (int n = system::removeRestoreLeftovers(); n > 0) {
            std::cout << "  Removed " << n << " file(s) left by an interrupted restore\n";
        }
        archive::extract(spool.path(), "/", system::restoreOptions());
    } catch (const std::exception& e) {
        throw Error(std::string("restore failed: ") + text::escapeControls(e.what()));
    }
    std::cout << "\n  " << cli::checkMark() << "  Restore complete.\n";
    std::cout << "  You may need to reload services: systemctl daemon-reload\n";
}

void systemResetRun(cli::Context& ctx) {
    if (!ctx.boolean("confirm")) {
        std::cout << cli::Red(cli::Bold("⚠️  WARNING: Zaro Platform Reset")) << "\n\n";
        std::cout << "  This will:\n"
                  << "    • Stop all Zaro workloads (containers, VMs, services)\n"
                  << "    • Remove all Zaro-managed systemd units\n"
                  << "    • Reset /etc/zaro/ to default configuration\n"
                  << "    • Clear state metadata in /var/lib/zaro/state/\n\n"
                  << "  CAS objects in /var/lib/zaro/cas/ will NOT be removed.\n\n"
                  << "  To proceed, run:\n"
                  << "    zaro system reset --confirm\n";
        return;
    }
    std::cout << cli::Bold("=== Zaro Platform Reset ===") << "\n\n" << std::flush;
    system::resetPlatform([](const std::string& line) { std::cout << line << "\n" << std::flush; });
    std::cout << "\n  " << cli::checkMark() << "  Platform reset complete.\n";
}

void systemModeRun(cli::Context& ctx) {
    if (ctx.args.empty()) {
        std::string mode = system::readMode();
        std::cout << cli::Bold("⚡ Zaro System Mode") << "\n" << cli::ruleLine(40) << "\n";
        std::cout << "  Current mode: " << cli::Bold(mode) << "\n";
        return;
    }
    exec::RequireRoot();
    std::string mode = system::normalizeMode(ctx.args[0]);
    system::writeMode(mode);
    std::cout << "  " << cli::checkMark() << "  System mode set to: " << cli::Bold(mode) << "\n";
}

void systemHardenRun(cli::Context& ctx) {
    exec::RequireRoot();
    bool dryRun = ctx.boolean("dry-run");
    const std::string& profile = ctx.str("profile");
    if (profile != "production" && profile != "development") {
        throw Error("invalid profile: " + profile + " (use 'production' or 'development')");
    }
    std::string path = system::findHardeningConf(system::hardeningConfCandidates());
    if (path.empty()) throw Error("hardening config not found. Ensure 90-torvane-hardening.conf is installed");
    std::vector<system::sysctlSetting> settings = withContext("failed to parse hardening config", [&] {
        return system::parseSysctlConf(path);
    });
    std::cout << cli::Bold("⚡ Zaro System Hardening") << "\n" << cli::ruleLine(60) << "\n";
    std::cout << "  Profile:  " << profile << "\n";
    std::cout << "  Config:   " << path << "\n";
    if (dryRun) std::cout << "  Mode:     " << cli::Yellow("DRY RUN (no changes will be applied)") << "\n";
    std::cout << "\n";

    int applied = 0, skipped = 0, failed = 0;
    std::string table = "  " + cli::Bold("SETTING") + "\t" + cli::Bold("CURRENT") + "\t" + cli::Bold("TARGET") + "\t" +
                        cli::Bold("STATUS") + "\n";
    bool dev = profile == "development";
    // One deadline for all the reads and writes: a sysctl that never answers
    // costs seconds in all, not a time limit per setting.
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& s : settings) {
        // Values of several words (a port range, buffer sizes) are compared
        // word by word and shown with single spaces: the kernel separates
        // them by tabs, which would also split the table's columns.
        std::string current = system::sysctlWords(system::getSysctlValue(s.Key, deadline));
        std::string target = system::sysctlWords(s.Value);
        std::string status;
        if (dev && system::hardeningDevSkipKeys().count(s.Key)) {
            status = cli::Yellow("skipped (dev)");
            ++skipped;
        } else if (current == target) {
            status = cli::Green("✓ already set");
            ++applied;
        } else if (dryRun) {
            status = cli::Cyan("would change");
        } else if (tune::sysctlWrite(s.Key, s.Value, deadline).ok()) {
            status = cli::Green("✓ applied");
            ++applied;
        } else {
            status = cli::Red("✗ failed");
            ++failed;
        }
        table += "  " + s.Key + "\t" + current + "\t" + target + "\t" + status + "\n";
    }
    std::cout << cli::alignColumns(table, 2) << "\n";
    if (dryRun) {
        std::cout << "  Dry run complete. No changes were made.\n";
        return;
    }
    std::cout << fmt::format("  Applied: {}  Skipped: {}  Failed: {}\n\n", applied, skipped, failed);
    if (failed > 0) {
        std::cout << fmt::format("  {}  Hardening complete with {} failures.\n", cli::Yellow("⚠"), failed);
    } else {
        std::cout << "  " << cli::checkMark() << "  Hardening complete.\n";
    }
}

}  // namespace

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
    std::cout << out << std::flush;
}

void addSystemCommands(cli::Command& root) {
    auto& sys = root.add({
        .use = "system",
        .shortText = "System information and maintenance",
        .longText = "Platform-level system commands for information, health checks,\n"
                    "updates, backup/restore, and factory reset.",
    });
    sys.add({.use = "info", .shortText = "Show platform information", .run = systemInfoRun});
    sys.add({.use = "health", .shortText = "Run platform health checks", .run = systemHealthRun});
    sys.add({.use = "update", .shortText = "Check for Zaro platform updates", .run = systemUpdateRun});
    sys.add({.use = "backup", .shortText = "Backup platform configuration and state", .run = systemBackupRun});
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
