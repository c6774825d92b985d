#pragma once
// QEMU profiles: purpose-built sets of one emulator binary, its libraries and
// firmware, kept in the content-addressed store as a manifest plus objects
// and assembled on demand into a directory of their own. This module reads
// the store by path and never writes to it.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::qemu {

class Profile {
public:
    Profile() = default;
    explicit Profile(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    bool IsValid() const;
    bool NeedsKVM() const;
    bool NeedsTCG() const;
    std::string AccelFlag() const;  // "kvm" or "tcg"
    // "qemu-system-<arch>", x86_64 when arch is empty.
    static std::string DefaultBinaryName(const std::string& arch);

private:
    std::string name_;
};

// The four profiles in display order.
const std::vector<Profile>& AllProfiles();
// The profile names joined by ", ".
std::string profileNames();

// A profile's store manifest, only read here.
struct ProfileManifest {
    std::string name;
    std::string createdAt;
    std::map<std::string, std::string> objects;  // relative path -> object name

    struct Counts {
        int binaries = 0, libraries = 0, firmware = 0;
    };
    Counts CountFiles() const;
};

struct ResolvedProfile {
    Profile profile;
    std::string BinaryPath;
    std::string FirmwareDir;
    std::string LibDir;
    std::string Arch;
    // "LD_LIBRARY_PATH=<LibDir>".
    std::vector<std::string> EnvVars() const;
};

// /dev/kvm exists and is a character device.
bool KVMAvailable();
// The full path of the first refs entry (name order) "<profile>-*.json", or "".
std::string FindCASRef(const std::string& profile);
// Throws "read manifest: ..." or "parse manifest: ...".
ProfileManifest LoadManifest(const std::string& path);
// The profile's directory under the profiles directory.
std::string profileDir(const Profile& p);
// Finds the profile's binary, assembling the profile from the store when it is missing.
ResolvedProfile Resolve(const Profile& p, const std::string& arch);
// What one run of a profile's binary that only reports may take: past it
// the binary (and the group it leads) is killed and the run fails.
inline constexpr std::chrono::seconds kProbeTimeLimit{5};
// The profile's binary run with args and its EnvVars added to our environment,
// combined output captured, within kProbeTimeLimit.
exec::RunResult runBinary(const ResolvedProfile& r, const std::vector<std::string>& args);
// Places the manifest's files under dir, a staging directory made fresh:
// hard links to the store objects, or copies (not synced: the caller syncs
// the tree once before it swaps it in), each checked against its object name.
void assembleFromCAS(const std::string& manifestPath, const std::string& dir);
// Checks every file the profile's manifest names against its digest, so an
// assembled profile that changed since is never run.
void verifyProfile(const Profile& p);
// Copies src over dst (mode 0644) through a temporary file: an existing dst,
// which may share its inode with a store object, is replaced, never rewritten.
void copyFile(const std::string& src, const std::string& dst);

}  // namespace zaro::qemu
