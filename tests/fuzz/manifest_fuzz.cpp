// The store manifest decoder on any bytes; what it accepts encodes and
// decodes to the same manifest, and a bound on the entries refuses the text
// or reads the same manifest, never a part of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "storage/cas.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    zaro::storage::BlobManifest m;
    try {
        m = zaro::storage::decodeManifest(bytes);
    } catch (const zaro::Error&) {
        return 0;
    }
    const zaro::storage::BlobManifest again = zaro::storage::decodeManifest(zaro::storage::encodeManifest(m));
    if (again.Name != m.Name || again.CreatedAt != m.CreatedAt || again.Objects != m.Objects) __builtin_trap();
    try {
        const zaro::storage::BlobManifest bounded = zaro::storage::decodeManifest(bytes, 2);
        if (bounded.Name != m.Name || bounded.CreatedAt != m.CreatedAt || bounded.Objects != m.Objects) __builtin_trap();
    } catch (const zaro::Error&) {
        // More than two entries listed, repeats included.
    }
    return 0;
}
