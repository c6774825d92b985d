
/*
 * Registers the volume command group and connects each subcommand to the volume module. Handlers
 * that need flag values hold references to the flags and read them when the command runs, after
 * parsing has filled them in. Create, attach, detach, resize, snapshot and delete ask for root
 * before they call the module, while list, inspect and backup make no such check here. Failures
 * leave the handlers as exceptions.
 */
#include "base/error.h"
#include "base/exec.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "volume/volume.h"

namespace zaro::cmd {

void volumeListRun() {
    auto rows = volume::listVolumes();
    // No volumes gives a sentence in place of a table with nothing but a heading.
    if (rows.empty()) {
        cli::out() << "No volumes found.\n";
        return;
    }
    std::vector<cli::Row> lines;
    // The cells follow the order of the headings passed to PrintTable() below; a new column has to
    // be added in both.
    for (const auto& r : rows) lines.push_back({r.name, r.size, r.created, r.mountpoint});
    cli::PrintTable({"NAME", "SIZE", "CREATED", "MOUNTPOINT"}, lines);
}

void addVolumeCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "volume",
        .aliases = {"vol"},
        .shortText = "Manage persistent volumes",
        .longText = "Manage persistent storage volumes for containers and VMs.\n\n"
                    "Volumes provide durable storage that persists across container/VM restarts\n"
                    "and can be shared between workloads.",
        .example = "  zaro volume list\n  zaro volume create --name db-data --size 50G\n  zaro volume inspect db-data\n"
                   "  zaro volume attach db-data --target db-container --mount /var/lib/postgresql\n"
                   "  zaro volume snapshot db-data --name pre-migration",
    });

    auto& create = group.add({.use = "create",
                              .shortText = "Create a volume",
                              .example = "  zaro volume create --name mydata\n  zaro volume create --name mydata --size 10G"});
    // The reference stays in use after this function returns, because the handler reads it at run
    // time. The flag must therefore keep its address as long as the command exists, also when
    // further flags are added.
    const cli::Flag& cName = create.flags().String("name", 0, "", "Volume name (required)");
    const cli::Flag& cSize = create.flags().String("size", 0, "", "Volume size for file-backed ext4 (e.g., 1G, 500M)");
    create.flags().markRequired("name");
    // The handler is set after the flags exist, since it captures them. It captures by reference
    // because at this point they still hold their defaults; a copy of the text made here would
    // miss what the user types.
    create.spec().run = [&](cli::Context&) {
        // The check comes first, so a user without the rights is turned away before the module is
        // called.
        exec::RequireRoot();
        volume::createVolume(cName.str, cSize.str, cli::out());
    };

    group.add({.use = "list", .aliases = {"ls"}, .shortText = "List volumes", .run = [](cli::Context&) { volumeListRun(); }});

    group.add({.use = "inspect [name]",
               .shortText = "Show detailed volume information",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   // The colour functions are handed over as arguments, so the choice of colours
                   // stays on the command side and the module just applies them.
                   volume::inspectVolume(ctx.args[0], cli::out(), cli::Bold, cli::Green, cli::Yellow);
               }});

    auto& attach = group.add({.use = "attach [volume]",
                              .shortText = "Attach a volume to a workload",
                              .example = "  zaro volume attach mydata --target web --mount /data",
                              .args = cli::exactArgs(1)});
    const cli::Flag& target = attach.flags().String("target", 0, "", "Target workload name");
    const cli::Flag& mount = attach.flags().String("mount", 0, "", "Mount path inside workload");
    // Both flags are required besides the volume argument: "attach mydata --target web" without
    // --mount is refused.
    attach.flags().markRequired("target");
    attach.flags().markRequired("mount");
    attach.spec().run = [&](cli::Context& ctx) {
        exec::RequireRoot();
        volume::attachVolume(ctx.args[0], target.str, mount.str, cli::out());
    };

    group.add({.use = "detach [volume]",
               .shortText = "Detach a volume from a workload",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   exec::RequireRoot();
                   // A false result means that part of the work is left over. Turning it into an
                   // error makes the command fail, where ignoring the result would report success
                   // with mounts still in place.
                   if (!volume::detachVolume(ctx.args[0], cli::out()))
                       throw Error("volume " + ctx.args[0] + ": some bind mounts could not be removed; their records are kept");
               }});

    auto& resize = group.add({.use = "resize [name]",
                              .shortText = "Resize a volume",
                              .example = "  zaro volume resize mydata --size 20G",
                              .args = cli::exactArgs(1)});
    const cli::Flag& rSize = resize.flags().String("size", 0, "", "New size (required)");
    resize.flags().markRequired("size");
    resize.spec().run = [&](cli::Context& ctx) {
        exec::RequireRoot();
        volume::resizeVolume(ctx.args[0], rSize.str, cli::out());
    };

    auto& snap = group.add({.use = "snapshot [name]",
                            .shortText = "Create a volume snapshot",
                            .example = "  zaro volume snapshot mydata --name pre-migration",
                            .args = cli::exactArgs(1)});
    // Unlike the name of a new volume, this flag is not marked required. Without it
    // snapshotVolume() gets the empty default and has to cope with that.
    const cli::Flag& sName = snap.flags().String("name", 0, "", "Snapshot name");
    snap.spec().run = [&](cli::Context& ctx) {
        exec::RequireRoot();
        volume::snapshotVolume(ctx.args[0], sName.str, cli::out());
    };

    group.add({.use = "backup [name]",
               .shortText = "Backup a volume",
               .example = "  zaro volume backup mydata",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { volume::backupVolume(ctx.args[0], cli::out()); }});

    group.add({.use = "delete [name]",
               .aliases = {"rm"},
               .shortText = "Delete a volume",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   // Root is asked for before deletion starts; the command itself asks the user
                   // for no confirmation.
                   exec::RequireRoot();
                   volume::deleteVolume(ctx.args[0], cli::out());
               }});
}

}  // namespace zaro::cmd
