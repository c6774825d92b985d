#include "secrets/secrets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "encryption/age.h"

namespace zaro::secrets {
namespace {

constexpr const char* kMetadataName = "metadata.json";
// Held from each metadata read to its rename, so parallel runs lose no row.
constexpr const char* kLockName = ".metadata.lock";
// A secret is written as ".<name>.age.tmp-XXXXXX" before it is renamed to
// "<name>.age": that temporary name must fit the 255-byte limit of a file name.
constexpr std::size_t kMaxNameBytes = 255 - std::string_view(".").size() - std::string_view(".age").size() -
                                      std::string_view(".tmp-XXXXXX").size();

}  // namespace

void validateSecretName(const std::string& name) {
    if (name.empty()) throw Error("secret name cannot be empty");
    if (name.size() > kMaxNameBytes) {
        throw Error("secret name too long (max " + std::to_string(kMaxNameBytes) +
                    " characters, so that its file and the temporary file written before it fit the "
                    "255-byte limit of a file name)");
    }
    for (size_t i = 0; i < name.size();) {
        auto r = text::decodeRune(std::string_view(name).substr(i));
        size_t len = r.size == 0 ? 1 : r.size;
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool ok = len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
        if (!ok) {
            throw Error("secret name " + text::quote(name) + " contains invalid character " +
                        text::quote(name.substr(i, len)) + " (allowed: a-z, 0-9, -, ., _)");
        }
        i += len;
    }
    if (name[0] == '.' || name[0] == '-') throw Error("secret name cannot start with '.' or '-'");
}

MetadataFile parseMetadata(const std::string& text) {
    MetadataFile m;
    try {
        auto j = json::parse(text);
        if (!j.is_object()) throw Error("expected a JSON object");
        if (auto it = j.find("secrets"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) throw Error("secrets: expected an array");
            for (const auto& r : *it) {
                SecretMetadata s;
                s.name = json::stringField(r, "name");
                std::string c = json::stringField(r, "created_at"), u = json::stringField(r, "updated_at");
                if (!c.empty()) s.created_at = time::parseRFC3339(c);
                if (!u.empty()) s.updated_at = time::parseRFC3339(u);
                s.size = json::intField(r, "size");
                m.secrets.push_back(std::move(s));
            }
        }
        if (auto it = j.find("injections"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) throw Error("injections: expected an array");
            for (const auto& r : *it) {
                m.injections.push_back({json::stringField(r, "secret_name"), json::stringField(r, "container_name"),
                                        json::stringField(r, "mode"), json::stringField(r, "env_var"),
                                        json::stringField(r, "file_path")});
            }
        }
    } catch (const std::exception& e) {
        throw Error::wrap("parse secrets metadata", e);
    }
    return m;
}

std::string encodeMetadata(const MetadataFile& m) {
    Value secrets, injections;
    for (const auto& s : m.secrets) {
        secrets.push_back(Value::object()
                              .append("name", s.name)
                              .append("created_at", time::formatRFC3339(s.created_at))
                              .append("updated_at", time::formatRFC3339(s.updated_at))
                              .append("size", s.size));
    }
    for (const auto& i : m.injections) {
        Value v = Value::object()
                      .append("secret_name", i.secret_name)
                      .append("container_name", i.container_name)
                      .append("mode", i.mode);
        if (!i.env_var.empty()) v.append("env_var", i.env_var);
        if (!i.file_path.empty()) v.append("file_path", i.file_path);
        injections.push_back(std::move(v));
    }
    return json::dump(Value::object().append("secrets", std::move(secrets)).append("injections", std::move(injections)),
                      2);
}

Store::Store(std::string dir, std::string keyDir) : dir_(std::move(dir)), keyDir_(std::move(keyDir)) {}

std::string Store::path(const std::string& name) const { return fs::join(dir_, name + ".age"); }

MetadataFile Store::loadMetadata() const {
    auto data = fs::readFileIfExists(fs::join(dir_, kMetadataName));
    if (!data) return {};
    return parseMetadata(*data);
}

void Store::saveMetadata(const MetadataFile& m) const {
    fs::writeFileAtomic(fs::join(dir_, kMetadataName), encodeMetadata(m), 0600);
}

void Store::Create(const std::string& name, const std::string& value) {
    validateSecretName(name);
    try {
        fs::mkdirAll(dir_, 0700);
    } catch (const Error& e) {
        throw Error::wrap("create secrets dir", e);
    }
    UniqueFd lock = fs::lockFile(fs::join(dir_, kLockName));
    // Read first: a metadata file that cannot be parsed stops the create
    // before anything is written, so no row it holds is lost.
    MetadataFile m = loadMetadata();
    std::vector<std::string> recipients;
    try {
        recipients = encryption::BuildRecipients(keyDir_);
    } catch (const std::exception&) {
        throw Error("secret create: encryption keys not initialized. Run: zaro security keys init");
    }
    std::string cipher;
    try {
        cipher = encryption::Encrypt(value, recipients);
    } catch (const std::exception& e) {
        throw Error::wrap("secret create " + name + ": encrypt", e);
    }
    try {
        fs::writeFileAtomic(path(name), cipher, 0600);
    } catch (const std::exception& e) {
        throw Error::wrap("secret create " + name + ": write", e);
    }
    time::Time now = time::now();
    auto it = std::find_if(m.secrets.begin(), m.secrets.end(), [&](const auto& s) { return s.name == name; });
    if (it != m.secrets.end()) {
        it->updated_at = now;
        it->size = static_cast<int64_t>(value.size());
    } else {
        m.secrets.push_back({name, now, now, static_cast<int64_t>(value.size())});
    }
    std::stable_sort(m.secrets.begin(), m.secrets.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    saveMetadata(m);
}

std::string Store::Get(const std::string& name) const {
    validateSecretName(name);
    std::optional<std::string> cipher;
    try {
        cipher = fs::readFileIfExists(path(name));
    } catch (const Error& e) {
        throw Error::wrap("secret get " + name, e);
    }
    if (!cipher) throw Error("secret " + text::quote(name) + " not found");
    try {
        return encryption::Decrypt(*cipher, fs::join(keyDir_, "cdn.key"));
    } catch (const std::exception& e) {
        throw Error::wrap("secret get " + name + ": decrypt", e);
    }
}

void Store::Delete(const std::string& name) {
    validateSecretName(name);
    if (::unlink(path(name).c_str()) != 0) {
        if (errno == ENOENT) throw Error("secret " + text::quote(name) + " not found");
        throw Error::wrap("secret delete " + name, pathError("remove", path(name), errno));
    }
    UniqueFd lock = fs::lockFile(fs::join(dir_, kLockName));
    MetadataFile m;
    try {
        m = loadMetadata();
    } catch (const Error&) {
        return;
    }
    std::erase_if(m.secrets, [&](const auto& s) { return s.name == name; });
    std::erase_if(m.injections, [&](const auto& i) { return i.secret_name == name; });
    saveMetadata(m);
}

bool Store::Exists(const std::string& name) const {
    try {
        validateSecretName(name);
    } catch (const Error&) {
        return false;
    }
    struct stat st;
    return ::stat(path(name).c_str(), &st) == 0;
}

std::vector<SecretMetadata> Store::List() const {
    try {
        return loadMetadata().secrets;
    } catch (const std::exception&) {
        return {};
    }
}

void Store::AddInjection(const std::string& secret, const std::string& container, const std::string& mode,
                         const std::string& envVar, const std::string& filePath) {
    if (!Exists(secret)) throw Error("secret " + text::quote(secret) + " not found");
    UniqueFd lock = fs::lockFile(fs::join(dir_, kLockName));
    MetadataFile m = loadMetadata();
    for (const auto& i : m.injections) {
        if (i.secret_name == secret && i.container_name == container && i.env_var == envVar &&
            i.file_path == filePath)
            return;
    }
    m.injections.push_back({secret, container, mode, envVar, filePath});
    saveMetadata(m);
}

}  // namespace zaro::secrets
