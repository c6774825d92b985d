#pragma once
// The mode toggle: stop a workload, pack its root filesystem, switch the
// backend to the new mode, unpack the tree there and start it again. A
// failing phase rolls back to the previous mode with the previous tree.
#include <ostream>
#include <string>

#include "base/fd.h"
#include "base/terminal.h"
#include "base/time.h"
#include "workload/registry.h"

namespace zaro::workload {

inline constexpr const char* kToggleConfigDir = "/var/lib/zaro/workload-configs";
inline constexpr const char* kToggleSnapshotDir = "/var/lib/zaro/toggle-snapshots";

// The progress record of a running toggle ("toggle-<id>.json").
struct ToggleConfig {
    std::string WorkloadID;
    std::string FromMode;
    std::string ToMode;
    std::string SnapshotRef;
    time::Time StartedAt;
    std::string Phase;  // init, stop, snapshot, switch, restore, start, rollback
    // The previous mode's tree while it is kept aside (at fs::stagingBeside(it,
    // "zaro-toggle-old")), so that a killed toggle can be undone or finished.
    std::string PreviousRootfs;
    // The target mode's tree, named before the run makes it, so that a killed
    // toggle's recovery removes that copy and the next toggle reuses its name.
    std::string TargetRootfs;
};

std::string encodeToggleConfig(const ToggleConfig& c);
// Throws on malformed text.
ToggleConfig decodeToggleConfig(const std::string& text);
std::string toggleConfigPath(const std::string& id);
void saveToggleConfig(const ToggleConfig& c);
void removeToggleConfig(const std::string& id);

// Throws "toggle from %s to %s is not supported" for any pair but the six.
void validateTogglePath(const std::string& from, const std::string& to);
// The target when none is given; throws for modes without one.
std::string defaultToggleTarget(const std::string& mode);

// The reference a `cas build` output names: "sha256:<64 hex>" from the last
// line holding such a field, else "snapshot:<id>".
std::string snapshotRefFromOutput(const std::string& id, const std::string& output);
// With `unpackInto`, an archive snapshot is also unpacked there as it is
// packed (the directory is made afresh); *unpacked tells whether that copy
// came out whole. It is an extra only: its failure never fails the snapshot.
std::string snapshotToCAS(const std::string& id, const std::string& rootfs, const std::string& unpackInto = "",
                          bool* unpacked = nullptr);
// A gzip tar archive (ACLs and extended attributes kept, numeric owners) in
// the snapshot directory, readable by root only; returns "file:<path>".
std::string snapshotFallback(const std::string& id, const std::string& rootfs, const std::string& unpackInto = "",
                             bool* unpacked = nullptr);
void restoreFromCAS(const std::string& ref, const std::string& target);

// Where the toggle reports, and how it colours marks and words (the
// command layer passes its colour helpers; plain text by default).
struct ToggleOutput {
    std::ostream& out;
    std::ostream& err;
    using Paint = terminal::Styled (*)(const terminal::Styled&);
    Paint red = plain, yellow = plain, green = plain, bold = plain;
    static terminal::Styled plain(const terminal::Styled& s) { return s; }
};

// Held by every command that changes a workload's run state or mode, for the
// whole command: nothing starts, stops or restarts a workload while a toggle
// moves its tree, and a recovery never undoes a toggle that still runs. Waits
// while another command holds it, saying so once on `err`.
UniqueFd lockWorkload(const std::string& id, std::ostream& err);

// Recovers a toggle that ended without finishing (its process killed), found
// by the progress file it left: when the workload is still "toggling", the
// target mode's unit is stopped, the tree the killed run made for it removed,
// the previous tree put back from aside and the record reset to the previous
// mode, stopped; when the toggle had completed, its leftover old tree goes.
// The caller holds lockWorkload(id). Returns whether it acted.
bool recoverToggle(WorkloadStore& store, const std::string& id, const ToggleOutput& o);

// `workload toggle <id> [--target-mode m]`.
void workloadToggleRun(const std::string& id, const std::string& targetMode, const ToggleOutput& o);

}  // namespace zaro::workload
