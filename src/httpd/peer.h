#pragma once
// The host's addresses and networks that tell a client on this host from
// others (peerOnThisHost), as last read: read once when first asked, then
// again in the background when older than the refresh period, so no
// request waits on the interface table or on another request reading it.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/netaddr.h"

namespace zaro::httpd::detail {

// An address of this host and the network of the interface that holds it.
struct HostNet {
    netaddr::Bytes addr{}, mask{};
    bool virtualLink = false;  // lo, a bridge or a veth: every peer on it is on this host
};

// Whether the address is loopback, one of nets' addresses, or on the
// network of one of its virtual links.
bool onThisHost(const netaddr::Bytes& peer, const std::vector<HostNet>& nets);

// The name of the thread that reads the host's networks again, off the
// serving path: the one thread a server starts beside its fixed ones.
inline constexpr const char* kRefresherName = "zaro-hostnets";

class HostNetTable {
public:
    using Reader = std::function<std::vector<HostNet>()>;
    // Starts the refresh's thread; empty: std::thread. May throw, as
    // std::thread does when the system has no thread to give (tests).
    using ThreadStart = std::function<std::thread(std::function<void()>)>;
    HostNetTable(Reader read, std::chrono::steady_clock::duration refresh, ThreadStart start = {});
    ~HostNetTable();  // waits for a refresh under way
    HostNetTable(const HostNetTable&) = delete;
    HostNetTable& operator=(const HostNetTable&) = delete;

    // The table as last read. Only the first call reads it itself; a later
    // one that finds it stale starts one refresh in the background and
    // returns the table as it stands. A refresh that cannot start counts as
    // one that failed: the table serves on and the next refresh is due
    // after the refresh period.
    std::shared_ptr<const std::vector<HostNet>> get();

private:
    void store(std::shared_ptr<const std::vector<HostNet>> nets);
    Reader read_;
    std::chrono::steady_clock::duration refresh_;
    ThreadStart start_;
    std::once_flag first_;
    std::mutex mu_;  // guards what follows; never held while the table is read
    std::shared_ptr<const std::vector<HostNet>> nets_;
    std::chrono::steady_clock::time_point readAt_{};
    bool refreshing_ = false;
    std::thread refresher_;
};

}  // namespace zaro::httpd::detail
