#include "workload/toggle.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "compression/pgzip.h"
#include "unitctl/unitctl.h"
#include "workload/backend.h"
#include "workload/live.h"
#include "workload/paths.h"

namespace zaro::workload {

// ---- the progress record ----

namespace {

constinit const json::Record<ToggleConfig> kToggleProgress("toggle progress", [] {
    return json::Record<ToggleConfig>::table({
        {"workload_id", &ToggleConfig::WorkloadID},
        {"from_mode", &ToggleConfig::FromMode},
        {"to_mode", &ToggleConfig::ToMode},
        {"snapshot_ref", &ToggleConfig::SnapshotRef, json::Empty::Omit},
        {"started_at", &ToggleConfig::StartedAt, json::utcTime},
        {"phase", &ToggleConfig::Phase},
        {"previous_rootfs", &ToggleConfig::PreviousRootfs, json::Empty::Omit},
        {"target_rootfs", &ToggleConfig::TargetRootfs, json::Empty::Omit},
    });
});

}  // namespace

std::string encodeToggleConfig(const ToggleConfig& c) { return kToggleProgress.dump(c); }

ToggleConfig decodeToggleConfig(const std::string& text) { return kToggleProgress.parse(text); }

std::string toggleConfigPath(const std::string& id) { return fmt::format("{}/toggle-{}.json", kToggleConfigDir, id); }

void saveToggleConfig(const ToggleConfig& c) {
    checkName(c.WorkloadID);
    fs::mkdirAll(kToggleConfigDir, 0755);
    fs::writeFileAtomic(toggleConfigPath(c.WorkloadID), encodeToggleConfig(c), 0644);
}

void removeToggleConfig(const std::string& id) {
    if (validName(id)) ::unlink(toggleConfigPath(id).c_str());
}

// ---- paths ----

void validateTogglePath(const std::string& from, const std::string& to) {
    static const std::pair<const char*, const char*> kPaths[] = {
        {kModeContainer, kModeHybridNative}, {kModeHybridNative, kModeContainer}, {kModeContainer, kModeHybridKVM},
        {kModeHybridKVM, kModeContainer},    {kModeHybridNative, kModeHybridKVM}, {kModeHybridKVM, kModeHybridNative},
    };
    for (const auto& [f, t] : kPaths)
        if (from == f && to == t) return;
    throw Error(fmt::format("toggle from {} to {} is not supported", from, to));
}

std::string defaultToggleTarget(const std::string& mode) {
    if (mode == kModeContainer) return kModeHybridNative;
    if (mode == kModeHybridNative || mode == kModeHybridKVM) return kModeContainer;
    throw Error(fmt::format("cannot auto-detect toggle target for mode {} — use --target-mode", text::quote(mode)));
}

// ---- snapshots ----

namespace {

// The running program itself, never whatever the PATH finds.
constexpr const char* kSelf = "/proc/self/exe";

// GNU tar keeps ACLs, every extended attribute (file capabilities, SELinux
// labels) and numeric owners, so a tree of another system comes back as it was.
std::vector<std::string> tarKeepArgs() { return {"--acls", "--xattrs", "--xattrs-include=*", "--numeric-owner"}; }

bool isHex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

std::string snapshotRefFromOutput(const std::string& id, const std::string& output) {
    auto lines = splitLines(output);
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->size() < 64) continue;
        for (const auto& f : splitFields(*it))
            if (isHex64(f)) return "sha256:" + f;
    }
    return "snapshot:" + id;
}

std::string snapshotToCAS(const std::string& id, const std::string& rootfs, const std::string& unpackInto,
                          bool* unpacked) {
    if (unpacked) *unpacked = false;
    auto r = exec::RunCommand(kSelf, {"cas", "build", rootfs, "--name", id + "-toggle-snapshot"});
    if (!r.ok()) return snapshotFallback(id, rootfs, unpackInto, unpacked);
    return snapshotRefFromOutput(id, r.output);
}

namespace {

// A second `tar x` fed the same uncompressed stream the archive is made of,
// through a pipe, on a thread of its own. A reader that fails or goes away
// only ends the feeding; the archive goes on.
class TeeUnpack {
public:
    explicit TeeUnpack(const std::string& dir) : dir_(dir) {
        try {
            if (fs::lexists(dir)) fs::removeTree(dir);  // a killed toggle's
            makeTreeRoots();
            fs::mkdirAll(fs::clean(dir + "/.."), 0755);
            if (::mkdir(dir.c_str(), 0700) != 0) throw pathError("mkdir", dir, errno);
            made_ = true;
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) throw pathError("pipe", dir, errno);
            UniqueFd rd(p[0]);
            w_.reset(p[1]);
            ::fcntl(w_.get(), F_SETPIPE_SZ, 1 << 20);  // fewer wake-ups; a smaller pipe works too
            std::vector<std::string> args = tarKeepArgs();
            for (const std::string& a : {std::string("-xf"), std::string("-"), std::string("-C"), dir})
                args.push_back(a);
            thread_ = std::thread([this, args, fd = std::move(rd)]() mutable {
                exec::StreamIO io;
                io.stdinFd = fd.get();
                try {
                    result_ = exec::RunCommandStreams("tar", args, io);
                } catch (const std::exception& e) {
                    result_.error = e.what();
                }
            });
        } catch (const std::exception&) {
            broken_ = true;
            w_.reset();
        }
    }
    ~TeeUnpack() {
        if (!done_) finish();
        if (!whole_ && made_) discard(dir_);
    }
    TeeUnpack(const TeeUnpack&) = delete;
    TeeUnpack& operator=(const TeeUnpack&) = delete;

    void feed(std::string_view b) {
        if (broken_) return;
        try {
            exec::WriteAllToPipe(w_.get(), b, dir_);  // a reader gone is an error, not our end
        } catch (const std::exception&) {
            broken_ = true;
            w_.reset();
        }
    }
    // Ends the stream; true when the copy is whole and kept (`keep`: the
    // whole stream was fed and the caller takes the copy; else it goes).
    bool finish(bool keep = false) {
        done_ = true;
        w_.reset();
        if (thread_.joinable()) thread_.join();
        whole_ = keep && !broken_ && made_ && result_.ok();
        return whole_;
    }
    static void discard(const std::string& dir) {
        try {
            if (fs::lexists(dir)) fs::removeTree(dir);
        } catch (const std::exception&) {
            // Cleared by the next toggle of the workload.
        }
    }

private:
    std::string dir_;
    UniqueFd w_;
    std::thread thread_;
    exec::RunResult result_;
    bool made_ = false, broken_ = false, done_ = false, whole_ = false;
};

}  // namespace

std::string snapshotFallback(const std::string& id, const std::string& rootfs, const std::string& unpackInto,
                             bool* unpacked) {
    if (unpacked) *unpacked = false;
    checkName(id);
    withContext("failed to create snapshot dir", [&] { fs::mkdirAll(kToggleSnapshotDir, 0755); });
    const int64_t secs = time::nowUTC().unixSec;
    // Written nameless (or under a dot name where the file system cannot)
    // and given its name only once whole and synced: an archive under its
    // final name is always complete.
    std::string partial;
    UniqueFd fd(::open(kToggleSnapshotDir, O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        partial = fmt::format("{}/.{}-{}.tar.gz.partial", kToggleSnapshotDir, id, secs);
        ::unlink(partial.c_str());  // a killed toggle's, this workload's alone under its lock
        fd.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    }
    if (!fd) throw Error::wrap("failed to create snapshot dir", pathError("create", kToggleSnapshotDir, errno));
    auto discard = [&] {
        if (!partial.empty()) ::unlink(partial.c_str());
    };

    // tar packs, and the gzip work is spread over the cores here instead of
    // one gzip process behind it: the same format and level, a fraction of
    // the time.
    std::vector<std::string> args = tarKeepArgs();
    for (const char* a : {"-cf", "-", "-C", rootfs.c_str(), "."}) args.emplace_back(a);
    const std::string where = partial.empty() ? std::string(kToggleSnapshotDir) : partial;
    std::optional<TeeUnpack> tee;
    if (!unpackInto.empty()) tee.emplace(unpackInto);
    // What went wrong, told once whichever step it was.
    std::optional<std::string> failure;
    try {
        compression::ParallelGzip gz([&](std::string_view b) { fs::writeAll(fd.get(), b, where); });
        exec::StreamIO io;
        io.output = [&](std::string_view b) {
            // The compressing threads get their blocks before a slow reader can hold us.
            gz.write(b);
            if (tee) tee->feed(b);
        };
        exec::RunResult r = exec::RunCommandStreams("tar", args, io);
        if (!r.ok()) {
            std::string text = text::trimSpace(io.errText);
            failure = text.empty() ? *r.error : text;
        } else {
            gz.finish();
            if (::fsync(fd.get()) != 0) throw pathError("sync", where, errno);
            if (tee && tee->finish(unpacked != nullptr)) *unpacked = true;
            tee.reset();
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        discard();
        throw Error("tar snapshot failed: " + *failure);
    }

    // Never over an earlier archive of the same second.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int n = 1;; ++n) {
        std::string path = n == 1 ? fmt::format("{}/{}-{}.tar.gz", kToggleSnapshotDir, id, secs)
                                  : fmt::format("{}/{}-{}-{}.tar.gz", kToggleSnapshotDir, id, secs, n);
        int rc = partial.empty()
                     ? ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW)
                     : ::renameat2(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
        if (rc == 0) return "file:" + path;
        if (errno != EEXIST || n >= 100) {
            int err = errno;
            discard();
            if (unpacked && *unpacked) TeeUnpack::discard(unpackInto);
            if (unpacked) *unpacked = false;
            throw Error("tar snapshot failed: " + pathError("link", path, err).message());
        }
    }
}

void restoreFromCAS(const std::string& ref, const std::string& target) {
    // Unpacked into a fresh directory beside the target and swapped in whole:
    // nothing of an older tree there survives, and a link at the target is
    // replaced, never extracted through.
    const std::string staging = fs::stagingBeside(target, "zaro-toggle-new");
    withContext("failed to create target rootfs", [&] {
        makeTreeRoots();
        fs::mkdirAll(fs::clean(target + "/.."), 0755);
        if (fs::lexists(staging)) fs::removeTree(staging);  // a killed toggle's
        if (::mkdir(staging.c_str(), 0755) != 0) throw pathError("mkdir", staging, errno);
    });
    auto discard = [&] {
        try {
            fs::removeTree(staging);
        } catch (const std::exception&) {
            // Best effort on a failed path: the original error is what the caller sees.
        }
    };
    if (ref.size() > 5 && text::startsWith(ref, "file:")) {
        std::vector<std::string> args = tarKeepArgs();
        for (const std::string& a : {std::string("-xzf"), ref.substr(5), std::string("-C"), staging}) args.push_back(a);
        auto r = exec::RunCommand("tar", args);
        if (!r.ok()) {
            discard();
            throw Error("tar restore failed: " + exec::RunFailure(r));
        }
    } else {
        auto r = exec::RunCommand(kSelf, {"cas", "restore", ref, "--target", staging});
        if (!r.ok()) {
            discard();
            if (ref.size() > 7 && text::startsWith(ref, "sha256:")) throw Error("CAS restore failed for " + ref);
            throw Error("unknown snapshot ref format: " + ref);
        }
    }
    try {
        fs::replaceTree(staging, target);
    } catch (const std::exception& e) {
        discard();
        throw Error::wrap("failed to replace target rootfs", e);
    }
}

// ---- the toggle ----

namespace {

constexpr const char* kDetail = "         ";

// Where the previous mode's tree waits while the toggle runs.
std::string asideOf(const std::string& tree) { return fs::stagingBeside(tree, "zaro-toggle-old"); }

// The directory a mode keeps its tree in, for a given machine name.
std::string rootfsOf(const std::string& id, const std::string& mode, const std::string& machine) {
    if (mode == kModeContainer) return fmt::format("{}/{}", kMachinesDir, machine.empty() ? id : machine);
    if (mode == kModeHybridNative) return fmt::format("{}/{}/rootfs", kHybridDir, id);
    if (mode == kModeHybridKVM) return fmt::format("{}/{}", kVMsDir, id);
    return "";
}

// Where the snapshot is unpacked as it is packed, in the directory the target
// mode's tree will be in (a container's is named only in phase 3); phase 4
// swaps it in whole.
std::string earlyTreeOf(const std::string& id, const std::string& mode) {
    std::string tree = rootfsOf(id, mode, id);
    return tree.empty() ? "" : fs::stagingBeside(tree, "zaro-toggle-early");
}

void startMode(const std::string& id, const std::string& mode) {
    if (mode == kModeContainer) return startContainer(id);
    if (mode == kModeHybridNative) return startHybridNative(id);
    if (mode == kModeHybridKVM) return startVM(id);
    throw Error("unknown workload mode: " + mode);
}

std::string modeUnit(const std::string& id, const std::string& mode) {
    if (mode == kModeContainer) {
        std::string machine = resolveCurrentMachineName(id);
        checkName(machine);
        return "systemd-nspawn@" + machine + ".service";
    }
    if (mode == kModeHybridNative) return "zaro-hybrid@" + id + ".service";
    return "zaro-vm@" + id + ".service";
}

class Toggle {
public:
    Toggle(WorkloadStore& store, ToggleConfig& cfg, const ToggleOutput& o) : store_(store), cfg_(cfg), o_(o) {}
    // An early tree that no phase took (a failure came first) goes.
    ~Toggle() {
        if (!early_.empty()) TeeUnpack::discard(early_);
    }
    Toggle(const Toggle&) = delete;
    Toggle& operator=(const Toggle&) = delete;

    void run() {
        phaseStop();
        phaseSnapshot();
        phaseSwitch();
        phaseRestore();
        phaseStart();
    }
    void rollback(const std::exception& cause);
    // After success: the old tree kept aside goes for good.
    void discardOldTree() {
        if (aside_.empty()) return;
        try {
            fs::removeTree(aside_);
        } catch (const std::exception& e) {
            o_.out << kDetail << "Warning: could not remove old rootfs: " << e.what() << "\n";
        }
    }

private:
    WorkloadEntry& entry() { return *store_.edit(cfg_.WorkloadID); }
    const std::string& id() const { return cfg_.WorkloadID; }

    void phase(const char* word) {
        cfg_.Phase = word;
        try {
            saveToggleConfig(cfg_);
        } catch (const std::exception&) {
            // The phase is progress only: recovery reads the moved trees, not this word.
        }
    }

    void phaseStop();
    void phaseSnapshot();
    void phaseSwitch();
    void phaseRestore();
    void phaseStart();

    WorkloadStore& store_;
    ToggleConfig& cfg_;
    const ToggleOutput& o_;
    std::string oldTree_;  // the previous mode's tree, while it is kept aside
    std::string aside_;
    std::string early_;     // the snapshot, already unpacked beside the target's place
    bool started_ = false;  // phase 5 was reached
};

void Toggle::phaseStop() {
    phase("stop");
    o_.out << fmt::format("  [1/5] Stopping {} workload...\n", cfg_.FromMode) << std::flush;
    const std::string& mode = cfg_.FromMode;
    std::string live = mode == kModeContainer      ? getContainerState(id())
                       : mode == kModeHybridNative ? getHybridNativeState(id())
                                                   : getVMState(id());
    if (live == "stopped") {
        // A unit between states probes as stopped: one that is starting would
        // run the old mode beside the new one.
        std::string moving = unitInTransition(entry());
        if (moving.empty()) {
            o_.out << kDetail << "Already stopped.\n";
            return;
        }
        o_.out << kDetail
               << (moving == "deactivating" ? "Stopping: waiting for its stop to end.\n"
                                            : fmt::format("Starting ({}): stopping it, which cancels the start.\n", moving));
    }
    withContext("failed to stop workload", [&] {
        if (mode == kModeContainer) stopContainer(id());
        if (mode == kModeHybridNative) stopHybridNative(id());
        if (mode == kModeHybridKVM) stopVM(id());
    });
    // The stop above waited for the mode's unit to end. The other units that
    // may run this workload's machine are stopped the same way: a stop and
    // never a kill, so no unit is left failed by it. A container of the
    // container commands shares the workload's name only when the machine
    // is named after the workload itself.
    const std::string m = ResolveMachineName(entry());
    if (m == id()) stopUnitOnly("zaro-container@" + id() + ".service");
    stopUnitOnly("zaro-hybrid@" + id() + ".service");
    stopUnitOnly("systemd-nspawn@" + m + ".service");
    bool gone = false;
    for (int i = 0; i < 30 && !gone; ++i) {
        gone = !exec::RunCommandSilent("machinectl", {"show", m}).ok();
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // A machine that outlived every unit's stop is ended by the machine manager.
    if (!gone) exec::RunCommand("machinectl", {"terminate", m});
    o_.out << kDetail << "Stopped.\n";
}

void Toggle::phaseSnapshot() {
    phase("snapshot");
    o_.out << "  [2/5] Snapshotting filesystem to CAS...\n" << std::flush;
    std::string rootfs = getWorkloadRootfs(entry());
    if (rootfs.empty()) {
        o_.out << kDetail << "No rootfs path — skipping snapshot.\n";
        return;
    }
    struct stat st {};
    if (::lstat(rootfs.c_str(), &st) != 0 && errno == ENOENT) {
        o_.out << kDetail << "Rootfs " << rootfs << " not found — skipping snapshot.\n";
        return;
    }
    std::string ref;
    const std::string early = earlyTreeOf(id(), cfg_.ToMode);
    bool unpacked = false;
    ref = withContext("CAS snapshot failed", [&] { return snapshotToCAS(id(), rootfs, early, &unpacked); });
    if (unpacked) early_ = early;
    cfg_.SnapshotRef = ref;
    phase("snapshot");
    if (!ref.empty()) entry().CASRefs.push_back(ref);
    o_.out << kDetail << "Snapshot: " << ref << "\n";
}

void Toggle::phaseSwitch() {
    phase("switch");
    o_.out << fmt::format("  [3/5] Switching backend: {} → {}...\n", cfg_.FromMode, cfg_.ToMode) << std::flush;
    const std::string previous = entry().PreviousMachineName;
    entry().Mode = cfg_.ToMode;
    const std::string next = AssignMachineName(entry());
    o_.out << kDetail << "Machine name: " << previous << " → " << next << "\n";
    // The container operations read the machine name from the state file:
    // the new name is on disk before anything acts under it.
    withContext("failed to save workload state", [&] {
        checkName(next);
        checkMachineNameOf(id(), next);
        store_.save();
    });

    checkName(id());
    if (!previous.empty()) checkName(previous);
    const std::string old = rootfsOf(id(), cfg_.FromMode, previous);
    struct stat st {};
    if (!old.empty() && ::lstat(old.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // Kept aside, not deleted, until the new mode runs: a rollback puts it
        // back whole, and so does the next run after a kill (the progress
        // file names it before it moves).
        std::string aside = asideOf(old);
        if (fs::lexists(aside)) {
            throw Error(fmt::format("an earlier tree of this workload waits at {}; put it back or remove it first",
                                    aside));
        }
        cfg_.PreviousRootfs = old;
        phase("switch");
        if (::rename(old.c_str(), aside.c_str()) != 0) {
            o_.out << kDetail << "Warning: could not remove old rootfs: " << pathError("rename", old, errno).message()
                   << "\n";
        } else {
            oldTree_ = old;
            aside_ = aside;
            o_.out << kDetail << "Removed old rootfs: " << old << "\n";
        }
    }
    if (cfg_.FromMode == kModeContainer && !previous.empty()) {
        ::unlink(fmt::format("{}/.#{}.lck", kMachinesDir, previous).c_str());
    }
    const std::string& to = cfg_.ToMode;
    withContext([&] { return fmt::format("failed to prepare {} backend", to); }, [&] {
        if (to == kModeContainer) {
            ensureContainerBackend(id());
            removeHybridUnit(id());
        } else if (to == kModeHybridKVM) {
            ensureHybridKVMBackend(entry());
        } else if (to == kModeHybridNative) {
            ensureHybridNativeBackend(entry());
        }
    });
    o_.out << kDetail << "Backend configured.\n";
}

void Toggle::phaseRestore() {
    phase("restore");
    o_.out << "  [4/5] Restoring filesystem state...\n" << std::flush;
    if (cfg_.SnapshotRef.empty()) {
        o_.out << kDetail << "No snapshot to restore — using existing rootfs.\n";
        return;
    }
    std::string target = getWorkloadRootfsForMode(id(), cfg_.ToMode);
    if (target.empty()) {
        o_.out << kDetail << "No target rootfs path for mode " << cfg_.ToMode << ".\n";
        return;
    }
    // Named on disk before anything is made there (see ToggleConfig).
    cfg_.TargetRootfs = target;
    phase("restore");
    // The tree unpacked from the same stream as the archive was written
    // from: swapped in whole, as restoring from the archive would leave it.
    if (!early_.empty() && text::startsWith(cfg_.SnapshotRef, "file:")) {
        try {
            fs::replaceTree(early_, target);
            early_.clear();
            o_.out << kDetail << "Restored to " << target << "\n";
            return;
        } catch (const std::exception&) {
            // Unpacked again from the archive below.
        }
    }
    withContext("CAS restore failed", [&] { restoreFromCAS(cfg_.SnapshotRef, target); });
    o_.out << kDetail << "Restored to " << target << "\n";
}

void Toggle::phaseStart() {
    phase("start");
    o_.out << fmt::format("  [5/5] Starting workload in {} mode...\n", cfg_.ToMode) << std::flush;
    started_ = true;
    withContext([&] { return fmt::format("failed to start workload in {} mode", cfg_.ToMode); }, [&] {
        startMode(id(), cfg_.ToMode);
    });
    o_.out << kDetail << "Started.\n";
}

void Toggle::rollback(const std::exception& cause) {
    const std::string& prev = cfg_.FromMode;
    o_.out << "\n  " << o_.red("✗") << " Toggle failed: " << cause.what() << "\n";
    o_.out << "  Rolling back to " << prev << " mode...\n";
    o_.out.flush();
    auto warn = [&](const std::string& text) {
        o_.out.flush();
        o_.err << text << "\n";
    };
    phase("rollback");

    // A target unit that was started keeps no second copy of the workload running.
    if (started_) {
        try {
            stopUnitOnly(modeUnit(id(), cfg_.ToMode));
        } catch (const std::exception& e) {
            warn(std::string("  Rollback warning: ") + e.what());
        }
    }
    // The previous tree goes back whole before anything starts it.
    if (!aside_.empty()) {
        struct stat st {};
        bool clear = ::lstat(oldTree_.c_str(), &st) != 0;
        if (!clear) {
            try {
                fs::removeTree(oldTree_);
                clear = true;
            } catch (const std::exception& e) {
                warn(std::string("  Rollback warning: ") + e.what());
            }
        }
        if (clear && ::rename(aside_.c_str(), oldTree_.c_str()) == 0) {
            aside_.clear();
        } else if (clear) {
            warn("  Rollback warning: " + pathError("rename", aside_, errno).message());
        }
    }

    // The previous mode and machine name are on disk before the previous mode
    // is prepared and started: the container operations read them from there.
    bool startFailed = false;
    try {
        WorkloadEntry& e = entry();
        e.Mode = prev;
        e.MachineName = e.PreviousMachineName;
        store_.save();
    } catch (const std::exception& e) {
        warn(std::string("  Warning: state rollback failed: ") + e.what());
        startFailed = true;
    }
    if (!startFailed) {
        try {
            if (prev == kModeContainer) ensureContainerBackend(id());
            if (prev == kModeHybridNative) ensureHybridNativeBackend(entry());
            if (prev == kModeHybridKVM) ensureHybridKVMBackend(entry());
        } catch (const std::exception& e) {
            warn(std::string("  Rollback warning: ") + e.what());
        }
        try {
            startMode(id(), prev);
        } catch (const std::exception&) {
            startFailed = true;
        }
    }
    try {
        store_.rollbackToggle(id());
    } catch (const std::exception& e) {
        warn(std::string("  Warning: state rollback failed: ") + e.what());
    }
    if (startFailed) {
        o_.out << "  " << o_.red("✗") << " Rollback failed to start workload — left in stopped state.\n";
        o_.out << "  Manual recovery: zaro workload start " << id() << "\n";
    } else {
        o_.out << "  " << o_.yellow("⚠") << " Rolled back to " << prev << " mode.\n";
    }
    removeToggleConfig(id());
}

std::string workloadLockPath(const std::string& id) {
    checkName(id);
    fs::mkdirAll(kToggleConfigDir, 0755);
    return fmt::format("{}/toggle-{}.lock", kToggleConfigDir, id);
}

// The progress file, if it can be read; outside input like any stored record.
std::optional<ToggleConfig> readToggleConfig(const std::string& id) {
    const std::string path = toggleConfigPath(id);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    try {
        ToggleConfig c = decodeToggleConfig(fs::readFileCapped(path, 64 << 10));
        if (c.WorkloadID != id) return std::nullopt;
        return c;
    } catch (const std::exception&) {
        // A toggle record that does not read is no toggle of this workload; callers treat it as absent only after lstat found it, and never write it back.
        return std::nullopt;
    }
}

// A tree the progress file names, when it is one of the places a toggle of
// this workload keeps a mode's tree; empty otherwise.
std::string checkedToggleTree(const std::string& p, const std::string& id) {
    if (p.empty() || p != fs::clean(p)) return "";
    if (p == rootfsOf(id, kModeHybridNative, "") || p == rootfsOf(id, kModeHybridKVM, "")) return p;
    std::string base = fs::baseName(p);
    if (fs::clean(p + "/..") == kMachinesDir && validName(base) &&
        (base == id || text::startsWith(base, ModePrefix(kModeContainer) + "-" + id + "-")))
        return p;
    return "";
}

bool recoverLocked(WorkloadStore& store, const std::string& id, const ToggleOutput& o) {
    const WorkloadEntry* e = store.get(id);
    if (!e) return false;
    // The progress file is written before the state turns "toggling": without
    // it there is no toggle of ours to recover.
    if (!fs::lexists(toggleConfigPath(id))) return false;
    std::optional<ToggleConfig> cfg = readToggleConfig(id);
    std::string old = cfg ? checkedToggleTree(cfg->PreviousRootfs, id) : "";
    auto warn = [&](const std::string& text) {
        o.out.flush();
        o.err << "  Recovery warning: " << text << "\n";
    };
    if (e->State != "toggling") {
        // The toggle completed and was killed before it cleared up.
        if (cfg && !old.empty() && e->EffectiveMode() == cfg->ToMode && fs::lexists(asideOf(old))) {
            try {
                fs::removeTree(asideOf(old));
            } catch (const std::exception& ex) {
                warn(ex.what());
            }
        }
        removeToggleConfig(id);
        return true;
    }
    const std::string prev = e->PreviousMode.empty() ? e->EffectiveMode() : e->PreviousMode;
    o.out << "Recovering an interrupted toggle of " << id;
    if (cfg) o.out << " (" << cfg->FromMode << " → " << cfg->ToMode << ", phase " << cfg->Phase << ")";
    o.out << "...\n" << std::flush;
    if (cfg && IsValidMode(cfg->ToMode)) TeeUnpack::discard(earlyTreeOf(id, cfg->ToMode));
    bool targetStopped = true;
    if (cfg && IsValidMode(cfg->ToMode) && cfg->ToMode != prev) {
        try {
            const std::string unit = modeUnit(id, cfg->ToMode);
            stopUnitOnly(unit);
            // Its tree goes only once nothing runs on it.
            targetStopped = !unitctl::unitVerb("is-active", unit).ok();
        } catch (const std::exception& ex) {
            targetStopped = false;
            warn(ex.what());
        }
    }
    // The copy the killed run unpacked for the target mode: left, every kill
    // would keep a whole tree more and push the next machine name up.
    const std::string made = cfg ? checkedToggleTree(cfg->TargetRootfs, id) : "";
    if (!targetStopped && !made.empty()) warn(fmt::format("{} stays: its unit still runs", made));
    if (targetStopped && !made.empty() && made != old && made != cfg->PreviousRootfs) {
        try {
            fs::removeTree(fs::stagingBeside(made, "zaro-toggle-new"));
            if (fs::lexists(made)) {
                fs::removeTree(made);
                o.out << kDetail << "Removed the unfinished " << cfg->ToMode << " rootfs: " << made << "\n";
            }
        } catch (const std::exception& ex) {
            warn(ex.what());
        }
    }
    if (old.empty()) {
        try {
            if (!e->PreviousMachineName.empty()) checkName(e->PreviousMachineName);
            old = rootfsOf(id, prev, e->PreviousMachineName);
        } catch (const std::exception&) {
            old.clear();
        }
    }
    if (!old.empty() && fs::lexists(asideOf(old))) {
        if (fs::lexists(old)) {
            warn(fmt::format("{} exists; the previous tree stays at {}", old, asideOf(old)));
        } else if (::rename(asideOf(old).c_str(), old.c_str()) != 0) {
            warn(pathError("rename", asideOf(old), errno).message());
        } else {
            o.out << kDetail << "Previous rootfs put back: " << old << "\n";
        }
    }
    store.rollbackToggle(id);
    // The previous mode's backend as a toggle's rollback leaves it.
    try {
        WorkloadEntry& back = *store.edit(id);
        if (back.EffectiveMode() == kModeContainer) ensureContainerBackend(id);
        if (back.EffectiveMode() == kModeHybridNative) ensureHybridNativeBackend(back);
        if (back.EffectiveMode() == kModeHybridKVM) ensureHybridKVMBackend(back);
    } catch (const std::exception& ex) {
        warn(ex.what());
    }
    removeToggleConfig(id);
    o.out << kDetail << "Workload " << id << " is back in " << store.get(id)->EffectiveMode()
          << " mode (stopped).\n";
    return true;
}

}  // namespace

UniqueFd lockWorkload(const std::string& id, std::ostream& err) {
    return fs::lockFile(workloadLockPath(id), true, [&] {
        err << fmt::format("Waiting for another command on workload {} (a toggle, start, stop or restart) to end...\n",
                           id)
            << std::flush;
    });
}

bool recoverToggle(WorkloadStore& store, const std::string& id, const ToggleOutput& o) {
    if (!validName(id) || !store.get(id)) return false;
    return recoverLocked(store, id, o);
}

namespace {

// A second toggle is refused, not queued: run after the first, it would turn
// the workload straight back.
UniqueFd tryLockToggle(const std::string& id) {
    UniqueFd lock = fs::tryLockFile(workloadLockPath(id));
    if (lock) return lock;
    if (fs::lexists(toggleConfigPath(id)))
        throw Error(fmt::format("workload {} is being toggled by another process", text::quote(id)));
    throw Error(fmt::format("workload {} is busy: another command is starting, stopping or restarting it; try again "
                            "when it has ended",
                            text::quote(id)));
}

void toggleLocked(WorkloadStore& store, const std::string& id, const std::string& target, const ToggleOutput& o) {
    const WorkloadEntry* e = store.get(id);
    if (!e) throw Error(fmt::format("workload {} not found", text::quote(id)));
    const std::string from = e->EffectiveMode();
    if (target == from) throw Error(fmt::format("workload {} is already in {} mode", text::quote(id), from));
    validateTogglePath(from, target);
    // Every name the phases hand to systemd or join into a path is checked first.
    checkName(ResolveMachineName(*e));
    checkMachineNameOf(id, MachineName(id, target, 1));

    o.out << "Toggle: " << from << " → " << target << " for workload " << id << "\n\n";
    ToggleConfig cfg{id, from, target, "", time::nowUTC(), "init"};
    try {
        saveToggleConfig(cfg);
    } catch (const std::exception& ex) {
        o.out.flush();
        o.err << "Warning: failed to persist toggle config: " << ex.what() << "\n";
    }
    withContext("failed to begin toggle", [&] { store.transitionToggle(id, target); });

    Toggle t(store, cfg, o);
    try {
        t.run();
    } catch (const std::exception& ex) {
        t.rollback(ex);
        throw;
    }
    try {
        store.completeToggle(id, target, "running");
    } catch (const std::exception& ex) {
        o.out.flush();
        o.err << "Warning: toggle succeeded but state update failed: " << ex.what() << "\n";
    }
    t.discardOldTree();
    removeToggleConfig(id);
    o.out << "\nWorkload " << o.bold(id) << " toggled: " << from << " → " << target << " (" << o.green("running")
          << ")\n";
}

}  // namespace

void workloadToggleRun(const std::string& id, const std::string& targetMode, const ToggleOutput& o) {
    exec::RequireRoot();
    WorkloadStore store = loadWorkloadStore();
    discoverWorkloads(store);
    if (!store.get(id)) throw Error(fmt::format("workload {} not found", text::quote(id)));
    UniqueFd lock = tryLockToggle(id);
    // Read again under the lock: a command that held it may have changed the record.
    store = loadWorkloadStore();
    discoverWorkloads(store);
    if (!store.get(id)) throw Error(fmt::format("workload {} not found", text::quote(id)));
    // A toggle killed earlier is undone first: the default target follows
    // from the mode the workload is really in.
    recoverLocked(store, id, o);
    const WorkloadEntry* e = store.get(id);
    std::string target = targetMode;
    if (!target.empty()) {
        if (!IsValidMode(target)) {
            throw Error(fmt::format("invalid target mode {} (valid: {})", text::quote(target),
                                    text::join(validModes(), ", ")));
        }
    } else {
        target = defaultToggleTarget(e->EffectiveMode());
    }
    toggleLocked(store, id, target, o);
}

}  // namespace zaro::workload
