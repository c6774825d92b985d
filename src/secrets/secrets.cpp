#include "secrets/secrets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/fs.h"
#include "base/json_record.h"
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
// A secret's file as age wrote it: a value of up to 16 MiB and age's framing.
constexpr std::size_t kMaxSecretFile = 64 << 20;

// Why `name` cannot name a secret; nothing when it can.
std::optional<std::string> secretNameFault(const std::string& name) {
    if (name.empty()) return "secret name cannot be empty";
    if (name.size() > kMaxNameBytes) {
        return "secret name too long (max " + std::to_string(kMaxNameBytes) +
               " characters, so that its file and the temporary file written before it fit the "
               "255-byte limit of a file name)";
    }
    for (size_t i = 0; i < name.size();) {
        auto r = text::decodeRune(std::string_view(name).substr(i));
        size_t len = r.size == 0 ? 1 : r.size;
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool ok = len == 1 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_');
        if (!ok) {
            return "secret name " + text::quote(name) + " contains invalid character " +
                   text::quote(name.substr(i, len)) + " (allowed: a-z, 0-9, -, ., _)";
        }
        i += len;
    }
    if (name[0] == '.' || name[0] == '-') return "secret name cannot start with '.' or '-'";
    return std::nullopt;
}

}  // namespace

void validateSecretName(const std::string& name) {
    if (auto fault = secretNameFault(name)) throw Error(*fault);
}

bool isSecretName(const std::string& name) { return !secretNameFault(name); }

namespace {

using json::Empty;

constinit const json::Record<SecretMetadata> kSecretsSecret([] {
    return json::Record<SecretMetadata>::table({
        {"name", &SecretMetadata::name},
        {"created_at", &SecretMetadata::created_at},
        {"updated_at", &SecretMetadata::updated_at},
        {"size", &SecretMetadata::size},
    });
});

constinit const json::Record<SecretInjection> kSecretsInjection([] {
    return json::Record<SecretInjection>::table({
        {"secret_name", &SecretInjection::secret_name},
        {"container_name", &SecretInjection::container_name},
        {"mode", &SecretInjection::mode},
        {"env_var", &SecretInjection::env_var, Empty::Omit},
        {"file_path", &SecretInjection::file_path, Empty::Omit},
    });
});

// Empty lists are written as null, as the file has always held them.
constinit const json::Record<MetadataFile> kSecretsMetadata([] {
    return json::Record<MetadataFile>::table({
        {"secrets", &MetadataFile::secrets, kSecretsSecret, Empty::Null},
        {"injections", &MetadataFile::injections, kSecretsInjection, Empty::Null},
    });
});

}  // namespace

MetadataFile parseMetadata(const std::string& text) {
    return withContext("parse secrets metadata", [&] {
        auto j = json::parse(text);
        if (!j.is_object()) throw Error("expected a JSON object");
        return kSecretsMetadata.decode(j);
    });
}

std::string encodeMetadata(const MetadataFile& m) { return kSecretsMetadata.dump(m); }

Store::Store(std::string dir, std::string keyDir) : dir_(std::move(dir)), keyDir_(std::move(keyDir)) {}

std::string Store::path(const std::string& name) const { return fs::join(dir_, name + ".age"); }

MetadataFile Store::loadMetadata() const {
    auto data = fs::readFileCappedIfExists(fs::join(dir_, kMetadataName), fs::kMaxStateFile);
    if (!data) return {};
    return parseMetadata(*data);
}

void Store::saveMetadata(const MetadataFile& m) const {
    fs::writeFileAtomic(fs::join(dir_, kMetadataName), encodeMetadata(m), 0600);
}

void Store::Create(const std::string& name, const std::string& value) {
    validateSecretName(name);
    withContext<Error>("create secrets dir", [&] { fs::mkdirAll(dir_, 0700); });
    UniqueFd lock = fs::lockFile(fs::join(dir_, kLockName));
    // Read first: a metadata file that cannot be parsed stops the create
    // before anything is written, so no row it holds is lost.
    MetadataFile m = loadMetadata();
    std::vector<std::string> recipients;
    try {
        recipients = encryption::BuildRecipients(keyDir_);
    } catch (const std::exception&) {
        // The one message for keys that cannot be used, as the command has always said; the cause
        // (a missing or unreadable cdn.pub) is left out.
        throw Error("secret create: encryption keys not initialized. Run: zaro security keys init");
    }
    std::string cipher = withContext([&] { return "secret create " + name + ": encrypt"; }, [&] {
        return encryption::Encrypt(value, recipients);
    });
    withContext([&] { return "secret create " + name + ": write"; }, [&] {
        fs::writeFileAtomic(path(name), cipher, 0600);
    });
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
    std::optional<std::string> cipher = withContext<Error>([&] { return "secret get " + name; }, [&] {
        return fs::readFileCappedIfExists(path(name), kMaxSecretFile);
    });
    if (!cipher) throw Error("secret " + text::quote(name) + " not found");
    return withContext([&] { return "secret get " + name + ": decrypt"; }, [&] {
        return encryption::Decrypt(*cipher, fs::join(keyDir_, "cdn.key"));
    });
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
        // The secret is gone; metadata that cannot be read is never rewritten without its rows.
        return;
    }
    std::erase_if(m.secrets, [&](const auto& s) { return s.name == name; });
    std::erase_if(m.injections, [&](const auto& i) { return i.secret_name == name; });
    saveMetadata(m);
}

bool Store::Exists(const std::string& name) const {
    // A name no secret may have names none that exists.
    if (!isSecretName(name)) return false;
    struct stat st;
    return ::stat(path(name).c_str(), &st) == 0;
}

std::vector<SecretMetadata> Store::List() const {
    try {
        return loadMetadata().secrets;
    } catch (const std::exception&) {
        // Metadata that cannot be read lists no secrets; a create reports it.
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
