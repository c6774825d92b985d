/*
 * Keeps the backend factories by name and makes a backend from them, either the one asked for or
 * the first that reports itself available. A lookup sees only what was registered before it, so
 * registerBuiltins has to run first for the built-in ones to be found.
 */
#include <map>

#include <fmt/format.h>

#include "backend/backend.h"
#include "backend/proot.h"
#include "backend/systemd.h"
#include "base/error.h"
#include "base/text.h"

namespace zaro::backend {

namespace {

// Filled at start-up and read afterwards, on the command's only thread.
struct Registry {
    std::map<std::string, Factory> factories;
    // Names in order of registration, which is the order of preference; the map alone would sort
    // them by name.
    std::vector<std::string> order;
};

Registry& registry() {
    // Built on first use, so a Register call made during static initialisation finds it ready.
    static Registry r;
    return r;
}

}  // namespace

void Register(const std::string& name, Factory factory) {
    auto& r = registry();
    r.factories[name] = std::move(factory);
    r.order.push_back(name);
}

std::unique_ptr<ContainerBackend> DetectBackend() {
    auto& r = registry();
    for (const auto& name : r.order) {
        auto it = r.factories.find(name);
        if (it == r.factories.end()) continue;
        auto b = it->second();
        if (b && b->Available()) return b;
    }
    // With none available, the first registered backend is returned all the same, so a result does
    // not prove that it can run here. Null comes back when nothing is registered.
    if (r.order.empty()) return nullptr;
    return r.factories.at(r.order.front())();
}

// Unlike DetectBackend, this does not ask whether the backend is available.
std::unique_ptr<ContainerBackend> GetBackend(const std::string& name) {
    auto& r = registry();
    auto it = r.factories.find(name);
    if (it != r.factories.end()) return it->second();
    std::vector<std::string> names;
    for (const auto& [n, f] : r.factories) names.push_back(n);
    throw Error(fmt::format("unknown backend: {} (available: {})", text::quote(name), text::formatList(names)));
}

void registerBuiltins() {
    static bool done = false;
    if (done) return;
    done = true;
    // Registered before proot, so DetectBackend prefers systemd where both are available.
    Register("systemd", [] { return std::make_unique<SystemdBackend>(); });
    Register("proot", [] { return std::make_unique<ProotBackend>(); });
}

}  // namespace zaro::backend
