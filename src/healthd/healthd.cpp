/*
 * Moves health-check settings between Config records and one YAML file per workload, and reads the
 * JSON array of status records. Two tables pair keys with members, and a reader class per format
 * converts the values, so one list of keys serves both directions. A setting is validated, encoded
 * and measured before the atomic write, so a failure in those steps leaves the old file as it was.
 * Listing skips broken files one by one, while loading statuses fails as a whole.
 */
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
#include "base/json_record.h"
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

// The const reference matters: on a const node yaml-cpp's operator[] gives an undefined node for a
// missing key, while on a non-const one it may add the key to the map.
const YAML::Node field(const YAML::Node& map, const char* key) { return map[key]; }

// A missing key, an explicit null and an empty scalar all come back as "", which the typed readers
// below take as not set. A list or map under the key throws.
std::string str(const YAML::Node& map, const char* key) {
    YAML::Node n = field(map, key);
    if (!n || n.IsNull()) return "";
    if (!n.IsScalar()) throw Error(fmt::format("{}: expected a scalar", key));
    return n.Scalar();
}

// The text only tells an unset key, read as 0, from a set one; the node's YAML type then decides,
// so a value such as abc throws instead of passing for 0.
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

// A check's file: YAML scalars, read as the daemon reads them.
struct HealthdConfigReader {
    using Doc = YAML::Node;
    static bool isObject(const Doc& n) { return n.IsMap(); }
    static void read(const Doc& n, const char* key, std::string& out) { out = str(n, key); }
    static void read(const Doc& n, const char* key, int64_t& out) { out = integer(n, key); }
    static void read(const Doc& n, const char* key, bool& out) { out = boolean(n, key); }
    static void read(const Doc& n, const char* key, std::chrono::nanoseconds& out) { out = duration(n, key); }
};

Value healthdDurationText(const std::chrono::nanoseconds& d) { return time::formatDuration(d); }

// constinit demands constant initialization, so this object is ready before any dynamic
// initializer in another source file could use it. A new Config member needs a row here, or it is
// neither written nor read.
constinit const json::Record<Config, HealthdConfigReader> kHealthdConfig([] {
    return json::Record<Config, HealthdConfigReader>::table({
        {"workload", &Config::Workload},
        {"type", &Config::Type},
        {"target", &Config::Target},
        {"port", &Config::Port, json::Empty::Omit},
        {"interval", &Config::Interval, healthdDurationText},
        {"timeout", &Config::Timeout, healthdDurationText},
        {"retries", &Config::Retries},
        {"auto_restart", &Config::AutoRestart},
        {"max_restarts", &Config::MaxRestarts},
        {"restart_delay", &Config::RestartDelay, healthdDurationText},
        {"enabled", &Config::Enabled},
    });
});

// The daemon's status records: a time is always a string it wrote.
struct HealthdStatusReader : json::Reader {
    using json::Reader::read;
    // Missing and null both reset out to the empty time, so stale contents never survive a read.
    // The using line above keeps the base class's overloads visible, which this one would
    // otherwise hide.
    static void read(const Doc& j, const char* key, time::Time& out) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) {
            out = {};
            return;
        }
        if (!it->is_string()) throw Error(fmt::format("{}: expected a time", key));
        out = time::parseRFC3339(it->get<std::string>());
    }
};

constinit const json::Record<Status, HealthdStatusReader> kHealthdStatus([] {
    return json::Record<Status, HealthdStatusReader>::table({
        {"workload", &Status::Workload},
        {"healthy", &Status::Healthy},
        {"last_check", &Status::LastCheck},
        {"last_healthy", &Status::LastHealthy},
        {"consecutive_fails", &Status::ConsecutiveFails},
        {"total_checks", &Status::TotalChecks},
        {"total_fails", &Status::TotalFails},
        {"restart_count", &Status::RestartCount},
        {"last_error", &Status::LastError, json::Empty::Omit},
        {"last_restart", &Status::LastRestart},
    });
});

}  // namespace

// Fills the type's own defaults before the path and port checks, so those see the final values. An
// http check with neither target nor port becomes /healthz on 8080, while tcp has no default port
// and exec no default command.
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
    withContext<Error>("healthd", [&] {
        if (Type == "http") validate::checkHTTPPath(Target);
        if (Type == "http" || Type == "tcp") validate::checkPort(Port);
    });
    // Zero and negative values both count as unset, so an interval of -5 seconds becomes 30
    // seconds rather than an error. MaxRestarts stays as given.
    if (Interval.count() <= 0) Interval = std::chrono::seconds(30);
    if (Timeout.count() <= 0) Timeout = std::chrono::seconds(5);
    if (Retries <= 0) Retries = 3;
    if (RestartDelay.count() <= 0) RestartDelay = std::chrono::seconds(10);
}

std::string encodeConfig(const Config& c) { return yaml::emit(kHealthdConfig.encode(c)); }

// Does not call Validate: a file without an interval decodes to 0, not 30 seconds, and an unknown
// check type passes.
Config decodeConfig(const std::string& bytes) {
    YAML::Node n = yaml::parse(bytes);
    if (!n.IsMap()) throw Error("expected a mapping");
    return kHealthdConfig.decode(n);
}

Value statusValue(const Status& s) { return kHealthdStatus.encode(s); }

// Takes config by value, so the defaults that Validate fills in reach the file but not the
// caller's record.
void ConfigureCheck(const std::string& dir, Config config) {
    config.Validate();
    // Built before the directory is made, so a bad workload name leaves nothing behind on disk.
    std::string path = configPath(dir, config.Workload);
    withContext<Error>("healthd: create config dir", [&] { fs::mkdirAll(dirOr(dir, kConfigDir), 0755); });
    std::string bytes = withContext<Error>("healthd: marshal config", [&] { return encodeConfig(config); });
    // The readers skip a larger file: refuse it here rather than write a check nobody runs.
    if (bytes.size() > kMaxConfigFileSize) {
        throw Error(fmt::format("healthd: the configuration of {} would be {} bytes; at most {} are allowed",
                                text::quote(config.Workload), bytes.size(), kMaxConfigFileSize));
    }
    // Whole files only: the daemon may read while we write.
    fs::writeFileAtomic(path, bytes, 0644);
}

void RemoveCheck(const std::string& dir, const std::string& workload) {
    std::string path = configPath(dir, workload);
    // ENOENT counts as done, so removing a check twice, or one that never existed, succeeds.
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
    nlohmann::json j = withContext<Error>(path, [&] { return json::parse(*content); });
    if (!j.is_array()) throw Error(fmt::format("{}: expected a JSON array of statuses", path));
    std::vector<Status> out;
    // One bad record discards the whole list, and the error is rethrown with the file's path in
    // front, which the inner message may lack.
    try {
        for (const auto& item : j) {
            if (!item.is_object()) throw Error("expected an object");
            out.push_back(kHealthdStatus.decode(item));
        }
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", path, e.what()));
    }
    return out;
}

// "Addresses=" is 10 characters, so substr(10) leaves the value: "Addresses=A B" splits into A and
// B, and A is returned. A failed query, other output or an empty value falls through to loopback.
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
