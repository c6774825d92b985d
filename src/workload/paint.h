#pragma once
// The colours of what the workload module prints, given by the command layer
// (which reads --no-color and the terminal): the domain never includes cli/.
#include "base/terminal.h"

namespace zaro::workload {

struct Paint {
    using Fn = terminal::Styled (*)(const terminal::Styled&);
    static terminal::Styled plain(const terminal::Styled& s) { return s; }
    Fn red = plain, yellow = plain, green = plain, bold = plain;
};

}  // namespace zaro::workload
