#include "base/syserror.h"

#include <cstring>

namespace zaro {

std::string errnoText(int err) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be buf.
    std::string s = strerror_r(err, buf, sizeof buf);
    // Go's texts are glibc's with a lower-case first letter.
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] = char(s[0] - 'A' + 'a');
    return s;
}

Error pathError(std::string_view op, std::string_view path, int err) {
    return Error(std::string(op) + " " + std::string(path) + ": " + errnoText(err));
}

Error sysError(std::string_view op, int err) {
    return Error(std::string(op) + ": " + errnoText(err));
}

}  // namespace zaro
