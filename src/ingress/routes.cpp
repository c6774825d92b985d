#include "ingress/routes.h"

#include <algorithm>
#include <cerrno>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "httpd/client.h"

namespace zaro::ingress {

namespace {

Value encodeRoute(const IngressRoute& r) {
    Value v = Value::object();
    v.append("name", r.Name);
    v.append("hostname", r.Hostname);
    if (!r.Path.empty()) v.append("path", r.Path);
    if (!r.PathMatch.empty()) v.append("path_match", r.PathMatch);
    v.append("backend", r.Backend);
    Value tls = Value::object();
    if (!r.TLS.Mode.empty()) tls.append("mode", r.TLS.Mode);
    if (!r.TLS.CertFile.empty()) tls.append("cert_file", r.TLS.CertFile);
    if (!r.TLS.KeyFile.empty()) tls.append("key_file", r.TLS.KeyFile);
    v.append("tls", std::move(tls));
    if (r.Health) {
        Value h = Value::object();
        h.append("path", r.Health->Path);
        h.append("interval", r.Health->Interval);
        h.append("timeout", r.Health->Timeout);
        h.append("healthy_threshold", r.Health->Healthy);
        h.append("unhealthy_threshold", r.Health->Unhealthy);
        v.append("health_check", std::move(h));
    }
    if (!r.Headers.empty()) v.append("headers", Value::sortedObject(r.Headers));
    if (r.RateLimit != 0) v.append("rate_limit", r.RateLimit);
    if (r.Timeout != 0) v.append("timeout", r.Timeout);
    v.append("created_at", r.CreatedAt);
    v.append("enabled", r.Enabled);
    return v;
}

std::string kindName(const nlohmann::json& j) {
    if (j.is_string()) return "string";
    if (j.is_number()) return "number";
    if (j.is_boolean()) return "bool";
    if (j.is_array()) return "array";
    return "object";
}

[[noreturn]] void typeError(const nlohmann::json& j, const std::string& field, const char* want) {
    throw Error("json: cannot unmarshal " + kindName(j) + " into Go struct field " + field + " of type " + want);
}

// Members of a JSON object by key; a null value counts as absent.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

void readString(const nlohmann::json& obj, const char* key, const std::string& rec, std::string& out) {
    if (const auto* j = member(obj, key)) {
        if (!j->is_string()) typeError(*j, rec + "." + key, "string");
        out = j->get<std::string>();
    }
}

void readInt(const nlohmann::json& obj, const char* key, const std::string& rec, int64_t& out) {
    if (const auto* j = member(obj, key)) {
        if (j->is_number_integer()) {
            if (j->is_number_unsigned() && j->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                typeError(*j, rec + "." + key, "int64");
            out = j->get<int64_t>();
        } else {
            typeError(*j, rec + "." + key, "int64");
        }
    }
}

void checkObject(const nlohmann::json& j, const std::string& what) {
    if (!j.is_object()) throw Error("json: cannot unmarshal " + kindName(j) + " into Go value of type " + what);
}

IngressRoute decodeRoute(const nlohmann::json& j) {
    IngressRoute r;
    if (j.is_null()) return r;
    checkObject(j, "ingress.IngressRoute");
    const std::string rec = "IngressRoute";
    readString(j, "name", rec, r.Name);
    readString(j, "hostname", rec, r.Hostname);
    readString(j, "path", rec, r.Path);
    readString(j, "path_match", rec, r.PathMatch);
    readString(j, "backend", rec, r.Backend);
    if (const auto* t = member(j, "tls")) {
        checkObject(*t, "ingress.IngressTLS");
        readString(*t, "mode", "IngressRoute.tls", r.TLS.Mode);
        readString(*t, "cert_file", "IngressRoute.tls", r.TLS.CertFile);
        readString(*t, "key_file", "IngressRoute.tls", r.TLS.KeyFile);
    }
    if (const auto* h = member(j, "health_check")) {
        checkObject(*h, "ingress.HealthCheck");
        HealthCheck hc;
        const std::string hr = "IngressRoute.health_check";
        readString(*h, "path", hr, hc.Path);
        readInt(*h, "interval", hr, hc.Interval);
        readInt(*h, "timeout", hr, hc.Timeout);
        readInt(*h, "healthy_threshold", hr, hc.Healthy);
        readInt(*h, "unhealthy_threshold", hr, hc.Unhealthy);
        r.Health = hc;
    }
    if (const auto* hs = member(j, "headers")) {
        checkObject(*hs, "map[string]string");
        for (const auto& [k, v] : hs->items()) {
            if (!v.is_string()) typeError(v, rec + ".headers", "string");
            r.Headers[k] = v.get<std::string>();
        }
    }
    readInt(j, "rate_limit", rec, r.RateLimit);
    readInt(j, "timeout", rec, r.Timeout);
    readString(j, "created_at", rec, r.CreatedAt);
    if (const auto* e = member(j, "enabled")) {
        if (!e->is_boolean()) typeError(*e, rec + ".enabled", "bool");
        r.Enabled = e->get<bool>();
    }
    return r;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (std::isalnum(c)) continue;
        if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::string encodeRoutes(const std::vector<IngressRoute>& routes) {
    Value arr = Value::array();
    arr.reserve(routes.size());
    for (const auto& r : routes) arr.push_back(encodeRoute(r));
    return json::dump(arr, 2, false);
}

std::vector<IngressRoute> decodeRoutes(std::string_view text) {
    nlohmann::json j = json::parse(text);
    std::vector<IngressRoute> out;
    if (j.is_null()) return out;
    if (!j.is_array()) throw Error("json: cannot unmarshal " + kindName(j) + " into Go value of type []ingress.IngressRoute");
    for (const auto& item : j) out.push_back(decodeRoute(item));
    return out;
}

std::vector<IngressRoute> loadIngressRoutes() { return decodeRoutes(fs::readFileCapped(kRoutesFile, fs::kMaxStateFile)); }

std::vector<IngressRoute> loadIngressRoutesOrEmpty() {
    auto data = fs::readFileCappedIfExists(kRoutesFile, fs::kMaxStateFile);
    if (!data) return {};
    return decodeRoutes(*data);
}

void saveIngressRoutes(const std::vector<IngressRoute>& routes) {
    fs::mkdirAll(kIngressDir, 0755);
    fs::writeFileAtomic(kRoutesFile, encodeRoutes(routes), 0644);
}

UniqueFd lockIngressRoutes() {
    fs::mkdirAll(kIngressDir, 0755);
    return fs::lockFile(kRoutesLock);
}

std::optional<std::string> badRouteHeader(const IngressRoute& route) {
    for (const auto& [k, v] : route.Headers) {
        if (!isToken(k)) return "invalid header name " + text::quote(k);
        if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return "header " + k + " holds a line break or NUL";
    }
    return std::nullopt;
}

std::optional<std::chrono::seconds> backendTimeout(const IngressRoute& route) {
    if (route.Timeout <= 0) return std::nullopt;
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
