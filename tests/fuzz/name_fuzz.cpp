// The checks that stand between outside names and paths: the first byte
// picks the check. A name a check accepts stays one component beneath its base.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "image/store.h"
#include "storage/cas.h"
#include "validate/name.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string name(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0:
            zaro::validate::WorkloadName(name);
            if (!zaro::fs::safeComponent(name)) __builtin_trap();
            break;
        case 1:
            zaro::storage::checkManifestName(name);
            if (!zaro::fs::safeComponent(name)) __builtin_trap();
            break;
        case 2: {
            zaro::image::checkReference(name);
            const std::string dir = zaro::image::fullDirIn("/var/lib/zaro/images", name);
            if (!zaro::fs::isBeneath("/var/lib/zaro/images", dir) || dir == "/var/lib/zaro/images") __builtin_trap();
            break;
        }
        default:
            zaro::fs::joinBeneath("/base", name);
            break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
