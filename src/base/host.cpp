#include "base/host.h"

#include <unistd.h>

namespace zaro::host {

std::string name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
}

}  // namespace zaro::host
