#pragma once
// The secrets store: one age-encrypted file per secret beside metadata.json,
// which lists the secrets (times, sizes) and the recorded injections. Every
// rewrite of metadata.json holds the store's lock from read to rename.
#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace zaro::secrets {

inline constexpr const char* kSecretsDir = "/etc/zaro/secrets";

struct SecretMetadata {
    std::string name;
    time::Time created_at, updated_at;
    int64_t size = 0;
};

struct SecretInjection {
    std::string secret_name, container_name, mode, env_var, file_path;
};

struct MetadataFile {
    std::vector<SecretMetadata> secrets;
    std::vector<SecretInjection> injections;
};

// Throws the name rule's message for a name that breaks it.
void validateSecretName(const std::string& name);
// Whether validateSecretName takes `name`.
bool isSecretName(const std::string& name);

class Store {
public:
    // keyDir: where the age key files are (the host's /etc/zaro/encryption).
    explicit Store(std::string dir = kSecretsDir, std::string keyDir = "/etc/zaro/encryption");

    void Create(const std::string& name, const std::string& value);
    std::string Get(const std::string& name) const;
    void Delete(const std::string& name);
    bool Exists(const std::string& name) const;
    // Empty when the file is missing, unreadable or unparsable.
    std::vector<SecretMetadata> List() const;
    void AddInjection(const std::string& secret, const std::string& container, const std::string& mode,
                      const std::string& envVar, const std::string& filePath);

    // Throws "parse secrets metadata: ..." for a file that is not such JSON;
    // a missing file gives an empty one, other read errors come unchanged.
    MetadataFile loadMetadata() const;
    void saveMetadata(const MetadataFile& m) const;

private:
    std::string dir_, keyDir_;
    std::string path(const std::string& name) const;
};

MetadataFile parseMetadata(const std::string& text);
std::string encodeMetadata(const MetadataFile& m);

}  // namespace zaro::secrets
