#pragma once
// VMs: a definition directory under the VMs directory plus a complete
// zaro-vm@<name>.service unit that runs the outside VM runtime. This module
// writes both, drives the unit through systemctl and finds the running VM's
// process and address; it never starts a hypervisor itself.
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"

namespace zaro::vm {

// The record kept as config.yaml in a VM's directory.
struct VMConfig {
    std::string name;
    std::string image;
    std::string kernel;  // "kernel-<profile>"
    std::string memory;
    int64_t cpu = 0;
    std::string type;  // "vm" or "desktop"
    std::string strandProfile;
    std::string network;
    std::string created;  // RFC 3339, UTC, to the second
};

// The kernel profiles `vm create --kernel` accepts.
const std::vector<std::string>& kernelProfiles();

// Shown for a VM directory whose config.yaml cannot be read.
VMConfig defaultVMConfig(const std::string& name);

// A VM name is one path component; throws Error naming the rejected name.
void checkVMName(const std::string& name);
// The name of a VM to be made: checkVMName, and no longer than systemd can
// run a unit of (its private /tmp is named after the unit).
void checkNewVMName(const std::string& name);
// The check of `vm create --env` entries (one line each); throws Error
// naming the rejected entry.
void checkEnvEntries(const std::vector<std::string>& env);
// The VM's directory and unit file (the name must have passed checkVMName).
std::string vmDir(const std::string& name);
std::string unitPath(const std::string& name);
// "zaro-vm@<name>", the instance name systemctl is given.
std::string unitName(const std::string& name);

// The VM's directory, opened beneath the VMs directory without following a
// link at any level (one put at the VM's name is refused), and made (0755)
// with the VMs directory when `create` and missing. Throws Error.
UniqueFd openVMDir(const std::string& name, bool create);
// Its mounts directory, made when missing, opened the same way.
UniqueFd openVMMounts(int vmDirFd, const std::string& name);
// Replaces `file` in the VM's directory (mode 0644): made fresh and renamed in.
void writeVMFile(int vmDirFd, const std::string& name, const char* file, std::string_view data);
// Encodes the record as YAML and writes it as config.yaml in the VM's directory.
void writeVMConfig(int vmDirFd, const std::string& name, const std::string& image, const std::string& kernel,
                   const std::string& memory, int64_t cpu, const std::string& type, const std::string& strandProfile,
                   const std::string& network, const std::string& created);
// Reads the VM's config.yaml; throws the read or decode error unchanged.
VMConfig readVMConfig(const std::string& name);

// The unit text for a VM. `kernel` is the bare profile name ("server").
// Throws Error when a value would not stay one literal word of the unit.
std::string generateSystemDUnit(const std::string& name, const std::string& image, const std::string& kernel,
                                const std::string& memory, int64_t cpu);

// "active" while the unit runs, "stopped" otherwise.
std::string getVMStatus(const std::string& name);
// The unit's main process id as text ("0" without a process, "1" when unknown).
std::string getPIDForVM(const std::string& name);
// The VM's IPv4 address without prefix length, or "".
std::string getVMIP(const std::string& name);
// The first "inet <addr>/<len>" address in `ip -4 -o addr` output, or "".
std::string scanInetAddress(const std::string& ipOutput);
// True for an empty, "0" or "1" process id: the VM has no process of its own.
bool noProcess(const std::string& pid);

// The values of `vm create`; desktop VMs fill some of them differently.
struct CreateOptions {
    std::string image = "zaro/server";
    std::string kernel = "server";
    std::string memory = "256M";
    int64_t cpu = 1;
    std::string network = "default";
    std::vector<std::string> attach;
    std::vector<std::string> env;
    std::string strandProfile;
};

// The VM create operation: checks, prints its progress to out, writes the
// directory, the unit and config.yaml, and reloads systemd.
void createVM(const std::string& name, const CreateOptions& opts, std::ostream& out);

struct ListEntry {
    std::string name;  // the directory's name
    std::string status;
    VMConfig config;   // defaultVMConfig when config.yaml cannot be read
};
// Every VM directory in name order; nullopt when the VMs directory is missing.
std::optional<std::vector<ListEntry>> listVMs();

void startVM(const std::string& name, std::ostream& out);
void stopVM(const std::string& name, std::ostream& out);
// Runs ssh root@<address> on the terminal.
void sshVM(const std::string& name);
// Links an existing host path into the VM's mounts directory.
void attachStorage(const std::string& name, const std::string& path, std::ostream& out);
void destroyVM(const std::string& name, std::ostream& out);
// Runs the command in the namespaces of the unit's main process, on the terminal.
void execVM(const std::string& name, const std::vector<std::string>& command);

}  // namespace zaro::vm
