/*
 * Runs `ip`, `bridge`, `ss` and `resolvectl` to change or show the host's links, and keeps no
 * state: each call asks the system afresh. Functions given an interface name check it before a
 * program starts. A refused change either throws through ipOrThrow or comes back from ip as a
 * result the caller may drop. When a later step of a sequence fails, the earlier ones stay in
 * effect.
 */
#include "net/link.h"

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"
#include "net/addr.h"

namespace zaro::net {

namespace {

exec::RunResult ip(const std::vector<std::string>& args) { return exec::RunCommand("ip", args); }

void ipOrThrow(const std::vector<std::string>& args, const std::string& failure) {
    auto r = ip(args);
    if (!r.ok()) throw Error(failure + ": " + exec::RunFailure(r));
}

}  // namespace

std::string gatewayAddress(const std::string& subnet) {
    auto parts = text::split(subnet, "/");
    if (parts.size() != 2) return "";
    auto pieces = text::split(parts[0], ".");
    if (pieces.size() == 4) pieces[3] = "1";
    std::string address = text::join(pieces, ".");
    address.append("/").append(parts[1]);
    return address;
}

// Only the first `ip` call throws. The result tells of the last step alone: a refused address does
// not show in it, and on false the bridge still exists.
bool createBridge(const std::string& name, const std::string& address) {
    checkNewInterfaceName(name);
    ipOrThrow({"link", "add", "name", name, "type", "bridge"}, "failed to create bridge");
    if (!address.empty()) addAddress(name, address);
    return ip({"link", "set", "dev", name, "up"}).ok();
}

bool linkExists(const std::string& name) {
    if (!validInterfaceName(name)) return false;
    return exec::RunCommandSilent("ip", {"link", "show", "dev", name}).ok();
}

bool addAddress(const std::string& name, const std::string& address) {
    checkInterfaceName(name);
    return ip({"addr", "add", "local", address, "dev", name}).ok();
}

void checkNotOtherLink(const std::string& name) {
    // The name becomes part of a path below, so it is checked first.
    checkInterfaceName(name);
    // sysfs shows every link of this namespace; only a bridge has "bridge" in it.
    std::string dir = "/sys/class/net/" + name;
    if (fs::lexists(dir) && !fs::isDir(dir + "/bridge"))
        throw Error(name + " is not a bridge: only networks and bridges are deleted here");
}

void deleteLink(const std::string& name, const std::string& failure) {
    checkNotOtherLink(name);
    // On a missing link this fails too; its result is dropped so that the deletion below reports
    // the error under the caller's failure text.
    ip({"link", "set", "dev", name, "down"});
    ipOrThrow({"link", "del", "dev", name}, failure);
}

void connectInterface(const std::string& network, const std::string& iface) {
    checkInterfaceName(network);
    checkInterfaceName(iface);
    ipOrThrow({"link", "set", "dev", iface, "master", network}, "failed to connect");
}

void disconnectInterface(const std::string& iface) {
    checkInterfaceName(iface);
    // "nomaster" detaches the interface from whichever bridge holds it, so no network name is
    // needed.
    ipOrThrow({"link", "set", "dev", iface, "nomaster"}, "failed to disconnect");
}

// A line "br0 DOWN" gives name "br0", state "down" and an empty mac; words after the third, such
// as the link flags, are dropped.
std::vector<BridgeRow> parseBriefLinks(const std::string& output) {
    std::vector<BridgeRow> rows;
    for (const auto& line : text::lines(output)) {
        auto words = text::fields(line);
        if (words.empty()) continue;
        BridgeRow row;
        row.name = words[0];
        if (words.size() > 1) row.state = text::toLower(words[1]);
        if (words.size() > 2) row.mac = words[2];
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<BridgeRow> listBridges() {
    auto r = ip({"-br", "link", "show", "type", "bridge"});
    // Throwing here keeps an empty list meaning that the host has no bridges.
    if (!r.ok()) throw Error("failed to list bridges: " + exec::RunFailure(r));
    return parseBriefLinks(r.output);
}

exec::RunResult listeningSockets() { return exec::RunCommand("ss", {"-tlnp"}); }

exec::RunResult showView(View view, std::ostream& out, std::ostream& err, const exec::ExecOptions& opts) {
    switch (view) {
        case View::Bridges: return exec::RunCommandShown("ip", {"-br", "link", "show", "type", "bridge"}, out, err, opts);
        case View::BridgeDetails: return exec::RunCommandShown("ip", {"-d", "link", "show", "type", "bridge"}, out, err, opts);
        case View::Addresses: return exec::RunCommandShown("ip", {"-br", "addr", "show"}, out, err, opts);
        case View::Routes: return exec::RunCommandShown("ip", {"route", "show"}, out, err, opts);
        case View::ListeningPorts: return exec::RunCommandShown("ss", {"-tlnp"}, out, err, opts);
        case View::DNS: return exec::RunCommandShown("resolvectl", {"status"}, out, err, opts);
        case View::VLANs: return exec::RunCommandShown("ip", {"-d", "link", "show", "type", "vlan"}, out, err, opts);
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    throw Error("unknown view");
}

exec::RunResult showInterfaceAddresses(const std::string& name, std::ostream& out, std::ostream& err) {
    checkInterfaceName(name);
    return exec::RunCommandShown("ip", {"addr", "show", "dev", name}, out, err);
}

exec::RunResult showBridgePorts(const std::string& name, std::ostream& out, std::ostream& err) {
    checkInterfaceName(name);
    // "dev" would show the bridge only as a port of another; "master" lists its own ports.
    return exec::RunCommandShown("bridge", {"link", "show", "master", name}, out, err);
}

}  // namespace zaro::net
