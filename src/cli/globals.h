#pragma once
// The values of the global flags, set once while the command line is parsed
// and only read afterwards. Domain modules never read these: the command
// layer passes what they need.
#include <cstdint>
#include <string>

namespace zaro::cli {

struct GlobalFlags {
    std::string cfgFile;               // --config
    std::string outputFormat = "table"; // -o/--output
    bool noColor = false;              // --no-color
    bool quiet = false;                // -q/--quiet
    bool debug = false;                // --debug (accepted, changes nothing)
    int64_t timeout = 30;              // --timeout (accepted, changes nothing)
    std::string backendFlag;           // --backend
};

GlobalFlags& globals();

}  // namespace zaro::cli
