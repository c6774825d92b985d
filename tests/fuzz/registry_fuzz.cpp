// What registry clients send: repository names, digests, tags and upload ids
// that become paths, manifest bodies, tag indexes read back from disk, Basic
// credentials and bearer tokens. The first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "registry/registry.h"

namespace r = zaro::registry;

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
            (void)r::registryDetectManifestType(in);
            (void)r::registryExtractBlobDigests(in);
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
