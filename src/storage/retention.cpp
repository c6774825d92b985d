/*
 * Converts the retention policy between its YAML file and a RetentionConfig, and words unset
 * limits for display. Loading checks the shape level by level and keeps the struct's defaults for
 * whatever is absent or null; unknown keys are ignored.
 */
#include "storage/retention.h"

#include "base/error.h"
#include "base/fs.h"
#include "base/yaml.h"

namespace zaro::storage {

RetentionConfig loadRetentionConfig(const std::string& path) {
    std::string data = fs::readFileCapped(path, fs::kMaxConfigFile);
    RetentionConfig cfg;
    withContext("parse retention config", [&] {
        YAML::Node root = yaml::parse(data);
        // Returns from the lambda only: an empty document still yields the default config, not an
        // error.
        if (!root || root.IsNull()) return;
        if (!root.IsMap()) throw Error("cannot unmarshal into retention config");
        YAML::Node r = root["retention"];
        if (!r || r.IsNull()) return;
        if (!r.IsMap()) throw Error("cannot unmarshal into retention policy");
        // Leaves out untouched when the key is missing or null; a list or mapping throws, naming
        // the key.
        auto text = [&](const char* key, std::string& out) {
            YAML::Node n = r[key];
            if (!n || n.IsNull()) return;
            if (!n.IsScalar()) throw Error(std::string("cannot unmarshal into ") + key);
            out = n.as<std::string>();
        };
        text("max_age", cfg.Retention.MaxAge);
        text("max_size", cfg.Retention.MaxSize);
        text("schedule", cfg.Retention.Schedule);
        YAML::Node mc = r["min_copies"];
        if (mc && !mc.IsNull()) {
            // The quoting check comes first because the conversion works on the text alone: 2 is
            // accepted, "2" in quotes is refused.
            if (!mc.IsScalar() || yaml::isQuoted(mc)) throw Error("cannot unmarshal min_copies into an integer");
            cfg.Retention.MinCopies = mc.as<int64_t>();
        }
    });
    return cfg;
}

void saveRetentionConfig(const std::string& path, const RetentionConfig& cfg) {
    auto slash = path.rfind('/');
    // "/etc/zaro/r.yaml" needs "/etc/zaro"; "r.yaml" and "/r.yaml" have no directory to make.
    if (slash != std::string::npos && slash > 0) {
        withContext("create config dir", [&] { fs::mkdirAll(path.substr(0, slash), 0755); });
    }
    std::string out = withContext("marshal retention config", [&] {
        Value pol = Value::object();
        pol.set("max_age", cfg.Retention.MaxAge);
        pol.set("max_size", cfg.Retention.MaxSize);
        pol.set("min_copies", cfg.Retention.MinCopies);
        pol.set("schedule", cfg.Retention.Schedule);
        Value root = Value::object();
        root.set("retention", pol);
        return yaml::emit(root, 4);
    });
    fs::writeFileAtomic(path, out, 0644);
}

// Matches the exact text, so "0s" or "00" is returned unchanged.
std::string valueOrDisabled(const std::string& s) { return s.empty() || s == "0" ? "(disabled)" : s; }

}  // namespace zaro::storage
