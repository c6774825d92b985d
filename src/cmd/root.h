#pragma once
#include "cli/command.h"

namespace zaro::cmd {

extern const char* const Version;
extern const char* const BuildDate;
extern const char* const GitCommit;

// Builds the whole command tree. Cheap: no file or network access.
std::unique_ptr<cli::Command> buildRootCommand();

// The grouped help of the root command.
std::string buildRootUsage(cli::Command& root);

// The program entry: builds the tree, runs the command, returns the exit status.
int Main(int argc, char** argv);

}  // namespace zaro::cmd
