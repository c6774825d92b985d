#pragma once
// The proot backend: containers without a service manager. A container is a
// directory under the backend's data directory holding its root filesystem,
// its log, a YAML configuration record and a JSON state record; a started
// container is one detached `proot` process in a session of its own.
// Memory, CPU and network settings are stored and reported, nothing more.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/proot_ids.h"
#include "backend/proot_records.h"
#include "base/time.h"

struct sock_fprog;

namespace zaro::fs {
class TreeCreation;
}

namespace zaro::backend {

namespace proot {

struct DebootstrapPlan;

}  // namespace proot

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
    GuestRun guestRun(const char* step, const ProotConfig& config, const std::string& dir, int lifeline = -1) const;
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
    // its root. Otherwise the guest runs as the caller, walled by Landlock
    // (a warning says so where the kernel has none).
    bool confine = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    // An exec's: the launcher's descriptor of a pipe whose write end only the
    // exec's command holds (kLifelineFd). The launcher ends at once, before
    // it becomes proot, when that end is closed.
    int lifeline = -1;
};
// The descriptor the launcher of an exec gets its lifeline as (base/exec
// hands the held descriptor on as 3).
inline constexpr int kLifelineFd = 3;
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
// paths) answer ENOSYS, so a library falls back to one proot translates;
// ioctl TIOCSTI and TIOCLINUX, which put input into a terminal, EPERM.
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

// The process is alive and is the container's proot: it started when the
// record says (`startedAt`). No start time recorded: never.
bool processAlive(int64_t pid, const time::Time& startedAt);

}  // namespace proot

}  // namespace zaro::backend
