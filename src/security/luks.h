#pragma once
// Disk-encryption probes: dm-crypt mappings from dmsetup (lsblk as the
// fallback), the kernel's crypto support, and whether the root file system
// sits on a crypt mapping. Every probe only reads; a failure finds nothing.
#include <map>
#include <string>
#include <vector>

namespace zaro::security {

struct LuksDevice {
    std::string Name, Device, Cipher, KeySize, MountPoint;
};

// Where the probes read; tests point them at fixture files.
struct LuksPaths {
    std::string procMounts = "/proc/mounts";
    std::string procCrypto = "/proc/crypto";
    std::string procModules = "/proc/modules";
    std::string sysBlock = "/sys/block";
    std::string devDir = "/dev";
};

LuksDevice parseDMSetupLine(const std::string& line);
// The encrypted devices in `lsblk -J -l -o NAME,TYPE,FSTYPE,MOUNTPOINT`
// output: a crypt mapping (TYPE "crypt") or a LUKS container (FSTYPE
// "crypto_LUKS"), each column read by its name; empty for output that is not
// such JSON.
std::vector<LuksDevice> parseLsblkJSON(const std::string& out);
std::map<std::string, std::string> parseProcMounts(const LuksPaths& p = {});
std::vector<LuksDevice> detectLUKSDevices(const LuksPaths& p = {});
bool checkKernelCrypto(const LuksPaths& p = {});
bool checkDMCrypt(const LuksPaths& p = {});
// The root file system is a device-mapper device that is, or lies over, a
// crypt mapping (device-mapper uuid "CRYPT-...").
bool checkRootEncrypted(const LuksPaths& p = {});

}  // namespace zaro::security
