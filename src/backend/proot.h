#pragma once
// The proot backend: containers without a service manager. A container is a
// directory under the backend's data directory holding its root filesystem,
// its log, a YAML configuration record and a JSON state record; a started
// container is one detached `proot` process in a session of its own.
// Memory, CPU and network settings are stored and reported, nothing more.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/time.h"

struct sock_fprog;

namespace zaro::fs {
class TreeCreation;
}

namespace zaro::backend {

namespace proot {

struct DebootstrapPlan;

// Host ids of proot guests. Each container root starts gets a uid and a gid
// of its own (the same number), from a range no host account uses, so no
// guest owns or can pass into another's tree and no host user into any.
// "<dataDir>/guest-ids" lists the ids given out, one "<id> <name>" a line;
// every read-change-write of it holds "<dataDir>/guest-ids.lock" from the
// read to the rename.
inline constexpr uint32_t kGuestIdFirst = 1879048192;  // 0x70000000
inline constexpr uint32_t kGuestIdCount = 65536;

// The id lies in the guests' range.
bool isGuestId(uint64_t id);

class GuestIds {
public:
    // gone(name): the container of that name is provably gone (no tree, no
    // create under way); only then is an id it still holds taken back.
    using GoneFn = std::function<bool(const std::string& name)>;
    // The ids the containers' own records name, by container name: the
    // truth the list is rebuilt from when it is missing or damaged.
    using RecordsFn = std::function<std::map<std::string, uint32_t>()>;
    // The ids of the range some process runs with (as any of its user or
    // group ids): none of them is given out.
    using InUseFn = std::function<std::set<uint32_t>()>;
    GuestIds(std::string dataDir, GoneFn gone, RecordsFn records, InUseFn inUse, uint32_t first = kGuestIdFirst,
             uint32_t count = kGuestIdCount);

    // The id of `name`: the one it holds already (its create or move was
    // killed before the container recorded it) unless a process runs with
    // it, else the lowest one neither listed nor in use. When every id is
    // given out, those of gone containers that nothing runs with are taken
    // back first. Throws zaro::Error when none is free even then.
    uint32_t allocate(const std::string& name);
    // Gives back every id `name` holds.
    void release(const std::string& name);
    // Whether `id` is `name`'s: listed for it, or listed for none and then
    // listed for it now. False when the list gives it to another container.
    bool claim(const std::string& name, uint32_t id);
    // The list as recorded: id → name. Throws zaro::Error when it cannot be read.
    std::map<uint32_t, std::string> entries() const;
    // A list is kept (none before the first id was given out, or list()).
    bool listed() const;
    // Where no list is kept yet: one rebuilt from the records.
    void list();

private:
    std::map<uint32_t, std::string> load() const;
    // The list, rebuilt from the records and stored when it is missing or
    // does not read as one; the caller holds the lock.
    std::map<uint32_t, std::string> loadOrRebuild();
    void store(const std::map<uint32_t, std::string>& ids) const;

    std::string path_;
    std::string lockPath_;
    GoneFn gone_;
    RecordsFn records_;
    InUseFn inUse_;
    uint32_t first_;
    uint32_t count_;
};

// The ids of the guests' range that a process runs with, as any of its
// user or group ids (real, effective, saved, file system), from /proc. A
// zombie whose threads are all gone runs with none.
std::set<uint32_t> guestIdsInUse();
// Kills every process that runs with the guest id `id` (as the id's own
// user, so no other process can be reached) and waits, five seconds at
// most, until none is left. False when some still runs.
bool endGuestProcesses(uint32_t id);

}  // namespace proot

// config.yaml: written once by Create.
struct ProotConfig {
    std::string Name;
    std::string Image;
    std::string RootFS;
    std::string Memory;
    int64_t CPU = 0;
    std::vector<std::string> Env;
    std::vector<PortMapping> Ports;
    std::vector<VolumeMount> Volumes;
    std::string Network;
    // The guest's own host uid and gid (guest-ids), given when root created
    // it; 0 in a container made by another user, or by older versions, whose
    // guests all ran as the overflow user.
    uint32_t UID = 0;
    uint32_t GID = 0;
};

// state.json: rewritten whole on every change, under the container's lock.
struct ProotState {
    std::string Name;
    std::string Status;  // "created", "running" or "stopped"
    int64_t PID = 0;
    time::Time CreatedAt;
    time::Time StartedAt;
    time::Time StoppedAt;
};

class ProotBackend : public ContainerBackend {
public:
    // Uninitialised: Init sets the data directory and finds `proot`.
    ProotBackend() = default;

    bool Available() override;
    void CopyFromContainer(const std::string& name, const std::string& containerPath,
                           const std::string& hostPath) override;
    void CopyToContainer(const std::string& name, const std::string& hostPath,
                         const std::string& containerPath) override;
    void Create(const CreateOptions& opts) override;
    void Delete(const std::string& name, bool force) override;
    void Exec(const std::string& name, const ExecOptions& opts) override;
    void Init(const std::string& dataDir) override;
    std::unique_ptr<ContainerInfo> Inspect(const std::string& name) override;
    std::vector<ContainerInfo> List() override;
    std::string Logs(const std::string& name, const LogOptions& opts) override;
    std::string Name() const override { return "proot"; }
    void Start(const std::string& name) override;
    void Stop(const std::string& name) override;
    bool SupportsNetworking() const override { return true; }
    bool SupportsServices() const override { return false; }
    bool SupportsTuning() const override { return false; }
    bool SupportsVMs() const override { return false; }

    const std::string& dataDir() const { return dataDir_; }
    const std::string& prootPath() const { return prootPath_; }
    // "<dataDir>/containers/<name>"; the name must pass the name rule.
    std::string containerDir(const std::string& name) const;
    // The records of a container, in `dir` when given (a create's staging
    // directory), else in containerDir of the record's name.
    ProotState readState(const std::string& name) const;
    void writeState(const ProotState& state, const std::string& dir = "") const;
    ProotConfig readConfig(const std::string& name) const;
    void writeConfig(const ProotConfig& config, const std::string& dir = "") const;
    // The image's directory under "<dataDir>/images", or "" when there is none.
    std::string resolveImage(const std::string& image) const;

private:
    std::string findProot() const;
    // A guest's run: the launcher (under `unshare` for root) up to its
    // "--", proot's arguments up to the program, and proot's scratch
    // directory as the guest names it. Throws, naming it, for a volume that
    // cannot be bound. `step` names the operation in errors.
    struct GuestRun {
        std::vector<std::string> chain;
        std::vector<std::string> prootArgs;
        std::string scratch;
    };
    GuestRun guestRun(const char* step, const ProotConfig& config, const std::string& dir) const;
    // The guest ids of this data directory.
    proot::GuestIds guestIds() const;
    void requireInit() const;
    void stopLocked(const std::string& name, ProotState& state);
    // Ends every process that runs with the guest ids of `name` (its
    // record's and those the list gives it); throws zaro::Error, naming
    // `step`, when some is still left. Nothing for a caller not root.
    void endGuest(const char* step, const std::string& name);
    // Throws zaro::Error, naming `step`, when the id the config of `name`
    // records is another container's in the list of guest ids.
    void checkOwnIds(const char* step, const std::string& name, const ProotConfig& config);
    // Containers of older versions, whose guests all ran as the overflow
    // user: each that does not run is moved to ids of its own, once.
    void moveSharedGuests();
    // Takes ids for such a container and records them in its config (under
    // its lock); the caller hands it the tree.
    void recordOwnIds(const std::string& name, ProotConfig& config);
    // Fills a create's staging directory, writes its records and moves it
    // into place; the guest's ids are taken already (0 when not root).
    void createInStaging(const CreateOptions& opts, fs::TreeCreation& creation, const std::string& imageDir,
                         const std::optional<proot::DebootstrapPlan>& plan, uint32_t guestId);

    std::string dataDir_;
    std::string prootPath_;
};

namespace proot {

// The suite and mirror debootstrap gets for an image the backend makes itself.
struct DebootstrapPlan {
    std::string suite;
    std::string mirror;
};
bool isDebootstrapImage(const std::string& image);
bool isUbuntuSuite(const std::string& suite);
// Throws zaro::Error for a suite debootstrap would not take as one.
DebootstrapPlan debootstrapPlan(const std::string& image);

struct Entrypoint {
    std::string program;
    std::vector<std::string> args;
};
// The first entry-program candidate the tree holds (resolved inside it).
Entrypoint detectEntrypoint(const std::string& rootfs, const ProotConfig& config);

// The arguments every proot run starts with: the root, root identity, "/"
// as working directory, the kernel release 5.15.0 where the host's is older,
// and the binds of the harmless character devices (null, zero, full,
// urandom, the terminal), /proc, /sys and /dev/urandom as /dev/random.
std::vector<std::string> fixedArgs(const std::string& rootfs);

// Every guest runs through this program's launcher, started with this word
// first (never a command of its own): it confines itself, then becomes proot.
inline constexpr const char* kLauncherWord = "__proot-guest";
// Where a confined guest sees what the launcher binds in for proot: proot
// itself, its libraries, its scratch space ("tmp") and the volumes
// ("volumes/<index>"), on a read-only /dev of its own.
inline constexpr const char* kLauncherStageName = ".zaro-proot";
std::string launcherStage();

// One guest's launch.
struct Launch {
    std::string rootfs;   // the tree, as the host names it
    std::string scratch;  // proot's scratch directory, as the host names it
    std::string proot;
    // proot's ELF interpreter, then the libraries it loads (prootRuntime).
    std::vector<std::string> runtime;
    std::vector<VolumeMount> volumes;  // host paths and read-only flags
    // Root's launch: the guest's own ids, a mount namespace with the tree as
    // its root. Otherwise the guest runs as the caller, walled by Landlock.
    bool confine = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
};
// The launcher's words, kLauncherWord first and "--" last; proot's
// arguments follow them.
std::vector<std::string> launcherArgs(const Launch& launch);
// Runs the launcher on the words after kLauncherWord and becomes proot;
// returns only by throwing zaro::Error.
void runLauncher(const std::vector<std::string>& words);
// proot's ELF interpreter and the libraries it finds for it; empty for a
// static program.
std::vector<std::string> prootRuntime(const std::string& proot);

// The seccomp filter every guest starts with: system calls of another ABI
// than the program's own (i386, x32), and those that name a path proot does
// not translate (openat2, faccessat2, fchmodat2, statx, name_to_handle_at,
// open_by_handle_at, execveat and io_uring's three, whose operations name
// paths) answer ENOSYS, so a library falls back to one proot translates.
const sock_fprog* guestSeccomp();
// The kernel release (as uname gives it) is older than major.minor.
bool olderKernel(const std::string& release, int major, int minor);

// The last `count` pieces of the file's text split at line feeds, joined by
// line feeds, read from its end; at most the last maxBytes of them, from
// the start of a line where one begins within them.
inline constexpr std::size_t kMaxLogTail = 16 << 20;
// Lines shown when no tail is asked for, as the journal's logs are.
inline constexpr int64_t kDefaultLogLines = 100;
std::string tailLines(int fd, int64_t count, std::size_t maxBytes = kMaxLogTail);

std::string encodeState(const ProotState& state);
ProotState decodeState(const std::string& text);
std::string encodeConfig(const ProotConfig& config);
ProotConfig decodeConfig(const std::string& text);

// The process is alive and is the container's proot: it started when the
// record says (`startedAt`). No start time recorded: never.
bool processAlive(int64_t pid, const time::Time& startedAt);

}  // namespace proot

}  // namespace zaro::backend
