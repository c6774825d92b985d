// Where a client is: on this host (loopback, one of its own addresses, or
// behind one of its bridges or veth pairs, as a container is) or beyond it.
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "httpd/conn.h"
#include "httpd/peer.h"

namespace zaro::httpd::detail {

namespace {

netaddr::Bytes maskOf(const struct sockaddr* sa) {
    netaddr::Bytes out{};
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
        n.addr = netaddr::fromSockaddr(a->ifa_addr);
        n.mask = maskOf(a->ifa_netmask);
        n.virtualLink = (a->ifa_flags & IFF_LOOPBACK) || (sock && bridgeOrVeth(sock.get(), a->ifa_name));
        nets.push_back(n);
    }
    ::freeifaddrs(all);
    return nets;
}

// The table is read again when older than this: containers come and go,
// and a stale answer costs only the slower of two correct ways to send a file.
constexpr auto kRefresh = std::chrono::seconds(5);

}  // namespace

bool onThisHost(const netaddr::Bytes& p, const std::vector<HostNet>& nets) {
    if (netaddr::classify(p) == netaddr::Kind::Loopback) return true;
    for (const auto& n : nets) {
        if (n.addr == p) return true;
        if (!n.virtualLink) continue;
        bool inside = true;
        for (int i = 0; i < 16 && inside; ++i) inside = (p[i] & n.mask[i]) == (n.addr[i] & n.mask[i]);
        if (inside) return true;
    }
    return false;
}

HostNetTable::HostNetTable(Reader read, std::chrono::steady_clock::duration refresh, ThreadStart start)
    : read_(std::move(read)), refresh_(refresh), start_(std::move(start)) {}

HostNetTable::~HostNetTable() {
    if (refresher_.joinable()) refresher_.join();
}

void HostNetTable::store(std::shared_ptr<const std::vector<HostNet>> nets) {
    std::lock_guard<std::mutex> l(mu_);
    if (nets) nets_ = std::move(nets);
    readAt_ = std::chrono::steady_clock::now();
    refreshing_ = false;
}

std::shared_ptr<const std::vector<HostNet>> HostNetTable::get() {
    std::call_once(first_, [this] { store(std::make_shared<const std::vector<HostNet>>(read_())); });
    std::lock_guard<std::mutex> l(mu_);
    if (!refreshing_ && std::chrono::steady_clock::now() - readAt_ > refresh_) {
        refreshing_ = true;
        // The last refresh has stored its table, so it is ending, not reading.
        if (refresher_.joinable()) refresher_.join();
        auto refresh = [this] {
            // Named, so it is told apart from the server's fixed threads.
            ::pthread_setname_np(::pthread_self(), kRefresherName);
            std::shared_ptr<const std::vector<HostNet>> nets;
            try {
                nets = std::make_shared<const std::vector<HostNet>>(read_());
            } catch (const std::exception&) {
                // The table as it stands serves until the next refresh.
            }
            store(std::move(nets));
        };
        try {
            refresher_ = start_ ? start_(refresh) : std::thread(refresh);
        } catch (const std::exception&) {
            // No thread to be had now: as a failed read, the table serves on
            // and the next refresh is due after the period, not on every request.
            readAt_ = std::chrono::steady_clock::now();
            refreshing_ = false;
        }
    }
    return nets_;
}

bool peerOnThisHost(const boost::asio::ip::address& peer) {
    netaddr::Bytes p{};
    if (peer.is_v4()) {
        auto b = peer.to_v4().to_bytes();
        p = netaddr::fromV4(b.data());
    } else {
        p = peer.to_v6().to_bytes();
    }
    // Never destroyed: a refresh may still run while the process exits.
    static HostNetTable& table = *new HostNetTable(readHostNets, kRefresh);
    return onThisHost(p, *table.get());
}

}  // namespace zaro::httpd::detail
