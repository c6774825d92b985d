#include "cmd/root.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cmd/gate.h"
#include "cmd/groups.h"
#include "gitops/gitops.h"
#include "ingress/routes.h"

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

struct HelpGroup {
    const char* heading;
    std::vector<const char*> names;
};

const std::vector<HelpGroup>& helpGroups() {
    static const std::vector<HelpGroup> groups = {
        {"Workload Commands", {"container", "vm", "desktop", "service", "task"}},
        {"Scale-to-Zero", {"workload"}},
        {"Infrastructure Commands", {"net", "volume", "zazirade", "image", "bundle", "cas", "registry"}},
        {"Observability Commands", {"ps", "logs", "top", "events"}},
        {"Composition & Orchestration", {"compose", "deploy", "cluster"}},
        {"Security & Governance", {"rbac", "audit", "security"}},
        {"System Commands", {"daemon", "system", "config", "tune"}},
        {"Monitoring", {"health", "webhook"}},
        {"Shortcuts",
         {"pull", "create", "start", "get", "describe", "delete", "ssh", "exec", "run", "status", "connect"}},
    };
    return groups;
}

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
    pf.Int("timeout", 0, 30, "Command timeout in seconds").onSet = [&g](const cli::Flag& f) {
        g.timeout = f.integer;
    };
    pf.String("backend", 0, "", "Container backend: systemd (default: auto-detect)").onSet =
        [&g](const cli::Flag& f) { g.backendFlag = f.str; };
    root.flags().Bool("version", 'v', false, "version for zaro");
}

void addAllGroups(cli::Command& root) {
    addConfigCommands(root);
    addDaemonCommands(root);
    addFrameworkCommands(root);
    addContainerCommands(root);
    addImageCommands(root);
    addRbacCommands(root);
    addVMCommands(root);
    addDesktopCommands(root);
    addQemuCommands(root);
    addCasCommands(root);
    addRegistryCommands(root);
    addDeployCommands(root);
    addHealthCommands(root);
    addWorkloadCommands(root);
    addVerifyCommands(root);
    addPsCommands(root);
    addTopCommands(root);
    addLogsCommands(root);
    addEventsCommands(root);
    addVolumeCommands(root);
    addComposeCommands(root);
    addServiceCommands(root);
    addTaskCommands(root);
    addZazirAdeCommands(root);
    addKeysCommands(root);
    addBackupCommands(root);
    addNetCommands(root);
    addIngressCommands(root);
    addTuneCommands(root);
    addSystemCommands(root);
    addScanCommands(root);
    addSecurityCommands(root);
    addLuksCommands(root);
    addAuditCommands(root);
    addSecretCommands(root);
    addWebhookCommands(root);
    addBundleCommands(root);
    addGitOpsCommands(root);
    addClusterCommands(root);
    addK8sCommands(root);
    addMeshCommands(root);
    addShortcutCommands(root);
}

}  // namespace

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

std::string buildRootUsage(cli::Command& root) {
    std::string out = root.spec().longText;
    out += "\n\nUsage:\n  zaro [command]\n";
    for (const HelpGroup& g : helpGroups()) {
        out += "\n" + std::string(g.heading) + ":\n";
        for (const char* name : g.names) {
            for (cli::Command* c : root.children()) {
                if (c->name() == name) {
                    out += "  " + text::padRight(name, 14) + c->spec().shortText + "\n";
                    break;
                }
            }
        }
    }
    out += "\nFlags:\n" + root.flagUsages(false);
    out += "\nUse \"zaro [command] --help\" for more information about a command.\n";
    return out;
}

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
    auto root = buildRootCommand();
    // The grouped help for the root only; every other command keeps the standard help.
    root->setHelpFunc([](cli::Command& c, const std::vector<std::string>&, std::ostream& out) {
        out << (c.isRoot() ? buildRootUsage(c) : c.helpText());
    });
    // The ingress and gitops wiring keep their directories in place at every
    // start. Failures are ignored, so a caller without the rights is not
    // stopped; the commands report a missing directory where they need it.
    for (const char* dir : {ingress::kCertsDir, gitops::kConfigDir, gitops::kDataDir}) {
        try {
            fs::mkdirAll(dir, 0755);
        } catch (const std::exception&) {
            // See above: not this command's failure.
        }
    }
    std::vector<std::string> words(argv + 1, argv + argc);
    int status = root->execute(words, std::cout, std::cerr);
    // Output that never arrived (a full disk, a closed pipe) is a failure,
    // whatever the command itself concluded.
    errno = 0;
    std::cout.flush();
    const bool flushed = std::fflush(stdout) == 0;
    const int err = errno;
    if (!flushed || std::ferror(stdout) || !std::cout) {
        std::cerr << "Error: failed to write standard output" << (err ? ": " + errnoText(err) : std::string()) << "\n";
        return 1;
    }
    return status;
}

}  // namespace zaro::cmd
