#pragma once
// Whole files a test wrote or a fixture holds, read through the program's
// one capped reader.
#include <string>

#include "base/fs.h"

namespace zaro::test {

inline std::string fileText(const std::string& path) { return fs::readFileCapped(path, std::size_t(1) << 30); }

}  // namespace zaro::test
