// Outside archives and kernel settings: the first byte picks the reader.
// 0: the bytes as a tar or tar.gz, listed through the restore filter and the
//    restore check (links followed through the archive's own members): what
//    passes is a relative path inside the platform's trees, never "..".
// 1: a hardening settings text: every accepted key is one sysctl name (no
//    option, no "=", no blank) and no value holds a line break.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "system/system.h"

namespace {

bool inTrees(const std::string& p) {
    for (const char* z : {"etc/zaro", "var/lib/zaro/cas/refs", "var/lib/zaro/state"}) {
        if (p == z || zaro::text::startsWith(p, std::string(z) + "/")) return true;
    }
    return p == "etc/sysctl.d/99-zaro.conf";
}

void listArchive(const std::string& bytes) {
    zaro::UniqueFd fd(::memfd_create("archive", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return;
    zaro::archive::Limits limits;
    limits.maxEntries = 1000;
    limits.maxTotalBytes = 1 << 20;
    // A host with nothing on it: only the archive's members are followed.
    zaro::system::RestoreCheck check("/nonexistent-fuzz-root");
    for (const auto& m : zaro::archive::list("/proc/self/fd/" + std::to_string(fd.get()),
                                             zaro::system::restoreMemberRefusal, limits)) {
        if (!inTrees(m.path) || m.path[0] == '/') __builtin_trap();
        for (const auto& part : zaro::text::split(m.path, "/")) {
            if (part == ".." || part == "." || part.empty()) __builtin_trap();
        }
        check.add(m);
    }
    check.finish();
}

void parseSettings(const std::string& text) {
    for (const auto& s : zaro::system::parseSysctlText(text)) {
        if (s.Key.empty() || s.Key[0] == '-') __builtin_trap();
        for (char c : s.Key) {
            if (c == '=' || c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x20) __builtin_trap();
        }
        for (char c : s.Value) {
            if (c == '\n' || c == '\r') __builtin_trap();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        if (data[0] % 2 == 0) {
            listArchive(rest);
        } else {
            parseSettings(rest);
        }
    } catch (const zaro::Error&) {
    }
    return 0;
}
