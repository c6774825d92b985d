/*
 * Takes the zaro command line from process arguments to exit status. Main first turns aside the
 * proot launcher call, then builds the root command and lets it execute the remaining words.
 * Command groups are registered as word lists with a function pointer, so a run builds only the
 * groups it needs. Global flags reach the rest of the program through hooks that write into
 * cli::globals(), and the access gate is installed on the root. The root help comes from a
 * separate table, so a new group is entered in the lazy table and, if it should be listed, in the
 * help table too.
 */
#include "cmd/root.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "backend/proot.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "gitops/gitops.h"
#include "ingress/routes.h"
#include "rbac/rbac.h"

namespace zaro::cmd {

const char* const Version = ZARO_VERSION;
const char* const BuildDate = ZARO_BUILD_DATE;
const char* const GitCommit = ZARO_GIT_COMMIT;

namespace {

const char* const kRootLong =
    "Zaro — Unified Linux Platform Management\n"
    "\n"
    "One tool for containers, VMs, services, networking, and more.\n"
    "Built on systemd-nspawn (containers), Merrowind Core (VMs), and Tessaly (CAS).\n"
    "\n"
    "No Docker. No fragmented toolchains. Just zaro.";

// The root help lists the groups' one-line descriptions without building
// them; tests compare each line with the built command's own.
struct HelpEntry {
    // Both fields are bare pointers and nothing is copied, so they have to point at string
    // literals or other storage that lasts as long as the program.
    const char* name;
    const char* shortText;
};

struct HelpGroup {
    const char* heading;
    std::vector<HelpEntry> entries;
};

// The table is built on the first call and then reused, so runs that never show the root help do
// not pay for it. Groups and entries are printed in the order written here. A command left out
// still works and is merely not listed: "qemu" and "verify" are registered below but have no
// entry.
const std::vector<HelpGroup>& helpGroups() {
    static const std::vector<HelpGroup> kGroups = {
        {"Workload Commands",
         {{"container", "Manage Zaro containers"},
          {"vm", "Manage Zaro VMs"},
          {"desktop", "Manage Zaro desktop VMs (VDI)"},
          {"service", "Manage systemd services"},
          {"task", "Manage scheduled tasks and timers"}}},
        {"Scale-to-Zero", {{"workload", "Unified workload management (containers + hybrid-native + VMs)"}}},
        {"Infrastructure Commands",
         {{"net", "Manage networks, bridges, and firewall"},
          {"volume", "Manage persistent volumes"},
          {"zazirade", "Manage ZazirAde writable persistent storage"},
          {"image", "Manage images"},
          {"bundle", "Manage portable bundles"},
          {"cas", "Content-addressed storage (Cairn)"},
          {"registry", "OCI-compliant container registry backed by Cairn CAS"}}},
        {"Observability Commands",
         {{"ps", "List all running workloads"},
          {"logs", "View unified logs"},
          {"top", "Resource usage snapshot for zaro workloads"},
          {"events", "Stream events from zaro workloads"}}},
        {"Composition & Orchestration",
         {{"compose", "Manage Flotillas (multi-service stacks)"},
          {"deploy", "Deploy workloads with rolling or canary strategies"},
          {"cluster", "Manage clusters and nodes"}}},
        {"Security & Governance",
         {{"rbac", "Role-Based Access Control"},
          {"audit", "Operational audit logging"},
          {"security", "Security profiles and auditing"}}},
        {"System Commands",
         {{"daemon", "Manage the Zaro daemon"},
          {"system", "System information and maintenance"},
          {"config", "Configuration management"},
          {"tune", "Performance tuning"}}},
        {"Monitoring", {{"health", "Continuous health monitoring"}, {"webhook", "Manage event notifications"}}},
        {"Shortcuts",
         {{"get", "List resources (shortcut)"},
          {"describe", "Describe a resource (shortcut)"},
          {"delete", "Delete a resource (shortcut)"},
          {"ssh", "SSH into a VM"},
          {"exec", "Execute command in a container"},
          {"run", "Quick-start a container"},
          {"status", "Platform status overview"},
          {"connect", "Connect to a desktop VM"}}},
    };
    return kGroups;
}

// Each persistent flag has a hook that copies its parsed value into the shared globals. The hooks
// run after this function has returned; capturing g by reference binds them to the object behind
// it, so cli::globals() must return one that lives for the whole run.
void addGlobalFlags(cli::Command& root) {
    auto& g = cli::globals();
    auto& pf = root.persistentFlags();
    pf.String("config", 0, "", "config file (default: /etc/zaro/config.yaml)").onSet = [&g](const cli::Flag& f) {
        g.cfgFile = f.str;
    };
    pf.String("output", 'o', "table", "Output format: table|json|yaml|wide").onSet = [&g](const cli::Flag& f) {
        g.outputFormat = f.str;
    };
    pf.Bool("no-color", 0, false, "Disable colored output").onSet = [&g](const cli::Flag& f) {
        g.noColor = f.boolean;
    };
    pf.Bool("quiet", 'q', false, "Suppress non-essential output").onSet = [&g](const cli::Flag& f) {
        g.quiet = f.boolean;
    };
    pf.Bool("debug", 0, false, "Enable debug logging").onSet = [&g](const cli::Flag& f) { g.debug = f.boolean; };
    pf.Int("timeout", 0, 30, "Command timeout in seconds", cli::kNonNegative).onSet = [&g](const cli::Flag& f) {
        g.timeout = f.integer;
    };
    pf.String("backend", 0, "", "Container backend: systemd (default: auto-detect)").onSet =
        [&g](const cli::Flag& f) { g.backendFlag = f.str; };
    // Placed on the root's own flags, not the persistent ones, so commands below the root do not
    // inherit -v.
    root.flags().Bool("version", 'v', false, "version for zaro");
}

// The access gate, run before every command that has a run function: it
// judges the command's names ("zazirade list"), never the aliases typed.
void rbacGate(cli::Command& cmd, const std::vector<std::string>&) {
    // The full path starts with the root's name, while access rules are judged without it: "zaro
    // registry gc" becomes " registry gc" after the erase and "registry gc" after the trim. The
    // root itself yields an empty string.
    std::string path = cmd.commandPath();
    const std::string rootName = cmd.root().name();
    if (path.starts_with(rootName)) path.erase(0, rootName.size());
    rbac::Enforce(text::trimSpace(path));
}

// Each group is built only when a word of the command line names it (or a
// listing needs the whole tree): the words are every root-level name and
// alias the group's registration adds. Order as the groups were always added.
void addAllGroups(cli::Command& root) {
    using Add = void (*)(cli::Command&);
    // One registration: the words that trigger it and the function that adds its commands. A word
    // may appear in several entries, as "security" and "cluster" do, when different functions
    // contribute to the same group.
    struct Group {
        std::array<const char*, 10> words;  // up to the first null
        Add add;
    };
    // Static storage matters here, because addLazy is given pointers into these arrays and may use
    // them after this function has returned.
    static constexpr Group kGroups[] = {
        {{"config"}, addConfigCommands},
        {{"daemon"}, addDaemonCommands},
        {{"help", "completion", "__complete"}, addFrameworkCommands},
        {{"container", "con"}, addContainerCommands},
        {{"image", "img"}, addImageCommands},
        {{"rbac"}, addRbacCommands},
        {{"vm"}, addVMCommands},
        {{"desktop"}, addDesktopCommands},
        {{"qemu"}, addQemuCommands},
        {{"cas"}, addCasCommands},
        {{"registry", "reg"}, addRegistryCommands},
        {{"deploy", "dp"}, addDeployCommands},
        {{"health"}, addHealthCommands},
        {{"workload", "wl"}, addWorkloadCommands},
        {{"verify"}, addVerifyCommands},
        {{"ps", "processes"}, addPsCommands},
        {{"top"}, addTopCommands},
        {{"logs"}, addLogsCommands},
        {{"events"}, addEventsCommands},
        {{"volume", "vol"}, addVolumeCommands},
        {{"compose", "flot", "flotilla", "manifest"}, addComposeCommands},
        {{"service", "svc"}, addServiceCommands},
        {{"task", "timer"}, addTaskCommands},
        {{"zazirade", "sv"}, addZazirAdeCommands},
        {{"security"}, addKeysCommands},
        {{"backup", "snapshot"}, addBackupCommands},
        {{"net", "network"}, addNetCommands},
        {{"ingress", "gateway", "gw"}, addIngressCommands},
        {{"tune"}, addTuneCommands},
        {{"system"}, addSystemCommands},
        {{"security"}, addScanCommands},
        {{"security"}, addSecurityCommands},
        {{"security"}, addLuksCommands},
        {{"audit"}, addAuditCommands},
        {{"secret"}, addSecretCommands},
        {{"webhook"}, addWebhookCommands},
        {{"bundle"}, addBundleCommands},
        {{"gitops", "go"}, addGitOpsCommands},
        {{"cluster"}, addClusterCommands},
        {{"cluster"}, addK8sCommands},
        {{"mesh", "wg"}, addMeshCommands},
        {{"get", "describe", "delete", "ssh", "exec", "run", "status", "connect", "version"}, addShortcutCommands},
    };
    // addLazy receives a pointer without a length, so the null is what marks the end of the words.
    // Unfilled places are null already, which leaves room for nine words. The shortcuts entry uses
    // all nine; a tenth would stop the build here until the array is enlarged.
    static_assert(std::ranges::all_of(kGroups, [](const Group& g) { return g.words.back() == nullptr; }),
                  "a group's words end with a null");
    for (const Group& g : kGroups) root.addLazy(g.words.data(), g.add);
}

}  // namespace

// Finds or creates the group, so several registrations can add to "security" in any order without
// making it twice. The group belongs to root, and the reference is valid only as long as root
// keeps it.
cli::Command& securityGroup(cli::Command& root) {
    if (cli::Command* c = root.find("security")) return *c;
    return root.add({
        .use = "security",
        .shortText = "Security profiles and auditing",
        .longText = "Security commands for managing Landlock/seccomp profiles and\n"
                    "auditing the system security posture.",
        .example = "  zaro security profile list\n  zaro security profile show webserver\n  zaro security audit",
    });
}

// Puts the root help together from the long text, the help table and the live flag list. Only the
// flags come from the command tree, so showing help builds no group.
std::string buildRootUsage(cli::Command& root) {
    std::string out = root.spec().longText;
    out += "\n\nUsage:\n  zaro [command]\n";
    for (const HelpGroup& g : helpGroups()) {
        out += "\n" + std::string(g.heading) + ":\n";
        // Two spaces and a name padded to 14 make the descriptions start after 16 characters:
        // "registry" gets six spaces of padding. A name of 14 characters or more would leave no
        // gap before its description.
        for (const HelpEntry& e : g.entries) out += "  " + text::padRight(e.name, 14) + e.shortText + "\n";
    }
    out += "\nFlags:\n" + root.flagUsages(false);
    out += "\nUse \"zaro [command] --help\" for more information about a command.\n";
    return out;
}

// Builds a complete root without running anything, and the caller owns the result. Main adds the
// grouped help function afterwards, so a root taken straight from here does not have it.
std::unique_ptr<cli::Command> buildRootCommand() {
    auto root = std::make_unique<cli::Command>(cli::Command::Spec{
        .use = "zaro",
        .shortText = "Zaro — Unified Linux Platform Management",
        .longText = kRootLong,
    });
    root->setVersion(Version);
    root->setPersistentPreRun(rbacGate);
    addGlobalFlags(*root);
    addAllGroups(*root);
    return root;
}

int Main(int argc, char** argv) {
    // A proot guest's launcher: this program again, before anything else it
    // does at start (the guest's namespaces see every directory it makes).
    if (argc > 1 && std::string_view(argv[1]) == backend::proot::kLauncherWord) {
        try {
            // Passes on everything after the launcher word. With argc equal to 2 both pointers are
            // the same and the list is empty.
            backend::proot::runLauncher(std::vector<std::string>(argv + 2, argv + argc));
        } catch (const std::exception& e) {
            cli::err() << "Error: proot guest: " << e.what() << "\n";
        }
        // Reached whether runLauncher throws or simply returns, so a launcher call never goes on
        // to the ordinary command line. Shells use 127 for a command that could not be found.
        return 127;
    }
    auto root = buildRootCommand();
    // The grouped help for the root only; every other command keeps the standard help.
    root->setHelpFunc([](cli::Command& c, const std::vector<std::string>&, std::ostream& out) {
        out << (c.isRoot() ? buildRootUsage(c) : c.helpText());
    });
    // The ingress and gitops wiring keep their directories in place at every
    // start. Failures are ignored, so a caller without the rights is not
    // stopped; the commands report a missing directory where they need it.
    for (const char* dir : {ingress::kCertsDir, gitops::kConfigDir, gitops::kDataDir}) {
        // The try is inside the loop, so one directory that cannot be made does not keep the
        // others from being created.
        try {
            fs::mkdirAll(dir, 0755);
        } catch (const std::exception&) {
            // See above: not this command's failure.
        }
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    // The status is held back, not returned at once, because buffered output still has to be
    // written and that can fail.
    int status = root->execute(words);
    // Output that never arrived (a full disk, a closed pipe) is a failure,
    // whatever the command itself concluded.
    errno = 0;
    // errno was cleared just before, so a value other than zero afterwards comes from this call
    // and not from something the command did earlier.
    const bool flushed = terminal::finish();
    // Copied straight away, since the calls below may overwrite errno before the message is put
    // together. If it is 0, the message is printed without a reason.
    const int err = errno;
    if (!flushed) {
        cli::endIfOutputClosed();
        cli::err() << "Error: failed to write standard output" << (err ? ": " + errnoText(err) : std::string()) << "\n";
        // Replaces the command's own status: a listing that succeeded with 0 still exits with 1
        // when its text could not be written, so scripts do not take cut-off output for a full
        // result.
        return 1;
    }
    return status;
}

}  // namespace zaro::cmd
