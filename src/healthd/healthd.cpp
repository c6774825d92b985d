#include "healthd/healthd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/yaml.h"
#include "unitctl/machines.h"
#include "validate/name.h"

namespace zaro::healthd {

namespace {

std::string dirOr(const std::string& dir, const char* def) { return dir.empty() ? def : dir; }

std::string configPath(const std::string& dir, const std::string& workload) {
    validate::WorkloadName(workload);
    return fs::join(dirOr(dir, kConfigDir), workload + ".yaml");
}

const YAML::Node field(const YAML::Node& map, const char* key) { return map[key]; }

std::string str(const YAML::Node& map, const char* key) {
    YAML::Node n = field(map, key);
    if (!n || n.IsNull()) return "";
    if (!n.IsScalar()) throw Error(fmt::format("{}: expected a scalar", key));
    return n.Scalar();
}

int64_t integer(const YAML::Node& map, const char* key) {
    std::string s = str(map, key);
    if (s.empty()) return 0;
    Value v = yaml::toValue(field(map, key));
    if (v.kind() != Value::Kind::Int && v.kind() != Value::Kind::Uint) {
        throw Error(fmt::format("{}: invalid integer {}", key, text::quote(s)));
    }
    return v.asInt();
}

bool boolean(const YAML::Node& map, const char* key) {
    std::string s = str(map, key);
    if (s.empty()) return false;
    Value v = yaml::toValue(field(map, key));
    if (!v.isBool()) throw Error(fmt::format("{}: invalid boolean {}", key, text::quote(s)));
    return v.asBool();
}

std::chrono::nanoseconds duration(const YAML::Node& map, const char* key) {
    std::string s = str(map, key);
    if (s.empty()) return std::chrono::nanoseconds(0);
    return time::parseDuration(s);
}

time::Time timeField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw Error(fmt::format("{}: expected a time", key));
    return time::parseRFC3339(it->get<std::string>());
}

template <typename T>
T numberField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) throw Error(fmt::format("{}: expected an integer", key));
    return it->get<T>();
}

std::string stringField(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(fmt::format("{}: expected a string", key));
    return it->get<std::string>();
}

}  // namespace

void Config::Validate() {
    if (Workload.empty()) throw Error("healthd: workload name required");
    if (Type == "tcp") {
        if (Port == 0) throw Error("healthd: TCP check requires port");
    } else if (Type == "http") {
        if (Target.empty()) Target = "/healthz";
        if (Port == 0) Port = 8080;
    } else if (Type == "exec") {
        if (Target.empty()) throw Error("healthd: exec check requires command");
    } else {
        throw Error(fmt::format("healthd: unknown check type {}", text::quote(Type)));
    }
    // The daemon builds its URL and address from these.
    try {
        if (Type == "http") validate::checkHTTPPath(Target);
        if (Type == "http" || Type == "tcp") validate::checkPort(Port);
    } catch (const Error& e) {
        throw Error::wrap("healthd", e);
    }
    if (Interval.count() <= 0) Interval = std::chrono::seconds(30);
    if (Timeout.count() <= 0) Timeout = std::chrono::seconds(5);
    if (Retries <= 0) Retries = 3;
    if (RestartDelay.count() <= 0) RestartDelay = std::chrono::seconds(10);
}

std::string encodeConfig(const Config& c) {
    Value v = Value::object();
    v.set("workload", c.Workload).set("type", c.Type).set("target", c.Target);
    if (c.Port != 0) v.set("port", c.Port);
    v.set("interval", time::formatDuration(c.Interval))
        .set("timeout", time::formatDuration(c.Timeout))
        .set("retries", c.Retries)
        .set("auto_restart", c.AutoRestart)
        .set("max_restarts", c.MaxRestarts)
        .set("restart_delay", time::formatDuration(c.RestartDelay))
        .set("enabled", c.Enabled);
    return yaml::emit(v);
}

Config decodeConfig(const std::string& bytes) {
    YAML::Node n = yaml::parse(bytes);
    if (!n.IsMap()) throw Error("expected a mapping");
    Config c;
    c.Workload = str(n, "workload");
    c.Type = str(n, "type");
    c.Target = str(n, "target");
    c.Port = integer(n, "port");
    c.Interval = duration(n, "interval");
    c.Timeout = duration(n, "timeout");
    c.Retries = integer(n, "retries");
    c.AutoRestart = boolean(n, "auto_restart");
    c.MaxRestarts = integer(n, "max_restarts");
    c.RestartDelay = duration(n, "restart_delay");
    c.Enabled = boolean(n, "enabled");
    return c;
}

Value statusValue(const Status& s) {
    Value v = Value::object();
    v.set("workload", s.Workload)
        .set("healthy", s.Healthy)
        .set("last_check", time::formatRFC3339(s.LastCheck))
        .set("last_healthy", time::formatRFC3339(s.LastHealthy))
        .set("consecutive_fails", s.ConsecutiveFails)
        .set("total_checks", s.TotalChecks)
        .set("total_fails", s.TotalFails)
        .set("restart_count", s.RestartCount);
    if (!s.LastError.empty()) v.set("last_error", s.LastError);
    v.set("last_restart", time::formatRFC3339(s.LastRestart));
    return v;
}

void ConfigureCheck(const std::string& dir, Config config) {
    config.Validate();
    std::string path = configPath(dir, config.Workload);
    try {
        fs::mkdirAll(dirOr(dir, kConfigDir), 0755);
    } catch (const Error& e) {
        throw Error::wrap("healthd: create config dir", e);
    }
    std::string bytes;
    try {
        bytes = encodeConfig(config);
    } catch (const Error& e) {
        throw Error::wrap("healthd: marshal config", e);
    }
    // Whole files only: the daemon may read while we write.
    fs::writeFileAtomic(path, bytes, 0644);
}

void RemoveCheck(const std::string& dir, const std::string& workload) {
    std::string path = configPath(dir, workload);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw Error::wrap("healthd: remove config", pathError("remove", path, errno));
    }
}

std::vector<Config> ListConfigs(const std::string& dir) {
    std::string d = dirOr(dir, kConfigDir);
    std::vector<Config> out;
    UniqueDir stream = UniqueDir::open(d.c_str());
    if (!stream) return out;
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(stream.get())) {
        std::string name = de->d_name;
        if (text::endsWith(name, ".yaml")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        try {
            out.push_back(decodeConfig(fs::readFileCapped(fs::join(d, name), kMaxConfigFileSize)));
        } catch (const std::exception&) {
            // An unreadable check file is skipped; the others still run.
        }
    }
    return out;
}

std::vector<Status> LoadStatuses(const std::string& dir) {
    std::string path = fs::join(dirOr(dir, kStatusDir), kStatusFile);
    auto content = fs::readFileCappedIfExists(path, kMaxStatusFileSize);
    if (!content) return {};
    nlohmann::json j;
    try {
        j = json::parse(*content);
    } catch (const Error& e) {
        throw Error::wrap(path, e);
    }
    if (!j.is_array()) throw Error(fmt::format("{}: expected a JSON array of statuses", path));
    std::vector<Status> out;
    try {
        for (const auto& item : j) {
            if (!item.is_object()) throw Error("expected an object");
            Status s;
            s.Workload = stringField(item, "workload");
            auto h = item.find("healthy");
            if (h != item.end() && !h->is_null()) {
                if (!h->is_boolean()) throw Error("healthy: expected a boolean");
                s.Healthy = h->get<bool>();
            }
            s.LastCheck = timeField(item, "last_check");
            s.LastHealthy = timeField(item, "last_healthy");
            s.ConsecutiveFails = numberField<int64_t>(item, "consecutive_fails");
            s.TotalChecks = numberField<int64_t>(item, "total_checks");
            s.TotalFails = numberField<int64_t>(item, "total_fails");
            s.RestartCount = numberField<int64_t>(item, "restart_count");
            s.LastError = stringField(item, "last_error");
            s.LastRestart = timeField(item, "last_restart");
            out.push_back(std::move(s));
        }
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", path, e.what()));
    }
    return out;
}

std::string DefaultIPResolver(const std::string& workload) {
    auto r = unitctl::showMachineProperty(workload, "Addresses");
    if (r.ok()) {
        std::string out = text::trimSpace(r.output);
        if (text::startsWith(out, "Addresses=")) {
            auto words = text::fields(out.substr(10));
            if (!words.empty()) return words[0];
        }
    }
    return "127.0.0.1";
}

}  // namespace zaro::healthd
