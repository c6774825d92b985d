/*
 * Runs dmsetup and lsblk and reads /proc and sysfs to report encrypted block devices and to tell
 * whether the root file system lies on one. detectLUKSDevices turns tool output into records
 * through the two parsers, then fills in mount points from the mount table. checkRootEncrypted
 * works the other way: it starts at the mount on "/", maps its source to a dm-N name and walks
 * down the sysfs tree looking for a crypt mapping. The probes share no state; the paths come in
 * through LuksPaths.
 */
#include "security/luks.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"

namespace zaro::security {
namespace {

// A /proc or /sys entry's content; nullopt when it cannot be read.
std::optional<std::string> readKernelEntry(const std::string& path) {
    try {
        return fs::readFileCapped(path, fs::kMaxKernelFile);
    } catch (const std::exception&) {
        // An entry the kernel does not offer here (or refuses to read) is no device to report.
        return std::nullopt;
    }
}

// The dm-N name of a device path: /dev/dm-N itself, or the mapping a
// /dev/mapper/<name> resolves to (its link, else the name in sysfs).
std::string dmNameOf(const std::string& dev, const LuksPaths& p) {
    std::string mapper = "/dev/mapper/", dmPrefix = "/dev/dm-";
    // "/dev/" is five characters, so "/dev/dm-3" becomes "dm-3", the form sysfs uses for its
    // directories.
    if (text::startsWith(dev, dmPrefix)) return dev.substr(5);
    if (!text::startsWith(dev, mapper)) return "";
    std::string name = dev.substr(mapper.size());
    std::error_code ec;
    // Follows the mapper link to its node. When the entry is missing or is not a link to a dm-N
    // node, the loop below finds the mapping by comparing names in sysfs instead.
    auto target = std::filesystem::canonical(fs::join(p.devDir, "mapper", name), ec);
    if (!ec && text::startsWith(target.filename().string(), "dm-")) return target.filename().string();
    // With ec passed in, a sysfs directory that cannot be opened gives an empty loop, and the
    // result is "", which isCryptBelow takes as not encrypted.
    for (const auto& e : std::filesystem::directory_iterator(p.sysBlock, ec)) {
        std::string n = e.path().filename().string();
        if (!text::startsWith(n, "dm-")) continue;
        auto dmName = readKernelEntry(fs::join(p.sysBlock, n, "dm", "name"));
        if (dmName && text::trimSpace(*dmName) == name) return n;
    }
    return "";
}

// The mapping is a crypt target, or one of the devices it is built on is.
bool isCryptBelow(const std::string& dm, const LuksPaths& p, std::set<std::string>& seen) {
    // A device reached by two routes is examined once, which also ends any loop; the walk gives up
    // once more than 64 devices have been seen.
    if (dm.empty() || !seen.insert(dm).second || seen.size() > 64) return false;
    auto uuid = readKernelEntry(fs::join(p.sysBlock, dm, "dm", "uuid"));
    if (uuid && text::startsWith(text::trimSpace(*uuid), "CRYPT-")) return true;
    std::error_code ec;
    // "slaves" names the devices directly beneath this one, so an LVM volume over a crypt mapping
    // is found one level down. Entries other than dm-N are passed over, since a crypt target is
    // itself a dm device.
    for (const auto& e : std::filesystem::directory_iterator(fs::join(p.sysBlock, dm, "slaves"), ec)) {
        std::string n = e.path().filename().string();
        if (text::startsWith(n, "dm-") && isCryptBelow(n, p, seen)) return true;
    }
    return false;
}

// A key printed in hex carries four bits per digit, so 128 digits give "512-bit".
std::string keySize(const std::string& key) {
    // A key kept in the kernel keyring reads ":<bytes>:<type>:<description>".
    if (!key.empty() && key[0] == ':') {
        // For ":64:logon:name" end is 3, the text between the colons is "64", and the result is
        // "512-bit".
        auto end = key.find(':', 1);
        std::string bytes = key.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        // Digits alone, at most five of them, keep std::stoi from throwing and the product within
        // an int.
        if (!bytes.empty() && bytes.size() < 6 && bytes.find_first_not_of("0123456789") == std::string::npos)
            return std::to_string(std::stoi(bytes) * 8) + "-bit";
        return "";
    }
    return std::to_string(key.size() * 4) + "-bit";
}

}  // namespace

LuksDevice parseDMSetupLine(const std::string& line) {
    // For "vault: 0 2097152 crypt aes-xts-plain64 <key> 0 8:3 0" the fields after the colon are
    // start, length, target, cipher, key, IV offset and device, hence indexes 3, 4 and 6. A
    // shorter line fills what it has; one without a colon keeps an empty Name, which
    // detectLUKSDevices drops.
    LuksDevice d;
    auto colon = line.find(':');
    if (colon == std::string::npos) return d;
    d.Name = text::trimSpace(line.substr(0, colon));
    auto f = text::fields(text::trimSpace(line.substr(colon + 1)));
    if (f.size() >= 4 && f[2] == "crypt") d.Cipher = f[3];
    if (f.size() >= 5) d.KeySize = keySize(f[4]);
    if (f.size() >= 7) d.Device = f[6];
    return d;
}

std::vector<LuksDevice> parseLsblkJSON(const std::string& outText) {
    std::vector<LuksDevice> out;
    // The false turns off exceptions: bad JSON comes back as a discarded value, tested on the next
    // line.
    nlohmann::json j = nlohmann::json::parse(outText, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return out;
    auto devices = j.find("blockdevices");
    if (devices == j.end() || !devices->is_array()) return out;
    for (const auto& d : *devices) {
        if (!d.is_object()) continue;
        LuksDevice dev;
        std::string type, fstype;
        try {
            dev.Name = json::stringField(d, "name");
            type = json::stringField(d, "type");
            fstype = json::stringField(d, "fstype");
            dev.MountPoint = json::stringField(d, "mountpoint");
        } catch (const Error&) {
            // Not the shape lsblk gives a device: no device of ours.
            continue;
        }
        // Exact words: a mount point or a label that merely holds "crypt" says nothing.
        if (dev.Name.empty() || (type != "crypt" && fstype != "crypto_LUKS")) continue;
        // The requested lsblk columns name no cipher, so this word marks the device as encrypted
        // without saying how.
        dev.Cipher = "detected";
        out.push_back(std::move(dev));
    }
    return out;
}

std::map<std::string, std::string> parseProcMounts(const LuksPaths& p) {
    std::map<std::string, std::string> out;
    auto data = readKernelEntry(p.procMounts);
    if (!data) return out;
    for (const auto& line : text::split(*data, "\n")) {
        auto f = text::fields(line);
        // Keyed by mount source. A source mounted in several places keeps the mount point of its
        // last line.
        if (f.size() >= 2) out[f[0]] = f[1];
    }
    return out;
}

std::vector<LuksDevice> detectLUKSDevices(const LuksPaths& p) {
    std::vector<LuksDevice> out;
    auto dm = exec::RunCommandSilent(exec::FindBinary("dmsetup"), {"table", "--target", "crypt"});
    if (dm.ok() && !dm.output.empty()) {
        for (const auto& raw : text::split(dm.output, "\n")) {
            std::string line = text::trimSpace(raw);
            if (line.empty() || line == "No devices found") continue;
            auto d = parseDMSetupLine(line);
            if (!d.Name.empty()) out.push_back(d);
        }
    }
    // lsblk is asked both when dmsetup fails and when it lists no mapping.
    if (out.empty() && exec::LookPath("lsblk")) {
        auto ls = exec::RunCommandSilent("lsblk", {"-J", "-l", "-o", "NAME,TYPE,FSTYPE,MOUNTPOINT"});
        if (ls.ok()) out = parseLsblkJSON(ls.output);
    }
    auto mounts = parseProcMounts(p);
    for (auto& d : out) {
        // A mount point that lsblk gave stays; dmsetup's table has none, so those devices are
        // looked up by their mapper path.
        if (!d.MountPoint.empty()) continue;
        auto it = mounts.find("/dev/mapper/" + d.Name);
        if (it != mounts.end()) d.MountPoint = it->second;
    }
    return out;
}

bool checkKernelCrypto(const LuksPaths& p) {
    auto data = readKernelEntry(p.procCrypto);
    return data && (text::contains(*data, "aes") || text::contains(*data, "chacha20"));
}

bool checkDMCrypt(const LuksPaths& p) {
    auto data = readKernelEntry(p.procModules);
    if (!data) return false;
    if (text::contains(*data, "dm_crypt")) return true;
    // A dm-crypt built into the kernel is not listed as a module, so device-mapper is asked for
    // the targets it knows.
    auto r = exec::RunCommandSilent(exec::FindBinary("dmsetup"), {"targets"});
    return r.ok() && text::contains(r.output, "crypt");
}

bool checkRootEncrypted(const LuksPaths& p) {
    auto data = readKernelEntry(p.procMounts);
    if (!data) return false;
    for (const auto& line : text::split(*data, "\n")) {
        auto f = text::fields(line);
        if (f.size() < 2 || f[1] != "/") continue;
        if (!text::startsWith(f[0], "/dev/mapper/") && !text::startsWith(f[0], "/dev/dm-")) continue;
        // A fresh set for each mount on "/", so devices visited for one line do not cut short the
        // walk for the next.
        std::set<std::string> seen;
        if (isCryptBelow(dmNameOf(f[0], p), p, seen)) return true;
    }
    return false;
}

}  // namespace zaro::security
