// What registry clients send: repository names, digests, tags and upload ids
// that become paths, manifest bodies, tag indexes read back from disk, Basic
// credentials and bearer tokens. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "registry/registry.h"
#include "storage/regmanifest.h"

namespace r = zaro::registry;

namespace {

std::string objectName(std::string d) { return d.rfind("sha256:", 0) == 0 ? d.substr(7) : d; }

// The registry's reading of a manifest over its whole parsed tree; nothing
// for a body json::parse refuses.
std::optional<zaro::storage::RegistryManifest> wholeTreeReading(const std::string& in) {
    nlohmann::json j;
    try {
        j = zaro::json::parse(in);
    } catch (const zaro::Error&) {
        return std::nullopt;
    }
    zaro::storage::RegistryManifest m{"application/vnd.oci.image.manifest.v1+json", {}};
    if (!j.is_object()) return m;
    auto mt = j.find("mediaType"), sv = j.find("schemaVersion");
    if (mt != j.end() && mt->is_string())
        m.type = *mt;
    else if (sv != j.end() && sv->is_number() && sv->get<double>() == 2 && j.contains("manifests"))
        m.type = "application/vnd.oci.image.index.v1+json";
    auto add = [&](const nlohmann::json& d) {
        const auto* s = zaro::json::member(d, "digest");
        if (s && s->is_string()) m.digests.push_back(objectName(*s));
    };
    if (auto c = j.find("config"); c != j.end()) add(*c);
    for (const char* key : {"layers", "manifests"})
        if (auto a = j.find(key); a != j.end() && a->is_array())
            for (const auto& el : *a) add(el);
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 6) {
        case 0:
            // A name that passes stays beneath the repositories, whatever its parts.
            if (r::validName(in)) {
                const std::string p = r::registryManifestPath(in, "sha256:" + std::string(64, 'a'), "/reg");
                if (!zaro::fs::isBeneath("/reg", p) || p.find("/../") != std::string::npos) __builtin_trap();
            }
            break;
        case 1:
            if (r::validDigest(in) && (in.find('/') != std::string::npos || in.find("..") != std::string::npos))
                __builtin_trap();
            if ((r::validTag(in) || r::validUploadId(in)) && !zaro::fs::safeComponent(in)) __builtin_trap();
            break;
        case 2: {
            const auto idx = r::decodeTagIndex(in);
            if (r::decodeTagIndex(r::encodeTagIndex(idx)).Tags != idx.Tags) __builtin_trap();
            break;
        }
        case 3:
            // The reading that keeps only what it reads agrees with one
            // over the whole tree: the same bodies refused, the same type
            // and digests.
            if (auto whole = wholeTreeReading(in); !whole) {
                bool refused = false;
                try {
                    (void)zaro::storage::readRegistryManifest(in, true);
                } catch (const zaro::Error&) {
                    refused = true;
                }
                if (!refused) __builtin_trap();
            } else {
                auto m = zaro::storage::readRegistryManifest(in, true);
                if (m.type != whole->type || m.digests != whole->digests) __builtin_trap();
            }
            break;
        case 4:
            (void)r::registryDecodeBasicAuth(in);
            break;
        default:
            (void)r::registryCheckToken("key", in, true, 1700000000);
            break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
