/*
 * Provides the mesh command group: creating, joining and leaving a WireGuard mesh, printing a join
 * token, and showing status and peers. The handlers do the talking, while the mesh library does
 * the work and reports back through a Progress object whose callbacks print each step and warning.
 * Commands that change the node ask for root first, and init and join then refuse a node that is
 * already a member. The views read the saved configuration and peer list, then add live data from
 * the interface.
 */
#include <algorithm>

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

// The age at which the peer table changes colour. The comparison is strict: 179 seconds is green,
// 180 is yellow.
constexpr auto kFreshHandshake = std::chrono::seconds(180);

// Builds the callbacks that print what the mesh library is doing. The init flag is captured by
// value because the callback outlives this call. PSK and Allocate share number 2, and Token and
// Peer share number 4, so a run that reports one of each pair still counts from 1 to 4.
mesh::Progress printedProgress(bool init) {
    mesh::Progress p;
    p.step = [init](mesh::Step s) {
        switch (s) {
        case mesh::Step::Keys: cli::out() << "  [1/4] Generating WireGuard keypair...\n"; break;
        case mesh::Step::PSK: cli::out() << "  [2/4] Generating pre-shared key...\n"; break;
        case mesh::Step::Allocate: cli::out() << "  [2/4] Allocating mesh address...\n"; break;
        case mesh::Step::Interface:
            if (init)
                cli::print("  [3/4] Creating WireGuard interface {}...\n", mesh::kInterface);
            else
                cli::out() << "  [3/4] Creating WireGuard interface...\n";
            break;
        case mesh::Step::Peer: cli::out() << "  [4/4] Adding bootstrap peer...\n"; break;
        case mesh::Step::Token: cli::out() << "  [4/4] Generating join token...\n"; break;
        }
        // Flushed after each step, so that the line is visible while the work it announces is
        // still going on.
        cli::out() << std::flush;
    };
    p.warning = [](const std::string& w) { cli::print("  {} Warning: {}\n", cli::Yellow("⚠"), w); };
    return p;
}

// The first 16 characters of a key; a shorter (edited) key is shown whole.
std::string keyPrefix(const std::string& key) { return key.substr(0, std::min<std::size_t>(key.size(), 16)); }

// Runs its checks in order, root, membership, then MTU, before it detects an endpoint or prints a
// heading. The result of meshMTU is dropped, as only its refusal matters here; the given value
// itself goes to initMesh.
void initRun(const std::string& endpointFlag, std::int64_t port, const std::string& nodeId, std::int64_t mtu) {
    exec::RequireRoot();
    mesh::checkNotMember("reinitialize");
    mesh::meshMTU(mtu);  // refused before anything is printed or made
    std::string endpoint = endpointFlag;
    // Only a detected endpoint is printed, because the user has not seen it yet and may want to
    // correct it. One given by flag is used as it stands and appears in the summary.
    if (endpoint.empty()) {
        endpoint = mesh::endpointOrDetect("");
        cli::print("  Detected endpoint: {}\n", endpoint);
    }
    cli::out() << cli::Bold("=== Initializing Mesh Network ===") << "\n\n";
    auto r = mesh::initMesh({.endpoint = endpoint, .port = port, .nodeId = nodeId, .mtu = mtu}, printedProgress(true));
    // Refers into r, which must therefore stay alive until the last line that uses the
    // configuration.
    const auto& c = r.config;
    cli::out() << "\n";
    cli::print("  {} Mesh network initialized.\n\n", cli::Green("✓"));
    cli::print("  Node ID:       {}\n", cli::Bold(c.nodeId));
    cli::print("  Mesh IP:       {}\n", c.nodeIP);
    cli::print("  Container CIDR: {}\n", c.containerCIDR);
    cli::print("  Public Key:    {}...\n", keyPrefix(c.publicKey));
    cli::print("  Endpoint:      {}\n\n", c.endpoint);
    cli::out() << cli::Bold("  Join token (share with other nodes):") << "\n\n";
    cli::print("    {}\n\n", r.token);
    cli::print("  Other nodes can join with: {}\n", cli::Cyan("zaro mesh join <token>"));
}

// Decodes the token before the endpoint is looked up, so a bad token ends the command early and
// with its own error. The addresses in the heading come from the token; the node's own values come
// from the configuration joinMesh returns.
void joinRun(const std::string& tokenText, const std::string& endpointFlag, const std::string& nodeId) {
    exec::RequireRoot();
    mesh::checkNotMember("rejoin");
    mesh::MeshJoinToken token = withContext("invalid join token", [&] { return mesh::decodeJoinToken(tokenText); });
    std::string endpoint = mesh::endpointOrDetect(endpointFlag);
    cli::out() << cli::Bold("=== Joining Mesh Network ===") << "\n\n";
    cli::print("  Bootstrap peer: {}\n", token.bootstrapPeer);
    cli::print("  Mesh CIDR:      {}\n\n", token.meshCIDR);
    auto c = mesh::joinMesh(token, {.endpoint = endpoint, .nodeId = nodeId}, printedProgress(false));
    cli::out() << "\n";
    cli::print("  {} Joined mesh network.\n\n", cli::Green("✓"));
    cli::print("  Node ID:        {}\n", cli::Bold(c.nodeId));
    cli::print("  Mesh IP:        {}\n", c.nodeIP);
    cli::print("  Container CIDR: {}\n", c.containerCIDR);
    cli::print("  Bootstrap peer: {}\n", token.bootstrapPeer);
}

// Whether the node was a member is known only once leaveMesh returns, so the heading cannot simply
// be printed first. It is printed on the first warning or, failing that, after success.
void leaveRun() {
    exec::RequireRoot();
    mesh::Progress p = printedProgress(false);
    bool printed = false;
    // The heading comes first; leaveMesh tells of a foreign wg0 on the way.
    auto heading = [&] {
        // The flag makes repeated calls harmless: several warnings followed by success still give
        // one heading.
        if (!printed) cli::out() << "Leaving mesh network...\n";
        printed = true;
    };
    // The old callback is copied into warn before the new one is assigned. Calling p.warning from
    // inside the lambda would reach the lambda itself and never end.
    p.warning = [&, warn = p.warning](const std::string& w) {
        heading();
        warn(w);
    };
    bool member = mesh::leaveMesh(p);
    // Not being a member is a normal outcome, not an error. If a warning came on the way, the
    // heading has already been printed above this line.
    if (!member) {
        cli::out() << "Mesh not configured on this node.\n";
        return;
    }
    heading();
    cli::print("  {} Left mesh network. WireGuard interface removed.\n", cli::Green("✓"));
    cli::print("  Keys preserved in {}\n", mesh::kKeysDir);
}

// Shows the saved settings first and the live interface last. A configuration that cannot be
// loaded, for whatever reason, is reported as not configured with a normal return, whereas
// peersRun throws.
void meshStatusRun() {
    mesh::MeshConfig c;
    try {
        c = mesh::loadMeshConfig();
    } catch (const std::exception&) {
        cli::out() << "Mesh network is not configured on this node.\n";
        cli::print("  Initialize with: {}\n", cli::Cyan("zaro mesh init --endpoint <public-ip>"));
        return;
    }
    // Counts the saved peer list, not the peers the interface knows, so the two parts of the
    // output can differ.
    std::size_t peers = 0;
    try {
        peers = mesh::loadMeshPeers().size();
    } catch (const std::exception&) {
        // Peers that cannot be read count as none in this view.
    }
    cli::out() << cli::Bold("=== Mesh Network Status ===") << "\n\n";
    cli::print("  Node ID:        {}\n", cli::Bold(c.nodeId));
    cli::print("  Mesh IP:        {}\n", c.nodeIP);
    cli::print("  Container CIDR: {}\n", c.containerCIDR);
    cli::print("  Endpoint:       {}\n", c.endpoint);
    cli::print("  Public Key:     {}...\n", keyPrefix(c.publicKey));
    cli::print("  Interface:      {} (MTU {})\n", mesh::kInterface, c.mtu);
    cli::print("  Peers:          {}\n\n", peers);
    cli::out() << cli::Bold("--- WireGuard Interface ---") << "\n";
    auto r = mesh::showInterface();
    // A configuration can exist while the interface is down. The saved values have been printed by
    // then, and only the live part is replaced by this hint.
    if (!r.ok()) {
        cli::out() << "  Interface not active. Run 'zaro mesh init' or 'zaro mesh join'.\n";
        return;
    }
    for (const auto& line : text::split(r.output, "\n")) cli::print("  {}\n", line);
}

// Joins the saved peer list with live WireGuard data, one row for each saved peer. The
// configuration is loaded only to learn whether there is one, and its content is dropped.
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
    // Ends here both for an empty list and for one that could not be read, before the interface is
    // queried.
    if (peers.empty()) {
        cli::out() << "No peers in mesh.\n";
        cli::print("  Share this node's join token: {}\n", cli::Cyan("zaro mesh token"));
        return;
    }
    // Looked up by public key, the identity WireGuard itself uses for a peer. The table follows
    // the saved list, so a live peer missing from it gets no row.
    auto live = mesh::wireGuardPeers();
    std::vector<cli::Row> rows;
    for (const auto& p : peers) {
        // The dashes are what a saved peer shows when the interface does not know it.
        cli::Styled handshake = "-";
        std::string rx = "-", tx = "-";
        if (auto it = live.find(p.publicKey); it != live.end()) {
            const auto& info = it->second;
            // A zero time means no handshake so far. The dash then stays, while the byte counters
            // below are still filled in.
            if (!info.lastHandshake.isZero()) {
                auto age = time::since(info.lastHandshake);
                const std::string text = mesh::meshFormatDuration(age) + " ago";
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

// Builds the command group. The init and join closures read their flags when the command runs,
// through references taken here, so those Flag objects must outlive this function.
void addMeshCommands(cli::Command& root) {
    auto& m = root.add({.use = "mesh", .aliases = {"wg"}, .shortText = "Manage WireGuard mesh network"});

    auto& init = m.add({.use = "init", .shortText = "Initialize this node as a mesh network seed"});
    const cli::Flag& endpoint = init.flags().String("endpoint", 0, "", "Public IP or hostname for this node");
    const cli::Flag& port = init.flags().Int("port", 0, mesh::kDefaultPort, "WireGuard listen port", cli::kPortOrZero);
    const cli::Flag& nodeId = init.flags().String("node-id", 0, "", "Node identifier (default: hostname)");
    // Declared without a range, unlike the port. The value is checked by meshMTU at the start of
    // initRun.
    const cli::Flag& mtu = init.flags().Int("mtu", 0, mesh::kDefaultMTU, "WireGuard MTU");
    init.spec().run = [&](cli::Context&) { initRun(endpoint.str, port.integer, nodeId.str, mtu.integer); };

    // The closure below reads args[0] unchecked and relies on exactArgs(1) for it. The flags are
    // separate from those of init, even where the names match.
    auto& join = m.add({.use = "join <token>", .shortText = "Join an existing mesh network", .args = cli::exactArgs(1)});
    const cli::Flag& jEndpoint = join.flags().String("endpoint", 0, "", "Public IP for this node");
    const cli::Flag& jNodeId = join.flags().String("node-id", 0, "", "Node identifier (default: hostname)");
    join.spec().run = [&](cli::Context& ctx) { joinRun(ctx.args[0], jEndpoint.str, jNodeId.str); };

    // Prints the token and a newline and nothing else, which makes the output easy to capture in a
    // script. The token is made from the saved configuration, so a node without one gets an error.
    m.add({.use = "token", .shortText = "Generate a join token for this mesh", .run = [](cli::Context&) {
               mesh::MeshConfig c;
               try {
                   c = mesh::loadMeshConfig();
               } catch (const std::exception&) {
                   throw Error("mesh not configured — run 'zaro mesh init' first");
               }
               cli::out() << mesh::generateJoinToken(c) << "\n";
           }});
    m.add({.use = "leave",
           .shortText = "Leave the mesh network and tear down interfaces",
           .run = [](cli::Context&) { leaveRun(); }});
    m.add({.use = "status", .shortText = "Show mesh network status", .run = [](cli::Context&) { meshStatusRun(); }});
    m.add({.use = "peers", .aliases = {"ls"}, .shortText = "List mesh peers", .run = [](cli::Context&) {
               peersRun();
           }});

    // The ACL commands are attached to the same group, so they appear beside the ones above.
    addMeshACLCommands(m);
}

}  // namespace zaro::cmd
