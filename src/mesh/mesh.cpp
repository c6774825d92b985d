#include "mesh/mesh.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/text.h"
#include "httpd/client.h"
#include "mesh/acl.h"
#include "mesh/paths.h"
#include "mesh/wireguard.h"
#include "net/addr.h"

namespace zaro::mesh {

namespace {

void tell(const Progress& p, Step s) {
    if (p.step) p.step(s);
}

void warn(const Progress& p, const std::string& w) {
    if (p.warning) p.warning(w);
}

constexpr auto kMeshResolveLimit = std::chrono::seconds(5);

UniqueFd lockMembership() {
    fs::mkdirAll("/etc/zaro", 0755);
    return fs::lockFile(kMembershipLock);
}

// host:port as peers dial it; the host is an address or a DNS name.
std::string endpointWithPort(const std::string& host, std::int64_t port) {
    bool name = !host.empty() && host.size() <= 253 && host.front() != '-' && host.front() != '.';
    for (char c : host) name = name && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
    auto addr = net::parseIPNet(host);
    bool address = addr && addr->prefix == (addr->v6 ? 128 : 32) && host.find('/') == std::string::npos;
    if (!name && !address) throw Error("invalid endpoint " + text::quote(host) + ": want an IP address or host name");
    return httpd::joinHostPort(host, std::to_string(port));
}

// The default policy stored in acls.json reaches the kernel before wg0
// exists, so no packet passes that a stored deny would drop.
void meshApplyStoredPolicy() {
    withContext("failed to apply the stored mesh access policy", [&] { applyStoredPolicy(memberInterface()); });
}

// The default rule made to agree with a node that is no member (any more).
void dropMemberPolicy() {
    withContext("failed to remove the mesh access policy", [&] { applyStoredPolicy(std::nullopt); });
}

void removeFile(const char* path) {
    if (::unlink(path) != 0 && errno != ENOENT) throw Error(std::string("remove ") + path + ": " + std::strerror(errno));
}

std::string notOurs() { return std::string("interface ") + kInterface + " is not ours: left in place"; }

// Under the membership lock: what an init or join cut off before writing
// config.json made (the default rule, wg0 and its route, peers.json) is
// taken away. A wg0 goes only when it is provably ours (its alias, or an
// index the mark recorded in this boot): the mark alone proves nothing of
// a wg0 someone made after it was left.
void undoUnfinishedMembership(const Progress& progress) {
    if (!fs::lexists(kUnfinishedFile)) return;
    if (!fs::lexists(kConfigFile)) {
        if (!removeWireGuardInterface(true)) warn(progress, notOurs());
        ::unlink(kPeersFile);
        dropMemberPolicy();
    }
    removeFile(kUnfinishedFile);
}

// Runs the steps of init or join that touch the kernel, with the mark of
// an unfinished membership around them; when one fails, what was made is
// taken away at once.
template <typename Steps>
auto asUnfinishedMembership(Steps&& steps) {
    fs::mkdirAll(kMeshDir, 0700);
    fs::writeFileAtomic(kUnfinishedFile, "", 0600);
    try {
        auto result = steps();
        ::unlink(kUnfinishedFile);
        return result;
    } catch (...) {
        try {
            undoUnfinishedMembership({});
        } catch (const std::exception&) {
            // The mark stays: the next init, join or leave takes it away.
        }
        throw;
    }
}

void checkNotMemberLocked(const char* again, const Progress& progress = {}) {
    undoUnfinishedMembership(progress);
    if (fs::lexists(kConfigFile))
        throw Error(std::string("mesh already initialized on this node\n  Use 'zaro mesh leave' first to ") + again);
    checkInterfaceFree();
}

void routeAndForwarding() {
    exec::RunCommand("ip", {"route", "add", kMeshCIDR, "dev", kInterface});
    exec::RunCommand("sysctl", {"-w", "net.ipv4.ip_forward=1"});
}

}  // namespace

void checkNotMember(const char* again) {
    auto lock = lockMembership();
    checkNotMemberLocked(again);
}

std::string endpointOrDetect(const std::string& given) {
    std::string e = given.empty() ? detectPublicEndpoint() : given;
    if (e.empty()) throw Error("could not detect public IP — specify --endpoint");
    return e;
}

std::int64_t meshMTU(std::int64_t given) {
    if (given == 0) return kDefaultMTU;
    if (given < kMinMTU || given > kMaxMTU)
        throw Error("invalid --mtu " + std::to_string(given) + ": want " + std::to_string(kMinMTU) + " to " +
                    std::to_string(kMaxMTU));
    return given;
}

std::string resolveBootstrapPeer(const std::string& hostPort) {
    auto hp = httpd::splitHostPort(hostPort);
    if (!hp) throw Error("bootstrap peer " + text::quote(hostPort) + " is not host:port");
    const auto& [host, port] = *hp;
    if (net::parseIPNet(host) && host.find('/') == std::string::npos) return hostPort;
    // wg would retry a lookup that gets no answer for more than a minute.
    exec::ExecOptions opts;
    opts.timeout = kMeshResolveLimit;
    auto r = exec::RunCommandSilent("getent", {"ahosts", "--", host}, opts);
    std::string why = r.ok() ? "no address" : *r.error;
    if (r.ok()) {
        auto words = text::fields(r.output);
        auto addr = words.empty() ? std::nullopt : net::parseIPNet(words[0]);
        if (addr && addr->prefix == (addr->v6 ? 128 : 32)) return httpd::joinHostPort(addr->str(), port);
    } else if (r.exitedWith(2)) {
        why = "no such host, or no answer from the name servers";
    }
    throw Error("cannot resolve bootstrap peer " + text::quote(host) + ": " + why);
}

std::string nodeName(const std::string& given) {
    if (!given.empty()) return given;
    std::string host = host::name();
    if (!host.empty()) return host;
    return "node-" + randomHex(4);
}

InitResult initMesh(const InitOptions& opts, const Progress& progress) {
    auto lock = lockMembership();
    checkNotMemberLocked("reinitialize", progress);
    std::int64_t port = opts.port == 0 ? kDefaultPort : opts.port;
    std::int64_t mtu = meshMTU(opts.mtu);
    if (port < 1 || port > 65535) throw Error("invalid --port " + std::to_string(port) + ": want 1 to 65535");
    std::string endpoint = endpointWithPort(opts.endpoint, port);
    std::string name = nodeName(opts.nodeId);

    tell(progress, Step::Keys);
    std::string publicKey = withContext("failed to generate keys", [&] { return generateWireGuardKeys(); });
    tell(progress, Step::PSK);
    std::string psk;
    withContext("failed to generate PSK", [&] {
        psk = generatePSK();
        // Joiners are added on the seed by hand; wg takes the PSK from this file.
        writePSKFile(psk);
    });
    return asUnfinishedMembership([&] {
        meshApplyStoredPolicy();
        tell(progress, Step::Interface);
        withContext("failed to create WireGuard interface", [&] { createWireGuardInterface(kSeedIP, port, mtu); });
        routeAndForwarding();

        MeshConfig c;
        c.nodeId = name;
        c.meshCIDR = kMeshCIDR;
        c.nodeIP = kSeedIP;
        c.containerCIDR = kSeedContainerCIDR;
        c.listenPort = port;
        c.publicKey = publicKey;
        c.endpoint = endpoint;
        c.psk = psk;
        c.createdAt = time::now();
        c.mtu = mtu;
        // config.json last: it makes the node a member.
        withContext("failed to initialize peers", [&] { saveMeshPeers({}); });
        withContext("failed to save mesh config", [&] { saveMeshConfig(c); });
        tell(progress, Step::Token);
        return InitResult{c, generateJoinToken(c)};
    });
}

MeshConfig joinMesh(const MeshJoinToken& token, const JoinOptions& opts, const Progress& progress) {
    auto lock = lockMembership();
    checkNotMemberLocked("rejoin", progress);
    std::string endpoint = endpointWithPort(endpointOrDetect(opts.endpoint), kDefaultPort);
    std::string name = nodeName(opts.nodeId);
    std::string dial = resolveBootstrapPeer(token.bootstrapPeer);

    tell(progress, Step::Keys);
    std::string publicKey = withContext("failed to generate keys", [&] { return generateWireGuardKeys(); });
    tell(progress, Step::Allocate);
    auto allocated = allocateMeshAddress(token);
    const std::string nodeIP = allocated.first, containerCIDR = allocated.second;
    if (containerCIDR.empty())
        warn(progress, "no container network for mesh address " + nodeIP + ": it would lie past 10.88.255.0/24");
    return asUnfinishedMembership([&] {
        meshApplyStoredPolicy();
        tell(progress, Step::Interface);
        try {
            createWireGuardInterface(nodeIP, kDefaultPort, kDefaultMTU);
        } catch (const std::exception& e) {
            throw Error::wrap("failed to create WireGuard interface", e);
        }

        tell(progress, Step::Peer);
        MeshPeer seed;
        seed.nodeId = "bootstrap";
        seed.publicKey = token.peerPubKey;
        seed.endpoint = token.bootstrapPeer;
        seed.meshIP = token.peerMeshIP;
        std::vector<std::string> allowed;
        if (!token.peerMeshIP.empty())
            allowed.push_back(token.peerMeshIP + (token.peerMeshIP.find(':') != std::string::npos ? "/128" : "/32"));
        if (!token.meshCIDR.empty()) allowed.push_back(token.meshCIDR);
        seed.allowedIPs = allowed;
        withContext("failed to add bootstrap peer", [&] {
            // peers.json keeps the name; wg gets the address looked up above.
            MeshPeer dialed = seed;
            dialed.endpoint = dial;
            addWireGuardPeer(token.psk, dialed);
        });
        routeAndForwarding();

        MeshConfig c;
        c.nodeId = name;
        c.meshCIDR = token.meshCIDR;
        c.nodeIP = nodeIP;
        c.containerCIDR = containerCIDR;
        c.listenPort = kDefaultPort;
        c.publicKey = publicKey;
        c.endpoint = endpoint;
        c.psk = token.psk;
        c.createdAt = time::now();
        c.mtu = kDefaultMTU;
        // config.json last: it makes the node a member.
        withContext("failed to save peers", [&] { saveMeshPeers({seed}); });
        withContext("failed to save mesh config", [&] { saveMeshConfig(c); });
        return c;
    });
}

bool leaveMesh(const Progress& progress) {
    auto lock = lockMembership();
    undoUnfinishedMembership(progress);
    if (!fs::lexists(kConfigFile)) return false;
    // The kernel first, the records last: a leave cut off anywhere leaves
    // config.json, and the next leave does every step again.
    if (!removeWireGuardInterface()) warn(progress, notOurs());
    // A stored deny is for members: its rule goes with the membership, and
    // a rule that cannot be taken away keeps the node a member.
    dropMemberPolicy();
    removeFile(kPeersFile);
    removeFile(kConfigFile);
    return true;
}

bool isMember() {
    try {
        loadMeshConfig();
        return true;
    } catch (const std::exception&) {
        // A membership that does not load is none these checks can act on; mesh status reports the load failure itself.
        return false;
    }
}

std::optional<std::string> meshAddress() {
    try {
        auto c = loadMeshConfig();
        if (c.nodeIP.empty()) return std::nullopt;
        return c.nodeIP;
    } catch (const std::exception&) {
        // No readable membership: no mesh address.
        return std::nullopt;
    }
}

}  // namespace zaro::mesh
