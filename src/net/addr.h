#pragma once
// Checks for the words that reach `ip` and `nft`: addresses and networks,
// ports, protocols and interface names. nft joins its arguments into one line
// and parses that, so a word is only passed on once it is known to be exactly
// one value of the expected kind.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zaro::net {

// An IPv4 or IPv6 address or network, host bits cleared. A plain address is
// the network of full length, so "10.0.0.5" and "10.0.0.5/32" are equal.
struct IPNet {
    bool v6 = false;
    std::array<std::uint8_t, 16> addr{};
    int prefix = 0;

    friend bool operator==(const IPNet&, const IPNet&) = default;
    // "10.0.0.0/24", "10.0.0.5", "fd00::/64", "::1".
    std::string str() const;
    // The nft payload protocol of the address: "ip" or "ip6".
    const char* family() const { return v6 ? "ip6" : "ip"; }
};

// One address or network ("10.0.0.5", "10.1.0.0/16", "fd00::1", "fd00::/64");
// nothing for anything else (names, lists, "any", zones, blanks).
std::optional<IPNet> parseIPNet(std::string_view s);

// A port 1-65535 written in decimal digits.
std::optional<int> parsePort(std::string_view s);

// A name the kernel takes for an interface: 1-15 bytes, none of them "/",
// ":", "%" (the kernel's number pattern), white space or a control
// character, not "." or "..", and no leading "-" so that no tool reads it
// as an option.
bool validInterfaceName(std::string_view name);
// Throws zaro::Error ("invalid interface name \"x\": ...") unless valid.
void checkInterfaceName(std::string_view name);
// For an interface about to be made: valid, and a plain word besides (ASCII
// letters, digits, "_", "-" and ".", not beginning with "." or "-"), so
// that `ip`, a shell and nft all take it as typed. Throws zaro::Error.
void checkNewInterfaceName(std::string_view name);

}  // namespace zaro::net
