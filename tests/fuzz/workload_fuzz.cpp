// Workload manifests arrive from users and bundles: the hand-read TOML subset,
// the validation rules and the dry-run report must take any bytes without
// crashing, and what validates yields a registry entry.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/error.h"
#include "workload/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const auto m = zaro::workload::ParseManifestData(text);
        const auto problems = zaro::workload::ValidateManifest(m);
        std::ostringstream out;
        zaro::workload::PrintManifestDryRun(m, out);
        if (problems.empty()) (void)zaro::workload::ManifestToWorkloadEntry(m);
    } catch (const zaro::Error&) {
    }
    return 0;
}
