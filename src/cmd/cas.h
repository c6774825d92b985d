#pragma once
// Pieces shared by the cas command files.
#include <cstdint>
#include <string>

#include "cli/command.h"

namespace zaro::cmd {

// One line of a size distribution: label, count, percentage and a cyan bar.
void printDistBar(const std::string& label, int64_t count, int64_t total);
// "%s" of a digest cut to n characters (whole when shorter).
std::string shortDigest(const std::string& d, size_t n);
// An age cut to whole hours, as a duration text ("72h0m0s", "0s").
std::string hoursAge(int64_t seconds);

void addCasAnalyticsCommands(cli::Command& cas);
// pull and push, and sync: the transfers to and from the CDN.
void addCasPullPushCommands(cli::Command& cas);
void addCasSyncCommand(cli::Command& cas);

}  // namespace zaro::cmd
