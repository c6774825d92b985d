/*
 * Turns the routing table into JSON text and back, and keeps its file on disk. Three record tables
 * pair JSON keys with struct fields, the tls and health_check tables nested inside the route's,
 * and encoding and decoding both go through them. Loading and saving move the whole table at once,
 * so a change is a load, an edit in memory and a save, with the lock held across all three. The
 * functions at the end work on single values and leave the file alone: they check extra headers,
 * bound timeouts and complete a backend address.
 */
#include "ingress/routes.h"

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text.h"
#include "base/value.h"
#include "httpd/client.h"

namespace zaro::ingress {

namespace {

// A null entry of the table reads as an empty route; any other entry that is
// not an object is refused.
struct RouteReader : json::Reader {
    static bool isObject(const Doc& d) { return d.is_object() || d.is_null(); }
};

constinit const json::Record<IngressTLS, RouteReader> kRouteTLS("tls", [] {
    return json::Record<IngressTLS, RouteReader>::table({
        {"mode", &IngressTLS::Mode, json::Empty::Omit},
        {"cert_file", &IngressTLS::CertFile, json::Empty::Omit},
        {"key_file", &IngressTLS::KeyFile, json::Empty::Omit},
    });
});

constinit const json::Record<HealthCheck, RouteReader> kRouteHealth("health_check", [] {
    return json::Record<HealthCheck, RouteReader>::table({
        {"path", &HealthCheck::Path},
        {"interval", &HealthCheck::Interval},
        {"timeout", &HealthCheck::Timeout},
        {"healthy_threshold", &HealthCheck::Healthy},
        {"unhealthy_threshold", &HealthCheck::Unhealthy},
    });
});

// TLS is a plain member that every route has, while Health is optional, so only health_check is
// marked to be left out.
constinit const json::Record<IngressRoute, RouteReader> kRoute("route", [] {
    return json::Record<IngressRoute, RouteReader>::table({
        {"name", &IngressRoute::Name},
        {"hostname", &IngressRoute::Hostname},
        {"path", &IngressRoute::Path, json::Empty::Omit},
        {"path_match", &IngressRoute::PathMatch, json::Empty::Omit},
        {"backend", &IngressRoute::Backend},
        {"tls", &IngressRoute::TLS, kRouteTLS},
        {"health_check", &IngressRoute::Health, kRouteHealth, json::Empty::Omit},
        {"headers", &IngressRoute::Headers, json::Empty::Omit},
        {"rate_limit", &IngressRoute::RateLimit, json::Empty::Omit},
        {"timeout", &IngressRoute::Timeout, json::Empty::Omit},
        {"created_at", &IngressRoute::CreatedAt},
        {"enabled", &IngressRoute::Enabled},
    });
});

}  // namespace

std::string encodeRoutes(const std::vector<IngressRoute>& routes) {
    return json::dump(kRoute.encodeList(routes), 2, false);
}

std::vector<IngressRoute> decodeRoutes(std::string_view text) {
    nlohmann::json j = json::parse(text);
    std::vector<IngressRoute> out;
    // A document that is just null counts as an empty table; any other non-array is refused.
    if (j.is_null()) return out;
    if (!j.is_array()) throw Error("routes: expected an array");
    for (std::size_t i = 0; i < j.size(); ++i) {
        const auto& item = j[i];
        // One broken entry fails the whole table instead of being dropped, so a later save cannot
        // lose it unnoticed.
        try {
            out.push_back(kRoute.decode(item));
        } catch (const std::exception& e) {
            // Named by its name when it has one, else by its place.
            std::string which = "#" + std::to_string(i + 1);
            // The name comes from the raw JSON because the failed decode left no route to ask. A
            // third entry without a usable name is reported as "route #3".
            if (item.is_object())
                if (auto n = item.find("name"); n != item.end() && n->is_string() && !n->get_ref<const std::string&>().empty())
                    which = text::quote(n->get<std::string>());
            throw Error("route " + which + ": " + e.what());
        }
    }
    return out;
}

std::vector<IngressRoute> loadIngressRoutes() { return decodeRoutes(fs::readFileCapped(kRoutesFile, fs::kMaxStateFile)); }

// Only a missing file gives the empty table. One that is present but broken still throws.
std::vector<IngressRoute> loadIngressRoutesOrEmpty() {
    auto data = fs::readFileCappedIfExists(kRoutesFile, fs::kMaxStateFile);
    if (!data) return {};
    return decodeRoutes(*data);
}

void saveIngressRoutes(const std::vector<IngressRoute>& routes) {
    fs::mkdirAll(kIngressDir, 0755);
    fs::writeFileAtomic(kRoutesFile, encodeRoutes(routes), 0644);
}

// The lock sits on a file of its own because a save replaces routes.json by a rename: a lock on
// the old file would not hold back a process opening the new one.
UniqueFd lockIngressRoutes() {
    fs::mkdirAll(kIngressDir, 0755);
    return fs::lockFile(kRoutesLock);
}

std::optional<std::string> badRouteHeader(const IngressRoute& route) {
    for (const auto& [k, v] : route.Headers) {
        if (!httpd::isToken(k)) return "invalid header name " + text::quote(k);
        // The explicit length 3 keeps the NUL in the search set; without it the literal would end
        // there and only CR and LF would be found.
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return "header " + k + " holds a line break or NUL";
    }
    return std::nullopt;
}

std::optional<std::chrono::seconds> backendTimeout(const IngressRoute& route) {
    if (route.Timeout <= 0) return std::nullopt;
    // A stored timeout of 100000 gives 86400 here.
    return std::chrono::seconds(std::min(route.Timeout, kMaxRouteTimeout));
}

std::chrono::seconds healthCheckTimeout(const HealthCheck& check) {
    if (check.Timeout <= 0) return std::chrono::seconds(5);
    return std::chrono::seconds(std::min(check.Timeout, kMaxRouteTimeout));
}

std::string resolveBackendAddress(const std::string& backend,
                                  const std::function<std::string(const std::string&)>& resolve) {
    if (httpd::splitHostPort(backend)) return backend;
    auto colon = backend.find(':');
    std::string name = backend.substr(0, colon);
    std::string port = colon == std::string::npos ? "80" : backend.substr(colon + 1);
    return resolve(name) + ":" + port;
}

}  // namespace zaro::ingress
