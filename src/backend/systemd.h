#pragma once
// The systemd-nspawn backend: a container is a directory tree under
// /var/lib/zaro/containers run by the unit zaro-container@<name>.service,
// with settings in /etc/systemd/nspawn/<name>.nspawn. All state lives in
// those files and in the service manager, and every unit and machine
// operation on such a container is made here.
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "base/fd.h"
#include "base/terminal.h"
#include "base/treecopy.h"

namespace zaro::backend {

// What `container inspect` shows of one container, as the host reports it.
struct ContainerDetails {
    std::string rootFS;
    bool exists = false;                     // the tree is a directory
    std::string unitFile;
    bool hasUnitFile = false;
    std::string unitStatus;                  // `systemctl is-active`, "inactive" when it fails
    std::string unitEnabled;                 // `systemctl is-enabled`, whatever it says
    bool running = false;
    std::vector<std::string> machineLines;   // `machinectl show`, trimmed, blank lines left out
    std::optional<std::string> osRelease;    // etc/os-release as the tree resolves it
};

// Removes an instance's deploy hold file (kDeployLocksDir) as the instance
// goes: through `held` when this process holds it, else taken without a
// wait, and left while another deploy holds it (that deploy removes it, or
// the next one takes it).
void removeInstanceHold(const std::string& containerBaseDir, const std::string& name, UniqueFd* held = nullptr);

class SystemdBackend : public ContainerBackend {
public:
    // Progress goes to `out`, warnings about dropped settings to `err`.
    explicit SystemdBackend(std::ostream& out = terminal::out(), std::ostream& err = terminal::err());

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
    std::string Name() const override { return "systemd"; }
    void Start(const std::string& name) override;
    void Stop(const std::string& name) override;
    bool SupportsNetworking() const override { return true; }
    bool SupportsServices() const override { return true; }
    bool SupportsTuning() const override { return true; }
    bool SupportsVMs() const override { return true; }

    // Operations the container commands use directly.
    std::string ContainerDir(const std::string& name) const;
    bool IsContainerRunning(const std::string& name);
    std::string GetContainerLeaderPID(const std::string& name);
    std::string ResolveContainerCommand(const std::string& name, const std::string& word) const;
    static std::string UnitName(const std::string& name);
    static std::string UnitFilePath(const std::string& name);
    static std::string nspawnFilePath(const std::string& name);
    void WriteUnitFile(const std::string& name);
    void DaemonReload();

    // Restarts the unit and waits until the machine is back; throws
    // "failed to restart container <name>: ..." otherwise.
    void restart(const std::string& name);
    // Sends a signal (name or number) to the machine's processes.
    void kill(const std::string& name, const std::string& signal);
    // Moves tree, unit, settings and kept limits to a new name, printing its
    // progress; a running container is stopped first and started again.
    void rename(const std::string& oldName, const std::string& newName);
    // Persistent limits through the service manager; values must be checked.
    void setMemoryMax(const std::string& name, const std::string& value);
    void setCpuQuota(const std::string& name, const std::string& percent);
    ContainerDetails describe(const std::string& name);

    // The fixed unit text (the same for every container) and the settings file.
    static std::string unitText();
    static std::string nspawnText(const std::string& memory);

private:
    std::string resolveImage(const std::string& image) const;
    std::string activeState(const std::string& name);
    // The leader's pid: machined's (registered) or else the unit's main process.
    std::string leaderPID(const std::string& name, bool& registered);
    // Starts (or restarts) the unit and waits, bounded, for the machine to
    // register; throws the reason with the unit's last journal lines.
    void startUnit(const std::string& name, const char* verb);
    void resetFailed(const std::string& name);
    fs::CopyOptions copyOptions(StopRequests& stop);

    std::string containerBaseDir_;
    std::string imageBaseDir_;
    std::ostream& out_;
    std::ostream& err_;
};

}  // namespace zaro::backend
