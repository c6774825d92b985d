#include "deploy/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "unitctl/unitctl.h"

namespace zaro::deploy {

void appendFile(const std::string& path, std::string_view data) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw pathError("open", path, errno);
    fs::writeAll(fd.get(), data, path);
}

void runSystemctl(const std::string& verb, const std::string& unit,
                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    exec::ExecOptions opts;
    opts.deadline = deadline;
    auto r = unitctl::systemctl({verb, unit}, opts);
    if (!r.ok()) throw Error(*r.error);
}

}  // namespace zaro::deploy
