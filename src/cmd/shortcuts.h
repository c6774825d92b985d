#pragma once
// The top-level shortcuts (get, describe, delete, ssh, exec, run, status,
// connect, version). They find their targets by path in the built tree, so a
// target group needs no export, and the pieces that read argv are here for
// their tests.
#include <string>
#include <vector>

#include "cmd/container.h"

namespace zaro::cmd {

// What `exec` makes of its words: the container name and the command.
struct ExecLine {
    std::string name;
    std::vector<std::string> command;
};
ExecLine parseExecLine(const std::vector<std::string>& args);

// The values of the `run` flags.
struct RunFlags {
    std::string name;
    std::vector<std::string> ports;
    std::vector<std::string> volumes;
    std::vector<std::string> env;
    std::string memory;
    std::string cpus;
};

// The container name `run` derives from an image reference: the part after
// the last '/', cut before its first ':'.
std::string containerNameFromImage(const std::string& image);

// The `container create` settings `run` fills from its flags and arguments
// (the image, then the command words); the network keeps `base`'s value.
ContainerCreateFlags runCreateSettings(const RunFlags& flags, const std::vector<std::string>& args,
                                       ContainerCreateFlags base);

}  // namespace zaro::cmd
