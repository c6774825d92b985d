/*
 * Implements the workload command group on top of the stored registry and the state probed from
 * the running system. Start, stop, freeze, thaw and restart go through lockedLookup(), which holds
 * the workload's lock while the action runs and its new state is recorded. List, status and
 * inspect take no lock: they load the registry, add what is discovered on the host, and show the
 * probed state, which may differ from the stored one. Create, toggle and manifest pass their
 * options on to the workload module.
 */
#include <chrono>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "unitctl/machines.h"
#include "vm/vm.h"
#include "workload/backend.h"
#include "workload/create.h"
#include "workload/live.h"
#include "workload/manifest.h"
#include "workload/probe.h"
#include "workload/registry.h"
#include "workload/toggle.h"

namespace zaro::cmd {

namespace wl = zaro::workload;

namespace {

// Loads the registry with what the host adds, and finds the argument in it.
wl::WorkloadEntry lookup(wl::WorkloadStore& store, const std::string& id) {
    // Discovery has to come before the search, because a workload missing from the state file may
    // be known to the host alone.
    wl::discoverWorkloads(store);
    const wl::WorkloadEntry* e = store.get(id);
    // An unknown id is reported as not found before its form is judged. The name check follows for
    // a found one as well, since ids go into unit names and paths.
    if (!e) throw Error(fmt::format("workload {} not found", text::quote(id)));
    wl::checkName(id);
    // The entry is returned as a copy, so it stays usable when the caller reloads or changes the
    // store.
    return *e;
}

// Called after the action has succeeded. A failed write of the state is therefore a warning and
// not an error: the workload has already been changed, and a failed command would suggest
// otherwise.
void record(wl::WorkloadStore& store, const std::string& id, const std::string& state) {
    try {
        store.transitionState(id, state);
    } catch (const std::exception& e) {
        // Normal output is flushed first, so the warning appears after the progress text it
        // belongs to.
        cli::out().flush();
        cli::err() << "Warning: failed to update state: " << e.what() << "\n";
    }
}

// What sets one lifecycle command apart from another: the action, its three texts and the state to
// store. The texts are plain pointers, so they must outlive the call; the callers pass string
// literals. Callers also fill the fields by position, so their order here matters.
struct Step {
    wl::Action action;
    // Has two placeholders, the mode label and then the id: "Stopping {} workload: {}" for a
    // container named web names both. The failure and done texts take the id alone.
    const char* progress;
    const char* failure;
    // The state stored after success, which is a state and not the name of the action: thaw stores
    // running.
    const char* state;
    const char* done;
};

// The store and the entry, read under the workload's lock (held by the
// returned descriptor): a toggle or another lifecycle command of the
// workload runs to its end first. A toggle killed half-way is undone, so the
// action is of the previous mode with its tree in place.
UniqueFd lockedLookup(wl::WorkloadStore& store, wl::WorkloadEntry& e, const std::string& id) {
    // Comes before the other steps, so a caller without the rights does not wait for the lock or
    // open connections.
    exec::RequireRoot();
    // Every lifecycle command asks the machine manager and systemd: both
    // connections are set up side by side while the files are read.
    unitctl::connectEarly();
    // This first copy serves to refuse an unknown workload without taking a lock in its name. It
    // is thrown away below.
    store = wl::loadWorkloadStore();
    // Before the lock only whether the workload exists is asked: one the
    // state file holds is not looked for among the machines (the lookup
    // under the lock does that, for what it writes back).
    if (store.get(id))
        wl::checkName(id);
    else
        lookup(store, id);
    UniqueFd lock = wl::lockWorkload(id, cli::err());
    // The wait for the lock may have been long, and the command that held it may have changed the
    // state or the mode. What was read before is out of date, so the store and the entry are both
    // read again.
    store = wl::loadWorkloadStore();
    e = lookup(store, id);
    // A true result means the store has been changed by undoing a toggle. The entry copied above
    // then still describes the abandoned mode, so it is copied once more; otherwise the action
    // would go to the wrong backend.
    if (wl::recoverToggle(store, id, {cli::out(), cli::err()})) e = *store.get(id);
    // The caller must keep the descriptor until its work is done, because destroying it gives up
    // the lock.
    return lock;
}

// Runs one action in three stages: decide from the current state whether it applies, carry it out,
// then store the new state. A case that leaves by return has nothing to do and stores nothing; one
// that breaks goes on to the action.
void lifecycle(const std::string& id, const Step& s) {
    wl::WorkloadStore store;
    wl::WorkloadEntry e;
    // Held to the end of the function, so the probe, the action and the stored state belong
    // together and no other lifecycle command of this workload comes in between.
    UniqueFd lock = lockedLookup(store, e, id);
    auto& out = cli::out();
    switch (s.action) {
    case wl::Action::Start: {
        // A unit between states may probe as running (a machine stays
        // registered while its unit's stop runs): the start waits for it.
        wl::StartLook look = wl::lookBeforeStart(e);
        const std::string& moving = look.moving;
        // The transition is looked at before the probed state. A machine that is stopping may give
        // "deactivating" together with "running"; testing "running" first would end with "already
        // running" just before the workload goes down.
        if (moving == "deactivating") {
            cli::print("Workload {} is stopping: waiting for its stop to end, then starting it.\n", id);
        } else if (!moving.empty()) {
            cli::print("Workload {} is starting ({}): waiting for its start to end.\n", id, moving);
        } else if (look.live == "running") {
            out << fmt::format("Workload {} is already running.\n", id);
            return;
        }
        break;
    }
    case wl::Action::Stop:
        // A frozen workload does not probe as stopped, so it skips this block and is stopped like
        // a running one.
        if (wl::getLiveState(e) == "stopped") {
            // A unit between states probes as stopped: one that is starting
            // would be running soon after "already stopped".
            std::string moving = wl::unitInTransition(e);
            // Nothing in transition and probed as stopped: the command ends as a success, so
            // stopping twice does no harm to a script.
            if (moving.empty()) {
                out << fmt::format("Workload {} is already stopped.\n", id);
                return;
            }
            if (moving == "deactivating")
                cli::print("Workload {} is stopping: waiting for its stop to end.\n", id);
            else
                cli::print("Workload {} is starting ({}): stopping it, which cancels the start.\n", id, moving);
        }
        break;
    case wl::Action::Freeze:
        // The probed state decides, not the stored one. A workload that is already frozen is
        // refused here as well, with its state in the message.
        if (std::string live = wl::getLiveState(e); live != "running")
            throw Error(fmt::format("workload {} is {}, can only freeze running workloads", id, live));
        break;
    case wl::Action::Thaw:
        // Here the stored state decides. With "frozen" stored the thaw goes ahead without a probe.
        // Otherwise a probe tells a workload that already runs, which is a success, from one that
        // cannot be thawed, and the error names the stored state.
        if (e.State != "frozen") {
            if (wl::getLiveState(e) == "running") {
                out << fmt::format("Workload {} is already running.\n", id);
                return;
            }
            throw Error(fmt::format("workload {} is {}, can only thaw frozen workloads", id, e.State));
        }
        break;
    }
    // The text comes out of the step at run time, so fmt cannot check it while compiling;
    // fmt::runtime says so. A text whose placeholders do not fit the arguments would throw here.
    out << fmt::format(fmt::runtime(s.progress), e.ModeLabel(), id);
    // The action may take a while, and the user should see what is going on before it starts.
    out.flush();
    // An exception from the action leaves the function with the failure text as its context. The
    // recording below is then skipped, so the stored state does not claim a change that failed.
    withContext([&] { return fmt::format(fmt::runtime(s.failure), id); }, [&] { wl::runModeAction(e, s.action); });
    record(store, id, s.state);
    out << fmt::format(fmt::runtime(s.done), id);
}

// Stops and starts the workload under one lock. It does not use lifecycle(), whose checks would
// end the command early for a workload that is already stopped; here such a workload is simply
// started.
void restart(const std::string& id) {
    wl::WorkloadStore store;
    wl::WorkloadEntry e;
    UniqueFd lock = lockedLookup(store, e, id);
    // Checked up front because errors of the stop are swallowed below. An unknown mode would
    // otherwise surface late, as a failed start.
    if (!wl::hasModeActions(e)) throw Error("unknown workload mode: " + e.EffectiveMode());
    cli::out() << fmt::format("Restarting {} workload: {}\n", e.ModeLabel(), id) << std::flush;
    try {
        wl::runModeAction(e, wl::Action::Stop);
    } catch (const std::exception&) {
        // A workload that will not stop is started again all the same; the start reports.
    }
    // The lock is still held during this half second, so another lifecycle command cannot slip in
    // between the stop and the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
        wl::runModeAction(e, wl::Action::Start);
    } catch (const std::exception& ex) {
        try {
            // The store is called directly and not through record(), which would print a warning
            // of its own ahead of the start failure that matters.
            store.transitionState(id, "stopped");
        } catch (const std::exception&) {
            // The start failure is the error reported; the state is corrected by the next status.
        }
        // The original exception is wrapped, so its cause stays with the message that names the
        // workload.
        throw Error::wrap(fmt::format("failed to restart workload {}", id), ex);
    }
    record(store, id, "running");
    cli::out() << fmt::format("Workload {} restarted.\n", id);
}

// ---- views ----

std::string stamp(const time::Time& t) { return time::format(t, time::Layout::RFC3339); }

std::string runtimeText(double seconds) {
    // The cast drops the fraction, so 59.9 seconds are formatted as 59.
    return wl::formatDuration(std::chrono::seconds(static_cast<int64_t>(seconds)));
}

// What the views show of the live side. The initial values are what a workload that is not running
// displays, so callers overwrite them just for a running one.
struct LiveView {
    std::string state, uptime = "-", cpu = "0%", mem = "0M";
};

// Probes one workload. Usage and uptime are asked for after the state, and not at all unless it is
// running; a frozen workload keeps the initial values. list() does not call this per entry but
// reads the states in bulk.
LiveView liveView(const wl::WorkloadEntry& e) {
    LiveView v;
    v.state = wl::getLiveState(e);
    if (v.state == "running") {
        auto [cpu, mem] = wl::getWorkloadResourceUsage(e);
        v.cpu = cpu;
        v.mem = mem;
        v.uptime = wl::getWorkloadUptime(e);
    }
    return v;
}

// Shows the stored and discovered workloads as a table, JSON or YAML. Values for JSON and YAML and
// rows for the table are built in the same loop, and just one of the two gets filled.
void list() {
    wl::WorkloadStore store = wl::loadWorkloadStore();
    // The result is kept because the bulk state query below takes it, besides having the
    // discovered entries added to the store.
    std::vector<std::string> running = wl::discoverWorkloads(store);
    if (store.Workloads.empty()) {
        cli::out() << "No workloads found.\n";
        return;
    }
    const std::string& fmtOut = cli::globals().outputFormat;
    const bool structured = fmtOut == "json" || fmtOut == "yaml";
    std::vector<cli::Row> rows;
    Value items = Value::array();
    std::vector<const wl::WorkloadEntry*> entries;
    // The pointers lead into the store, so its entries must not be added or removed before the
    // states have been read.
    for (const auto& [id, e] : store.Workloads) entries.push_back(&e);
    // The store is as loaded (plus discovered entries): states in bulk.
    auto states = wl::getLiveStates(entries, running);
    for (const auto& [id, e] : store.Workloads) {  // rows sorted by id
        LiveView v;
        v.state = states[id];
        if (v.state == "running") {
            std::tie(v.cpu, v.mem) = wl::storedWorkloadResourceUsage(e);
            v.uptime = wl::storedWorkloadUptime(e);
        }
        // An empty domain becomes a dash in the structured output too, unlike in inspectValue(),
        // which passes the stored text on.
        std::string domain = e.Domain.empty() ? "-" : e.Domain;
        if (structured) {
            Value o = Value::object();
            // The keys are set in alphabetical order by hand, cpu first and uptime last. No
            // sortKeys() follows as in inspectValue(), so a new key has to be put in its place.
            o.set("cpu", v.cpu).set("domain", domain).set("id", id).set("mem", v.mem).set("mode", e.ModeLabel());
            o.set("state", v.state).set("type", e.Type).set("uptime", v.uptime);
            items.push_back(o);
        } else {
            // The colour is added for the table alone; the structured output gets the bare state,
            // which programs can compare. The cells follow the headings given to PrintTable()
            // below.
            rows.push_back({id, e.Type, e.ModeLabel(), cli::ColorStatus(v.state), v.uptime, v.cpu, v.mem, domain});
        }
    }
    if (fmtOut == "json") {
        cli::PrintJSON(items);
    } else if (fmtOut == "yaml") {
        cli::PrintYAML(items);
    } else {
        // A format other than json and yaml ends up here, in step with the test that filled the
        // rows.
        cli::PrintTable({"ID", "TYPE", "MODE", "STATE", "UPTIME", "CPU", "MEM", "DOMAIN"}, rows);
    }
}

// Prints a short summary without taking the lock, so it does not wait for a running lifecycle
// command and may show a state that is about to change.
void status(const std::string& id) {
    wl::WorkloadStore store = wl::loadWorkloadStore();
    wl::WorkloadEntry e = lookup(store, id);
    LiveView v = liveView(e);
    auto& out = cli::out();
    out << "Workload:    " << cli::Bold(id) << "\n";
    out << "Machine:     " << wl::ResolveMachineName(e) << "\n";
    out << "Type:        " << e.Type << "\n";
    out << "Mode:        " << e.ModeLabel() << "\n";
    out << "State:       " << cli::ColorStatus(v.state) << "\n";
    // The initial values of LiveView would say nothing about a workload that is not running, so
    // the three lines are left out.
    if (v.state == "running") {
        out << "Uptime:      " << v.uptime << "\n";
        out << "CPU:         " << v.cpu << "\n";
        out << "Memory:      " << v.mem << "\n";
    }
    out << "Domain:      " << (e.Domain.empty() ? "-" : e.Domain) << "\n";
    if (!e.BackendAddr.empty()) out << "Backend:     " << e.BackendAddr << "\n";
    out << "Wake Count:  " << e.WakeCount << "\n";
    out << "Sleep Count: " << e.SleepCount << "\n";
    if (e.ToggleCount > 0) out << "Toggles:     " << e.ToggleCount << "\n";
    out << "Runtime:     " << runtimeText(e.TotalRuntimeSeconds) << "\n";
    out << "Created:     " << stamp(e.CreatedAt) << "\n";
    out << "Last Change: " << stamp(e.LastStateChange) << "\n";
}

// Builds the structured form for inspect. The state key carries the probed state and stored_state
// the recorded one, so a reader can tell when they differ. JSON and YAML differ in how an empty
// list of references and the three optional sections are written.
Value inspectValue(const wl::WorkloadEntry& e, const std::string& live, bool yaml) {
    Value o = Value::object();
    o.set("id", e.ID).set("type", e.Type).set("mode", e.ModeLabel()).set("state", live).set("stored_state", e.State);
    o.set("domain", e.Domain).set("backend_addr", e.BackendAddr).set("backend", e.BackendLabel());
    if (!e.CASRefs.empty()) {
        o.set("cas_refs", Value::arrayOf(e.CASRefs));
    } else {
        // An empty list is an empty array in YAML and a default Value in JSON, so the two outputs
        // are not interchangeable here.
        o.set("cas_refs", yaml ? Value::array() : Value());
    }
    o.set("manifest_path", e.ManifestPath);
    o.set("last_state_change", time::formatRFC3339(e.LastStateChange));
    o.set("total_runtime_seconds", e.TotalRuntimeSeconds);
    o.set("wake_count", e.WakeCount).set("sleep_count", e.SleepCount).set("toggle_count", e.ToggleCount);
    o.set("created_at", time::formatRFC3339(e.CreatedAt));
    // The YAML sections are spelled out here with keys run together in lower case, such as
    // memorylimit. JSON takes its sections from the helpers of the workload module. A new field in
    // one of these sections has to be added to both forms.
    if (yaml) {
        if (e.Kernel) {
            Value k = Value::object();
            k.set("version", e.Kernel->Version).set("path", e.Kernel->Path);
            k.set("modules", Value::arrayOf(e.Kernel->Modules)).set("cmdline", e.Kernel->Cmdline);
            o.set("kernel", k);
        }
        if (e.Isolation) {
            Value i = Value::object();
            i.set("landlockprofile", e.Isolation->LandlockProfile).set("seccompprofile", e.Isolation->SeccompProfile);
            i.set("capabilities", Value::arrayOf(e.Isolation->Capabilities));
            o.set("isolation", i);
        }
        if (e.Resources) {
            Value r = Value::object();
            r.set("memorylimit", e.Resources->MemoryLimit).set("cpuweight", e.Resources->CPUWeight);
            r.set("cpuset", e.Resources->CPUSet).set("ioweight", e.Resources->IOWeight);
            r.set("pidsmax", e.Resources->PidsMax);
            o.set("resources", r);
        }
    } else {
        if (e.Kernel) o.set("kernel", wl::kernelValue(*e.Kernel));
        if (e.Isolation) o.set("isolation", wl::isolationValue(*e.Isolation));
        if (e.Resources) o.set("resources", wl::resourceValue(*e.Resources));
    }
    // Optional sections are set last but have to appear in order: kernel is set after wake_count
    // and still comes before last_state_change.
    o.sortKeys();
    return o;
}

// The detailed view of one workload. The state is probed once, up front, and used for the
// structured forms as well as for the text. In the text, settings that are empty or zero are left
// out.
void inspect(const std::string& id) {
    wl::WorkloadStore store = wl::loadWorkloadStore();
    wl::WorkloadEntry e = lookup(store, id);
    std::string live = wl::getLiveState(e);
    const std::string& fmtOut = cli::globals().outputFormat;
    if (fmtOut == "json") return cli::PrintJSON(inspectValue(e, live, false));
    if (fmtOut == "yaml") return cli::PrintYAML(inspectValue(e, live, true));

    auto& out = cli::out();
    std::string rule;
    // The character takes several bytes in UTF-8, so the line is put together from strings; the
    // std::string constructor that repeats a single char cannot do this.
    for (int i = 0; i < 42; ++i) rule += "─";
    out << "Workload: " << cli::Bold(id) << "\n" << cli::Dim(rule) << "\n";
    out << "  Type:              " << e.Type << "\n";
    out << "  Mode:              " << e.ModeLabel() << "\n";
    out << "  State:             " << cli::ColorStatus(live) << "\n";
    // Shown when the record lags behind the system, for example running in the store while the
    // probe says stopped. Nothing is corrected here.
    if (e.State != live) out << "  Stored State:      " << cli::Yellow(e.State) << " (stale)\n";
    out << "  Domain:            " << (e.Domain.empty() ? cli::Dim("(none)") : e.Domain) << "\n";
    if (!e.BackendAddr.empty()) out << "  Backend Address:   " << e.BackendAddr << "\n";
    if (const auto& k = e.Kernel) {
        out << "  Kernel:\n";
        if (!k->Version.empty()) out << "    Version:         " << k->Version << "\n";
        if (!k->Path.empty()) out << "    Path:            " << k->Path << "\n";
        if (!k->Modules.empty()) out << "    Modules:         " << text::join(k->Modules, ", ") << "\n";
        if (!k->Cmdline.empty()) out << "    Cmdline:         " << k->Cmdline << "\n";
    }
    if (const auto& i = e.Isolation) {
        out << "  Isolation:\n";
        if (!i->LandlockProfile.empty()) out << "    Landlock:        " << i->LandlockProfile << "\n";
        if (!i->SeccompProfile.empty()) out << "    Seccomp:         " << i->SeccompProfile << "\n";
        if (!i->Capabilities.empty()) out << "    Capabilities:    " << text::join(i->Capabilities, ", ") << "\n";
    }
    if (const auto& r = e.Resources) {
        out << "  Resource Limits:\n";
        if (!r->MemoryLimit.empty()) out << "    Memory:          " << r->MemoryLimit << "\n";
        // Zero stands for no limit set, so a number is printed from 1 upwards.
        if (r->CPUWeight > 0) out << "    CPU Weight:      " << r->CPUWeight << "\n";
        if (!r->CPUSet.empty()) out << "    CPU Set:         " << r->CPUSet << "\n";
        if (r->IOWeight > 0) out << "    I/O Weight:      " << r->IOWeight << "\n";
        if (r->PidsMax > 0) out << "    PIDs Max:        " << r->PidsMax << "\n";
    }
    if (!e.CASRefs.empty()) {
        out << "  CAS References:\n";
        for (const auto& c : e.CASRefs) out << "    " << c << "\n";
    }
    // The branches below compare the effective mode, while the label printed above is meant for
    // display.
    const std::string mode = e.EffectiveMode();
    if (live == "running") {
        out << "  Live Resources:\n";
        // Containers and the two VM modes have a source for the address. For hybrid-native the
        // text stays empty and the line is left out, as it is when no address is found.
        std::string ip;
        if (mode == wl::kModeContainer) ip = wl::getContainerIP(id);
        if (mode == wl::kModeHybridKVM || mode == wl::kModeHybridEmulated) ip = vm::getVMIP(id);
        if (!ip.empty()) out << "    IP Address:      " << ip << "\n";
        // This probes the state again. If the workload has stopped since the first probe, the
        // values shown are the initial ones: a dash, 0% and 0M.
        LiveView v = liveView(e);
        out << "    Uptime:          " << v.uptime << "\n";
        out << "    CPU:             " << v.cpu << "\n";
        out << "    Memory:          " << v.mem << "\n";
    }
    out << "  Statistics:\n";
    out << "    Wake Count:      " << e.WakeCount << "\n";
    out << "    Sleep Count:     " << e.SleepCount << "\n";
    if (e.ToggleCount > 0) out << "    Toggle Count:    " << e.ToggleCount << "\n";
    out << "    Total Runtime:   " << runtimeText(e.TotalRuntimeSeconds) << "\n";
    out << "    Created:         " << stamp(e.CreatedAt) << "\n";
    out << "    Last Change:     " << stamp(e.LastStateChange) << "\n";
    if (!e.ManifestPath.empty()) out << "    Manifest:        " << e.ManifestPath << "\n";
    out << "  Backend Details:\n";
    out << "    Engine:          " << e.BackendLabel() << "\n";
    if (mode == wl::kModeContainer) {
        out << "    Unit:            zaro-container@" << id << ".service\n";
        out << "    Rootfs:          /var/lib/machines/" << id << "\n";
        out << "    Freeze method:   machinectl freeze/thaw\n";
    } else if (mode == wl::kModeHybridNative) {
        out << "    Unit:            zaro-hybrid@" << id << ".service\n";
        out << "    Rootfs:          /var/lib/zaro/hybrid/" << id << "/rootfs\n";
        out << "    Freeze method:   cgroup v2 freezer\n";
        out << "    Slice:           zaro-hybrid.slice\n";
        if (e.Isolation && !e.Isolation->LandlockProfile.empty())
            out << "    Landlock:        " << e.Isolation->LandlockProfile << "\n";
    } else if (mode == wl::kModeHybridKVM) {
        out << "    Unit:            zaro-vm@" << id << ".service\n";
        out << "    VM Dir:          /var/lib/zaro/vms/" << id << "\n";
        out << "    Freeze method:   SIGSTOP/SIGCONT (VM process)\n";
        try {
            // The configuration is read before the first of its lines is printed, so a failed read
            // leaves none of them behind.
            vm::VMConfig c = vm::readVMConfig(id);
            out << "    Image:           " << c.image << "\n";
            out << "    Kernel:          " << c.kernel << "\n";
            out << "    Memory:          " << c.memory << "\n";
            out << "    CPUs:            " << c.cpu << "\n";
        } catch (const std::exception&) {
            // A VM whose configuration cannot be read is shown without its details.
        }
    } else if (mode == wl::kModeHybridEmulated) {
        // Emulated workloads use the same unit name and directory pattern as KVM ones.
        out << "    Unit:            zaro-vm@" << id << ".service\n";
        out << "    VM Dir:          /var/lib/zaro/vms/" << id << "\n";
        out << "    Emulation:       QEMU user-mode\n";
    }
}

}  // namespace

// Builds the command group. The handlers of start, stop, freeze and thaw differ just in the step
// they give to lifecycle(); the flag names defined here are the ones the create and toggle
// handlers look up.
void addWorkloadCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "workload",
        .aliases = {"wl"},
        .shortText = "Unified workload management (containers + hybrid-native + VMs)",
        .longText =
            "The workload layer gives one interface to lifecycle operations, whatever the\n"
            "backend and execution mode. Each command finds out whether a workload is a\n"
            "container, a hybrid-native workload or a VM and hands it to that backend.\n"
            "\n"
            "Execution modes:\n"
            "  container        Zaro (systemd-nspawn) — full OS container isolation\n"
            "  hybrid-native    Landlock LSM + seccomp-bpf + cgroups v2 — no namespace overhead\n"
            "  hybrid-kvm       Zaro (KVM) micro-VM — hardware-level isolation\n"
            "  hybrid-emulated  QEMU user-mode emulation — cross-arch workloads\n"
            "\n"
            "Scale-to-zero: freeze and thaw park a workload with its memory kept, for\n"
            "sub-second wake times; stop and start free the most resources.",
        .example = "  zaro workload list\n"
                   "  zaro workload create --name api --mode hybrid-native --manifest api.toml\n"
                   "  zaro workload status api\n"
                   "  zaro workload freeze api\n"
                   "  zaro workload thaw api\n"
                   "  zaro workload toggle api --target-mode hybrid-native\n"
                   "  zaro workload inspect api",
    });

    auto& create = group.add({
        .use = "create",
        .shortText = "Create a new workload",
        .longText = "Create a new workload in one of the execution modes:\n"
                    "  container        Standard Zaro container (systemd-nspawn)\n"
                    "  hybrid-native    Direct process execution with Landlock + cgroups v2\n"
                    "  hybrid-kvm       KVM micro-VM (requires kernel path in manifest)\n"
                    "  hybrid-emulated  QEMU user-mode emulation\n"
                    "\n"
                    "--manifest gives a TOML file with kernel, security, resource, network and\n"
                    "storage settings. --dry-run validates without creating.",
        .example = "  zaro workload create --name web --image debian:bookworm\n"
                   "  zaro workload create --name api --mode hybrid-native --manifest api.toml\n"
                   "  zaro workload create --manifest db.toml\n"
                   "  zaro workload create --manifest db.toml --dry-run",
        .run =
            [](cli::Context& ctx) {
                wl::CreateOptions o;
                o.name = ctx.str("name");
                o.mode = ctx.str("mode");
                o.manifest = ctx.str("manifest");
                o.domain = ctx.str("domain");
                o.image = ctx.str("image");
                o.dryRun = ctx.boolean("dry-run");
                o.requireEnforced = ctx.boolean("require-enforced");
                o.enforcement = ctx.str("enforcement");
                o.verifyKey = ctx.str("verify-key");
                o.allowUnverified = ctx.boolean("allow-unverified");
                // The colour functions are given by position: red, yellow, green, bold. Swapped
                // entries would still compile, as would those given to the manifest command at the
                // end.
                o.paint = {cli::Red, cli::Yellow, cli::Green, cli::Bold};
                wl::workloadCreateRun(o, cli::out());
            },
    });
    auto& f = create.flags();
    // Not marked required, because the name may come from the manifest; the parser cannot know
    // that.
    f.String("name", 0, "", "Workload name (required unless in manifest)");
    f.String("mode", 0, "", "Execution mode: container, hybrid-native, hybrid-kvm, hybrid-emulated");
    f.String("manifest", 0, "", "Path to TOML manifest file");
    f.String("domain", 0, "", "Domain name for the workload");
    f.String("image", 0, "", "Image path or name");
    f.Bool("dry-run", 0, false, "Validate manifest without creating");
    f.Bool("require-enforced", 0, false, "Pin verify-before-run to 'required' regardless of ZARO_MODE");
    f.String("enforcement", 0, "", "Verify-before-run mode: required|warn|none (default: ZARO_MODE or required)");
    f.String("verify-key", 0, "",
             "Path to a trusted ECDSA P-256/P-384 public key (PEM) for REAL cryptographic signature verification "
             "(default: ZARO_VERIFY_KEY)");
    f.Bool("allow-unverified", 0, false,
           "DEV ONLY: allow a signed-but-cryptographically-unverified workload to run (logs a loud warning)");

    group.add({.use = "list",
               .aliases = {"ls"},
               .shortText = "List all workloads with state and mode",
               .example = "  zaro workload list\n  zaro workload list -o json",
               .run = [](cli::Context&) { list(); }});
    group.add({.use = "status <id>",
               .shortText = "Show workload status (state, mode, uptime, resources)",
               .example = "  zaro workload status web\n  zaro workload status api",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { status(ctx.args[0]); }});
    group.add({.use = "inspect <id>",
               .shortText = "Show detailed workload info",
               .longText = "Show detailed information about a workload including mode, kernel info,\n"
                           "isolation config, CAS refs, network settings, and state history.",
               .example = "  zaro workload list -o json\n  zaro workload inspect web -o json",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { inspect(ctx.args[0]); }});

    group.add({.use = "start <id>",
               .shortText = "Start a stopped workload",
               .example = "  zaro workload start web\n  zaro workload start api",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   // The values follow the field order of Step: action, progress, failure, state,
                   // done. Stored state and failure text are both plain strings, so the compiler
                   // would not notice a swap.
                   lifecycle(ctx.args[0], {wl::Action::Start, "Starting {} workload: {}\n",
                                           "failed to start workload {}", "running", "Workload {} started.\n"});
               }});
    group.add({.use = "stop <id>",
               .shortText = "Stop a running or frozen workload",
               .example = "  zaro workload stop web\n  zaro workload stop api",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   lifecycle(ctx.args[0], {wl::Action::Stop, "Stopping {} workload: {}\n",
                                           "failed to stop workload {}", "stopped", "Workload {} stopped.\n"});
               }});
    group.add({.use = "freeze <id>",
               .shortText = "Freeze a running workload (preserve memory state)",
               .longText = "Freeze a running workload, preserving its memory state for fast thaw.\n"
                           "\n"
                           "For containers, this uses machinectl freeze (cgroup freezer).\n"
                           "For hybrid-native workloads, this uses the cgroup v2 freezer directly.\n"
                           "For VMs, this pauses the KVM vCPUs (SIGSTOP to VM process).\n"
                           "\n"
                           "Frozen workloads consume no CPU but retain memory (which can be\n"
                           "reclaimed by the kernel under pressure).",
               .example = "  zaro workload freeze web\n  zaro workload freeze api",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   // The stored state frozen is what a later thaw looks for, so the two steps must
                   // use the same word.
                   lifecycle(ctx.args[0], {wl::Action::Freeze, "Freezing {} workload: {}\n",
                                           "failed to freeze workload {}", "frozen", "Workload {} frozen.\n"});
               }});
    group.add({.use = "thaw <id>",
               .shortText = "Thaw a frozen workload",
               .longText = "Thaw a frozen workload, resuming all processes.\n"
                           "\n"
                           "For containers, this uses machinectl thaw (cgroup freezer).\n"
                           "For hybrid-native workloads, this uses the cgroup v2 freezer directly.\n"
                           "For VMs, this resumes the KVM vCPUs (SIGCONT to VM process).",
               .example = "  zaro workload thaw web\n  zaro workload thaw api",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   // A thawed workload is stored as running, which lets a second thaw take the
                   // "already running" path.
                   lifecycle(ctx.args[0], {wl::Action::Thaw, "Thawing {} workload: {}\n",
                                           "failed to thaw workload {}", "running", "Workload {} thawed.\n"});
               }});
    group.add({.use = "restart <id>",
               .shortText = "Restart a workload",
               .example = "  zaro workload restart web\n  zaro workload restart api",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { restart(ctx.args[0]); }});

    auto& toggle = group.add({
        .use = "toggle <id>",
        .shortText = "Toggle workload between execution modes",
        .longText = "Move a workload to another execution mode, carrying its root filesystem along:\n"
                    "  1. stop the workload\n"
                    "  2. snapshot its root filesystem\n"
                    "  3. switch the backend to the new mode\n"
                    "  4. restore the filesystem into the new mode's root filesystem\n"
                    "  5. start the workload in the new mode\n"
                    "\n"
                    "A failing step rolls back automatically: the previous mode is restored and\n"
                    "the workload is started again.\n"
                    "\n"
                    "Supported: container <-> hybrid-native, container <-> hybrid-kvm,\n"
                    "hybrid-native <-> hybrid-kvm.",
        .example = "  zaro workload toggle api\n  zaro workload toggle api --target-mode hybrid-kvm",
        .args = cli::exactArgs(1),
        .run =
            [](cli::Context& ctx) {
                // The streams are given at construction and the colours set one by one afterwards.
                // lockedLookup() passes the streams alone when it undoes a toggle.
                wl::ToggleOutput o{cli::out(), cli::err()};
                o.red = cli::Red;
                o.yellow = cli::Yellow;
                o.green = cli::Green;
                o.bold = cli::Bold;
                // Without the flag the target mode is passed on as an empty text. The call goes
                // straight to the workload module and not through lockedLookup(), so the locking
                // in this file does not cover it.
                wl::workloadToggleRun(ctx.args[0], ctx.str("target-mode"), o);
            },
    });
    toggle.flags().String("target-mode", 0, "", "Target execution mode (container, hybrid-native, hybrid-kvm)");

    group.add({.use = "manifest <path>",
               .shortText = "Validate a workload manifest",
               .longText = "Parse and validate a TOML workload manifest without creating anything.\n"
                           "Equivalent to: zaro workload create --manifest <path> --dry-run",
               .example = "  zaro workload manifest web.toml",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) {
                   // Parsing comes first, so a file that cannot be parsed ends the command before
                   // the report starts.
                   wl::PrintManifestDryRun(wl::ParseManifest(ctx.args[0]), cli::out(),
                                           {cli::Red, cli::Yellow, cli::Green, cli::Bold});
               }});
}

}  // namespace zaro::cmd
