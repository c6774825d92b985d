// Sizes and limits from the command line: the first byte picks the parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "storage/cas.h"
#include "validate/limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        switch (data[0] % 3) {
        case 0: zaro::storage::ParseSize(text); break;
        case 1: zaro::validate::checkMemorySize(text); break;
        default: zaro::validate::checkCpuPercent(text); break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
