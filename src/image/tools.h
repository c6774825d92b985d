#pragma once
// The host programs that fill an image directory: debootstrap for a pulled
// or built base, systemd-nspawn for the build's steps inside the tree.
// Results keep the run helpers' form.
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::image {

// The most a debootstrap run may take: a minimal base over a slow link
// takes minutes; a mirror that accepts and never answers would hold wget
// for hours.
inline constexpr std::chrono::seconds kDebootstrapTimeLimit = std::chrono::minutes(30);

// debootstrapArgs run with the terminal attached, after a line
// "  Running: <program> <args>" on out, through runTied. `heldFd` (when not
// -1) is handed on as descriptor 3, so a lock on the target stays held as
// long as anything of the run lives.
exec::RunResult runDebootstrap(const std::string& suite, const std::string& target, const std::string& mirror,
                               std::ostream& out, int heldFd = -1,
                               std::chrono::seconds limit = kDebootstrapTimeLimit);
// A program run with the terminal attached that ends with this command and
// within `limit`: it runs under timeout(1) in a PID namespace of its own, so
// when this process dies (kill -9 included) or the limit passes, everything
// it started ends too, a descendant that left for a session of its own
// included, and with it any hold on heldFd. A run stopped at the limit fails
// with "timed out after <limit>".
exec::RunResult runTied(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::seconds limit, int heldFd = -1);
// `systemd-nspawn --quiet --keep-unit --directory=<root> -- <command...>`,
// combined output captured.
exec::RunResult runInTree(const std::string& root, const std::vector<std::string>& command);

}  // namespace zaro::image
