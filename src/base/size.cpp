/*
 * Turns byte counts into short text and size text back into byte counts, keeping no state between
 * calls. The formatters pick a unit by magnitude and round only when printing. The parser stays in
 * integers, splitting digits from suffix, and returns nothing where the result would overflow.
 */
#include "base/size.h"

#include <cctype>
#include <cstdio>
#include <cstring>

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
    // At most five passes run, even for INT64_MAX, so exp stays within the six unit letters.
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

std::optional<int64_t> parseSize(const std::string& size) {
    size_t i = 0;
    while (i < size.size() && size[i] >= '0' && size[i] <= '9') ++i;
    // Eighteen digits, leading zeros included, always fit int64_t, so stoll cannot throw.
    if (i == 0 || i > 18) return std::nullopt;
    int64_t n = std::stoll(size.substr(0, i));
    std::string suffix = size.substr(i);
    static const char* const kUnits = "KMGTPE";
    int64_t mult = 1;
    if (!suffix.empty()) {
        const char* pos = std::strchr(kUnits, std::toupper(static_cast<unsigned char>(suffix[0])));
        // strchr also matches the terminating NUL, so a suffix starting with a NUL byte needs its
        // own test.
        if (!pos || suffix[0] == '\0') return std::nullopt;
        int power = static_cast<int>(pos - kUnits) + 1;
        int64_t base;
        std::string rest = suffix.substr(1);
        if (rest.empty() || rest == "iB") {
            base = 1024;
        } else if (rest == "B") {
            base = 1000;
        } else {
            return std::nullopt;
        }
        for (int k = 0; k < power; ++k) {
            if (mult > INT64_MAX / base) return std::nullopt;
            mult *= base;
        }
    }
    // For "8E", INT64_MAX / 8 is 2^60 - 1, below the mult of 2^60, so it yields none; zero skips
    // the division.
    if (n != 0 && mult > INT64_MAX / n) return std::nullopt;
    return n * mult;
}

}  // namespace zaro
