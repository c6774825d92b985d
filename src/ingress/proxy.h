#pragma once
// The ingress proxy: route matching, forwarding to backends over the
// shared HTTP core, WebSocket tunnels, backend health, certificates by
// server name, route reloads and the pid file `ingress reload` signals.
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "httpd/client.h"
#include "httpd/httpd.h"
#include "ingress/routes.h"

namespace zaro::ingress {

inline constexpr const char* kRunDir = "/run/zaro";
inline constexpr const char* kPidFile = "/run/zaro/ingress.pid";

struct backendState {
    bool healthy = true;
    time::Time lastCheck;
    int64_t failCount = 0;
};

// A version no state has had yet (see IngressState::version).
uint64_t newIngressVersion();

struct IngressState {
    mutable std::shared_mutex mu;
    // Replaced whole on reload, never changed in place.
    std::shared_ptr<const std::vector<IngressRoute>> routes = std::make_shared<std::vector<IngressRoute>>();
    std::map<std::string, std::shared_ptr<backendState>> backends;
    httpd::ClientPool pool;
    // Set anew (under mu, from one counter for every state) whenever the
    // routes or a backend's health change. Requests keep a copy of both
    // per thread and take mu only when this moved.
    std::atomic<uint64_t> version{newIngressVersion()};
};

// Routes whose extra headers cannot be sent are left out, each with a
// warning on warn.
std::vector<IngressRoute> usableRoutes(std::vector<IngressRoute> routes, std::ostream& warn);
void replaceRoutes(IngressState& st, std::vector<IngressRoute> routes);

// The host part of a Host value: "[::1]:8080" and "::1" give "::1".
std::string_view requestHost(std::string_view hostHeader);
// The first enabled route for host and decoded path, or nullptr.
const IngressRoute* matchRoute(const std::vector<IngressRoute>& routes, std::string_view host,
                               std::string_view path);
bool isWebSocketUpgrade(const httpd::Request& req);

httpd::Handler createIngressHandler(IngressState& st);

// Certificates of "manual" routes by host name (a later route of the same
// name wins); failures are warned about and skipped.
std::map<std::string, std::shared_ptr<const httpd::Certificate>> createTLSConfig(
    const std::vector<IngressRoute>& routes, std::ostream& warn);

// One pass of health checks over the current routes.
void runHealthChecks(IngressState& st);

// Remembers the routes file's identity; changed() is true when its
// modification time, size or inode differs from the last look.
class RouteFileWatch {
public:
    bool changed();

private:
    bool seen_ = false;
    struct stat last_ {};
};

// Loads the routes file into the state and prints the reload line; false
// (routes unchanged) when it cannot be loaded.
bool reloadRoutes(IngressState& st, std::ostream& out, std::ostream& warn);

// The pid file: written by `ingress serve` once it handles the hang-up
// signal; read back only when /proc shows that process running this program
// as `ingress serve`.
void writePidFile();
// Sends the hang-up signal to the running proxy; nullopt when none runs.
std::optional<pid_t> hangUpRunningProxy();

}  // namespace zaro::ingress
