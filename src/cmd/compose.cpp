/*
 * Turns a compose file into systemd units, network bridges and volume directories, and provides
 * the `zaro compose` commands that start, inspect and remove them. Commands that work on a stack
 * load the file afresh and derive unit and bridge names from the stack name plus the member or
 * network name, so `down` finds what `up` made if both see the same file and project name. up and
 * down share an owners record: up enters its claims before it makes anything, and down asks it
 * what may be deleted. The other commands act on the stack's target or query its member units.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/tree.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "unitctl/unitctl.h"
#include "compose/compose.h"
#include "compose/owners.h"
#include "net/link.h"
#include "validate/name.h"
#include "volume/volume.h"
#include "workload/probe.h"

namespace zaro::cmd {

namespace {

using cli::Bold;
using cli::Green;
using cli::Red;
using cli::Yellow;

// Points at flags that live in the command tree. The pointers are null until addComposeCommands
// sets them, and the parsed values are read through them when a command runs.
struct ComposeFlags {
    const cli::Flag* file = nullptr;
    const cli::Flag* project = nullptr;
};

compose::ComposeFile loadCompose(const ComposeFlags& f) {
    std::error_code ec;
    std::string dir = std::filesystem::current_path(ec).string();
    // The error_code overload does not throw, so a working directory that cannot be read is passed
    // on as an empty string and the loader decides what to do with it.
    return compose::loadComposeFile(f.file->str, f.project->str, ec ? std::string() : dir);
}

// Translates systemd's resting states for display. Any other state, such as "failed" or
// "activating", passes through unchanged.
std::string normalizeStatus(const std::string& s) {
    if (s == "active") return "running";
    if (s == "inactive" || s == "dead") return "stopped";
    return s;
}

std::vector<std::string> memberList(const compose::ComposeFile& f) {
    std::vector<std::string> out;
    for (const auto& [m, s] : f.services) out.push_back(m);
    for (const auto& [m, c] : f.containers) out.push_back(m);
    // Sorted so that services and containers appear in one alphabetical list. memberUnits, by
    // contrast, keeps services ahead of containers.
    std::sort(out.begin(), out.end());
    return out;
}

// Gives the CPU time a unit has used so far, not a percentage. A failed query, a reply without "="
// or an unset value gives "-".
std::string getUnitCPU(const std::string& unit) {
    auto r = unitctl::showProperty(unit, "CPUUsageNSec");
    if (!r.ok()) return "-";
    auto eq = r.output.find('=');
    if (eq == std::string::npos) return "-";
    std::string v = text::trimSpace(r.output.substr(eq + 1));
    // The long number is the largest 64-bit unsigned value, which systemd reports when it has no
    // figure. Without this test it would be shown as a huge number of minutes.
    if (v.empty() || v == "[not set]" || v == "18446744073709551615") return "-";
    std::uint64_t ns = 0;
    // Stops at the first character that is not a digit and keeps what was read so far; a value
    // with no leading digit therefore ends as "0s".
    for (char c : v) {
        if (c < '0' || c > '9') break;
        ns = ns * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ns == 0) return "0s";
    // For example, 250000000 ns is 0.25 s and prints "250ms", 1500000000 ns prints "1.5s", and
    // 180000000000 ns prints "3m".
    double s = static_cast<double>(ns) / 1e9;
    if (s < 1) return fmt::format("{:.0f}ms", s * 1000);
    if (s < 60) return fmt::format("{:.1f}s", s);
    return fmt::format("{:.0f}m", s / 60);
}

// The member units of the stack, services first.
std::vector<std::string> memberUnits(const compose::ComposeFile& f) {
    std::vector<std::string> units;
    for (const auto& [m, s] : f.services) units.push_back(compose::serviceUnitName(f.name, m));
    for (const auto& [m, c] : f.containers) units.push_back(compose::serviceUnitName(f.name, m));
    return units;
}

// Every bridge the stack makes or attaches a container to.
std::set<std::string> stackBridges(const compose::ComposeFile& f) {
    // A set, because a network that is declared and also used by several containers must be
    // checked once. Networks a container names without a declaration are included as well.
    std::set<std::string> out;
    for (const auto& [n, net] : f.networks) out.insert(compose::composeBridgeName(f.name, n));
    for (const auto& [m, c] : f.containers)
        for (const auto& n : c.networks) out.insert(compose::composeBridgeName(f.name, n));
    return out;
}

const std::set<std::string>& attachedTo(const compose::Mapping<std::set<std::string>>& attachments,
                                        const std::string& bridge) {
    // Static so that a reference can be returned when the bridge has no entry. Otherwise the
    // reference points into the caller's map, which must outlive it.
    static const std::set<std::string> kNone;
    auto it = attachments.find(bridge);
    return it == attachments.end() ? kNone : it->second;
}

// Works in a fixed order: ownership checks, the saved record, then volumes, bridges, member units,
// the target, and last the reload and start. A failure does not undo earlier steps; what was made
// stays claimed in the record for `down` to remove. A bridge that cannot be created is reported
// and passed over, while a volume or unit failure ends the run.
void composeUp(const compose::ComposeFile& f) {
    const std::string& p = f.name;
    // Wrapped in an optional so it can be let go before systemd is called and not just at the end.
    // `owners` refers into it and must not be used after the reset.
    std::optional<compose::OwnersFile> record(std::in_place);
    compose::StackOwners& owners = record->owners();
    // Before anything is made: writing a unit, or taking a bridge, another
    // stack owns would take it over, and its `down` would delete it.
    for (const auto& unit : memberUnits(f)) {
        // No value means that no other stack is known to own the unit. All units are checked
        // before the first write, so a clash on the last one still leaves the system untouched.
        if (auto owner = compose::foreignUnitOwner(p, unit)) {
            throw Error(fmt::format("unit {} belongs to stack {}: a member name of {} and of {} map to the same unit; "
                                    "rename the member or the stack",
                                    unit, *owner, p, *owner));
        }
    }
    // Taken once, before anything changes, and used both for the holder check and for the claims
    // below.
    auto attachments = compose::bridgeAttachments();
    for (const auto& b : stackBridges(f)) {
        if (auto owner = compose::bridgeHolder(owners, p, b, attachedTo(attachments, b))) {
            throw Error(fmt::format("bridge {} belongs to stack {}: a network name of {} and of {} map to the same "
                                    "bridge; rename the network or the stack",
                                    b, *owner, p, *owner));
        }
    }
    for (const auto& [v, vol] : f.volumes) {
        if (auto clash = compose::namedVolumeClash(v, false)) throw Error(*clash);
    }
    // Recorded before they are made, so a run killed half-way leaves
    // nothing that the next `down` would not know as the stack's.
    for (const auto& [n, net] : f.networks) {
        std::string b = compose::composeBridgeName(p, n);
        // Whether the bridge already exists has to be asked before the creation loop further down.
        // Asked afterwards, a bridge made by this run would look like one that was there before.
        compose::claimBridge(owners, p, b, net::linkExists(b), attachedTo(attachments, b));
    }
    // The same holds for volumes: the directory is looked for before this run creates it.
    for (const auto& [v, vol] : f.volumes) compose::useVolume(owners, p, v, fs::lexists(compose::volumeDir(v)));
    record->save();

    cli::out() << "⚡ Creating stack " << Bold(p) << "\n\n";
    if (!f.volumes.empty()) {
        cli::out() << Bold("Volumes:") << "\n";
        for (const auto& [v, vol] : f.volumes) {
            std::string dir = compose::volumeDir(v);
            withContext<Error>("failed to create volume " + v, [&] {
                // The common parent is made first through mkdirPrivate, so that mkdirAll does not
                // create it with the 0755 meant for the volume's own directory.
                fs::mkdirPrivate(volume::kVolumesDir);
                fs::mkdirAll(dir, 0755);
            });
            cli::out() << "  " << Green("✓") << " " << v << " → " << dir << "\n";
        }
        cli::out() << "\n";
    }
    if (!f.networks.empty()) {
        cli::out() << Bold("Networks:") << "\n";
        for (const auto& [n, net] : f.networks) {
            std::string b = compose::composeBridgeName(p, n);
            // A bridge that is already there is reused, which lets `up` run again on an existing
            // stack. The checks above have already refused one held by another stack.
            if (!net::linkExists(b)) {
                bool up = false;
                try {
                    up = net::createBridge(b, "");
                } catch (const Error& e) {
                    // One failed bridge does not end the run. The loop skips its subnet and
                    // success line and goes on to the next network.
                    cli::out() << "  " << Red("✗") << " " << n << " (" << e.what() << ")\n";
                    continue;
                }
                if (!up) cli::out() << "  " << Yellow("!") << " " << n << " (failed to bring up bridge)\n";
            }
            // A bridge kept from an earlier run still gets the subnet; ip refusing a repeat is fine.
            if (!net.subnet.empty()) net::addAddress(b, net.subnet);
            cli::out() << "  " << Green("✓") << " " << n << " (bridge: " << b;
            if (!net.subnet.empty()) cli::out() << ", subnet: " << net.subnet;
            cli::out() << ")\n";
        }
        cli::out() << "\n";
    }
    // Fills up in writing order, services and then containers. The target is generated from this
    // list, and the closing message takes its count from it.
    std::vector<std::string> units;
    // Shared by services and containers, which differ just in how their unit text is generated.
    // The name is added after the write has succeeded, so the list holds no unit whose file is
    // missing.
    auto write = [&](const std::string& unit, const std::string& content) {
        std::string path = compose::composeUnitPath(unit);
        withContext<Error>([&] { return fmt::format("failed to write unit {}", path); },
                           [&] { compose::writeUnit(unit, content); });
        units.push_back(unit);
        return path;
    };
    if (!f.services.empty()) {
        cli::out() << Bold("Services:") << "\n";
        for (const auto& [m, s] : f.services) {
            std::string path = write(compose::serviceUnitName(p, m), compose::generateServiceUnit(p, m, s));
            cli::out() << "  " << Green("✓") << " " << m << " → " << path << "\n";
        }
        cli::out() << "\n";
    }
    if (!f.containers.empty()) {
        cli::out() << Bold("Containers:") << "\n";
        for (const auto& [m, c] : f.containers) {
            std::string path = write(compose::serviceUnitName(p, m), compose::generateContainerUnit(p, m, c));
            cli::out() << "  " << Green("✓") << " " << m << " (image: " << c.image << ") → " << path << "\n";
        }
        cli::out() << "\n";
    }
    std::string target = compose::targetUnitName(p);
    std::string tpath = compose::composeUnitPath(target);
    // Written last because it needs the complete list of member units.
    withContext<Error>([&] { return fmt::format("failed to write target {}", tpath); },
                       [&] { compose::writeUnit(target, compose::generateTargetUnit(p, units)); });
    cli::out() << Green("✓") << " Target: " << tpath << "\n\n";
    // Everything that needs the record is done, so it is let go before the reload and start, which
    // may take a while. `owners` is invalid from here on.
    record.reset();
    cli::out() << "Reloading systemd... " << std::flush;
    // systemd keeps its own copy of unit definitions. Without a reload, the start below would miss
    // new units and use old text for changed ones.
    auto r = unitctl::daemonReload();
    if (!r.ok()) throw Error("daemon-reload failed: " + *r.error);
    cli::out() << Green("done") << "\n";
    cli::out() << "Starting " << target << "... " << std::flush;
    // The target is the one unit started here; the members are not started one by one.
    r = unitctl::unitVerb("start", target);
    if (!r.ok()) {
        cli::out() << Red("failed") << "\n";
        // The unit files, bridges and volumes stay in place after a failed start, so the cause can
        // be looked into and `down` can still clean up.
        throw Error("failed to start stack: " + exec::RunFailure(r));
    }
    cli::out() << Green("done") << "\n";
    cli::out() << "\n" << Green("⚡") << " Stack " << Bold(p) << " is up with " << units.size() << " service(s)\n";
}

// Stops and removes the stack as far as it can. Results of the stop and disable calls are ignored,
// while bridges and volumes that cannot be removed are collected and reported in one error at the
// end, after the record is saved. Volume directories go only when `volumes` is set.
void composeDown(const compose::ComposeFile& f, bool volumes) {
    const std::string& p = f.name;
    // Named volumes and their files are refused before anything is stopped or removed.
    if (volumes) {
        for (const auto& [v, vol] : f.volumes) {
            if (auto clash = compose::namedVolumeClash(v, true)) throw Error(*clash + "; nothing was removed");
        }
    }
    std::optional<compose::OwnersFile> record(std::in_place);
    compose::StackOwners& owners = record->owners();
    // Read while the stack's own units are still there: they show the
    // bridges an earlier version made for it without a record.
    auto attachments = compose::bridgeAttachments();
    std::string target = compose::targetUnitName(p);
    cli::out() << "⚡ Tearing down stack " << Bold(p) << "\n\n";
    cli::out() << "Stopping " << target << "... " << std::flush;
    // The result is not looked at: a target that is not running or no longer known must not keep
    // the rest from being removed.
    unitctl::unitVerb("stop", target);
    cli::out() << Green("done") << "\n";
    std::vector<std::string> members;
    for (const auto& [m, s] : f.services) members.push_back(m);
    for (const auto& [m, c] : f.containers) members.push_back(m);
    for (const auto& m : members) {
        std::string u = compose::serviceUnitName(p, m);
        cli::out() << "  Stopping " << m << "... " << std::flush;
        std::optional<std::string> owner;
        try {
            owner = compose::foreignUnitOwner(p, u);
        } catch (const Error&) {
            // Unreadable: not known to be another stack's; removed as before.
        }
        // Another stack's unit is neither stopped nor deleted, even though its name matches a
        // member of this one.
        if (owner) {
            cli::out() << Yellow("skipped") << " (" << u << " belongs to stack " << *owner << ")\n";
            continue;
        }
        // Stop and disable come before the unit file is unlinked, while systemd can still find the
        // unit they name.
        unitctl::unitVerb("stop", u);
        unitctl::unitVerb("disable", u);
        cli::out() << Green("done") << "\n";
        ::unlink(compose::composeUnitPath(u).c_str());
    }
    cli::out() << "\n";
    ::unlink(compose::composeUnitPath(target).c_str());
    cli::out() << Green("✓") << " Removed target: " << compose::composeUnitPath(target) << "\n";
    std::vector<std::string> failed;
    if (!f.networks.empty()) {
        cli::out() << "\n" << Bold("Removing networks:") << "\n";
        for (const auto& [n, net] : f.networks) {
            std::string b = compose::composeBridgeName(p, n);
            const auto& attached = attachedTo(attachments, b);
            // A value is the reason for keeping the bridge; no value means it may be deleted. This
            // and the holder test must both look at the record before the entry is erased.
            auto kept = compose::bridgeKept(owners, p, b, attached);
            // With no other holder and no link there is nothing left to delete, so the stale entry
            // is dropped. This comes ahead of the `kept` test, so a bridge that is already gone is
            // not reported as kept.
            if (!compose::bridgeHolder(owners, p, b, attached) && !net::linkExists(b)) {
                cli::out() << "  " << Yellow("!") << " " << n << " (bridge " << b << " not found or already removed)\n";
                owners.bridges.erase(b);
                continue;
            }
            // The record entry is not erased here, since the bridge itself remains.
            if (kept) {
                cli::out() << "  " << Yellow("!") << " " << n << " (bridge " << b << " kept: " << *kept << ")\n";
                continue;
            }
            try {
                net::deleteLink(b, "failed to delete bridge");
            } catch (const Error& e) {
                cli::out() << "  " << Red("✗") << " " << n << " (" << e.what() << ")\n";
                // The entry in the record stays after a failure, so a later `down` still knows the
                // bridge and can try again.
                failed.push_back("bridge " + b);
                continue;
            }
            cli::out() << "  " << Green("✓") << " " << n << " (bridge " << b << ")\n";
            // Erased once the bridge is really gone. Doing it earlier would lose track of a bridge
            // whose deletion failed.
            owners.bridges.erase(b);
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> release;
    // Runs with or without --volumes, since the stack gives up its use of the volumes either way.
    // The second half of each pair is the reason to keep a volume, or empty if it may be deleted.
    for (const auto& [v, vol] : f.volumes) release.emplace_back(v, compose::releaseVolume(owners, p, v));
    if (volumes && !f.volumes.empty()) {
        cli::out() << "\n" << Bold("Removing volumes:") << "\n";
        // Held for the whole removal loop and released at the end of this block.
        volume::MetaLock named;
        for (const auto& [v, kept] : release) {
            if (kept) {
                cli::out() << "  " << Yellow("!") << " " << v << " (kept: " << *kept << ")\n";
                continue;
            }
            try {
                fs::removeTree(compose::volumeDir(v));
                // Follows the removal, so a directory that could not be deleted keeps its entry.
                // removeTree throws on failure and skips this line.
                compose::forgetVolume(owners, v);
                cli::out() << "  " << Green("✓") << " " << v << "\n";
            } catch (const Error& e) {
                cli::out() << "  " << Red("✗") << " " << v << " (" << e.what() << ")\n";
                failed.push_back("volume " + v);
            }
        }
    }
    // Saved before the failures are thrown below; otherwise the bridges and volumes that were
    // removed would still stand in the record.
    record->save();
    record.reset();
    cli::out() << "\nReloading systemd... " << std::flush;
    // Makes systemd drop the definitions whose files were just unlinked. The call after it clears
    // failed states that stopped units may have left behind.
    unitctl::daemonReload();
    unitctl::resetFailed();
    cli::out() << Green("done") << "\n";
    // Thrown last, when everything that could be removed is gone. With two leftovers the message
    // ends like "not removed: bridge b1, volume data".
    if (!failed.empty()) throw Error(fmt::format("stack {} is down, but not removed: {}", p, text::join(failed, ", ")));
    cli::out() << "\n" << Green("⚡") << " Stack " << Bold(p) << " has been torn down\n";
}

// `progress` and `err` are format strings with one {} each, filled with the stack name and the
// failure text. fmt::runtime skips the compile-time check, so a wrong placeholder would show up as
// an exception when the command runs.
void composeControl(const compose::ComposeFile& f, const char* progress, const char* verb, const char* err) {
    cli::print(fmt::runtime(progress), Bold(f.name));
    // Acts on the target alone. How the members follow is up to the generated units.
    auto r = unitctl::unitVerb(verb, compose::targetUnitName(f.name));
    if (!r.ok()) {
        cli::out() << Red("failed") << "\n";
        throw Error(fmt::format(fmt::runtime(err), exec::RunFailure(r)));
    }
    cli::out() << Green("done") << "\n";
}

// "-u <unit>" for each member: a pattern of the stack's prefix would also
// take in the units of a stack whose name begins with this one's and "-".
// False (and a line said) when the stack has no member.
bool addMemberUnits(const compose::ComposeFile& f, std::vector<std::string>& args) {
    auto units = memberUnits(f);
    if (units.empty()) {
        cli::out() << "No services defined in compose file.\n";
        return false;
    }
    // Two members give "-u a.service -u b.service". journalctl treats repeated -u options as
    // alternatives, so entries of either unit are shown.
    for (const auto& u : units) args.insert(args.end(), {"-u", u});
    return true;
}


}  // namespace

// Builds the command group. Options are registered now but have no parsed values yet, so each
// handler reads them, and loads the compose file, when it is run.
void addComposeCommands(cli::Command& root) {
    auto& g = root.add({
        .use = "compose",
        .aliases = {"flot", "flotilla", "manifest"},
        .shortText = "Manage Flotillas (multi-service stacks)",
        .longText = "Manage Flotillas — declarative multi-service stacks using Zaro compose files.\n\n"
                    "A Flotilla defines containers, VMs, services, networks, and volumes\n"
                    "in a single YAML file and deploys them together.\n\nAlias: zaro flot",
        .example = "  zaro compose up\n  zaro compose down\n  zaro flot up\n  zaro flot ps\n"
                   "  zaro compose logs\n  zaro compose config",
    });
    // Static because the handlers use it without capturing it and run after this function has
    // returned.
    static ComposeFlags cf;
    cf.file = &g.persistentFlags().String("file", 'f', "", "Compose file path");
    cf.project = &g.persistentFlags().String("project", 0, "", "Project name override");
    auto twoLines = [](const std::string& sub) {
        return "  zaro compose " + sub + "\n  zaro compose " + sub + " -f my-stack.yaml";
    };

    auto& up = g.add({.use = "up",
                      .shortText = "Create and start all services in the compose file",
                      .example = "  zaro compose up\n  zaro compose up -d\n  zaro compose up -f my-stack.yaml",
                      .run = [](cli::Context&) {
                          exec::RequireRoot();
                          composeUp(loadCompose(cf));
                      }});
    up.flags().Bool("detach", 'd', false, "Run in background");
    up.flags().Bool("build", 0, false, "Build images before starting");
    up.flags().Bool("force-recreate", 0, false, "Force recreate services");

    auto& down = g.add({.use = "down",
                        .shortText = "Stop and remove all services in the compose file",
                        .example = "  zaro compose down\n  zaro compose down --volumes"});
    const cli::Flag& vols = down.flags().Bool("volumes", 0, false, "Also remove created volumes");
    // Set after the command was added, because the handler needs a reference to a flag that can be
    // created only on an existing command. The flag lives in the command tree, so the reference
    // outlasts this function.
    down.spec().run = [&vols](cli::Context&) {
        exec::RequireRoot();
        compose::ComposeFile f = loadCompose(cf);
        composeDown(f, vols.boolean);
    };

    struct Ctl {
        const char *use, *shortText, *progress, *verb, *err;
    };
    // start, stop and restart differ just in their texts and verb, so one loop registers all
    // three. The handler copies `c`, since the list is gone by the time it runs; the pointers
    // inside refer to string literals and stay valid.
    for (const Ctl& c : {Ctl{"start", "Start existing services", "Starting stack {}... ", "start", "failed to start: {}"},
                         Ctl{"stop", "Stop running services", "Stopping stack {}... ", "stop", "failed to stop: {}"},
                         Ctl{"restart", "Restart services", "Restarting stack {}... ", "restart",
                             "failed to restart: {}"}}) {
        g.add({.use = c.use, .shortText = c.shortText, .example = twoLines(c.use), .run = [c](cli::Context&) {
                   exec::RequireRoot();
                   composeControl(loadCompose(cf), c.progress, c.verb, c.err);
               }});
    }

    g.add({.use = "ps",
           .shortText = "List services in the compose stack",
           .example = twoLines("ps"),
           .run = [](cli::Context&) {
               compose::ComposeFile f = loadCompose(cf);
               auto members = memberList(f);
               if (members.empty()) {
                   cli::out() << "No services defined in compose file.\n";
                   return;
               }
               std::vector<cli::Row> rows;
               // State, PID and uptime come from separate queries, so a unit that changes in
               // between can show values from different moments.
               for (const auto& m : members) {
                   std::string u = compose::serviceUnitName(f.name, m);
                   rows.push_back({m, cli::ColorStatus(normalizeStatus(workload::getUnitActiveState(u))),
                                   workload::getUnitPID(u), workload::getUnitUptime(u)});
               }
               cli::out() << "Stack: " << Bold(f.name) << "\n\n" << std::flush;
               cli::PrintTable({"NAME", "STATUS", "PID", "UPTIME"}, rows);
           }});

    auto& logs = g.add({.use = "logs [service]",
                        .shortText = "View logs for compose services",
                        .example = "  zaro compose logs\n  zaro compose logs --follow\n  zaro compose logs myservice"});
    const cli::Flag& follow = logs.flags().Bool("follow", 0, false, "Follow log output");
    const cli::Flag& tail = logs.flags().Int("tail", 0, 0, "Number of lines from end", cli::kNonNegative);
    logs.spec().run = [&follow, &tail](cli::Context& ctx) {
        compose::ComposeFile f = loadCompose(cf);
        std::vector<std::string> args = {"--no-pager"};
        if (!ctx.args.empty()) {
            // Checked before it becomes part of a unit name. The name is not looked up in the
            // compose file, so logs of a member since taken out of the file can still be
            // requested.
            validate::WorkloadName(ctx.args[0]);
            args.insert(args.end(), {"-u", compose::serviceUnitName(f.name, ctx.args[0])});
        } else if (!addMemberUnits(f, args)) {
            return;
        }
        if (follow.boolean) args.push_back("-f");
        // Zero counts as not given. `--tail 20` passes "-n 20", no flags at all pass "-n 50", and
        // --follow alone passes no -n, which leaves the number of earlier lines to journalctl.
        if (tail.integer > 0) {
            args.insert(args.end(), {"-n", std::to_string(tail.integer)});
        } else if (!follow.boolean) {
            args.insert(args.end(), {"-n", "50"});
        }
        unitctl::runJournal(args);
    };

    g.add({.use = "build [service]", .shortText = "Build images for services", .run = [](cli::Context&) {
               cli::out() << "Image building from compose requires zaro image build\nUse: zaro image build <path>\n";
           }});
    g.add({.use = "pull [service]", .shortText = "Pull images for services", .run = [](cli::Context&) {
               cli::out() << "Image pulling from compose is not yet implemented.\nUse: zaro image pull <name>\n";
           }});

    g.add({.use = "exec [service] -- [command]",
           .shortText = "Execute command in a compose service",
           .example = "  zaro compose exec myservice -- ls -la\n  zaro compose exec web -- /bin/sh",
           .run = [](cli::Context& ctx) {
               // No argument count is set for this command, so the handler checks for itself
               // before it reads the first argument.
               if (ctx.args.empty()) throw Error("specify a service name: zaro compose exec <service> -- <command>");
               compose::ComposeFile f = loadCompose(cf);
               const std::string& m = ctx.args[0];
               std::string u = compose::serviceUnitName(f.name, m);
               // A container gets the command run inside it, under its plain member name as the
               // machine name. Anything else is treated as a service, for which the code below
               // prints its status and hints and runs nothing.
               if (f.containers.count(m)) {
                   // Everything after the member name is the command; with just a name given, the
                   // list is empty.
                   auto r = unitctl::machineShell(m, {ctx.args.begin() + 1, ctx.args.end()});
                   if (!r.ok()) throw Error(*r.error);
                   return;
               }
               cli::out() << "Service " << Bold(m) << " is a systemd unit: " << u << "\n\n";
               std::string pid = workload::getUnitPID(u);
               cli::out() << "  Status: " << cli::ColorStatus(normalizeStatus(workload::getUnitActiveState(u)))
                         << "\n  PID:    " << pid << "\n";
               // "-" or an empty string means there is no process to point at, so the hints are
               // left out.
               if (pid != "-" && !pid.empty()) {
                   cli::out() << "\nTo run a command in the service's cgroup:\n  systemd-run --scope --slice="
                             << compose::stackPrefix(f.name) << ".slice <command>\n";
                   if (ctx.args.size() > 1) {
                       std::vector<std::string> rest(ctx.args.begin() + 1, ctx.args.end());
                       // Printed for the user to copy, not executed here. It appears when a
                       // command was given after the service name.
                       cli::out() << "\nOr run directly:\n  nsenter -t " << pid << " -m -u -i -n -p -- "
                                 << text::join(rest, " ") << "\n";
                   }
               }
           }});

    g.add({.use = "config",
           .shortText = "Validate and display the compose file",
           .example = twoLines("config"),
           .run = [](cli::Context&) {
               compose::ComposeFile f = loadCompose(cf);
               // Loading is the validation: a bad file throws before this point. The YAML is built
               // before the "valid" line is printed, so an error while building it cannot follow
               // that line. What is shown is the parsed file written out again, not the original
               // text.
               std::string y = withContext<Error>("failed to marshal config", [&] { return compose::configYaml(f); });
               cli::out() << Green("✓ Compose file is valid") << "\n  Stack name: " << f.name << "\n\n"
                         << y << "\n";
           }});

    g.add({.use = "top",
           .shortText = "Show running processes in compose services",
           .example = twoLines("top"),
           .run = [](cli::Context&) {
               compose::ComposeFile f = loadCompose(cf);
               auto members = memberList(f);
               if (members.empty()) {
                   cli::out() << "No services defined in compose file.\n";
                   return;
               }
               cli::out() << "Stack: " << Bold(f.name) << "\n\n" << std::flush;
               std::vector<cli::Row> rows;
               for (const auto& m : members) {
                   std::string u = compose::serviceUnitName(f.name, m);
                   // The cells must follow the heading order below. The CPU column is the time
                   // used so far, so an idle unit keeps its figure and does not drop to zero.
                   rows.push_back({m, cli::ColorStatus(normalizeStatus(workload::getUnitActiveState(u))),
                                   getUnitCPU(u), workload::getUnitMemory(u), workload::getUnitPID(u)});
               }
               cli::PrintTable({"NAME", "STATUS", "CPU", "MEM", "PID"}, rows);
           }});

    auto& events = g.add({.use = "events",
                          .shortText = "Stream events from compose services",
                          .example = "  zaro compose events\n  zaro compose events --follow"});
    // On by default, unlike in `logs`. When switched off, the command prints the last 50 entries
    // and ends.
    const cli::Flag& efollow = events.flags().Bool("follow", 0, true, "Follow event stream");
    events.spec().run = [&efollow](cli::Context&) {
        compose::ComposeFile f = loadCompose(cf);
        std::vector<std::string> args = {"--no-pager"};
        // Returns before the heading is printed, so an empty stack shows just the message from
        // addMemberUnits.
        if (!addMemberUnits(f, args)) return;
        args.insert(args.end(), {"-o", "short-iso"});
        if (efollow.boolean) {
            args.push_back("-f");
        } else {
            args.insert(args.end(), {"-n", "50"});
        }
        // Flushed so that the heading is out before the journal output starts; with -f that output
        // goes on until it is interrupted.
        cli::out() << "Streaming events for stack " << Bold(f.name) << "...\n\n" << std::flush;
        unitctl::runJournal(args);
    };
}

}  // namespace zaro::cmd
