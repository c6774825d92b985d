#pragma once
// Locks on a descriptor the caller already holds; base/fs opens by path
// and uses these itself.
#include <string>

namespace zaro::fs {

// The wait of lockFile on a descriptor the caller opened (a file locked by
// itself, such as one appended to); path names it in the error.
void lockDescriptor(int fd, const std::string& path, bool exclusive = true);

}  // namespace zaro::fs
