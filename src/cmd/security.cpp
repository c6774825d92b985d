// security profile list|show and security audit: the five built-in profiles
// with the policy files found for them, and the host posture check.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "system/system.h"
#include "tune/tune.h"

namespace zaro::cmd {
namespace {

// Landlock and Seccomp hold the path of the policy file found for the profile, and are empty when
// there is none. The built-in table fills the fields by position, so their order matters.
struct SecurityProfile {
    std::string Name, Description, Category, Landlock, Seccomp;
};


// Lists the places to search without checking that they exist. The order counts, since
// discoverProfiles settles by it which of several files is used.
std::vector<std::string> getProfileDirs() {
    std::vector<std::string> dirs = {"/etc/zaro/security/profiles", "/usr/share/zaro/configs"};
    std::error_code ec;
    // The link names the running binary, so a copy run from its own directory finds the files
    // beside it. For /opt/zaro/bin/zaro this adds /opt/zaro/bin/configs and /opt/zaro/configs. If
    // the link cannot be read, only the two fixed directories remain.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        std::string dir = exe.parent_path().string();
        dirs.push_back(fs::join(dir, "configs"));
        dirs.push_back(fs::clean(fs::join(dir, "..", "configs")));
    }
    return dirs;
}

// The set of profiles is fixed by this table; the search only fills in paths. A policy file with
// another name in one of the directories adds no profile.
std::vector<SecurityProfile> discoverProfiles() {
    std::vector<SecurityProfile> out = {
        {"default", "Default seccomp profile with networking support", "general", "", ""},
        {"strict", "Strict seccomp for minimal stateless services", "minimal", "", ""},
        {"webserver", "Landlock policy for web servers (nginx, Apache, Caddy)", "webserver", "", ""},
        {"database", "Landlock policy for database servers (PostgreSQL, MySQL, MongoDB)", "database", "", ""},
        {"minimal", "Minimal Landlock policy for stateless microservices", "minimal", "", ""},
    };
    auto dirs = getProfileDirs();
    for (auto& p : out) {
        // There is no break here, so a later directory replaces an earlier match: a file beside
        // the binary is shown in preference to one in /etc/zaro. The seccomp search below keeps
        // its first match instead.
        for (const auto& d : dirs) {
            std::string f = fs::join(d, "landlock", p.Name + ".landlock");
            if (fs::lexists(f)) p.Landlock = f;
        }
        for (const auto& d : dirs) {
            // The break further down leaves only the loop over names; this test ends the loop over
            // directories once a file has been found.
            if (!p.Seccomp.empty()) break;
            std::vector<std::string> names = {p.Name + ".json"};
            // The default profile has a second file name, tried after default.json within the same
            // directory. The directory order comes first, so this name in /etc/zaro is used before
            // a default.json in /usr/share/zaro.
            if (p.Name == "default") names.push_back("default-plus-networking.json");
            for (const auto& n : names) {
                std::string f = fs::join(d, "seccomp", n);
                if (fs::lexists(f)) {
                    p.Seccomp = f;
                    break;
                }
            }
        }
    }
    return out;
}

// Policy files are read as regular files of bounded size: a FIFO or a device
// in a profile directory is an error, never a wait.
constexpr std::size_t kSecurityProfileMax = 4 << 20;

// Counts the paths per section by looking at line beginnings; the file is not parsed as YAML. A
// file that cannot be read gives a line in the report and no exception, so the rest of the profile
// is still shown.
void showLandlockSummary(const std::string& path) {
    std::string data;
    try {
        data = fs::readFileCapped(path, kSecurityProfileMax);
    } catch (const Error& e) {
        cli::print("    (error reading: {})\n", text::escapeControls(e.message()));
        return;
    }
    int ro = 0, rw = 0, ex = 0;
    // Points at the counter of the section being read. It is null until the first known heading,
    // so path entries before that are not counted. Both read_write headings share one counter: two
    // paths under one and one under the other give 3.
    int* section = nullptr;
    for (std::string_view rest = data; !rest.empty();) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // Without a further newline the rest is dropped whole, which ends the loop; otherwise the
        // newline goes too, so the next line starts clean of it.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        // An overlong line ends the counting, and the counts reached so far are printed.
        if (line.size() > 64 * 1024) break;
        // Trimming lets headings and entries match at any indentation.
        std::string t = text::trimSpace(line);
        if (text::startsWith(t, "read_only:")) section = &ro;
        else if (text::startsWith(t, "read_write_ephemeral:") || text::startsWith(t, "read_write_persistent:"))
            section = &rw;
        else if (text::startsWith(t, "execute:")) section = &ex;
        else if (text::startsWith(t, "- path:") && section) (*section)++;
    }
    cli::print("    Read-only paths:  {}\n    Read-write paths: {}\n    Execute paths:    {}\n", ro, rw, ex);
}

// The file's own texts are printed with terminal controls escaped.
void showSeccompSummary(const std::string& path) {
    std::string data;
    try {
        data = fs::readFileCapped(path, kSecurityProfileMax);
    } catch (const Error& e) {
        cli::print("    (error reading: {})\n", text::escapeControls(e.message()));
        return;
    }
    // The results are gathered here and printed only after the whole file has been read. A fault
    // halfway through thus gives the parse error alone, not half a summary.
    std::string def, comment;
    std::size_t allowed = 0;
    try {
        auto j = json::parse(data);
        // This and the throws below are caught at the end of the same block, so a wrong shape is
        // reported in the same way as broken JSON.
        if (!j.is_object()) throw Error("expected a JSON object");
        def = json::stringField(j, "defaultAction");
        comment = json::stringField(j, "comment");
        // A missing or null list is accepted and leaves the count at 0; any other type than an
        // array is an error.
        if (j.contains("syscalls") && !j["syscalls"].is_null()) {
            if (!j["syscalls"].is_array()) throw Error("syscalls: expected an array");
            for (const auto& s : j["syscalls"]) {
                if (!s.is_object()) throw Error("syscalls: expected objects");
                auto names = json::stringListField(s, "names");
                // Counts names in allow rules only. Allow rules with 3 and 2 names next to an
                // errno rule with 4 give 5. A name listed in two allow rules counts twice.
                if (json::stringField(s, "action") == "SCMP_ACT_ALLOW") allowed += names.size();
            }
        }
    } catch (const std::exception& e) {
        cli::print("    (error parsing: {})\n", text::escapeControls(e.what()));
        return;
    }
    cli::print("    Default action:   {}\n", text::escapeControls(def));
    if (!comment.empty()) cli::print("    Description:      {}\n", text::escapeControls(comment));
    cli::print("    Allowed syscalls: {}\n", allowed);
}

void securityProfileList() {
    auto profiles = discoverProfiles();
    cli::print("{}\n{}\n\n", cli::Bold("⚡ Available Security Profiles"), cli::ruleLine(70));
    std::vector<cli::Row> rows;
    for (const auto& p : profiles) {
        // The ticks say only that a file was found; its contents are not read for the list.
        rows.push_back({p.Name, p.Category, p.Landlock.empty() ? "—" : cli::Green("✓"),
                        p.Seccomp.empty() ? "—" : cli::Green("✓"), p.Description});
    }
    cli::PrintTable({"NAME", "CATEGORY", "LANDLOCK", "SECCOMP", "DESCRIPTION"}, rows);
    cli::print("\n  {} profiles available. Use 'zaro security profile show <name>' for details.\n", profiles.size());
}

void securityProfileShow(const std::string& name) {
    // The match is copied, because the list it comes from is a temporary that is gone after the
    // loop. Names are compared exactly, case included.
    std::optional<SecurityProfile> found;
    for (const auto& p : discoverProfiles())
        if (p.Name == name) found = p;
    if (!found)
        throw Error("unknown profile: " + name + ". Use 'zaro security profile list' to see available profiles");
    const auto& p = *found;
    cli::print("{}\n{}\n\n", cli::Bold("⚡ Security Profile: " + p.Name), cli::ruleLine(50));
    cli::print("  Name:        {}\n  Category:    {}\n  Description: {}\n\n", p.Name, p.Category, p.Description);
    // The two parts are independent: a missing or unreadable Landlock file does not keep the
    // seccomp part from being shown.
    if (!p.Landlock.empty()) {
        cli::print("{}\n  File: {}\n\n", cli::Bold("  Landlock Policy:"), p.Landlock);
        showLandlockSummary(p.Landlock);
    } else {
        cli::print("  Landlock: not available for this profile\n");
    }
    cli::print("\n");
    if (!p.Seccomp.empty()) {
        cli::print("{}\n  File: {}\n\n", cli::Bold("  Seccomp Profile:"), p.Seccomp);
        showSeccompSummary(p.Seccomp);
    } else {
        cli::print("  Seccomp: not available for this profile\n");
    }
}

// Prints each check as it goes and adds up a score. Four items score whatever they show: kernel
// version, architecture, the list of security modules and user namespaces. The lowest possible
// result is therefore 4 of 20, or 20%.
void securityAudit() {
    int passed = 0;
    // Must equal the number of items that can score: 5 at the top, the 13 rows of kChecks, the
    // config directory and user namespaces. Change it with any row added or removed, or the
    // percentage is off.
    const int total = 20;
    cli::print("{}\n{}\n\n", cli::Bold("⚡ Zaro Security Audit"), cli::ruleLine(60));
    auto uname = system::kernelRelease();
    cli::print("  Kernel version:           {}\n", uname.ok() ? uname.output : "(unknown)");
    passed++;
    cli::print("  Architecture:             {}\n", system::buildArch());
    passed++;
    // Left without a value when the file cannot be read, which is shown as (unknown); a file that
    // was read but is blank is shown as none.
    std::optional<std::string> lsmText;
    try {
        lsmText = fs::readFileCapped("/sys/kernel/security/lsm", fs::kMaxKernelFile);
    } catch (const Error&) {
        // No LSM list (no securityfs): the report shows none active.
    }
    bool landlock = lsmText && text::contains(*lsmText, "landlock");
    cli::print("  Landlock support:         {}\n", landlock ? cli::Green("✓ available") : cli::Yellow("✗ not detected"));
    if (landlock) passed++;
    // The sysctl entry is tested first. Without it, a Seccomp: line in the process status is
    // enough, whatever mode it gives, since the question is whether the kernel has the feature and
    // not whether this process is filtered.
    bool seccomp = fs::exists("/proc/sys/kernel/seccomp");
    if (!seccomp) {
        try {
            seccomp = text::contains(fs::readFileCapped("/proc/self/status", fs::kMaxKernelFile), "Seccomp:");
        } catch (const Error&) {
            // No readable status: seccomp is reported as unavailable.
        }
    }
    cli::print("  Seccomp support:          {}\n", seccomp ? cli::Green("✓ available") : cli::Yellow("✗ not detected"));
    if (seccomp) passed++;
    std::string lsmShown = !lsmText ? "(unknown)" : text::trimSpace(*lsmText).empty() ? "none" : text::trimSpace(*lsmText);
    cli::print("  Linux Security Modules:   {}\n\n", lsmShown);
    passed++;

    // Each row is key, expected value and description. Values are compared as text, so a key
    // passes on exactly the listed value and on no other, stricter or not.
    static const std::vector<std::array<const char*, 3>> kChecks = {
        {"kernel.dmesg_restrict", "1", "Restrict dmesg access"},
        {"kernel.kptr_restrict", "2", "Restrict kernel pointer exposure"},
        {"kernel.perf_event_paranoid", "3", "Restrict perf events"},
        {"kernel.yama.ptrace_scope", "1", "Restrict ptrace"},
        {"kernel.randomize_va_space", "2", "Full ASLR enabled"},
        {"fs.suid_dumpable", "0", "No core dumps for setuid"},
        {"net.ipv4.tcp_syncookies", "1", "SYN flood protection"},
        {"net.ipv4.conf.all.accept_redirects", "0", "No ICMP redirects"},
        {"net.ipv4.conf.all.accept_source_route", "0", "No source routing"},
        {"net.ipv4.conf.all.rp_filter", "1", "Reverse path filtering"},
        {"fs.protected_hardlinks", "1", "Hardlink protection"},
        {"fs.protected_symlinks", "1", "Symlink protection"},
        {"kernel.unprivileged_bpf_disabled", "1", "Restrict BPF"},
    };
    cli::print("{}\n", cli::Bold("  Sysctl Security Settings:"));
    // One deadline for every sysctl run of the audit: a sysctl that never
    // answers costs seconds in all, not a time limit per key.
    const tune::Deadline deadline = tune::sysctlDeadline();
    for (const auto& [key, expected, desc] : kChecks) {
        std::string v = system::getSysctlValue(key, deadline);
        if (v == expected) {
            cli::print("    {}  {} {} = {}\n", cli::Green("✓"), text::padRight(desc, 45), key, v);
            // A key that cannot be read gets a dash instead of a cross, to tell it from a wrong
            // setting. It scores nothing but still counts in the total.
            passed++;
        } else if (v == "(unavailable)") {
            cli::print("    {}  {} {} = {}\n", cli::Yellow("—"), text::padRight(desc, 45), key, cli::Dim(v));
        } else {
            cli::print("    {}  {} {} = {} (expected {})\n", cli::Red("✗"), text::padRight(desc, 45), key, v, expected);
        }
    }
    cli::print("\n{}\n", cli::Bold("  Filesystem Security:"));
    if (fs::lexists("/etc/zaro")) {
        cli::print("    {}  Zaro config directory exists\n", cli::Green("✓"));
        passed++;
    } else {
        cli::print("    {}  Zaro config directory missing (/etc/zaro)\n", cli::Yellow("—"));
    }
    // Read through tune, which gives a result that can be tested with ok(), and under the same
    // deadline as the keys above. It is shown for information and has no expected value.
    auto userns = tune::sysctlValue("user.max_user_namespaces", deadline);
    cli::print("    {}  User namespaces: {}\n\n", cli::Green("ℹ"),
               userns.ok() ? "max=" + userns.output : std::string("not available"));
    passed++;
    // Integer division rounds down. 18 of 20 gives 90 and counts as well hardened, 14 gives 70 and
    // counts as partially hardened, and 13 gives 65 and falls in the lowest band.
    int pct = passed * 100 / total;
    cli::print("  Security Score: {}/{} checks passed ({}%)\n\n", passed, total, pct);
    // The last branch is reached with 70 to 89, so the two limits must not overlap if they are
    // changed.
    if (pct >= 90) {
        cli::print("  {}  System is well-hardened.\n", cli::Green("✓"));
    } else if (pct < 70) {
        cli::print("  {}  System needs hardening. Run 'zaro system harden' to apply security settings.\n",
                   cli::Red("✗"));
    } else {
        cli::print("  {}  System is partially hardened. Run 'zaro system harden' for full hardening.\n",
                   cli::Yellow("⚠"));
    }
}

}  // namespace

void addSecurityCommands(cli::Command& root) {
    // addScanCommands gets its parent from the same securityGroup call, so neither function
    // creates the group by itself.
    auto& security = securityGroup(root);
    auto& profile = security.add({
        .use = "profile",
        .shortText = "Manage security profiles",
        .longText = "List and inspect Landlock and seccomp security profiles.",
    });
    profile.add({.use = "list",
                 .shortText = "List available security profiles",
                 .example = "  zaro security profile list",
                 .run = [](cli::Context&) { securityProfileList(); }});
    // exactArgs(1) is what allows the run function to use args[0] unchecked.
    profile.add({.use = "show <name>",
                 .shortText = "Show security profile details",
                 .example = "  zaro security profile show webserver",
                 .args = cli::exactArgs(1),
                 .run = [](cli::Context& ctx) { securityProfileShow(ctx.args[0]); }});
    security.add({.use = "audit",
                  .shortText = "Audit system security posture",
                  .longText = "Check current system security settings including sysctl values,\n"
                              "kernel version, Landlock support, seccomp support, and more.",
                  .example = "  zaro security audit",
                  .run = [](cli::Context&) { securityAudit(); }});
}

}  // namespace zaro::cmd
