#include "validate/limits.h"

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

}  // namespace

void MemorySize(const std::string& value) {
    std::string number = value;
    if (!number.empty() && std::string("KMGTPE").find(number.back()) != std::string::npos) number.pop_back();
    if (!allDigits(number)) {
        throw Error(fmt::format("invalid memory limit {}: must be a size such as 512M or 2G", text::quote(value)));
    }
}

void CPUPercent(const std::string& value) {
    if (!allDigits(value) || value.find_first_not_of('0') == std::string::npos || value.size() > 9) {
        throw Error(fmt::format("invalid CPU quota {}: must be a whole number of percent such as 50 or 200",
                                text::quote(value)));
    }
}

}  // namespace zaro::validate
