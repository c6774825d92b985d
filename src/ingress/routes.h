#pragma once
// The routing table of the ingress proxy: the route records, the file
// /etc/zaro/ingress/routes.json (exact bytes), its lock, and the address
// resolution of a new route's backend.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "net/resolve.h"

namespace zaro::ingress {

inline constexpr const char* kIngressDir = "/etc/zaro/ingress";
inline constexpr const char* kRoutesFile = "/etc/zaro/ingress/routes.json";
inline constexpr const char* kRoutesLock = "/etc/zaro/ingress/.routes.lock";
inline constexpr const char* kCertsDir = "/var/lib/zaro/certs";

struct IngressTLS {
    std::string Mode;  // "auto", "manual" or "passthrough", as typed
    std::string CertFile;
    std::string KeyFile;
};

// The longest wait a route may ask for, in seconds (a day): `ingress create`
// refuses more, and a longer one in the file is read as this, so no
// deadline computed from it overflows.
inline constexpr int64_t kMaxRouteTimeout = 86400;

// The backend check of a route (not the deploy-time check of the same name).
struct HealthCheck {
    std::string Path;
    int64_t Interval = 0;  // kept; the proxy checks every 10 s
    int64_t Timeout = 0;   // seconds; 0 or less means 5
    int64_t Healthy = 0;   // kept; one passing check restores a backend
    int64_t Unhealthy = 0;
};

struct IngressRoute {
    std::string Name;
    std::string Hostname;
    std::string Path;
    std::string PathMatch;  // "exact", else a prefix match
    std::string Backend;    // host:port
    IngressTLS TLS;
    std::optional<HealthCheck> Health;
    std::map<std::string, std::string> Headers;
    int64_t RateLimit = 0;
    int64_t Timeout = 0;  // seconds towards the backend; 0: none
    std::string CreatedAt;  // local "2006-01-02 15:04:05"
    bool Enabled = false;
};

// The file's bytes: two-space indent, no final newline, "[]" when empty.
std::string encodeRoutes(const std::vector<IngressRoute>& routes);
// Throws zaro::Error on malformed JSON or a field of the wrong type;
// unknown keys are ignored, missing ones stay empty.
std::vector<IngressRoute> decodeRoutes(std::string_view json);

// The table from routes.json; throws when it is missing, unreadable or broken.
std::vector<IngressRoute> loadIngressRoutes();
// As loadIngressRoutes, but a missing file is an empty table.
std::vector<IngressRoute> loadIngressRoutesOrEmpty();
// Writes the whole table through a temporary file and a rename (directory
// made with 0755, file 0644).
void saveIngressRoutes(const std::vector<IngressRoute>& routes);
// The cross-process lock held from reading the table to saving it.
UniqueFd lockIngressRoutes();

// Why a route's extra headers cannot be sent (a name that is no header name,
// a value with CR, LF or NUL), or nullopt when they can.
std::optional<std::string> badRouteHeader(const IngressRoute& route);

// The route's wait for its backend (connect, then the reply's head), or
// nullopt for the proxy's own limits (a timeout of 0 or less).
std::optional<std::chrono::seconds> backendTimeout(const IngressRoute& route);
// The health check's wait: 5 s for 0 or less.
std::chrono::seconds healthCheckTimeout(const HealthCheck& check);

// host:port texts are kept; otherwise the part before the first colon is a
// workload name, resolved, and the rest (default "80") the port.
std::string resolveBackendAddress(const std::string& backend,
                                  const std::function<std::string(const std::string&)>& resolve = net::resolveWorkloadIP);

}  // namespace zaro::ingress
