// The `backup` and `snapshot` groups: both work on the one set of backup
// records in /var/lib/zaro/backups and their manifests in the store.

#include <fmt/format.h>

#include "backup/backup.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "storage/cas.h"
#include "workload/paths.h"

namespace zaro::cmd {

namespace {

// Connects the command line to the backup engine: each handler turns parsed arguments into calls
// on a backup::Manager and prints what comes back. addBackupCommands registers the handlers, so
// control runs from the command tree into one handler, then through the small text and lookup
// helpers to the manager. Handlers share no state in memory: each builds its own manager over the
// same store and record directories, so one command sees another's work only through the disk. A
// snapshot is an ordinary backup record whose type is "snapshot", which is why both groups use the
// same Create, List, Restore and Delete. Failures leave a handler as exceptions, often given a
// context message on the way.
backup::Manager manager() { return backup::NewManager(storage::NewCASStore(workload::kCASDir), backup::kBackupDir); }


// The " UTC" suffix is plain text, so the time has to be converted before it is formatted;
// otherwise the label could contradict the digits.
std::string createdText(const time::Time& t) { return time::format(time::utc(t), time::Layout::DateTimeSeconds) + " UTC"; }

// A backup id from the command line, checked before it names a file.
backup::BackupMeta loadByID(const backup::Manager& m, const std::string& id, const char* what) {
    // A malformed id and a record that cannot be loaded both surface under this one message; what
    // supplies the word "backup" or "snapshot" to suit the calling command.
    return withContext([&] { return fmt::format("{} {} not found", what, text::quote(id)); }, [&] {
        backup::checkID(id);
        // Ids are given without the extension: web-20260619-143052-manual is looked up as
        // web-20260619-143052-manual.json. backupDelete builds the same file name itself, so the
        // two must change together.
        return m.loadMeta(id + ".json");
    });
}

// The links a backup left out: the store keeps file content only.
std::string skippedText(const backup::BackupMeta& m) {
    // An empty string lets callers stream the result unconditionally. The non-empty text carries
    // its own newline, so callers add none.
    if (m.SkippedLinks == 0) return "";
    return fmt::format("  Skipped:    {} links the store cannot keep (to a directory, or dangling)\n", m.SkippedLinks);
}

// A backup that misses data says so, naming what it could not read.
void warnSkipped(const std::string& rel, const std::string& error) {
    // Passed as OnSkipped by both create commands. It uses printErr, not the cli::out stream that
    // carries the report.
    cli::printErr("Warning: skipped {}: {}\n", rel, error);
}

// A stored record may name anything: the cut never splits a character.
std::string truncateName(const std::string& s) { return text::ellipsis(s, 12, 11, "…"); }


// Settles the type and resolves the workload before printing anything, then shows the header, runs
// Create and reports from the record it returns.
void backupCreate(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    // The flag's registered default is empty, so leaving out --type and passing an empty one both
    // end up as "manual".
    const std::string type = ctx.str("type").empty() ? "manual" : ctx.str("type");
    // Declared out here because the lambda below fills them by reference and Create needs them
    // afterwards.
    std::string dir, mode;
    withContext([&] { return fmt::format("cannot determine rootfs for workload {}", text::quote(name)); }, [&] {
        // The type is checked first, so a bad one ends the command before the workload is looked
        // up.
        backup::checkType(type);
        // resolveWorkloadRootfs returns the directory first and the mode second; the tie must keep
        // that order, since both are strings and a swap would still compile.
        std::tie(dir, mode) = backup::resolveWorkloadRootfs(name);
    });
    auto& out = cli::out();
    out << "Creating backup of " << cli::Bold(name) << " ...\n";
    out << "  Source: " << dir << "\n";
    out << "  Mode:   " << mode << "\n\n";
    // Create reads a whole tree and may take a while, so the header is pushed out first and stands
    // before any skip warnings.
    out.flush();
    backup::BackupMeta meta = withContext("backup failed", [&] {
        // Designated initializers must follow the order in which the struct declares its members,
        // so a new field has to go in its declared place.
        return manager().Create({.WorkloadName = name,
                                 .WorkloadMode = mode,
                                 .SourcePath = dir,
                                 .Type = type,
                                 .Tags = ctx.list("tags"),
                                 .Notes = ctx.str("notes"),
                                 .PushToCDN = ctx.boolean("push"),
                                 .OnSkipped = warnSkipped});
    });
    out << "  " << cli::checkMark() << " Backup created: " << cli::Bold(meta.ID) << "\n";
    out << fmt::format("  Files:      {} total ({} new, {} deduplicated)\n", meta.BlobCount, meta.NewBlobs,
                       meta.DedupBlobs);
    out << skippedText(meta);
    out << "  Size:       " << backup::FormatSize(meta.TotalSize) << "\n";
    out << "  Duration:   " << backup::FormatDuration(meta.Duration) << "\n";
    out << "  Manifest:   " << meta.ManifestRef << "\n";
    if (!meta.Tags.empty()) out << "  Tags:       " << text::join(meta.Tags, ", ") << "\n";
    if (ctx.boolean("push")) {
        out << "\n  " << cli::Cyan("↑") << " Pushing blobs to CDN ...\n";
        out << "  Run: zaro cas push " << meta.ManifestRef << "\n";
    }
}

void backupList(cli::Context& ctx) {
    // The workload is optional here, so the argument list must be tested before it is indexed. An
    // empty name goes on to List and picks the general wording below.
    std::string name = ctx.args.empty() ? "" : ctx.args[0];
    std::vector<backup::BackupMeta> all = withContext("list backups", [&] {
        return manager().List(name, ctx.str("type"), ctx.integer("limit"));
    });
    auto& out = cli::out();
    // An empty result is not an error: the command prints a hint and returns normally, without a
    // table header over no rows.
    if (all.empty()) {
        if (!name.empty()) {
            out << "No backups found for workload " << text::quote(name) << ".\n";
        } else {
            out << "No backups found.\n";
        }
        out << "Create one with: zaro backup create <workload>\n";
        return;
    }
    out << cli::Bold("=== Backups ===") << "\n";
    if (!name.empty()) out << "  Workload: " << name << "\n";
    out << "\n";
    // These widths must match the row format below. Columns of 45, 12, 10, 8 and 8 plus four gaps
    // make 87, just under the rule of 90. The widths are minimums, so a longer id pushes its row
    // to the right instead of being cut.
    out << fmt::format("  {:<45} {:<12} {:<10} {:>8} {:>8}\n", "ID", "WORKLOAD", "TYPE", "SIZE", "AGE");
    out << "  " + cli::ruleLine(90) << "\n";
    // Taken once, so every row's age is measured from the same instant.
    time::Time now = time::nowUTC();
    for (const auto& m : all) {
        out << fmt::format("  {:<45} {:<12} {:<10} {:>8} {:>8}\n", m.ID, truncateName(m.WorkloadName), m.Type,
                           backup::FormatSize(m.TotalSize), backup::formatAge(m.CreatedAt, now));
    }
    // Counts the rows List returned, after the type filter and --limit were handed to it, not all
    // records on disk.
    out << "\n  Total: " << all.size() << " backup(s)\n";
}

// Loads the record for the header and the default target, checks the target, and only then calls
// Restore, which gets the id again rather than the loaded record.
void backupRestore(cli::Context& ctx) {
    const std::string& id = ctx.args[0];
    backup::Manager mgr = manager();
    backup::BackupMeta meta = loadByID(mgr, id, "backup");
    // An explicit --target wins over the path stored in the record. The result can still be empty
    // if the record holds no source path, hence the empty tests below.
    std::string target = ctx.str("target").empty() ? meta.SourcePath : ctx.str("target");
    auto& out = cli::out();
    out << "Restoring backup " << cli::Bold(id) << "\n";
    out << "  Workload:  " << meta.WorkloadName << "\n";
    out << "  Created:   " << createdText(meta.CreatedAt) << "\n";
    out << "  Target:    " << target << "\n";
    out << "  Files:     " << meta.BlobCount << "\n\n";
    out.flush();
    // Runs before the --force test and regardless of it, so --force does not bypass a target that
    // checkRestoreTarget refuses.
    if (!target.empty()) {
        withContext("restore failed", [&] { mgr.checkRestoreTarget(target); });
    }
    // Stops before Restore is called. With --target /srv/web already present, the command ends
    // here unless --force is given. The error is thrown outside withContext, so it carries no
    // "restore failed" context.
    if (!ctx.boolean("force") && !target.empty() && fs::lexists(target)) {
        throw Error(fmt::format("target {} already exists. Use --force to overwrite", target));
    }
    backup::RestoreResult r = withContext("restore failed", [&] {
        // Restore receives the flag as typed, possibly empty, and not the target worked out above;
        // that value serves the header and the checks.
        return mgr.Restore(id, ctx.str("target"), ctx.boolean("force"));
    });
    out << "  " << cli::checkMark() << " Restore complete\n";
    out << "  Files restored: " << r.FilesLinked << "\n";
    out << "  Total size:     " << backup::FormatSize(r.TotalSize) << "\n";
    out << "  Duration:       " << backup::FormatDuration(r.Duration) << "\n";
    // Reports the directory from the result, so this line reflects what Restore used even if the
    // header's value differed.
    out << "  Target:         " << r.TargetDir << "\n";
}

void backupDelete(cli::Context& ctx) {
    const std::string& id = ctx.args[0];
    backup::Manager mgr = manager();
    // Kept outside the try block: the catch below joins the id to a path, so a malformed id has to
    // leave the command before it can get there.
    withContext([&] { return fmt::format("backup {} not found", text::quote(id)); }, [&] { backup::checkID(id); });
    std::string about;
    // Reading the record serves only the text in brackets, so failing to read it need not stop the
    // deletion.
    try {
        backup::BackupMeta meta = loadByID(mgr, id, "backup");
        about = fmt::format("workload: {}, {}", meta.WorkloadName,
                            time::format(time::utc(meta.CreatedAt), time::Layout::Date));
    } catch (const std::exception&) {
        // A record that cannot be read (a run killed while writing it) is
        // still ours by its name, and goes like any other.
        if (!fs::lexists(fs::join(mgr.dir(), id + ".json"))) throw;
        // Reached only when the record's file exists but could not be loaded. For a missing file
        // the rethrow above has already passed on the "not found" error.
        about = "record unreadable";
    }
    // Flushed before the deletion, so the user sees which record was being worked on even if
    // Delete throws.
    cli::out() << fmt::format("Deleting backup: {} ({})\n", id, about) << std::flush;
    mgr.Delete(id);
    cli::out() << "  " << cli::checkMark() << " Backup deleted. Run 'zaro cas gc' to reclaim blob storage.\n";
}

// The manager decides which records go and returns their ids; this handler only prints them. With
// ten scheduled backups and --keep 7, three are to go.
void backupPrune(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::vector<std::string> deleted = manager().prune(name, ctx.integer("keep"));
    for (const auto& id : deleted) cli::out() << "  " << cli::checkMark() << " Deleted " << id << "\n";
    // Also printed when nothing was deleted, as "Pruned 0 scheduled backup(s)", so a run with no
    // work still confirms itself.
    cli::out() << fmt::format("Pruned {} scheduled backup(s) of {}, keeping the newest {}.\n", deleted.size(), name,
                             ctx.integer("keep"));
}

void backupSchedule(cli::Context& ctx) {
    // Comes first, so a caller without root is turned away before any argument is examined.
    exec::RequireRoot();
    const std::string& name = ctx.args[0];
    const std::string& intervalText = ctx.str("interval");
    std::chrono::nanoseconds interval =
        withContext([&] { return fmt::format("invalid interval {}", text::quote(intervalText)); },
                    [&] { return backup::parseInterval(intervalText); });
    // Called only for its exception: the result is dropped, but a workload that cannot be resolved
    // gets no schedule.
    withContext([&] { return fmt::format("workload {} not found", text::quote(name)); }, [&] {
        backup::resolveWorkloadRootfs(name);
    });
    withContext("schedule setup failed", [&] {
        manager().Schedule({.WorkloadName = name,
                            .Interval = interval,
                            .MaxKeep = ctx.integer("keep"),
                            .PushToCDN = ctx.boolean("push")});
    });
    auto& out = cli::out();
    out << "  " << cli::checkMark() << " Backup schedule created\n";
    out << "  Workload:  " << name << "\n";
    // Echoes the interval as typed, such as 7d, not the parsed nanosecond count.
    out << "  Interval:  " << intervalText << "\n";
    // Zero means unlimited here, so no retention line is shown. In prune, by contrast, a keep of
    // zero retains nothing.
    if (ctx.integer("keep") > 0) out << "  Retention: keep last " << ctx.integer("keep") << " backups\n";
    // The unit name is rebuilt here from the workload name, so it has to stay in step with the
    // name the scheduler gives its timer.
    out << "\n  Enable with: sudo systemctl enable --now zaro-backup-" << name << ".timer\n";
}

void snapshotCreate(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::string dir, mode;
    withContext([&] { return fmt::format("cannot locate workload {}", text::quote(name)); }, [&] {
        std::tie(dir, mode) = backup::resolveWorkloadRootfs(name);
    });
    cli::out() << "Snapshotting " << cli::Bold(name) << " ...\n" << std::flush;
    backup::BackupMeta meta = withContext("snapshot failed", [&] {
        // The type is fixed, so there is no checkType call as in backupCreate. PushToCDN is left
        // out and takes the struct's default, since this command has no push flag.
        return manager().Create({.WorkloadName = name,
                                 .WorkloadMode = mode,
                                 .SourcePath = dir,
                                 .Type = "snapshot",
                                 .Tags = ctx.list("tags"),
                                 .Notes = ctx.str("notes"),
                                 .OnSkipped = warnSkipped});
    });
    auto& out = cli::out();
    out << "  " << cli::checkMark() << " Snapshot: " << cli::Bold(meta.ID) << "\n";
    out << fmt::format("  Files: {} ({} new, {} deduplicated)\n", meta.BlobCount, meta.NewBlobs, meta.DedupBlobs);
    out << skippedText(meta);
    out << "  Size:  " << backup::FormatSize(meta.TotalSize) << " | Duration: " << backup::FormatDuration(meta.Duration)
        << "\n";
}

void snapshotList(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    std::vector<backup::BackupMeta> all = withContext("list snapshots", [&] {
        // Always asks for the "snapshot" type, so other backups of the workload are not requested.
        return manager().List(name, "snapshot", ctx.integer("limit"));
    });
    auto& out = cli::out();
    if (all.empty()) {
        out << "No snapshots found for workload " << text::quote(name) << ".\n";
        out << "Create one with: zaro snapshot create " << name << "\n";
        return;
    }
    out << cli::Bold("===") << " Snapshots for " << cli::Bold(name) << "\n\n";
    // Must match the row format below: 45, 8, 6 and 8 plus three gaps make 70, within the rule of
    // 75.
    out << fmt::format("  {:<45} {:>8} {:>6} {:>8}\n", "ID", "SIZE", "FILES", "AGE");
    out << "  " + cli::ruleLine(75) << "\n";
    time::Time now = time::nowUTC();
    for (const auto& m : all) {
        out << fmt::format("  {:<45} {:>8} {:>6} {:>8}\n", m.ID, backup::FormatSize(m.TotalSize), m.BlobCount,
                           backup::formatAge(m.CreatedAt, now));
    }
    out << "\n  Total: " << all.size() << " snapshot(s)\n";
}

void snapshotRestore(cli::Context& ctx) {
    const std::string& id = ctx.args[0];
    backup::Manager mgr = manager();
    backup::BackupMeta meta = loadByID(mgr, id, "snapshot");
    // Used only for the message. Restore gets the raw flag and --force.
    std::string target = ctx.str("target").empty() ? meta.SourcePath : ctx.str("target");
    cli::out() << "Restoring snapshot " << cli::Bold(id) << " → " << target << "\n" << std::flush;
    backup::RestoreResult r = withContext("restore failed", [&] {
        return mgr.Restore(id, ctx.str("target"), ctx.boolean("force"));
    });
    cli::print("  {} Restored {} files ({}) in {}\n", cli::checkMark(), r.FilesLinked, backup::FormatSize(r.TotalSize),
               backup::FormatDuration(r.Duration));
}

void snapshotDelete(cli::Context& ctx) {
    const std::string& id = ctx.args[0];
    // The success line follows this call, so a Delete that throws leaves no claim that the
    // snapshot is gone.
    manager().Delete(id);
    cli::out() << "  " << cli::checkMark() << " Snapshot " << id << " deleted.\n";
}

}  // namespace

// add returns a reference to the command it placed in the tree, and flags are attached through it;
// holding a copy instead would lose them. The flag names are the keys handlers pass to ctx.str,
// ctx.integer, ctx.boolean and ctx.list, so a rename or a change of kind must be made in both
// places. The argument rules matter too: exactArgs(1) is what lets a handler read args[0] without
// testing for it.
void addBackupCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "backup",
        .shortText = "Backup and restore workloads",
        .longText = "Back up workload root filesystems into the content-addressed store.\n"
                    "\n"
                    "Backups are incremental: only files whose content is not in the store yet\n"
                    "are stored as new objects. Backup blobs can be pushed to a CDN.",
    });
    auto& create = group.add({.use = "create <workload>",
                              .shortText = "Create a backup of a workload",
                              .example = "  zaro backup create web\n  zaro backup create web --tags release,v2",
                              .args = cli::exactArgs(1),
                              .run = backupCreate});
    create.flags().Bool("push", 0, false, "Push backup blobs to CDN");
    create.flags().StringList("tags", 0, {}, "Tags for the backup (comma-separated)");
    create.flags().String("notes", 0, "", "Notes/description for the backup");
    // The empty default is deliberate in effect: backupCreate turns it into "manual", so the help
    // text here and that line must agree.
    create.flags().String("type", 0, "", "Backup type: manual, scheduled, snapshot, pre-deploy (default: manual)");

    auto& list = group.add({.use = "list [workload]",
                            .shortText = "List available backups",
                            .example = "  zaro backup list\n  zaro backup list web --type scheduled",
                            .args = cli::maximumNArgs(1),
                            .run = backupList});
    list.flags().String("type", 0, "", "Filter by backup type");
    list.flags().Int("limit", 0, 0, "Maximum number of results", cli::kNonNegative);

    auto& restore = group.add({.use = "restore <backup-id>",
                               .shortText = "Restore a workload from backup",
                               .example = "  zaro backup restore web-20260619-143052-manual --target /srv/web",
                               .args = cli::exactArgs(1),
                               .run = backupRestore});
    restore.flags().String("target", 0, "", "Target directory for restore (default: original path)");
    restore.flags().Bool("force", 0, false, "Overwrite existing target directory");

    group.add({.use = "delete <backup-id>",
               .shortText = "Delete a backup",
               .longText = "Delete a backup record and its manifest. The store's objects are not\n"
                           "removed at once; run 'zaro cas gc' to reclaim them.",
               .example = "  zaro backup delete web-20260619-143052-manual",
               .args = cli::exactArgs(1),
               .run = backupDelete});

    auto& prune = group.add({.use = "prune <workload>",
                             .shortText = "Delete all but the newest scheduled backups of a workload",
                             .example = "  zaro backup prune web --keep 7",
                             .args = cli::exactArgs(1),
                             .run = backupPrune});
    prune.flags().Int("keep", 0, 0, "Number of newest scheduled backups to keep", cli::kNonNegative);
    // Without this, a bare prune would run with the registered default of 0, which means keeping
    // none.
    prune.flags().markRequired("keep");

    auto& schedule = group.add({.use = "schedule <workload>",
                                .shortText = "Set up automated backup schedule",
                                .example = "  zaro backup schedule web --interval 24h --keep 7",
                                .args = cli::exactArgs(1),
                                .run = backupSchedule});
    // The default is text, so it goes through the same parseInterval call as a typed value.
    schedule.flags().String("interval", 0, "24h", "Backup interval (e.g., 6h, 24h, 7d)");
    schedule.flags().Int("keep", 0, 0, "Maximum number of backups to retain (0 = unlimited)", cli::kNonNegative);
    schedule.flags().Bool("push", 0, false, "Push backups to CDN");

    auto& snap = root.add({
        .use = "snapshot",
        .shortText = "Point-in-time workload snapshots",
        .longText = "Snapshots are lightweight point-in-time captures of a workload's root\n"
                    "filesystem, restored by hard-link assembly from the store.",
    });
    auto& screate = snap.add({.use = "create <workload>",
                              .shortText = "Create a snapshot of a workload",
                              .example = "  zaro snapshot create web --notes 'before upgrade'",
                              .args = cli::exactArgs(1),
                              .run = snapshotCreate});
    screate.flags().String("notes", 0, "", "Notes for the snapshot");
    screate.flags().StringList("tags", 0, {}, "Tags (comma-separated)");

    auto& slist = snap.add({.use = "list <workload>",
                            .shortText = "List snapshots for a workload",
                            .example = "  zaro snapshot list web",
                            .args = cli::exactArgs(1),
                            .run = snapshotList});
    // Snapshots list at most 20 by default, while backup list registers 0 for the same flag.
    slist.flags().Int("limit", 0, 20, "Maximum results to show", cli::kNonNegative);

    auto& srestore = snap.add({.use = "restore <snapshot-id>",
                               .shortText = "Restore a workload from a snapshot",
                               .example = "  zaro snapshot restore web-20260619-143052-snapshot --force",
                               .args = cli::exactArgs(1),
                               .run = snapshotRestore});
    srestore.flags().String("target", 0, "", "Target directory (default: original path)");
    srestore.flags().Bool("force", 0, false, "Overwrite existing target");

    snap.add({.use = "delete <snapshot-id>",
              .shortText = "Delete a snapshot",
              .example = "  zaro snapshot delete web-20260619-143052-snapshot",
              .args = cli::exactArgs(1),
              .run = snapshotDelete});
}

}  // namespace zaro::cmd
