/*
 * Turns addresses from text or sockets into one 16-byte form and sorts them into kinds. Parsing
 * and socket reading both put IPv4 behind the ::ffff: prefix, and classifying first unwraps any
 * IPv4 address carried in an IPv6 one, so the IPv4 ranges are tested in one function. Nothing here
 * keeps state, and only parsing reports bad input, as nullopt.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace zaro::netaddr {

namespace {

// The prefix must not exceed 16 bytes, since its length alone bounds the comparison.
bool startsWith(const Bytes& a, std::initializer_list<unsigned char> prefix) {
    return std::equal(prefix.begin(), prefix.end(), a.begin());
}

bool mapped(const Bytes& a) {
    return startsWith(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
}

Kind classifyV4(const unsigned char* b) {
    if (b[0] == 0) return Kind::Unspecified;
    if (b[0] == 127) return Kind::Loopback;
    if (b[0] == 169 && b[1] == 254) return Kind::LinkLocal;
    // The masks keep the network bits of the second byte: 172.31 passes (31 & 0xf0 is 16) and
    // 172.32 does not; 100.64 to 100.127 pass likewise.
    if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
        (b[0] == 100 && (b[1] & 0xc0) == 64))
        return Kind::Private;
    return Kind::Public;
}

}  // namespace

std::optional<Bytes> parse(std::string_view text) {
    std::string s(text);
    unsigned char buf[16];
    if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return fromV4(buf);
    Bytes out{};
    if (::inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
    return std::nullopt;
}

Bytes fromV4(const unsigned char* v4) {
    Bytes out{};
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, v4, 4);
    return out;
}

// Any family but AF_INET is read as a sockaddr_in6, so the caller must pass one of the two.
Bytes fromSockaddr(const struct sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return fromV4(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr));
    Bytes out{};
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return out;
}

Bytes embedded(const Bytes& a) {
    if (mapped(a)) return a;
    const bool zeros96 = startsWith(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // IPv4-compatible: ::a.b.c.d, but not :: or ::1.
    if (zeros96 && (a[12] | a[13] | a[14]) != 0) return fromV4(a.data() + 12);
    if (zeros96 && a[15] > 1) return fromV4(a.data() + 12);
    // NAT64's well-known prefix 64:ff9b::/96.
    if (startsWith(a, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return fromV4(a.data() + 12);
    // 6to4: 2002:AABB:CCDD::/48 stands for AA.BB.CC.DD.
    if (startsWith(a, {0x20, 0x02})) return fromV4(a.data() + 2);
    return a;
}

Kind classify(const Bytes& address) {
    const Bytes a = embedded(address);
    if (mapped(a)) return classifyV4(a.data() + 12);
    if (std::all_of(a.begin(), a.end(), [](unsigned char c) { return c == 0; })) return Kind::Unspecified;
    if (startsWith(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})) return Kind::Loopback;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return Kind::LinkLocal;
    if ((a[0] & 0xfe) == 0xfc) return Kind::UniqueLocal;
    return Kind::Public;
}

std::string text(const Bytes& a) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (mapped(a)) {
        ::inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
    } else {
        ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
    }
    return buf;
}

const char* kindName(Kind k) {
    switch (k) {
        case Kind::Public: return "public";
        case Kind::Private: return "private";
        case Kind::UniqueLocal: return "unique-local";
        case Kind::Loopback: return "loopback";
        case Kind::LinkLocal: return "link-local";
        case Kind::Unspecified: return "unspecified";
    }
    return "unknown";
}

}  // namespace zaro::netaddr
