/*
 * Turns a proot container's two records into text and back: the state as JSON, the configuration
 * as YAML. Each encoder writes the keys its decoder looks up, so a key renamed on one side must be
 * renamed on the other. The decoders read an absent or null key as the field's empty value, throw
 * Error on a value of the wrong kind and ignore keys they do not know. No file or lock is touched
 * here; callers pass and receive whole texts.
 */
#include "backend/proot_records.h"

#include <type_traits>

#include <fmt/format.h>

#include "backend/proot_ids.h"
#include "base/error.h"
#include "base/json.h"
#include "base/value.h"
#include "base/yaml.h"

namespace zaro::backend::proot {

namespace {

// An absent or null key gives a default time; any string, an empty one included, goes to the
// parser, which decides what is valid.
time::Time fromJsonTime(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) throw Error(fmt::format("{} is not a time", key));
    return time::parseRFC3339(it->get<std::string>());
}

// The undefined test comes first, because yaml-cpp throws when a missing node is asked for its
// type. Scalar() returns the text as written, so an unquoted `memory: 512` reads as "512".
std::string yamlText(const YAML::Node& node, const char* key) {
    YAML::Node v = node[key];
    if (!v || v.IsNull()) return "";
    if (!v.IsScalar()) throw Error(fmt::format("{} is not a text", key));
    return v.Scalar();
}

// The whole scalar must convert: `cpu: 1.5` read as int64_t throws "cpu is not a number", it is
// not cut to 1.
template <typename T>
T yamlNumber(const YAML::Node& node, const char* key) {
    YAML::Node v = node[key];
    if (!v || v.IsNull()) return T{};
    try {
        return v.as<T>();
    } catch (const YAML::Exception&) {
        throw Error(fmt::format("{} is not a {}", key, std::is_same_v<T, bool> ? "boolean" : "number"));
    }
}

}  // namespace

// All six keys are written, a zero pid and unset times included.
std::string encodeState(const ProotState& s) {
    Value v = Value::object();
    v.set("name", s.Name)
        .set("status", s.Status)
        .set("pid", s.PID)
        .set("created_at", time::formatRFC3339(s.CreatedAt))
        .set("started_at", time::formatRFC3339(s.StartedAt))
        .set("stopped_at", time::formatRFC3339(s.StoppedAt));
    return json::dump(v, 2);
}

ProotState decodeState(const std::string& text) {
    auto j = json::parse(text);
    // A lookup in a JSON array or bare string finds nothing, so without this check such a text
    // would decode as an empty state.
    if (!j.is_object()) throw Error("not a JSON object");
    ProotState s;
    auto str = [&](const char* key) -> std::string {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return "";
        if (!it->is_string()) throw Error(fmt::format("{} is not a text", key));
        return it->get<std::string>();
    };
    s.Name = str("name");
    s.Status = str("status");
    if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
        // 12.0 is refused as well: nlohmann holds it as a float, and get would silently cut a
        // fraction off.
        if (!it->is_number_integer()) throw Error("pid is not an integer");
        s.PID = it->get<int64_t>();
    }
    s.CreatedAt = fromJsonTime(j, "created_at");
    s.StartedAt = fromJsonTime(j, "started_at");
    s.StoppedAt = fromJsonTime(j, "stopped_at");
    return s;
}

// Name and rootfs are written in any case, other fields only when they differ from their defaults.
// That loses nothing, since decodeConfig gives a missing key the same default.
std::string encodeConfig(const ProotConfig& c) {
    Value v = Value::object();
    v.set("name", c.Name);
    if (!c.Image.empty()) v.set("image", c.Image);
    v.set("rootfs", c.RootFS);
    if (!c.Memory.empty()) v.set("memory", c.Memory);
    if (c.CPU != 0) v.set("cpu", c.CPU);
    if (!c.Env.empty()) v.set("env", Value::arrayOf(c.Env));
    if (!c.Ports.empty()) {
        Value list = Value::array();
        for (const auto& p : c.Ports) {
            list.push_back(Value::object()
                               .set("hostport", p.HostPort)
                               .set("containerport", p.ContainerPort)
                               .set("protocol", p.Protocol));
        }
        v.set("ports", list);
    }
    if (!c.Volumes.empty()) {
        Value list = Value::array();
        for (const auto& m : c.Volumes) {
            list.push_back(Value::object()
                               .set("hostpath", m.HostPath)
                               .set("containerpath", m.ContainerPath)
                               .set("readonly", m.ReadOnly));
        }
        v.set("volumes", list);
    }
    if (!c.Network.empty()) v.set("network", c.Network);
    // Written as a pair when either is set, because decodeConfig checks both as soon as one is not
    // 0.
    if (c.UID != 0 || c.GID != 0) v.set("uid", int64_t(c.UID)).set("gid", int64_t(c.GID));
    return yaml::emit(v, 4);
}

ProotConfig decodeConfig(const std::string& text) {
    YAML::Node node = yaml::parse(text);
    ProotConfig c;
    // An empty document is no error: it gives a default config, whose Name is empty.
    if (!node || node.IsNull()) return c;
    if (!node.IsMap()) throw Error("not a YAML mapping");
    c.Name = yamlText(node, "name");
    c.Image = yamlText(node, "image");
    c.RootFS = yamlText(node, "rootfs");
    c.Memory = yamlText(node, "memory");
    c.CPU = yamlNumber<int64_t>(node, "cpu");
    c.Network = yamlText(node, "network");
    // The guest runs as these: never anything outside the guests' range.
    auto uid = yamlNumber<int64_t>(node, "uid");
    auto gid = yamlNumber<int64_t>(node, "gid");
    // Both absent means no ids of its own. One alone is refused: uid 1879048192 without a gid
    // reads as gid 0, which lies outside the range. The sign is tested before the cast, which
    // would turn -1 into a huge positive number.
    if (uid != 0 || gid != 0) {
        if (uid < 0 || gid < 0 || !isGuestId(uint64_t(uid)) || !isGuestId(uint64_t(gid))) {
            throw Error("uid and gid are not a guest's ids");
        }
        c.UID = static_cast<uint32_t>(uid);
        c.GID = static_cast<uint32_t>(gid);
    }
    // A null value passes, and counts as defined in the ifs below, but iterating it yields no
    // entries, so `env:` with nothing after it is an empty list.
    auto list = [&](const char* key) {
        YAML::Node v = node[key];
        if (v && !v.IsNull() && !v.IsSequence()) throw Error(fmt::format("{} is not a list", key));
        return v;
    };
    if (YAML::Node env = list("env")) {
        for (const auto& e : env) {
            // A null entry is refused here, unlike a null key, while a bare number is kept as its
            // text.
            if (!e.IsScalar()) throw Error("env holds an entry that is not a text");
            c.Env.push_back(e.Scalar());
        }
    }
    if (YAML::Node ports = list("ports")) {
        for (const auto& p : ports) {
            if (!p.IsMap()) throw Error("ports holds an entry that is not a mapping");
            // Filled by position, so the order must follow PortMapping's members.
            c.Ports.push_back({yamlNumber<int64_t>(p, "hostport"), yamlNumber<int64_t>(p, "containerport"),
                               yamlText(p, "protocol")});
        }
    }
    if (YAML::Node volumes = list("volumes")) {
        for (const auto& m : volumes) {
            if (!m.IsMap()) throw Error("volumes holds an entry that is not a mapping");
            // Without a readonly key the mount comes out writable, as yamlNumber then gives false.
            c.Volumes.push_back({yamlText(m, "hostpath"), yamlText(m, "containerpath"), yamlNumber<bool>(m, "readonly")});
        }
    }
    return c;
}

}  // namespace zaro::backend::proot
