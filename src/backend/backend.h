#pragma once
// The container backend interface, its records, and the choice of a backend
// per request.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zaro::backend {

struct PortMapping {
    int64_t HostPort = 0;
    int64_t ContainerPort = 0;
    std::string Protocol;
};

struct VolumeMount {
    std::string HostPath;
    std::string ContainerPath;
    bool ReadOnly = false;
};

struct CreateOptions {
    std::string Name;
    std::string Image;
    std::string RootFS;
    std::string Memory;
    int64_t CPU = 0;
    std::string Network;
    bool Start = false;
    std::vector<std::string> Env;
    std::vector<PortMapping> Ports;
    std::vector<VolumeMount> Volumes;
};

struct ExecOptions {
    std::vector<std::string> Command;
    bool TTY = false;
    std::vector<std::string> Env;
};

struct LogOptions {
    int64_t Tail = 0;
    bool Follow = false;
};

using TimePoint = std::chrono::system_clock::time_point;

struct ContainerInfo {
    std::string Name;
    std::string Image;
    std::string Status;
    int64_t PID = 0;
    std::string RootFS;
    std::string Memory;
    int64_t CPU = 0;
    TimePoint CreatedAt{};
    TimePoint StartedAt{};
    std::string IPAddress;
    std::string OS;
};

// Every operation that can fail throws zaro::Error. A backend value is built
// fresh per request and keeps no container state in memory.
class ContainerBackend {
public:
    virtual ~ContainerBackend() = default;

    virtual bool Available() = 0;
    virtual void CopyFromContainer(const std::string& name, const std::string& containerPath,
                                   const std::string& hostPath) = 0;
    virtual void CopyToContainer(const std::string& name, const std::string& hostPath,
                                 const std::string& containerPath) = 0;
    virtual void Create(const CreateOptions& opts) = 0;
    virtual void Delete(const std::string& name, bool force) = 0;
    virtual void Exec(const std::string& name, const ExecOptions& opts) = 0;
    virtual void Init(const std::string& dataDir) = 0;
    virtual std::unique_ptr<ContainerInfo> Inspect(const std::string& name) = 0;
    virtual std::vector<ContainerInfo> List() = 0;
    virtual std::string Logs(const std::string& name, const LogOptions& opts) = 0;
    virtual std::string Name() const = 0;
    virtual void Start(const std::string& name) = 0;
    virtual void Stop(const std::string& name) = 0;
    virtual bool SupportsNetworking() const = 0;
    virtual bool SupportsServices() const = 0;
    virtual bool SupportsTuning() const = 0;
    virtual bool SupportsVMs() const = 0;
};

// The backend of that name (systemd, proot), without an availability check;
// throws "unknown backend: ..." for any other name.
std::unique_ptr<ContainerBackend> GetBackend(const std::string& name);

// The first available of systemd and proot, in that order; else systemd.
std::unique_ptr<ContainerBackend> DetectBackend();

}  // namespace zaro::backend
