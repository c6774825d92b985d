// Durations and times: the first byte picks the parser. A duration that
// parses prints in a form that parses to the same duration.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace time = zaro::time;
    try {
        switch (data[0] % 4) {
        case 0: {
            const time::Duration d = time::parseDuration(text);
            if (time::parseDuration(time::formatDuration(d)) != d) __builtin_trap();
            break;
        }
        case 1: {
            const time::Time t = time::parseRFC3339(text);
            time::formatRFC3339(t);
            time::since(t);
            break;
        }
        case 2: time::parseLocal(text, time::Layout::DateTimeSeconds); break;
        default: time::parseLocal(text, time::Layout::Date); break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
