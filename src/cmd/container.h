#pragma once
// The container command group, and the pieces other groups reuse: the
// backend choice for one invocation, the name check, and the handlers the
// shortcuts (run, get, describe, delete, exec) call directly.
#include <memory>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/systemd.h"
#include "cli/command.h"

namespace zaro::cmd {

// The values of the `container create` flags; the `run` shortcut fills them
// itself and then calls containerCreateRun.
struct ContainerCreateFlags {
    std::string name;
    std::string image;
    bool start = false;
    std::string memory;
    std::string cpu;
    std::vector<std::string> volumes;
    std::vector<std::string> env;
    std::string network = "zarobr0";
};
ContainerCreateFlags& containerCreateFlags();

// The value of `container delete --force`; the `delete` shortcut leaves it
// at its default, so such a delete never forces.
struct ContainerDeleteFlags {
    bool force = false;
};
ContainerDeleteFlags& containerDeleteFlags();

// The backend named by --backend, else the detected one; a proot backend is
// pointed at its data directory first, which fails when that cannot be made.
std::unique_ptr<backend::ContainerBackend> getBackend();
// The systemd-nspawn backend, whichever backend was selected.
std::unique_ptr<backend::SystemdBackend> getSystemdBackend();
// The first argument once it passes the name rule.
std::string validatedName(const std::vector<std::string>& args);

void containerCreateRun(cli::Context& ctx);
void containerExecRun(cli::Context& ctx);
void containerListRun(cli::Context& ctx);
void containerInspectRun(cli::Context& ctx);
void containerDeleteRun(cli::Context& ctx);

}  // namespace zaro::cmd
