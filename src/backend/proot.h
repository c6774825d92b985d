#pragma once
// The proot backend: containers without a service manager. A container is a
// directory under the backend's data directory holding its root filesystem,
// its log, a YAML configuration record and a JSON state record; a started
// container is one detached `proot` process in a session of its own.
// Memory, CPU and network settings are stored and reported, nothing more.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/time.h"

namespace zaro::backend {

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
    // The program and leading words of a proot run: proot alone, or for
    // root guestPrefix and then proot. `step` names the operation in errors.
    std::vector<std::string> guestChain(const char* step) const;
    void requireInit() const;
    void stopLocked(const std::string& name, ProotState& state);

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

// Who a guest runs as when root starts it: the unprivileged overflow user
// (proot's -0 shows it root inside). Its tree is that user's, and the
// container's directory lets only that group through, so no host user
// reaches what the guest wrote.
inline constexpr uid_t kGuestUid = 65534;
inline constexpr gid_t kGuestGid = 65534;
// The programs that put a proot run started by root in a PID namespace of
// its own, as kGuestUid with no way to gain privileges; proot's path and
// arguments follow.
std::vector<std::string> guestPrefix(const std::string& unshare, const std::string& setpriv);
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
