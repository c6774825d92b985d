// Where a client is: on this host (loopback, one of its own addresses, or
// behind one of its bridges or veth pairs, as a container is) or beyond it.
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/fd.h"
#include "httpd/conn.h"

namespace zaro::httpd::detail {

namespace {

// An address of this host and the network of the interface that holds it,
// as 16 bytes (IPv4 mapped into IPv6, so one comparison serves both).
struct HostNet {
    std::array<unsigned char, 16> addr{}, mask{};
    bool virtualLink = false;  // lo, a bridge or a veth: every peer on it is on this host
};

std::array<unsigned char, 16> bytesOf(const struct sockaddr* sa) {
    std::array<unsigned char, 16> out{};
    if (sa->sa_family == AF_INET) {
        out[10] = out[11] = 0xff;
        std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else {
        std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
    return out;
}

std::array<unsigned char, 16> maskOf(const struct sockaddr* sa) {
    std::array<unsigned char, 16> out{};
    if (!sa) {
        out.fill(0xff);  // no network known: the address alone
        return out;
    }
    if (sa->sa_family == AF_INET) {
        // The mapped prefix is part of the network.
        for (int i = 0; i < 12; ++i) out[i] = 0xff;
        std::memcpy(out.data() + 12, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    } else if (sa->sa_family == AF_INET6) {
        std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    }
    return out;
}

// The interface's driver is the bridge's or veth's.
bool bridgeOrVeth(int sock, const char* name) {
    struct ethtool_drvinfo info {};
    info.cmd = ETHTOOL_GDRVINFO;
    struct ifreq ifr {};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(sock, SIOCETHTOOL, &ifr) != 0) return false;
    return std::strcmp(info.driver, "bridge") == 0 || std::strcmp(info.driver, "veth") == 0;
}

std::vector<HostNet> readHostNets() {
    std::vector<HostNet> nets;
    struct ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return nets;
    UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (auto* a = all; a; a = a->ifa_next) {
        if (!a->ifa_addr || (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6)) continue;
        HostNet n;
        n.addr = bytesOf(a->ifa_addr);
        n.mask = maskOf(a->ifa_netmask);
        n.virtualLink = (a->ifa_flags & IFF_LOOPBACK) || (sock && bridgeOrVeth(sock.get(), a->ifa_name));
        nets.push_back(n);
    }
    ::freeifaddrs(all);
    return nets;
}

// The table, read again when older than this: containers come and go, and
// a stale answer costs only the slower of two correct ways to send a file.
constexpr auto kRefresh = std::chrono::seconds(5);

struct HostNets {
    std::mutex mu;
    std::shared_ptr<const std::vector<HostNet>> nets;
    std::chrono::steady_clock::time_point read{};

    std::shared_ptr<const std::vector<HostNet>> get() {
        std::lock_guard<std::mutex> l(mu);
        auto now = std::chrono::steady_clock::now();
        if (!nets || now - read > kRefresh) {
            nets = std::make_shared<const std::vector<HostNet>>(readHostNets());
            read = now;
        }
        return nets;
    }
};

}  // namespace

bool peerOnThisHost(const boost::asio::ip::address& peer) {
    if (peer.is_loopback()) return true;
    std::array<unsigned char, 16> p{};
    if (peer.is_v4()) {
        p[10] = p[11] = 0xff;
        auto b = peer.to_v4().to_bytes();
        std::memcpy(p.data() + 12, b.data(), 4);
    } else {
        auto v6 = peer.to_v6();
        if (v6.is_v4_mapped()) return peerOnThisHost(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
        p = v6.to_bytes();
    }
    static HostNets table;
    for (const auto& n : *table.get()) {
        if (n.addr == p) return true;
        if (!n.virtualLink) continue;
        bool inside = true;
        for (int i = 0; i < 16 && inside; ++i) inside = (p[i] & n.mask[i]) == (n.addr[i] & n.mask[i]);
        if (inside) return true;
    }
    return false;
}

}  // namespace zaro::httpd::detail
