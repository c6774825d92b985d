#include "mesh/wireguard.h"

#include <sys/stat.h>

#include <optional>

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
    if (auto r = ip({"link", "add", kInterface, "type", "wireguard"}); !r.ok())
        throw Error("failed to create WireGuard interface: " + exec::runFailure(r) +
                    "\nIs the WireGuard kernel module loaded? Try: modprobe wireguard");
    auto fail = [](const std::string& what, const std::string& output) {
        deleteLink();
        throw Error(what + ": " + output);
    };
    if (auto r = ip({"link", "set", kInterface, "alias", kInterfaceAlias}); !r.ok())
        fail("failed to mark the WireGuard interface", exec::runFailure(r));
    if (auto r = wg({"set", kInterface, "listen-port", std::to_string(port), "private-key", kPrivateKeyFile}); !r.ok())
        fail("failed to configure WireGuard", exec::runFailure(r));
    if (auto r = ip({"addr", "add", meshIP + "/16", "dev", kInterface}); !r.ok())
        fail("failed to assign mesh IP", exec::runFailure(r));
    if (auto r = ip({"link", "set", kInterface, "mtu", std::to_string(mtu)}); !r.ok())
        fail("failed to set the MTU", exec::runFailure(r));
    if (auto r = ip({"link", "set", kInterface, "up"}); !r.ok()) fail("failed to bring up interface", exec::runFailure(r));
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
    if (!r.ok()) throw Error("wg set peer failed: " + exec::runFailure(r));
}

bool removeWireGuardInterface(bool evenUnmarked) {
    auto alias = interfaceAlias();
    if (!alias) return true;
    if (*alias != kInterfaceAlias && !(evenUnmarked && alias->empty())) return false;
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
