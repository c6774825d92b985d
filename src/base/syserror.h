#pragma once
// Errors from system calls, worded like the Go runtime's: "open /x: no such
// file or directory".
#include <string>
#include <string_view>

#include "base/error.h"

namespace zaro {

// The lower-case text of an errno value ("permission denied").
std::string errnoText(int err);
// "<op> <path>: <errno text>".
Error pathError(std::string_view op, std::string_view path, int err);
// "<op>: <errno text>".
Error sysError(std::string_view op, int err);

}  // namespace zaro
