#pragma once
// The workload manifest: a line-based subset of TOML read by hand (sections,
// key = value lines, one-line lists), its twelve validation rules, the entry
// it gives the registry and the dry-run report.
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "workload/paint.h"
#include "workload/registry.h"

namespace zaro::workload {

struct ManifestWorkload {
    std::string Name, Mode, Domain, Image;
};
struct ManifestKernel {
    std::string Version, Path;
    std::vector<std::string> Modules;
    std::string Cmdline, Config;
};
struct ManifestSecurity {
    std::string LandlockProfile, SeccompProfile;
    std::vector<std::string> Capabilities;
};
struct ManifestResources {
    std::string MemoryLimit;
    int64_t CPUWeight = 0;
    std::string CPUSet;
    int64_t IOWeight = 0;
    int64_t PidsMax = 0;
};
struct ManifestNetwork {
    std::string Bridge;
    std::vector<std::string> Ports, DNS;
};
struct ManifestStorage {
    std::string Rootfs;
    std::vector<std::string> Volumes, CASRefs;
};
struct ManifestMaturity {
    std::string Channel;
};
struct ManifestSignature {
    std::string Algorithm, Value, KeyID;
    bool IsSigned() const { return !Algorithm.empty() && !Value.empty(); }
};

struct WorkloadManifest {
    ManifestWorkload Workload;
    ManifestKernel Kernel;
    ManifestSecurity Security;
    ManifestResources Resources;
    ManifestNetwork Network;
    ManifestStorage Storage;
    ManifestMaturity Maturity;
    ManifestSignature Signature;

    std::string EffectiveChannel() const { return Maturity.Channel.empty() ? "dev" : Maturity.Channel; }
    bool IsRelease() const { return EffectiveChannel() == "release"; }
};

using tomlSection = std::map<std::string, std::string>;

// Throws "failed to read manifest %q: %w" when the file cannot be read.
WorkloadManifest ParseManifest(const std::string& path);
WorkloadManifest ParseManifestData(const std::string& text);
std::vector<std::string> ValidateManifest(const WorkloadManifest& m);
WorkloadEntry ManifestToWorkloadEntry(const WorkloadManifest& m);
void PrintManifestDryRun(const WorkloadManifest& m, std::ostream& out, const Paint& paint = {});

std::map<std::string, tomlSection> parseTOMLSections(const std::string& text);
std::string tomlString(const tomlSection& s, const std::string& key);
int64_t tomlInt(const tomlSection& s, const std::string& key);
std::vector<std::string> tomlStringArray(const tomlSection& s, const std::string& key);
std::string unquoteTOML(std::string_view text);
std::vector<std::string> splitTOMLArray(std::string_view text);
bool isValidMemorySpec(const std::string& s);
bool isValidPortSpec(const std::string& s);

// Manifests are small; a larger file is refused before it is read whole.
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;

}  // namespace zaro::workload
