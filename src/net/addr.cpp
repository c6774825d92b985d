/*
 * Turns words for addresses, networks, ports and interface names into checked values, or refuses
 * them. parseIPNet builds a normal form with the host bits cleared, and IPNet::str writes it back,
 * leaving out a full-length prefix. The two parsers answer bad input with an empty optional. For
 * interface names one private function finds the fault: validInterfaceName tells whether there is
 * one, checkInterfaceName throws it as text, and checkNewInterfaceName runs that check before its
 * stricter one.
 */
#include "net/addr.h"

#include <arpa/inet.h>

#include "base/error.h"
#include "base/text.h"
#include "validate/name.h"

namespace zaro::net {

std::string IPNet::str() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
    std::string out = buf;
    if (prefix != (v6 ? 128 : 32)) out += "/" + std::to_string(prefix);
    return out;
}

std::optional<IPNet> parseIPNet(std::string_view s) {
    std::string_view host = s;
    std::optional<int> prefix;
    if (auto slash = s.find('/'); slash != std::string_view::npos) {
        host = s.substr(0, slash);
        std::string_view bits = s.substr(slash + 1);
        if (bits.empty() || bits.size() > 3) return std::nullopt;
        int n = 0;
        for (char c : bits) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        prefix = n;
    }
    // inet_pton refuses blanks, zones, lists and names; it needs a terminated copy.
    std::string h(host);
    IPNet net;
    if (inet_pton(AF_INET, h.c_str(), net.addr.data()) == 1) {
        net.v6 = false;
    } else if (inet_pton(AF_INET6, h.c_str(), net.addr.data()) == 1) {
        net.v6 = true;
    } else {
        return std::nullopt;
    }
    int width = net.v6 ? 128 : 32;
    net.prefix = prefix.value_or(width);
    if (net.prefix > width) return std::nullopt;
    for (int bit = net.prefix; bit < width; ++bit) net.addr[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    return net;
}

std::optional<int> parsePort(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    int n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    // Five digits reach at most 99999, so n cannot overflow. The range is checked on the number,
    // not the text: "00080" gives 80, while "0" and "65536" give nothing.
    if (n < 1 || n > 65535) return std::nullopt;
    return n;
}

namespace {

const char* interfaceNameFault(std::string_view name) {
    if (name.empty()) return "empty";
    if (name.size() > 15) return "longer than 15 bytes";
    if (name == "." || name == "..") return "not a name";
    if (name.front() == '-') return "begins with \"-\"";
    for (unsigned char c : name) {
        if (c == '/' || c == ':') return "holds \"/\" or \":\"";
        // The kernel reads "%d" as "the first free number" and makes another name.
        if (c == '%') return "holds \"%\"";
        if (c <= ' ' || c == 0x7f) return "holds a blank or control character";
    }
    return nullptr;
}

}  // namespace

bool validInterfaceName(std::string_view name) { return interfaceNameFault(name) == nullptr; }

void checkInterfaceName(std::string_view name) {
    if (const char* fault = interfaceNameFault(name))
        throw Error("invalid interface name " + text::quote(name) + ": " + fault);
}

void checkNewInterfaceName(std::string_view name) {
    checkInterfaceName(name);
    validate::plainWord("interface name", std::string(name));
}

}  // namespace zaro::net
