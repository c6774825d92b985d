#pragma once
// Workload creation: flags and an optional manifest become a registered
// workload with its root filesystem and a prepared backend.
#include <ostream>
#include <string>

#include "storage/cas.h"
#include "workload/paint.h"

namespace zaro::workload {

struct CreateOptions {
    std::string name, mode, manifest, domain, image;
    bool dryRun = false;
    bool requireEnforced = false;
    std::string enforcement;
    std::string verifyKey;
    bool allowUnverified = false;
    Paint paint;
};

void workloadCreateRun(const CreateOptions& o, std::ostream& out);

// Builds the root filesystem of an image in target through the store.
// `hostDirAllowed`: the image text may name a directory anywhere on the host
// (it came from the command line, not from a manifest).
void assembleRootfsFromImage(const std::string& image, const std::string& target, bool hostDirAllowed,
                             std::ostream& out);
std::string resolveImageToCASRef(const storage::CASStore& store, const std::string& image);
std::string resolveImageSourceDir(const std::string& image, bool hostDirAllowed);

}  // namespace zaro::workload
