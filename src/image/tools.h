#pragma once
// The host programs that fill an image directory: debootstrap for a pulled
// or built base, systemd-nspawn for the build's steps inside the tree, and
// tar for an imported tarball. Results keep the run helpers' form.
#include <ostream>
#include <string>
#include <vector>

#include "base/exec.h"

namespace zaro::image {

// debootstrapArgs run with the terminal attached, after a line
// "  Running: <program> <args>" on out.
exec::RunResult runDebootstrap(const std::string& suite, const std::string& target, const std::string& mirror,
                               std::ostream& out);
// `systemd-nspawn --quiet --keep-unit --directory=<root> -- <command...>`,
// combined output captured.
exec::RunResult runInTree(const std::string& root, const std::vector<std::string>& command);
// `tar xzf <tarball> -C <target>` into an existing directory.
exec::RunResult unpackTarball(const std::string& tarball, const std::string& target);

}  // namespace zaro::image
