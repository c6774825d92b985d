// security luks-status and luks-check: whether the host's disks sit on
// dm-crypt, as a report and as an exit status for scripts.
#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/config.h"
#include "cmd/groups.h"
#include "security/luks.h"

namespace zaro::cmd {
namespace {

namespace sec = security;

// Where the report points for more on LUKS; a setting of the platform configuration.
std::string luksDocsURL() {
    // An unset or empty setting falls back to the built-in address, so the report always has
    // somewhere to point.
    std::string url = configValue("security.luks_docs_url");
    return url.empty() ? "https://docs.zaro.dev/security/luks-encryption" : url;
}

// Prints a report and returns normally whatever it finds; luksCheck is the one that turns the
// answer into an exit status. The two kernel lines are information only and do not affect which
// branch follows.
void luksStatus() {
    std::string rule;
    for (int i = 0; i < 60; i++) rule += "─";
    cli::print("{}\n{}\n\n", cli::Bold("⚡ LUKS Full-Disk Encryption Status"), rule);
    cli::print("  Kernel crypto:    {}\n",
               sec::checkKernelCrypto() ? cli::Green("✓ available") : cli::Red("✗ not detected"));
    cli::print("  dm-crypt module:  {}\n\n", sec::checkDMCrypt() ? cli::Green("✓ loaded") : cli::Yellow("— not loaded"));
    auto devices = sec::detectLUKSDevices();
    if (!devices.empty()) {
        cli::print("{}\n\n", cli::Bold("  LUKS Encrypted Devices:"));
        std::vector<cli::Row> rows;
        // Stays false unless a listed mapping is itself mounted at the root.
        bool root = false;
        // Mapping names and mount points are chosen by whoever made them: shown escaped.
        auto esc = [](const std::string& t) { return text::escapeControls(t); };
        for (const auto& d : devices) {
            rows.push_back({esc(d.Name), esc(d.Cipher), esc(d.KeySize),
                            d.MountPoint.empty() ? cli::Dim("—") : esc(d.MountPoint)});
            // Compares the raw mount point, not the escaped text made for the table. The match is
            // exact, so a mapping mounted at /home does not count.
            if (d.MountPoint == "/") root = true;
        }
        cli::PrintTable({"MAPPING", "CIPHER", "KEY SIZE", "MOUNT"}, rows);
        cli::print("\n");
        // The negative case says "not confirmed" because the mount may be one layer up. With LVM
        // inside LUKS, the root mount belongs to the logical volume and not to the mapping listed
        // here.
        if (root) {
            cli::print("  {}  Root filesystem is LUKS-encrypted.\n", cli::Green("✓"));
        } else {
            cli::print("  {}  Root filesystem encryption not confirmed.\n", cli::Yellow("⚠"));
            cli::print("  {}\n", cli::Dim("Root may be encrypted via a parent device."));
        }
        cli::print("  {}  {} encrypted device(s) detected.\n", cli::Green("✓"), devices.size());
        return;
    }
    cli::print("  {}  No LUKS-encrypted devices detected.\n\n", cli::Red("✗"));
    cli::print("  {}\n", cli::Yellow("⚠  Zaro recommends LUKS encryption on all production nodes."));
    cli::print("  {}\n\n", cli::Dim("See: " + luksDocsURL()));
    // A separate test from the device list, so it can still find an encrypted root when that list
    // is empty. It adds a line and does not withdraw the warning above.
    if (sec::checkRootEncrypted())
        cli::print("  {}  Root filesystem appears to be on an encrypted volume.\n", cli::Green("ℹ"));
}

// A normal return means encryption was found, and an exception means it was not. Quiet mode drops
// the text but never changes the result.
void luksCheck() {
    bool quiet = cli::globals().quiet;
    auto devices = sec::detectLUKSDevices();
    // One detected device is enough, wherever it is mounted. A host with only an encrypted data
    // disk passes here, before the root filesystem is looked at.
    if (!devices.empty()) {
        if (!quiet) cli::print("LUKS: {} encrypted device(s) detected\n", devices.size());
        return;
    }
    if (sec::checkRootEncrypted()) {
        if (!quiet) cli::print("LUKS: root filesystem on encrypted volume\n");
        return;
    }
    if (!quiet) cli::print("LUKS: no encryption detected\n");
    // Carries the negative answer to the exit status. The line above is the message, and under
    // quiet the status is all a script gets.
    throw SilentError();
}

}  // namespace

// Adds both commands to the same security group as the key commands. The small lambdas only drop
// the context, which neither function needs.
void addLuksCommands(cli::Command& root) {
    auto& security = securityGroup(root);
    security.add({
        .use = "luks-status",
        .shortText = "Show LUKS full-disk encryption status",
        .longText = "Detect and display LUKS (Linux Unified Key Setup) encryption status\n"
                    "for all block devices on this node. Checks dm-crypt mappings, kernel\n"
                    "crypto support, and mount points.\n\n"
                    "This is a security baseline check — Zaro recommends LUKS encryption\n"
                    "on all production nodes for compliance (SOC 2, HIPAA, PCI-DSS).",
        .example = "  zaro security luks-status",
        .run = [](cli::Context&) { luksStatus(); },
    });
    security.add({
        .use = "luks-check",
        .shortText = "Check if LUKS encryption is active (exit code)",
        .longText = "Programmatic LUKS check for automation and policy enforcement.\n"
                    "Exit code 0 = LUKS encryption detected. Exit code 1 = not detected.\n\n"
                    "Use in scripts, CI/CD, or Zaro policy enforcement.",
        .example = "  # Gate deployment on encryption\n  zaro security luks-check && zaro deploy apply ...\n\n"
                   "  # Use in shell scripts\n  if zaro security luks-check; then\n    echo \"Node is encrypted\"\n  fi",
        .run = [](cli::Context&) { luksCheck(); },
    });
}

}  // namespace zaro::cmd
