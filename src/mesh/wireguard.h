#pragma once
// The WireGuard interface wg0 through the host's `wg` and `ip`. Private and
// pre-shared keys reach `wg` as file paths only, and no output that may
// hold a key (`wg show wg0 dump`) is ever returned as text.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/exec.h"
#include "base/time.h"
#include "mesh/config.h"

namespace zaro::mesh {

// Generates a key pair and writes the private key to private.key (0600, in
// a 0700 keys directory); returns the public key. The private key never
// leaves this function but through that file.
std::string generateWireGuardKeys();
// A pre-shared key from `wg genpsk`, else from the system's random source.
std::string generatePSK();
// psk.key (0600, in the 0700 keys directory).
void writePSKFile(const std::string& psk);

enum class Ownership { Absent, Ours, Foreign };
// Whether wg0 exists and carries our alias.
Ownership interfaceOwnership();
// Throws "interface wg0 exists and is not ours" for a wg0 we did not make.
void checkInterfaceFree();

// Sets up wg0 (deleting a wg0 of ours first) with the private key file,
// address/16, port and MTU; marks it ours. Run inside an unfinished
// membership: its mark records wg0's interface index before the link is
// made. Throws naming the failed step.
void createWireGuardInterface(const std::string& meshIP, std::int64_t port, std::int64_t mtu);
// Adds the peer to wg0; a non-empty PSK is written to psk.key (0600) first.
void addWireGuardPeer(const std::string& psk, const MeshPeer& peer);
// Takes wg0 and its route down, only when it is ours: it carries our alias
// or, with recordedToo, its interface index is one the unfinished mark
// recorded in this boot (a set-up cut off before the alias was set). A wg0
// with neither is never ours, whatever its alias. Returns false for a
// foreign wg0, which is left alone.
bool removeWireGuardInterface(bool recordedToo = false);

struct WgPeerInfo {
    time::Time lastHandshake;  // zero: no handshake yet
    std::int64_t rxBytes = 0, txBytes = 0;
};
// The peers of a `wg show wg0 dump` answer by public key; the interface's
// own first line (its private key) is skipped.
std::map<std::string, WgPeerInfo> parseWireGuardDump(std::string_view dump);
// Runs the dump and parses it; a failed run gives no peers.
std::map<std::string, WgPeerInfo> wireGuardPeers();

// "59s", "59m", "25h": whole units, cut off.
std::string meshFormatDuration(time::Duration d);
// "0 B", "1023 B", "1.5 KB", "1024.0 KB" (the unit is chosen before rounding).
std::string meshFormatBytes(std::int64_t n);

// `wg show wg0`, combined output captured: keys it holds print as "(hidden)".
exec::RunResult showInterface();

}  // namespace zaro::mesh
