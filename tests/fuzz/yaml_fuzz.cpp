// The YAML reader on any text: it must refuse or read, quickly (aliases,
// nesting and repeated keys are bounded), and what it reads the writer
// must write in a form the reader takes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/yaml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    zaro::Value value;
    try {
        value = zaro::yaml::toValue(zaro::yaml::parse(text));
    } catch (const zaro::Error&) {
        return 0;
    }
    const std::string written = zaro::yaml::emit(value, 4);
    try {
        zaro::yaml::parse(written);
    } catch (const zaro::Error&) {
        __builtin_trap();
    }
    return 0;
}
