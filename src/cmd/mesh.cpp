#include <algorithm>
#include <iostream>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/mesh.h"
#include "mesh/config.h"
#include "mesh/mesh.h"
#include "mesh/paths.h"
#include "mesh/wireguard.h"

namespace zaro::cmd {

namespace {

constexpr auto kFreshHandshake = std::chrono::seconds(180);

mesh::Progress printedProgress(bool init) {
    mesh::Progress p;
    p.step = [init](mesh::Step s) {
        switch (s) {
        case mesh::Step::Keys: std::cout << "  [1/4] Generating WireGuard keypair...\n"; break;
        case mesh::Step::PSK: std::cout << "  [2/4] Generating pre-shared key...\n"; break;
        case mesh::Step::Allocate: std::cout << "  [2/4] Allocating mesh address...\n"; break;
        case mesh::Step::Interface:
            if (init)
                fmt::print("  [3/4] Creating WireGuard interface {}...\n", mesh::kInterface);
            else
                std::cout << "  [3/4] Creating WireGuard interface...\n";
            break;
        case mesh::Step::Peer: std::cout << "  [4/4] Adding bootstrap peer...\n"; break;
        case mesh::Step::Token: std::cout << "  [4/4] Generating join token...\n"; break;
        }
        std::cout << std::flush;
    };
    p.warning = [](const std::string& w) { fmt::print("  {} Warning: {}\n", cli::Yellow("⚠"), w); };
    return p;
}

// The first 16 characters of a key; a shorter (edited) key is shown whole.
std::string keyPrefix(const std::string& key) { return key.substr(0, std::min<std::size_t>(key.size(), 16)); }

void initRun(const std::string& endpointFlag, std::int64_t port, const std::string& nodeId, std::int64_t mtu) {
    exec::RequireRoot();
    mesh::checkNotMember("reinitialize");
    mesh::meshMTU(mtu);  // refused before anything is printed or made
    std::string endpoint = endpointFlag;
    if (endpoint.empty()) {
        endpoint = mesh::endpointOrDetect("");
        fmt::print("  Detected endpoint: {}\n", endpoint);
    }
    std::cout << cli::Bold("=== Initializing Mesh Network ===") << "\n\n";
    auto r = mesh::initMesh({.endpoint = endpoint, .port = port, .nodeId = nodeId, .mtu = mtu}, printedProgress(true));
    const auto& c = r.config;
    std::cout << "\n";
    fmt::print("  {} Mesh network initialized.\n\n", cli::Green("✓"));
    fmt::print("  Node ID:       {}\n", cli::Bold(c.nodeId));
    fmt::print("  Mesh IP:       {}\n", c.nodeIP);
    fmt::print("  Container CIDR: {}\n", c.containerCIDR);
    fmt::print("  Public Key:    {}...\n", keyPrefix(c.publicKey));
    fmt::print("  Endpoint:      {}\n\n", c.endpoint);
    std::cout << cli::Bold("  Join token (share with other nodes):") << "\n\n";
    fmt::print("    {}\n\n", r.token);
    fmt::print("  Other nodes can join with: {}\n", cli::Cyan("zaro mesh join <token>"));
}

void joinRun(const std::string& tokenText, const std::string& endpointFlag, const std::string& nodeId) {
    exec::RequireRoot();
    mesh::checkNotMember("rejoin");
    mesh::MeshJoinToken token = withContext("invalid join token", [&] { return mesh::decodeJoinToken(tokenText); });
    std::string endpoint = mesh::endpointOrDetect(endpointFlag);
    std::cout << cli::Bold("=== Joining Mesh Network ===") << "\n\n";
    fmt::print("  Bootstrap peer: {}\n", token.bootstrapPeer);
    fmt::print("  Mesh CIDR:      {}\n\n", token.meshCIDR);
    auto c = mesh::joinMesh(token, {.endpoint = endpoint, .nodeId = nodeId}, printedProgress(false));
    std::cout << "\n";
    fmt::print("  {} Joined mesh network.\n\n", cli::Green("✓"));
    fmt::print("  Node ID:        {}\n", cli::Bold(c.nodeId));
    fmt::print("  Mesh IP:        {}\n", c.nodeIP);
    fmt::print("  Container CIDR: {}\n", c.containerCIDR);
    fmt::print("  Bootstrap peer: {}\n", token.bootstrapPeer);
}

void leaveRun() {
    exec::RequireRoot();
    mesh::Progress p = printedProgress(false);
    bool printed = false;
    // The heading comes first; leaveMesh tells of a foreign wg0 on the way.
    auto heading = [&] {
        if (!printed) std::cout << "Leaving mesh network...\n";
        printed = true;
    };
    p.warning = [&, warn = p.warning](const std::string& w) {
        heading();
        warn(w);
    };
    bool member = mesh::leaveMesh(p);
    if (!member) {
        std::cout << "Mesh not configured on this node.\n";
        return;
    }
    heading();
    fmt::print("  {} Left mesh network. WireGuard interface removed.\n", cli::Green("✓"));
    fmt::print("  Keys preserved in {}\n", mesh::kKeysDir);
}

void meshStatusRun() {
    mesh::MeshConfig c;
    try {
        c = mesh::loadMeshConfig();
    } catch (const std::exception&) {
        std::cout << "Mesh network is not configured on this node.\n";
        fmt::print("  Initialize with: {}\n", cli::Cyan("zaro mesh init --endpoint <public-ip>"));
        return;
    }
    std::size_t peers = 0;
    try {
        peers = mesh::loadMeshPeers().size();
    } catch (const std::exception&) {
        // Peers that cannot be read count as none in this view.
    }
    std::cout << cli::Bold("=== Mesh Network Status ===") << "\n\n";
    fmt::print("  Node ID:        {}\n", cli::Bold(c.nodeId));
    fmt::print("  Mesh IP:        {}\n", c.nodeIP);
    fmt::print("  Container CIDR: {}\n", c.containerCIDR);
    fmt::print("  Endpoint:       {}\n", c.endpoint);
    fmt::print("  Public Key:     {}...\n", keyPrefix(c.publicKey));
    fmt::print("  Interface:      {} (MTU {})\n", mesh::kInterface, c.mtu);
    fmt::print("  Peers:          {}\n\n", peers);
    std::cout << cli::Bold("--- WireGuard Interface ---") << "\n";
    auto r = mesh::showInterface();
    if (!r.ok()) {
        std::cout << "  Interface not active. Run 'zaro mesh init' or 'zaro mesh join'.\n";
        return;
    }
    for (const auto& line : text::split(r.output, "\n")) fmt::print("  {}\n", line);
}

void peersRun() {
    try {
        mesh::loadMeshConfig();
    } catch (const std::exception&) {
        throw Error("mesh not configured — run 'zaro mesh init' or 'zaro mesh join'");
    }
    std::vector<mesh::MeshPeer> peers;
    try {
        peers = mesh::loadMeshPeers();
    } catch (const std::exception&) {
        // A peer list that cannot be read shows as no peers.
    }
    if (peers.empty()) {
        std::cout << "No peers in mesh.\n";
        fmt::print("  Share this node's join token: {}\n", cli::Cyan("zaro mesh token"));
        return;
    }
    auto live = mesh::wireGuardPeers();
    std::vector<cli::Row> rows;
    for (const auto& p : peers) {
        std::string handshake = "-", rx = "-", tx = "-";
        if (auto it = live.find(p.publicKey); it != live.end()) {
            const auto& info = it->second;
            if (!info.lastHandshake.isZero()) {
                auto age = time::since(info.lastHandshake);
                std::string text = mesh::meshFormatDuration(age) + " ago";
                handshake = age < kFreshHandshake ? cli::Green(text) : cli::Yellow(text);
            }
            rx = mesh::meshFormatBytes(info.rxBytes);
            tx = mesh::meshFormatBytes(info.txBytes);
        }
        rows.push_back({p.nodeId, p.meshIP, p.endpoint, handshake, rx, tx});
    }
    cli::PrintTable({"NODE", "MESH IP", "ENDPOINT", "HANDSHAKE", "RX", "TX"}, rows);
}

}  // namespace

void addMeshCommands(cli::Command& root) {
    auto& m = root.add({.use = "mesh", .aliases = {"wg"}, .shortText = "Manage WireGuard mesh network"});

    auto& init = m.add({.use = "init", .shortText = "Initialize this node as a mesh network seed"});
    const cli::Flag& endpoint = init.flags().String("endpoint", 0, "", "Public IP or hostname for this node");
    const cli::Flag& port = init.flags().Int("port", 0, mesh::kDefaultPort, "WireGuard listen port", cli::kPortOrZero);
    const cli::Flag& nodeId = init.flags().String("node-id", 0, "", "Node identifier (default: hostname)");
    const cli::Flag& mtu = init.flags().Int("mtu", 0, mesh::kDefaultMTU, "WireGuard MTU");
    init.spec().run = [&](cli::Context&) { initRun(endpoint.str, port.integer, nodeId.str, mtu.integer); };

    auto& join = m.add({.use = "join <token>", .shortText = "Join an existing mesh network", .args = cli::exactArgs(1)});
    const cli::Flag& jEndpoint = join.flags().String("endpoint", 0, "", "Public IP for this node");
    const cli::Flag& jNodeId = join.flags().String("node-id", 0, "", "Node identifier (default: hostname)");
    join.spec().run = [&](cli::Context& ctx) { joinRun(ctx.args[0], jEndpoint.str, jNodeId.str); };

    m.add({.use = "token", .shortText = "Generate a join token for this mesh", .run = [](cli::Context&) {
               mesh::MeshConfig c;
               try {
                   c = mesh::loadMeshConfig();
               } catch (const std::exception&) {
                   throw Error("mesh not configured — run 'zaro mesh init' first");
               }
               std::cout << mesh::generateJoinToken(c) << "\n";
           }});
    m.add({.use = "leave",
           .shortText = "Leave the mesh network and tear down interfaces",
           .run = [](cli::Context&) { leaveRun(); }});
    m.add({.use = "status", .shortText = "Show mesh network status", .run = [](cli::Context&) { meshStatusRun(); }});
    m.add({.use = "peers", .aliases = {"ls"}, .shortText = "List mesh peers", .run = [](cli::Context&) {
               peersRun();
           }});

    addMeshACLCommands(m);
}

}  // namespace zaro::cmd
