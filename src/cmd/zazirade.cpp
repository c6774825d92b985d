// The zazirade group: copy-on-write volumes on this host.

#include <fmt/format.h>

#include "base/exec.h"
#include "base/size.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/config.h"
#include "cmd/groups.h"
#include "storage/cas.h"
#include "storage/zazirade.h"

namespace zaro::cmd {
namespace {

using storage::ZazirAdeManager;

// An unset key and one set to an empty string both end at kZazirAdeDefaultRoot, so an empty root
// never reaches the manager. The key is read again on each call and nothing is cached here.
std::string zazirAdeRoot() {
    std::string v = configValue("storage.zazirade_dir");
    return v.empty() ? storage::kZazirAdeDefaultRoot : v;
}

// Builds a new manager for each command, so handlers share no state in memory. A volume made by
// create is found by a later mount only if both runs resolve the same root.
ZazirAdeManager zazirAdeManager() { return storage::NewZazirAdeManager(zazirAdeRoot()); }

// Snapshot data goes to a store configured by storage.base_dir, separately from the volume root.
// zSnapshot and zRestore both come through here so that they address the same store; changing the
// key between the two points restore at a different one.
storage::CASStore zazirAdeCAS() {
    std::string v = configValue("storage.base_dir");
    return storage::NewCASStore(v.empty() ? storage::kZazirAdeDefaultStore : v);
}

// The match is exact and case-sensitive: "json" selects JSON, while "JSON" or any other value
// gives the plain text form.
bool jsonOut() { return cli::globals().outputFormat == "json"; }

std::string q(const std::string& s) { return text::quote(s); }

// The manager is kept in a local because it is needed twice: once to create the volume and again
// to work out the merged path for the text message. Both uses must see the same root. The message
// takes its values from the returned metadata, not from the flags.
void zCreate(cli::Context& ctx) {
    auto m = zazirAdeManager();
    auto meta = m.Create(ctx.args[0], ctx.str("base"), ctx.boolean("persistent"), ctx.boolean("force"));
    if (jsonOut()) return cli::PrintJSON(storage::metaValue(meta));
    cli::print("Created zazirade {} (backend={} persistent={}) at {}\n", q(meta.Name), meta.Backend,
               meta.Persistent ? "true" : "false", m.MergedPath(meta.Name));
}

void zMount(cli::Context& ctx) {
    // The root check precedes building the manager, so the privilege requirement is dealt with
    // before any mount work starts.
    exec::RequireRoot();
    std::string mp = zazirAdeManager().Attach(ctx.args[0]);
    if (jsonOut()) {
        Value v = Value::object();
        v.set("merged", mp);
        v.set("name", ctx.args[0]);
        return cli::PrintJSON(v);
    }
    // Text mode prints the bare path with no label, so a script can capture it directly, as in cd
    // "$(zaro zazirade mount app-data)". Extra words here would break such use.
    cli::print("{}\n", mp);
}

void zUmount(cli::Context& ctx) {
    exec::RequireRoot();
    zazirAdeManager().Detach(ctx.args[0]);
    // In JSON mode success produces no output at all, so callers must rely on the command's
    // outcome rather than parse a result. zRestore and zDestroy follow the same pattern.
    if (!jsonOut()) cli::print("Detached zazirade {} (data persists)\n", q(ctx.args[0]));
}

void zList(cli::Context&) {
    auto list = zazirAdeManager().List();
    if (jsonOut()) {
        // With no volumes the JSON result is a default-constructed Value, not the empty array the
        // loop below would yield. Consumers have to accept both shapes, and zSnapshots does the
        // same.
        if (list.empty()) return cli::PrintJSON(Value());
        Value v = Value::array();
        for (const auto& s : list) v.push_back(storage::statusValue(s));
        return cli::PrintJSON(v);
    }
    if (list.empty()) {
        cli::print("No zazirades found.\n");
        return;
    }
    std::vector<cli::Row> rows;
    // Cells are positional and must stay in the order of the header passed to PrintTable: name,
    // backend, persistent, mounted, size. Adding a column means changing both places.
    for (const auto& s : list)
        rows.push_back({s.Meta.Name, s.Meta.Backend, s.Meta.Persistent ? "true" : "false", s.Mounted ? "yes" : "no",
                        formatSize(s.SizeBytes)});
    cli::PrintTable({"NAME", "BACKEND", "PERSISTENT", "MOUNTED", "DELTA SIZE"}, rows);
}

void zInspect(cli::Context& ctx) {
    auto s = zazirAdeManager().Inspect(ctx.args[0]);
    if (jsonOut()) return cli::PrintJSON(storage::statusValue(s));
    cli::print("Name:        {}\n", cli::Bold(s.Meta.Name));
    cli::print("Backend:     {}\n", s.Meta.Backend);
    cli::print("Persistent:  {}\n", s.Meta.Persistent ? "true" : "false");
    cli::print("Mounted:     {}\n", s.Mounted ? "true" : "false");
    cli::print("Merged path: {}\n", s.MergedPath);
    cli::print("Delta size:  {}\n", formatSize(s.SizeBytes));
    // The seed line appears only when the metadata records one, so the number of lines printed
    // varies between volumes.
    if (!s.Meta.BaseSeed.empty()) cli::print("Base seed:   {}\n", s.Meta.BaseSeed);
    cli::print("Created:     {}\n", s.Meta.CreatedAt);
}

void zSnapshot(cli::Context& ctx) {
    // Without --name the flag yields its default, an empty string, which is passed on as it is;
    // choosing a real name is left to Snapshot.
    auto r = zazirAdeManager().Snapshot(zazirAdeCAS(), ctx.args[0], ctx.str("name"));
    if (jsonOut()) {
        Value v = Value::object();
        v.set("ManifestPath", r.ManifestPath);
        v.set("NewBlobs", r.NewBlobs);
        v.set("Deduplicated", r.Deduplicated);
        v.set("TotalFiles", r.TotalFiles);
        // This is the raw tick count in whatever unit r.Duration uses, and the JSON carries no
        // unit. The text branch formats the same duration for people instead.
        v.set("Duration", static_cast<int64_t>(r.Duration.count()));
        return cli::PrintJSON(v);
    }
    cli::print("Snapshot of {}: {} files ({} new blobs, {} deduplicated) in {}\n", q(ctx.args[0]), r.TotalFiles,
               r.NewBlobs, r.Deduplicated, time::formatElapsed(r.Duration));
}

void zSnapshots(cli::Context& ctx) {
    auto names = zazirAdeManager().ListSnapshots(ctx.args[0]);
    if (jsonOut()) return cli::PrintJSON(names.empty() ? Value() : Value::arrayOf(names));
    if (names.empty()) {
        cli::print("No snapshots for zazirade {}.\n", q(ctx.args[0]));
        return;
    }
    for (const auto& n : names) cli::print("{}\n", n);
}

void zRestore(cli::Context& ctx) {
    // The order matters: the first argument is the volume and the second the snapshot, matching
    // the usage string. No mount check is made in this handler, so the detached precondition is
    // not enforced at this level.
    zazirAdeManager().Restore(zazirAdeCAS(), ctx.args[0], ctx.args[1]);
    if (!jsonOut()) cli::print("Restored zazirade {} from snapshot {}\n", q(ctx.args[0]), q(ctx.args[1]));
}

void zDestroy(cli::Context& ctx) {
    // This force is the destroy command's own flag, about persistent volumes; the one on create
    // concerns a name that already exists.
    zazirAdeManager().Destroy(ctx.args[0], ctx.boolean("force"));
    if (!jsonOut()) cli::print("Destroyed zazirade {}\n", q(ctx.args[0]));
}

}  // namespace

// Builds the command tree: the group is added to root, then each subcommand to the group. The
// handlers above have internal linkage, so the run fields set here are how the rest of the program
// reaches them.
void addZazirAdeCommands(cli::Command& root) {
    auto& g = root.add({
        .use = "zazirade",
        .aliases = {"sv"},
        .shortText = "Manage ZazirAde writable persistent storage",
        .longText = "Manage ZazirAde writable persistent storage.\n\n"
                    "ZazirAde is the writable, copy-on-write shared-volume layer of the Zaro storage\n"
                    "stack. A ZazirAde is a named, persistent, writable volume: writes are captured\n"
                    "copy-on-write into a delta layer while the shared base stays immutable.\n\n"
                    "These commands provision and mount persistent storage on THIS host with no\n"
                    "controller or orchestrator in the loop (the unorchestrated path). The same\n"
                    "underlying library backs the controller-driven path.",
        .example = "  zaro zazirade create app-data --persistent\n"
                   "  zaro zazirade mount app-data\n"
                   "  zaro zazirade snapshot app-data --name pre-upgrade\n"
                   "  zaro zazirade list",
    });
    // The result is bound by reference because flags are added to it afterwards; a copy would take
    // the flags and leave the registered command without them. exactArgs(1) is what lets zCreate
    // index args[0] without a check.
    auto& create = g.add({.use = "create <name>",
                          .shortText = "Create a new ZazirAde persistent volume",
                          .longText = "Create a new ZazirAde writable persistent volume on this host.\n\n"
                                      "Examples:\n"
                                      "  zaro zazirade create app-data\n"
                                      "  zaro zazirade create app-data --persistent\n"
                                      "  zaro zazirade create app-data --base /var/lib/zaro/images/nginx",
                          .args = cli::exactArgs(1),
                          .run = zCreate});
    // Flag names are plain strings that zCreate looks up again by the same spelling and type, so a
    // rename must be made in both places.
    create.flags().Bool("persistent", 0, false, "Mark volume as persistent (survives until destroyed)");
    create.flags().String("base", 0, "", "Seed the read-only base from a directory tree");
    create.flags().Bool("force", 0, false, "Recreate if the volume already exists");
    g.add({.use = "mount <name>",
           .aliases = {"attach"},
           .shortText = "Attach (mount) a ZazirAde's CoW overlay",
           .longText = "Mount a ZazirAde. This mounts the copy-on-write overlay (read-only base\n"
                       "lower, writable delta upper) and prints the merged path the workload/host uses.\n\n"
                       "Requires root (overlayfs mount). Re-mounting an already-mounted volume is a no-op.",
           .args = cli::exactArgs(1),
           .run = zMount});
    g.add({.use = "umount <name>",
           .aliases = {"unmount", "detach"},
           .shortText = "Detach (unmount) a ZazirAde; data persists",
           .args = cli::exactArgs(1),
           .run = zUmount});
    // The only subcommand registered without an argument rule; zList ignores its context, so it
    // reads no arguments.
    g.add({.use = "list", .aliases = {"ls"}, .shortText = "List ZazirAde volumes and their mount state", .run = zList});
    g.add({.use = "inspect <name>",
           .shortText = "Print a ZazirAde's manifest and mount state",
           .args = cli::exactArgs(1),
           .run = zInspect});
    auto& snap = g.add({.use = "snapshot <name>",
                        .shortText = "Snapshot a ZazirAde's writable delta into the CAS",
                        .longText = "Snapshot a ZazirAde's writable delta layer. The delta is captured into the\n"
                                    "content-addressed store (dedup-friendly) and recorded as a named snapshot.",
                        .example = "  zaro zazirade snapshot app-data\n"
                                   "  zaro zazirade snapshot app-data --name pre-upgrade",
                        .args = cli::exactArgs(1),
                        .run = zSnapshot});
    snap.flags().String("name", 0, "", "Snapshot name (default: timestamp)");
    g.add({.use = "snapshots <name>",
           .shortText = "List a ZazirAde's recorded snapshots",
           .args = cli::exactArgs(1),
           .run = zSnapshots});
    // Two arguments are required because zRestore reads args[0] and args[1] unchecked; lowering
    // the count would let it index past the end.
    g.add({.use = "restore <name> <snapshot>",
           .shortText = "Restore a ZazirAde's delta from a snapshot",
           .longText = "Restore a ZazirAde's writable delta from a named snapshot. The volume must be detached.",
           .args = cli::exactArgs(2),
           .run = zRestore});
    auto& destroy = g.add({.use = "destroy <name>",
                           .aliases = {"rm", "delete"},
                           .shortText = "Remove a ZazirAde and its data",
                           .args = cli::exactArgs(1),
                           .run = zDestroy});
    destroy.flags().Bool("force", 0, false, "Destroy even if the volume is persistent");
}

}  // namespace zaro::cmd
