#include "base/size.h"

#include <cstdio>

namespace zaro {

std::string formatBytes(int64_t n) {
    char buf[64];
    if (n < 1024) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
        return buf;
    }
    // The unit is chosen on whole shifts, before rounding: 1048575 is 1024.0 KiB.
    uint64_t div = 1024;
    int exp = 0;
    for (uint64_t q = static_cast<uint64_t>(n) >> 10; q >= 1024; q >>= 10) {
        div *= 1024;
        ++exp;
    }
    std::snprintf(buf, sizeof buf, "%.1f %ciB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
    return buf;
}

std::string formatSize(int64_t n) {
    char buf[64];
    const double d = static_cast<double>(n);
    if (n >= (int64_t{1} << 30)) {
        std::snprintf(buf, sizeof buf, "%.1f GB", d / static_cast<double>(int64_t{1} << 30));
    } else if (n >= (int64_t{1} << 20)) {
        std::snprintf(buf, sizeof buf, "%.1f MB", d / static_cast<double>(int64_t{1} << 20));
    } else if (n < 1024) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f KB", d / 1024.0);
    }
    return buf;
}

}  // namespace zaro
