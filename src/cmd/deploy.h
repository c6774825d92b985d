#pragma once
// Helpers the deploy and health groups share.
#include <string>

#include "base/time.h"

namespace zaro::cmd {

// A table cell coloured by `color` for the terminal, plain under -o json|yaml:
// data output never carries colour codes.
// The time since t, cut to whole seconds, as "1m5s ago".
std::string agoText(const time::Time& t);

}  // namespace zaro::cmd
