#pragma once
// Helpers the deploy and health groups share.
#include <string>

namespace zaro::cmd {

// A table cell coloured by `color` for the terminal, plain under -o json|yaml:
// data output never carries colour codes.
std::string cellColor(std::string (*color)(const std::string&), const std::string& text);

}  // namespace zaro::cmd
