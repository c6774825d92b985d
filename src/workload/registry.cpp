/*
 * Keeps the registry of workloads in one JSON file shared between processes, and derives machine
 * names from it and from the host. A store is a loaded snapshot: edit, put, remove and
 * addDiscovered change only that snapshot and note the ids, and update() later replays those ids
 * onto a fresh read of the file under a lock. State transitions, toggles and registration call
 * update() themselves, so they reach the file at once. A toggle starts with transitionToggle and
 * ends with completeToggle or rollbackToggle. New machine names come from the highest instance
 * number found among machines, container directories and stored entries.
 */
#include "workload/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"
#include "unitctl/machines.h"
#include "validate/name.h"
#include "workload/paths.h"

namespace zaro::workload {

const std::vector<std::string>& validModes() {
    static const std::vector<std::string> kModes = {kModeContainer, kModeHybridNative, kModeHybridKVM,
                                                   kModeHybridEmulated};
    return kModes;
}

bool IsValidMode(const std::string& mode) {
    for (const auto& m : validModes())
        if (m == mode) return true;
    return false;
}

// An entry without a mode falls back on its type: "vm" means KVM, and anything else, an empty type
// included, means a container.
std::string WorkloadEntry::EffectiveMode() const {
    if (!Mode.empty()) return Mode;
    return Type == "vm" ? kModeHybridKVM : kModeContainer;
}

std::string WorkloadEntry::BackendLabel() const {
    std::string m = EffectiveMode();
    if (m == kModeContainer) return "Zaro (systemd-nspawn)";
    if (m == kModeHybridKVM) return "Zaro (KVM)";
    if (m == kModeHybridNative) return "Hybrid (Landlock + cgroups v2)";
    if (m == kModeHybridEmulated) return "Zaro (QEMU user-mode)";
    return "unknown";
}

// ---- encoding ----

namespace {

using json::Empty;

// constinit makes the compiler reject a record that would need start-up code, so these can be used
// whatever the order of static initialisation.
constinit const json::Record<KernelInfo> kRegistryKernel([] {
    return json::Record<KernelInfo>::table({
        {"version", &KernelInfo::Version, Empty::Omit},
        {"path", &KernelInfo::Path, Empty::Omit},
        {"modules", &KernelInfo::Modules, Empty::Omit},
        {"cmdline", &KernelInfo::Cmdline, Empty::Omit},
    });
});

constinit const json::Record<IsolationInfo> kRegistryIsolation([] {
    return json::Record<IsolationInfo>::table({
        {"landlock_profile", &IsolationInfo::LandlockProfile, Empty::Omit},
        {"seccomp_profile", &IsolationInfo::SeccompProfile, Empty::Omit},
        {"capabilities", &IsolationInfo::Capabilities, Empty::Omit},
    });
});

constinit const json::Record<ResourceInfo> kRegistryResources([] {
    return json::Record<ResourceInfo>::table({
        {"memory_limit", &ResourceInfo::MemoryLimit, Empty::Omit},
        {"cpu_weight", &ResourceInfo::CPUWeight, Empty::Omit},
        {"cpu_set", &ResourceInfo::CPUSet, Empty::Omit},
        {"io_weight", &ResourceInfo::IOWeight, Empty::Omit},
        {"pids_max", &ResourceInfo::PidsMax, Empty::Omit},
    });
});

// lastRunStart has no row here, so it is not written and decodeState has to rebuild it. The keys
// are the file format: a renamed key no longer matches files already written.
constinit const json::Record<WorkloadEntry> kRegistryEntry("workload entry", [] {
    return json::Record<WorkloadEntry>::table({
        {"id", &WorkloadEntry::ID},
        {"type", &WorkloadEntry::Type},
        {"mode", &WorkloadEntry::Mode, Empty::Omit},
        {"state", &WorkloadEntry::State},
        {"domain", &WorkloadEntry::Domain, Empty::Omit},
        {"backend_addr", &WorkloadEntry::BackendAddr, Empty::Omit},
        {"cas_refs", &WorkloadEntry::CASRefs, Empty::Omit},
        {"manifest_path", &WorkloadEntry::ManifestPath, Empty::Omit},
        {"last_state_change", &WorkloadEntry::LastStateChange, json::utcTime},
        {"total_runtime_seconds", &WorkloadEntry::TotalRuntimeSeconds},
        {"wake_count", &WorkloadEntry::WakeCount},
        {"sleep_count", &WorkloadEntry::SleepCount},
        {"toggle_count", &WorkloadEntry::ToggleCount},
        {"created_at", &WorkloadEntry::CreatedAt, json::utcTime},
        {"kernel", &WorkloadEntry::Kernel, kRegistryKernel, Empty::Omit},
        {"isolation", &WorkloadEntry::Isolation, kRegistryIsolation, Empty::Omit},
        {"resources", &WorkloadEntry::Resources, kRegistryResources, Empty::Omit},
        {"machine_name", &WorkloadEntry::MachineName, Empty::Omit},
        {"previous_mode", &WorkloadEntry::PreviousMode, Empty::Omit},
        {"previous_machine_name", &WorkloadEntry::PreviousMachineName, Empty::Omit},
    });
});

}  // namespace

Value kernelValue(const KernelInfo& k) { return kRegistryKernel.encode(k); }
Value isolationValue(const IsolationInfo& i) { return kRegistryIsolation.encode(i); }
Value resourceValue(const ResourceInfo& r) { return kRegistryResources.encode(r); }
Value entryValue(const WorkloadEntry& e) { return kRegistryEntry.encode(e); }

std::string encodeState(const std::map<std::string, WorkloadEntry>& workloads) {
    Value all = Value::object();
    for (const auto& [id, e] : workloads) all.append(id, kRegistryEntry.encode(e));
    return json::dump(Value::object().append("workloads", std::move(all)), 2);
}

std::map<std::string, WorkloadEntry> decodeState(const std::string& text) {
    return withContext("failed to parse workload state", [&] {
        std::map<std::string, WorkloadEntry> out;
        nlohmann::json doc = nlohmann::json::parse(text);
        if (!doc.is_object()) throw Error("expected an object");
        const nlohmann::json* all = json::Reader::object(doc, "workloads");
        if (!all) return out;
        for (const auto& [id, v] : all->items()) {
            // A null entry is no workload.
            if (v.is_null()) continue;
            WorkloadEntry e = kRegistryEntry.decode(v);
            // A running entry entered that state at LastStateChange, so the current run is counted
            // from there. Without this, a later process stopping the workload would add no run
            // time, because addRunTime skips a zero start.
            if (e.State == "running") e.lastRunStart = e.LastStateChange;
            out[id] = std::move(e);
        }
        return out;
    });
}

// ---- the file ----

namespace {

// Lock, read and write ask for the path separately, so it must not be changed while an update is
// under way.
std::string& statePathRef() {
    static std::string path = kStateFile;
    return path;
}

std::map<std::string, WorkloadEntry> readState() {
    std::optional<std::string> text = withContext("failed to read workload state", [&] {
        return fs::readFileCappedIfExists(stateFilePath(), fs::kMaxStateFile);
    });
    // No file yet means an empty registry. A file that is present but does not parse throws
    // instead, so an update stops before it could overwrite that file.
    if (!text) return {};
    return decodeState(*text);
}

// The cross-process lock of the state file, held for one read-change-write.
UniqueFd lockState() {
    // "/var/lib/zaro/workload-state.json/.." cleans to "/var/lib/zaro". The directory has to exist
    // before the lock file can be created in it.
    std::string dir = fs::clean(stateFilePath() + "/..");
    withContext("failed to create state directory", [&] { fs::mkdirAll(dir, 0755); });
    // The lock is a separate file because writeState replaces the state file by a rename: a lock
    // on the state file itself would stay with the replaced inode and not keep out a process that
    // opens the new one.
    return withContext("failed to lock workload state", [&] { return fs::lockFile(stateFilePath() + ".lock"); });
}

void writeState(const std::map<std::string, WorkloadEntry>& workloads) {
    std::string data = encodeState(workloads);
    withContext("failed to write workload state", [&] {
        // Synced before the rename: a crash leaves the old state or the new, never an empty file.
        fs::writeFileAtomic(stateFilePath(), data, 0644);
    });
}

}  // namespace

const std::string& stateFilePath() { return statePathRef(); }
void setStateFilePath(const std::string& path) { statePathRef() = path; }

// The snapshot is read without the lock and may go stale, which is why update() reads the file
// again.
WorkloadStore loadWorkloadStore() {
    WorkloadStore s;
    s.Workloads = readState();
    return s;
}

// Merges the pending changes into the file's present content, runs change on the result, writes it
// and adopts it as the new snapshot. Example: the snapshot holds a, another process has since
// added b, and a was edited here; the file ends with the edited a and with b. Whole entries are
// merged, so the edited a replaces whatever the file held for a.
template <typename Fn>
void WorkloadStore::update(Fn&& change) {
    // Taken before the read and held until the function returns, so no other process using this
    // lock can write between the read and the write.
    UniqueFd lock = lockState();
    std::map<std::string, WorkloadEntry> fresh = readState();
    for (const auto& id : removed_) fresh.erase(id);
    for (const auto& id : changed_) {
        auto it = Workloads.find(id);
        if (it != Workloads.end()) fresh[id] = it->second;
    }
    // A discovered entry only fills a gap: if the file has gained the id meanwhile, the file's
    // entry stays.
    for (const auto& id : discovered_) {
        auto it = Workloads.find(id);
        if (it != Workloads.end() && !fresh.count(id)) fresh[id] = it->second;
    }
    // If change or the write throws, Workloads and the pending ids stay as they were, and a later
    // update applies them again. change can still look things up in Workloads, which is replaced
    // only after the write.
    change(fresh);
    writeState(fresh);
    Workloads = std::move(fresh);
    changed_.clear();
    removed_.clear();
    discovered_.clear();
}

void WorkloadStore::save() {
    update([](std::map<std::string, WorkloadEntry>&) {});
}

const WorkloadEntry* WorkloadStore::get(const std::string& id) const {
    auto it = Workloads.find(id);
    return it == Workloads.end() ? nullptr : &it->second;
}

// Marks the id as changed even if the caller then alters nothing. The pointer leads into Workloads
// and dangles after the next update, which replaces the map; changes made through it reach the
// file only with that update.
WorkloadEntry* WorkloadStore::edit(const std::string& id) {
    auto it = Workloads.find(id);
    if (it == Workloads.end()) return nullptr;
    changed_.insert(id);
    removed_.erase(id);
    return &it->second;
}

void WorkloadStore::put(WorkloadEntry entry) {
    std::string id = entry.ID;
    Workloads[id] = std::move(entry);
    changed_.insert(id);
    // put, edit and remove take the id out of the opposite set, so the latest of these calls
    // decides what update() does with it.
    removed_.erase(id);
}

// The id is recorded even when the snapshot lacks it, so an entry that another process added is
// erased from the file as well.
void WorkloadStore::remove(const std::string& id) {
    Workloads.erase(id);
    changed_.erase(id);
    discovered_.erase(id);
    removed_.insert(id);
}

// Recorded in discovered_ and not in changed_: what was seen on the host must not overwrite what
// is registered, neither in the snapshot here nor in the file at the next update.
void WorkloadStore::addDiscovered(WorkloadEntry entry) {
    std::string id = entry.ID;
    if (Workloads.count(id)) return;
    Workloads[id] = std::move(entry);
    discovered_.insert(id);
}

namespace {

// The entry as the file holds it now, or as this store knows it (a discovered one).
WorkloadEntry& locate(std::map<std::string, WorkloadEntry>& fresh, const std::map<std::string, WorkloadEntry>& mine,
                      const std::string& id) {
    // The file's entry comes first, since another process may have changed it. The fallback copies
    // this store's entry into fresh, so that what the caller does to it gets written.
    auto it = fresh.find(id);
    if (it != fresh.end()) return it->second;
    auto m = mine.find(id);
    if (m == mine.end()) throw Error(fmt::format("workload {} not found in state store", text::quote(id)));
    return fresh[id] = m->second;
}

// A zero start means that no run is known, and nothing is added.
void addRunTime(WorkloadEntry& e, time::Time now) {
    if (!e.lastRunStart.isZero()) {
        e.TotalRuntimeSeconds += std::chrono::duration<double>(time::sub(now, e.lastRunStart)).count();
    }
}

}  // namespace

// Moves the entry to newState and does the counting. Running since 10:00:00 and stopped at
// 10:01:30 adds 90 s to the total and one to SleepCount; starting again adds one to WakeCount and
// sets a new start. A pair such as "toggling" to "stopped" changes only the state and its time.
void applyTransition(WorkloadEntry& e, const std::string& newState, time::Time now) {
    const std::string old = e.State;
    if (old == "running" && newState != "running") addRunTime(e, now);
    if (newState == "running" && (old == "stopped" || old == "frozen" || old == "starting")) {
        ++e.WakeCount;
        e.lastRunStart = now;
    } else if ((newState == "frozen" || newState == "stopped") && old == "running") {
        ++e.SleepCount;
    }
    e.State = newState;
    e.LastStateChange = now;
}

void WorkloadStore::transitionState(const std::string& id, const std::string& newState) {
    // Checks the snapshot before the lock is taken: an id this store does not know fails without
    // touching the file, even if another process has registered it since.
    if (!get(id)) throw Error(fmt::format("workload {} not found in state store", text::quote(id)));
    update([&](std::map<std::string, WorkloadEntry>& fresh) {
        applyTransition(locate(fresh, Workloads, id), newState, time::nowUTC());
    });
}

// Saves mode and machine name for rollbackToggle and parks the entry in "toggling". The state is
// tested on the fresh entry under the lock, so when two processes toggle the same workload, the
// second finds "toggling" and throws, which leaves the file unwritten.
void WorkloadStore::transitionToggle(const std::string& id, const std::string&) {
    if (!get(id)) throw Error(fmt::format("workload {} not found in state store", text::quote(id)));
    update([&](std::map<std::string, WorkloadEntry>& fresh) {
        WorkloadEntry& e = locate(fresh, Workloads, id);
        if (e.State != "running" && e.State != "stopped" && e.State != "frozen") {
            throw Error(fmt::format("workload {} is in state {}, cannot toggle (must be running, stopped, or frozen)",
                                    text::quote(id), text::quote(e.State)));
        }
        time::Time now = time::nowUTC();
        // The run is closed here because decodeState rebuilds lastRunStart only for "running";
        // once the entry is stored as "toggling", the start of the run is gone.
        if (e.State == "running") addRunTime(e, now);
        // The effective mode is saved, so that an entry with an empty Mode still has one to roll
        // back to.
        e.PreviousMode = e.EffectiveMode();
        e.PreviousMachineName = e.MachineName;
        e.State = "toggling";
        e.LastStateChange = now;
    });
}

// Ends a toggle with the new mode and state and drops the values saved for a rollback. MachineName
// is left alone, so a caller that needs another name has to set it itself.
void WorkloadStore::completeToggle(const std::string& id, const std::string& newMode, const std::string& newState) {
    if (!get(id)) throw Error(fmt::format("workload {} not found in state store", text::quote(id)));
    update([&](std::map<std::string, WorkloadEntry>& fresh) {
        WorkloadEntry& e = locate(fresh, Workloads, id);
        time::Time now = time::nowUTC();
        e.Mode = newMode;
        e.State = newState;
        ++e.ToggleCount;
        e.LastStateChange = now;
        e.PreviousMode.clear();
        e.PreviousMachineName.clear();
        if (newMode == kModeContainer) {
            e.Type = "container";
        } else if (newMode == kModeHybridNative || newMode == kModeHybridKVM || newMode == kModeHybridEmulated) {
            if (e.Type.empty()) e.Type = "container";
        }
        // Counted here because this path does not go through applyTransition, which would not
        // count a start from "toggling" either.
        if (newState == "running") {
            ++e.WakeCount;
            e.lastRunStart = now;
        }
    });
}

// Puts back what transitionToggle saved and leaves the workload "stopped" even if it ran before
// the toggle; starting it again is a separate transition. No run time is added, since
// transitionToggle has already counted it.
void WorkloadStore::rollbackToggle(const std::string& id) {
    if (!get(id)) throw Error(fmt::format("workload {} not found in state store", text::quote(id)));
    update([&](std::map<std::string, WorkloadEntry>& fresh) {
        WorkloadEntry& e = locate(fresh, Workloads, id);
        if (!e.PreviousMode.empty()) {
            e.Mode = e.PreviousMode;
            if (e.Mode == kModeContainer) e.Type = "container";
        }
        if (!e.PreviousMachineName.empty()) e.MachineName = e.PreviousMachineName;
        e.State = "stopped";
        e.PreviousMode.clear();
        e.PreviousMachineName.clear();
        e.LastStateChange = time::nowUTC();
    });
}

void WorkloadStore::registerWorkloadWithMode(const std::string& id, const std::string& mode,
                                             const std::string& domain) {
    // A bad id fails before the lock is taken or the state directory created.
    checkName(id);
    update([&](std::map<std::string, WorkloadEntry>& fresh) {
        // Tested on the fresh map, so an id that another process registered after this store was
        // loaded is refused too.
        if (fresh.count(id)) throw Error(fmt::format("workload {} already registered", text::quote(id)));
        WorkloadEntry e;
        e.ID = id;
        e.Type = (mode == kModeHybridKVM || mode == kModeHybridEmulated) ? "vm" : "container";
        e.Mode = mode;
        e.State = "stopped";
        e.Domain = domain;
        e.LastStateChange = e.CreatedAt = time::nowUTC();
        // The file as it stood before this registration: it is read under the lock held here.
        AssignMachineName(e);
        // systemd refuses some names the naming rule takes (an underscore, a
        // name too long once the prefix and instance are added).
        checkMachineNameOf(id, e.MachineName);
        fresh[id] = std::move(e);
    });
}

// ---- machine names ----

std::string ModePrefix(const std::string& mode) {
    if (mode == kModeContainer) return "c";
    if (mode == kModeHybridNative) return "n";
    if (mode == kModeHybridKVM) return "k";
    if (mode == kModeHybridEmulated) return "e";
    return "x";
}

// The id "web" in container mode with n = 2 gives "c-web-2".
std::string MachineName(const std::string& id, const std::string& mode, int64_t n) {
    return fmt::format("{}-{}-{}", ModePrefix(mode), id, n);
}

// One more than the highest number in use, not the first gap: for "web" in container mode,
// "c-web-1" and "c-web-3" give 4. With no match the result is 1.
int64_t nextInstanceAmong(const std::string& id, const std::string& mode, const std::vector<std::string>& names) {
    const std::string prefix = ModePrefix(mode) + "-" + id + "-";
    int64_t best = 0;
    for (const auto& name : names) {
        if (!text::startsWith(name, prefix)) continue;
        std::string_view rest = std::string_view(name).substr(prefix.size());
        std::size_t start = (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) ? 1 : 0;
        if (start == rest.size()) continue;
        int64_t n = 0;
        auto [p, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), n);
        // The number must fill the rest of the name: "c-web-2-1" is instance 1 of "web-2" and must
        // not count as instance 2 of "web".
        if (ec != std::errc() || p != rest.data() + rest.size()) continue;
        if (rest[0] == '-') n = -n;
        best = std::max(best, n);
    }
    return best + 1;
}

int64_t NextMachineInstance(const std::string& id, const std::string& mode) {
    auto r = unitctl::listMachines();
    if (!r.ok()) return 1;
    std::vector<std::string> names = machineNamesFromList(r.output);
    if (mode == kModeContainer) {
        // A stopped container is absent from the machine list, but its directory still holds the
        // name.
        for (auto& n : discoverStoppedContainerNamesIn(kMachinesDir, names)) names.push_back(n);
    }
    try {
        // Stored names count as well, so the number of a registered workload that is not running
        // and has no directory is not given out again.
        for (const auto& [id2, e] : readState())
            if (!e.MachineName.empty()) names.push_back(e.MachineName);
    } catch (const std::exception&) {
        // No readable state: no instance numbers are taken.
    }
    return nextInstanceAmong(id, mode, names);
}

// An entry without a stored name is taken to be instance 1, such as "c-web-1"; the entry itself is
// not changed.
std::string ResolveMachineName(const WorkloadEntry& e) {
    if (!e.MachineName.empty()) return e.MachineName;
    return MachineName(e.ID, e.EffectiveMode(), 1);
}

// Mode, or Type when Mode is empty, has to be set before the call, since both the prefix and the
// scan depend on the effective mode. Only the entry in memory changes.
std::string AssignMachineName(WorkloadEntry& e) {
    e.MachineName = MachineName(e.ID, e.EffectiveMode(), NextMachineInstance(e.ID, e.EffectiveMode()));
    return e.MachineName;
}

// ---- host listings ----

std::vector<std::string> machineNamesFromList(const std::string& output) {
    // The first column of a line is taken as the name, so the output must come without a header or
    // footer.
    std::vector<std::string> out;
    for (const auto& line : splitLines(output)) {
        auto f = splitFields(line);
        if (!f.empty()) out.push_back(f[0]);
    }
    return out;
}

std::vector<std::string> discoverContainerNames() {
    auto r = unitctl::listMachines();
    if (!r.ok()) return {};
    std::vector<std::string> out;
    for (auto& n : machineNamesFromList(r.output))
        if (validName(n)) out.push_back(n);
    return out;
}

std::vector<std::string> discoverStoppedContainerNamesIn(const std::string& machinesDir,
                                                         const std::vector<std::string>& running) {
    std::vector<std::string> out;
    UniqueDir d = UniqueDir::open(machinesDir.c_str());
    if (!d) return out;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (name.empty() || name[0] == '.') continue;
        struct stat st {};
        // Links are not followed, so a symbolic link to a directory does not count as a container.
        // An entry that vanishes between readdir and this call is skipped.
        if (::fstatat(::dirfd(d.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (!validName(name)) continue;
        if (std::find(running.begin(), running.end(), name) != running.end()) continue;
        out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> discoverStoppedContainerNames() {
    return discoverStoppedContainerNamesIn(kMachinesDir, discoverContainerNames());
}

// ---- text helpers ----

std::string trimOutput(std::string_view s) { return text::trim(s, " \t\r\n"); }

// Lines come back trimmed and blank ones are dropped, so "a\r\n\n b" gives "a" and "b", and an
// index into the result is not a line number.
std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t nl = s.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? s.size() : nl;
        std::string line = trimOutput(s.substr(start, end - start));
        if (!line.empty()) out.push_back(std::move(line));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::vector<std::string> splitFields(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next field.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

bool validName(const std::string& name) { return validate::isWorkloadName(name); }

void checkName(const std::string& name) { validate::WorkloadName(name); }

// The id serves only the message; the rule is applied to the machine name, which can fail although
// the id is valid.
void checkMachineNameOf(const std::string& id, const std::string& machine) {
    withContext([&] { return fmt::format("workload {} cannot run under the machine name {}", text::quote(id),
                                         text::quote(machine)); },
                [&] { validate::checkMachineName(machine); });
}

}  // namespace zaro::workload
