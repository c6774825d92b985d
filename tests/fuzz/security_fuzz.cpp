// Readers of the security commands' outside input; the first byte picks one.
// Audit lines read the same through the direct reader and the JSON reader;
// secrets metadata and webhook files that parse encode and parse back the same.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "audit/audit.h"
#include "base/error.h"
#include "secrets/secrets.h"
#include "security/luks.h"
#include "security/scanner.h"
#include "webhook/webhook.h"

namespace {

// Feeds arbitrary bytes to the readers and traps when two readings of one input disagree. The
// first byte modulo 7 selects the branch and the rest becomes the text, so a saved input keeps its
// meaning only while the case numbers stay put. A zaro::Error counts as a proper refusal; another
// kind of exception escapes and ends the run.
bool same(const zaro::audit::Entry& a, const zaro::audit::Entry& b) {
    return a.toValue() == b.toValue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    namespace sec = zaro::security;
    try {
        switch (data[0] % 7) {
        case 0: {
            auto a = zaro::audit::parseEntry(text);
            auto b = zaro::audit::parseEntryJson(text);
            // Agreement on refusal is tested first, so both optionals hold an entry by the time
            // they are dereferenced.
            if (a.has_value() != b.has_value() || (a && !same(*a, *b))) __builtin_trap();
            break;
        }
        case 1: {
            std::istringstream in(text);
            sec::parseDpkgStatusReader(in);
            break;
        }
        case 2: {
            std::istringstream in(text);
            sec::parseApkInstalledReader(in);
            break;
        }
        case 3: {
            std::istringstream in(text);
            sec::parseOSRelease(in);
            break;
        }
        case 4: {
            auto m = zaro::secrets::parseMetadata(text);
            auto once = zaro::secrets::encodeMetadata(m);
            // The first encoding is the reference, not the input, whose spacing may differ:
            // encoding what was just encoded must change nothing.
            if (zaro::secrets::encodeMetadata(zaro::secrets::parseMetadata(once)) != once) __builtin_trap();
            break;
        }
        case 5: {
            auto hooks = zaro::webhook::parseConfig(text);
            auto once = zaro::webhook::encodeConfig(hooks);
            if (zaro::webhook::encodeConfig(zaro::webhook::parseConfig(once)) != once) __builtin_trap();
            break;
        }
        default:
            // No results are compared here; these readers need only return or throw zaro::Error.
            sec::parseDMSetupLine(text);
            sec::parseLsblkJSON(text);
            sec::parseRpmOutput(text);
            break;
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
