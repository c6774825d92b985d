/*
 * Validates memory and CPU limits as strings and throws Error on a bad one; nothing is converted
 * for the caller, who keeps the original text.
 */
#include "validate/limits.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"

namespace zaro::validate {

namespace {

bool allDigits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The byte count of a digits-and-suffix size; nullopt past 64 bits.
std::optional<uint64_t> byteCount(const std::string& digits, char suffix) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t n = 0;
    for (char c : digits) {
        auto d = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so n * 10 + d can never wrap.
        if (n > (kMax - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    auto exp = std::string("KMGTPE").find(suffix);
    // K multiplies once, M twice, up to E six times. Without a suffix exp is npos, and only the
    // suffix test keeps the loop from running. "15E" fits, but "16E" is 2^64 and stops at the last
    // step.
    for (size_t i = 0; suffix && i <= exp; ++i) {
        if (n > kMax / 1024) return std::nullopt;
        n *= 1024;
    }
    return n;
}

}  // namespace

void checkMemorySize(const std::string& value) {
    std::string number = value;
    char suffix = 0;
    if (!number.empty() && std::string("KMGTPE").find(number.back()) != std::string::npos) {
        suffix = number.back();
        number.pop_back();
    }
    // "M" alone leaves no digits and fails here, as do "", "-1" and the lower-case "512k".
    if (!allDigits(number)) {
        throw Error(fmt::format("invalid memory limit {}: must be a size such as 512M or 2G", text::quote(value)));
    }
    auto bytes = byteCount(number, suffix);
    if (!bytes) throw Error(fmt::format("invalid memory limit {}: larger than 64 bits", text::quote(value)));
    if (*bytes == 0) throw Error(fmt::format("invalid memory limit {}: must be more than zero", text::quote(value)));
}

void checkCpuPercent(const std::string& value) {
    // "000" is refused as zero, while "050" passes. Nine digits at most keep the number within a
    // 32-bit int.
    if (!allDigits(value) || value.find_first_not_of('0') == std::string::npos || value.size() > 9) {
        throw Error(fmt::format("invalid CPU quota {}: must be a whole number of percent such as 50 or 200",
                                text::quote(value)));
    }
}

}  // namespace zaro::validate
