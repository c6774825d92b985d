/*
 * Shares one set of flag values across the program.
 */
#include "cli/globals.h"

namespace zaro::cli {

// Built on first call, so static initialization order cannot matter.
GlobalFlags& globals() {
    static GlobalFlags g;
    return g;
}

}  // namespace zaro::cli
