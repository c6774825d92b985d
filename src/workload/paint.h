#pragma once
// The colours of what the workload module prints, given by the command layer
// (which reads --no-color and the terminal): the domain never includes cli/.
#include <string>

namespace zaro::workload {

struct Paint {
    using Fn = std::string (*)(const std::string&);
    static std::string plain(const std::string& s) { return s; }
    Fn red = plain, yellow = plain, green = plain, bold = plain;
};

}  // namespace zaro::workload
