/*
 * Asks the kernel for the host name and usable cores, each with a fallback when the call fails.
 */
#include "base/host.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace zaro::host {

std::string name() {
    char buf[256] = {0};
    // A truncated name may come back unterminated; the zeroed last byte, held back here, still
    // ends it.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

std::size_t usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    // hardware_concurrency may return 0 when the count is unknown, so 1 is the floor.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace zaro::host
