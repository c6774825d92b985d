#pragma once
// What an IP address is, judged in one place: for the peers a server takes
// to be on this host and for the targets a redirect may lead to. An IPv6
// address that carries an IPv4 one (IPv4-mapped ::ffff:a.b.c.d,
// IPv4-compatible ::a.b.c.d, NAT64 64:ff9b::/96, 6to4 2002:AABB:CCDD::/16)
// is judged as that IPv4 address, which is where it leads.
#include <array>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace zaro::netaddr {

// An address as 16 bytes: IPv6 as it is, IPv4 mapped (::ffff:a.b.c.d), so
// one comparison serves both.
using Bytes = std::array<unsigned char, 16>;

enum class Kind {
    Public,
    Private,      // 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier-grade NAT)
    UniqueLocal,  // fc00::/7
    Loopback,     // 127/8, ::1
    LinkLocal,    // 169.254/16, fe80::/10: where cloud hosts serve their metadata
    Unspecified,  // 0/8, ::
};

// A numeric IPv4 or IPv6 address; nullopt for anything else.
std::optional<Bytes> parse(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address.
Bytes fromSockaddr(const struct sockaddr* sa);
// The four bytes of an IPv4 address, mapped.
Bytes fromV4(const unsigned char* v4);
// The IPv4 address that an IPv6 address carries (mapped), or the address as it is.
Bytes embedded(const Bytes& a);
// Its kind, an IPv4 address carried in an IPv6 one judged as that IPv4.
Kind classify(const Bytes& a);
// Its text: a mapped address as IPv4, IPv6 in its short form.
std::string text(const Bytes& a);
// The kind as a message names it: "private", "unique-local", "loopback", ...
const char* kindName(Kind k);

}  // namespace zaro::netaddr
