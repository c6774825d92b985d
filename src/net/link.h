#pragma once
// Networks are Linux bridges of the host: created, listed, attached to and
// removed through `ip` and `bridge`. Names are checked as interface names
// before any program runs; keywords (`name`, `dev`, `local`) stand before
// every outside word so that none is read as a keyword or option.
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::net {

inline constexpr const char* kDefaultSubnet = "10.0.0.0/24";

// The gateway address `net create` gives a bridge: the subnet's fourth
// number replaced by 1 ("10.0.1.0/24" -> "10.0.1.1/24"); an address part
// without four numbers is kept; "" when the subnet has not exactly one "/".
std::string gatewayAddress(const std::string& subnet);

// `ip link add`, then the address (when not empty) and link up, whose
// failures are ignored (false when the link could not be set up). Throws
// "failed to create bridge: <ip output>".
bool createBridge(const std::string& name, const std::string& address);
// Whether a link of that name exists; false for a name no link may have.
bool linkExists(const std::string& name);
// `ip addr add local <address> dev <name>`; false when ip refused it.
bool addAddress(const std::string& name, const std::string& address);
// Refuses, before any program runs, a link that exists and is not a bridge
// (lo, a veth, a workload's interface): throws "<name> is not a bridge ...".
// A missing link passes, so `ip` reports it as before.
void checkNotOtherLink(const std::string& name);
// Checks as above, sets the link down (ignored) and deletes it. Throws
// "<failure>: <ip output>".
void deleteLink(const std::string& name, const std::string& failure);
// Throws "failed to connect: ..." / "failed to disconnect: ...".
void connectInterface(const std::string& network, const std::string& iface);
void disconnectInterface(const std::string& iface);

struct BridgeRow {
    std::string name, state, mac;  // state lower-cased
};
// The host's bridges from `ip -br link show type bridge`; throws "failed to list bridges: ...".
std::vector<BridgeRow> listBridges();
// The rows of `ip -br` output: the first three words of each non-blank line.
std::vector<BridgeRow> parseBriefLinks(const std::string& output);

// The listening TCP sockets as `ss -tlnp` prints them, captured.
exec::RunResult listeningSockets();

// Views of ip, ss and resolvectl output, shown through out and err
// (exec::RunCommandShown); each returns the program's run result.
enum class View { Bridges, BridgeDetails, Addresses, Routes, ListeningPorts, DNS, VLANs };
exec::RunResult showView(View view, std::ostream& out, std::ostream& err, const exec::ExecOptions& opts = {});
exec::RunResult showInterfaceAddresses(const std::string& name, std::ostream& out, std::ostream& err);
// The interfaces attached to the bridge.
exec::RunResult showBridgePorts(const std::string& name, std::ostream& out, std::ostream& err);

}  // namespace zaro::net
