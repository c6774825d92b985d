/*
 * Turns a backend name, or a probe of the host, into a fresh object the caller owns; neither path
 * calls Init.
 */
#include "backend/backend.h"

#include <fmt/format.h>

#include "backend/proot.h"
#include "backend/systemd.h"
#include "base/error.h"
#include "base/text.h"

namespace zaro::backend {

// The match is exact and case-sensitive, so "Systemd" or an empty name throws too.
std::unique_ptr<ContainerBackend> GetBackend(const std::string& name) {
    if (name == "systemd") return std::make_unique<SystemdBackend>();
    if (name == "proot") return std::make_unique<ProotBackend>();
    throw Error(fmt::format("unknown backend: {} (available: {})", text::quote(name),
                            text::formatList(std::vector<std::string>{"proot", "systemd"})));
}

std::unique_ptr<ContainerBackend> DetectBackend() {
    std::unique_ptr<ContainerBackend> systemd = std::make_unique<SystemdBackend>();
    if (systemd->Available()) return systemd;
    std::unique_ptr<ContainerBackend> proot = std::make_unique<ProotBackend>();
    if (proot->Available()) return proot;
    // Reached when both probes fail: the result is non-null yet unavailable, so getting one proves
    // nothing about the host.
    return systemd;
}

}  // namespace zaro::backend
