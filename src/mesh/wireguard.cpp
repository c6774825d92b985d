#include "mesh/wireguard.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "mesh/paths.h"

namespace zaro::mesh {

namespace {

exec::RunResult ip(const std::vector<std::string>& args) { return exec::RunCommand("ip", args); }
exec::RunResult wg(const std::vector<std::string>& args, const exec::ExecOptions& opts = {}) {
    return exec::RunCommand("wg", args, opts);
}

void makeKeysDir() {
    fs::mkdirAll(kKeysDir, 0700);
    // An older directory may have a wider mode.
    if (::chmod(kKeysDir, 0700) != 0) throw Error(std::string("chmod ") + kKeysDir + ": failed");
}

void deleteLink() { ip({"link", "del", kInterface}); }

std::int64_t number(const std::string& s) {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return 0;
    return std::stoll(s);
}

}  // namespace

std::string generateWireGuardKeys() {
    // wg's own messages never hold the key; its output does, so it is never shown.
    auto priv = exec::RunCommandSilent("wg", {"genkey"});
    if (!priv.ok()) throw Error("wg genkey failed (is wireguard-tools installed?): " + *priv.error);
    exec::ExecOptions opts;
    opts.stdinData = priv.output + "\n";
    auto pub = exec::RunCommandSilent("wg", {"pubkey"}, opts);
    if (!pub.ok()) throw Error("wg pubkey failed: " + *pub.error);
    withContext("failed to create keys directory", [&] { makeKeysDir(); });
    withContext("failed to save private key", [&] { fs::writeFileAtomic(kPrivateKeyFile, priv.output, 0600); });
    return pub.output;
}

void writePSKFile(const std::string& psk) {
    makeKeysDir();
    fs::writeFileAtomic(kPSKFile, psk, 0600);
}

std::string generatePSK() {
    auto r = exec::RunCommandSilent("wg", {"genpsk"});
    if (r.ok() && !r.output.empty()) return r.output;
    return crypto::base64Encode(crypto::randomBytes(32));
}

namespace {

// The alias of wg0, empty when it has none; nothing when there is no wg0.
std::optional<std::string> interfaceAlias() {
    std::string dir = std::string("/sys/class/net/") + kInterface;
    if (!fs::lexists(dir)) return std::nullopt;
    auto alias = fs::readFileCappedIfExists(dir + "/ifalias", fs::kMaxKernelFile);
    return alias ? text::trimSpace(*alias) : std::string();
}

std::optional<long long> interfaceIndex() {
    auto text = fs::readFileCappedIfExists(std::string("/sys/class/net/") + kInterface + "/ifindex", fs::kMaxKernelFile);
    if (!text) return std::nullopt;
    std::string t = text::trimSpace(*text);
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(t);
}

std::string bootId() {
    auto id = fs::readFileCappedIfExists("/proc/sys/kernel/random/boot_id", fs::kMaxKernelFile);
    return id ? text::trimSpace(*id) : std::string();
}

// The unfinished mark of an init or join names the interface indexes it
// gave wg0 in this boot: "boot <id>" and "ifindex <n>" lines. A wg0 is set
// up without its alias first (the kernel takes no alias with a new link),
// so until the alias is set only such a record proves a wg0 ours; indexes
// of another boot prove nothing.
void writeLinkRecord(const std::vector<long long>& indexes) {
    std::string text = "boot " + bootId() + "\n";
    for (long long i : indexes) text += "ifindex " + std::to_string(i) + "\n";
    fs::writeFileAtomic(kUnfinishedFile, text, 0600);
}

std::vector<long long> recordedIndexes() {
    std::optional<std::string> data;
    try {
        data = fs::readFileCappedIfExists(kUnfinishedFile, 4096);
    } catch (const std::exception&) {
        // A list that cannot be read names no interface of ours to remove.
        return {};
    }
    if (!data) return {};
    std::vector<long long> out;
    bool thisBoot = false;
    for (const auto& line : text::split(*data, "\n")) {
        auto f = text::fields(line);
        if (f.size() != 2) continue;
        if (f[0] == "boot") thisBoot = !f[1].empty() && f[1] == bootId();
        if (f[0] == "ifindex" && f[1].size() <= 10 && f[1].find_first_not_of("0123456789") == std::string::npos)
            out.push_back(std::stoll(f[1]));
    }
    return thisBoot ? out : std::vector<long long>{};
}

// An index far above those the kernel hands out in turn, for wg0 to be made with.
long long chosenIndex() {
    std::string r = crypto::randomBytes(4);
    std::uint32_t v = 0;
    for (unsigned char c : r) v = (v << 8) | c;
    return (1LL << 24) + static_cast<long long>(v % (1U << 29));
}

}  // namespace

Ownership interfaceOwnership() {
    auto alias = interfaceAlias();
    if (!alias) return Ownership::Absent;
    return *alias == kInterfaceAlias ? Ownership::Ours : Ownership::Foreign;
}

void checkInterfaceFree() {
    if (interfaceOwnership() == Ownership::Foreign)
        throw Error(std::string("interface ") + kInterface + " exists and is not ours");
}

void createWireGuardInterface(const std::string& meshIP, std::int64_t port, std::int64_t mtu) {
    checkInterfaceFree();
    deleteLink();
    // The index is recorded before the link exists, so that a run cut off
    // at any point after leaves a wg0 provably ours.
    const long long index = chosenIndex();
    writeLinkRecord({index});
    if (auto r = ip({"link", "add", kInterface, "index", std::to_string(index), "type", "wireguard"}); !r.ok())
        throw Error("failed to create WireGuard interface: " + exec::RunFailure(r) +
                    "\nIs the WireGuard kernel module loaded? Try: modprobe wireguard");
    // A link that could not take the index got another: that one is recorded too.
    if (auto got = interfaceIndex(); got && *got != index) writeLinkRecord({index, *got});
    auto fail = [](const std::string& what, const std::string& output) {
        deleteLink();
        throw Error(what + ": " + output);
    };
    if (auto r = ip({"link", "set", kInterface, "alias", kInterfaceAlias}); !r.ok())
        fail("failed to mark the WireGuard interface", exec::RunFailure(r));
    if (auto r = wg({"set", kInterface, "listen-port", std::to_string(port), "private-key", kPrivateKeyFile}); !r.ok())
        fail("failed to configure WireGuard", exec::RunFailure(r));
    if (auto r = ip({"addr", "add", meshIP + "/16", "dev", kInterface}); !r.ok())
        fail("failed to assign mesh IP", exec::RunFailure(r));
    if (auto r = ip({"link", "set", kInterface, "mtu", std::to_string(mtu)}); !r.ok())
        fail("failed to set the MTU", exec::RunFailure(r));
    if (auto r = ip({"link", "set", kInterface, "up"}); !r.ok()) fail("failed to bring up interface", exec::RunFailure(r));
}

void addWireGuardPeer(const std::string& psk, const MeshPeer& peer) {
    std::vector<std::string> args = {"set", kInterface, "peer", peer.publicKey, "endpoint", peer.endpoint,
                                     "persistent-keepalive", std::to_string(kKeepalive)};
    if (peer.allowedIPs && !peer.allowedIPs->empty()) {
        args.push_back("allowed-ips");
        args.push_back(text::join(*peer.allowedIPs, ","));
    }
    if (!psk.empty()) {
        withContext("failed to write PSK", [&] { writePSKFile(psk); });
        args.push_back("preshared-key");
        args.push_back(kPSKFile);
    }
    auto r = wg(args);
    if (!r.ok()) throw Error("wg set peer failed: " + exec::RunFailure(r));
}

bool removeWireGuardInterface(bool recordedToo) {
    auto alias = interfaceAlias();
    if (!alias) return true;
    bool ours = *alias == kInterfaceAlias;
    if (!ours && recordedToo) {
        auto index = interfaceIndex();
        auto recorded = recordedIndexes();
        ours = index && std::find(recorded.begin(), recorded.end(), *index) != recorded.end();
    }
    if (!ours) return false;
    ip({"link", "set", kInterface, "down"});
    ip({"route", "del", kMeshCIDR, "dev", kInterface});
    deleteLink();
    return true;
}

std::map<std::string, WgPeerInfo> parseWireGuardDump(std::string_view dump) {
    std::map<std::string, WgPeerInfo> out;
    auto lines = text::split(dump, "\n");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto f = text::split(lines[i], "\t");
        if (f.size() < 7) continue;
        WgPeerInfo info;
        if (std::int64_t t = number(f[4]); t > 0) info.lastHandshake = time::fromUnix(t);
        info.rxBytes = number(f[5]);
        info.txBytes = number(f[6]);
        out[f[0]] = info;
    }
    return out;
}

std::map<std::string, WgPeerInfo> wireGuardPeers() {
    auto r = exec::RunCommandSilent("wg", {"show", kInterface, "dump"});
    if (!r.ok()) return {};
    return parseWireGuardDump(r.output);
}

std::string meshFormatDuration(time::Duration d) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (secs < 60) return std::to_string(secs) + "s";
    if (secs < 3600) return std::to_string(secs / 60) + "m";
    return std::to_string(secs / 3600) + "h";
}

std::string meshFormatBytes(std::int64_t n) {
    if (n < 1024) return std::to_string(n) + " B";
    const char units[] = "KMGTPE";
    double unit = 1024;
    int k = 0;
    while (k < 5 && n / static_cast<std::int64_t>(unit) >= 1024) {
        unit *= 1024;
        ++k;
    }
    return fmt::format("{:.1f} {}B", static_cast<double>(n) / unit, units[k]);
}

exec::RunResult showInterface() { return exec::RunCommand("wg", {"show", kInterface}); }

}  // namespace zaro::mesh
