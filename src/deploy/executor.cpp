#include "deploy/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <fmt/format.h>

#include "backend/paths.h"
#include "backend/systemd.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/staging.h"
#include "base/syserror.h"
#include "base/text.h"
#include "deploy/io.h"
#include "storage/cas.h"
#include "storage/davuror.h"
#include "storage/paths.h"
#include "unitctl/unitctl.h"
#include "validate/name.h"

namespace zaro::deploy {

namespace {

// The container's directory, opened without following a link in its place.
UniqueFd openContainerDir(const std::string& base, const std::string& name) {
    validate::WorkloadName(name);
    std::string path = fs::join(base, name);
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd) throw pathError("open", base, errno);
    UniqueFd fd(::openat(baseFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw pathError("open", path, errno);
    return fd;
}

// Replaces the reference file by a new file renamed over it: a link or any
// other entry the guest put in its place is replaced, never written through.
void writeRefFile(const std::string& base, const std::string& name, const std::string& ref) {
    UniqueFd dir = openContainerDir(base, name);
    std::string path = fs::join(base, name, kRefFileName);
    std::string tmpName = std::string(kRefFileName) + ".tmp-" + crypto::hexEncode(crypto::randomBytes(6));
    std::string tmpPath = fs::join(base, name, tmpName);
    try {
        UniqueFd fd(::openat(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) throw pathError("open", tmpPath, errno);
        fs::writeAll(fd.get(), ref, tmpPath);
        if (::fchmod(fd.get(), 0644) != 0) throw pathError("chmod", tmpPath, errno);
        if (::fsync(fd.get()) != 0) throw pathError("sync", tmpPath, errno);
        if (::renameat(dir.get(), tmpName.c_str(), dir.get(), kRefFileName) != 0) {
            throw pathError("rename", path, errno);
        }
    } catch (const Error&) {
        ::unlinkat(dir.get(), tmpName.c_str(), 0);
        throw;
    }
}

std::string readRefFile(const std::string& base, const std::string& name) {
    UniqueFd dir = openContainerDir(base, name);
    UniqueFd fd(::openat(dir.get(), kRefFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw sysError("open", errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Error("not a regular file");
    std::string data;
    char buf[1024];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw sysError("read", errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxRefSize) throw Error("reference file too large");
    }
    return text::trimSpace(data);
}

}  // namespace

std::string zaroContainerUnit(const std::string& name) { return "zaro-container@" + name + ".service"; }

bool isInstanceName(std::string_view target, std::string_view name) {
    if (!text::startsWith(name, target)) return false;
    std::string_view rest = name.substr(target.size());
    if (rest.empty()) return true;
    // web-2 and web2 are instances of web; web-db and web-canary are other
    // containers that merely share the prefix.
    if (rest[0] == '-') rest.remove_prefix(1);
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<Instance> SystemExecutor::ListInstances(const std::string& target) {
    validate::WorkloadName(target);
    std::vector<Instance> out;
    UniqueFd baseFd(::open(ContainerBaseDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd) {
        if (errno == ENOENT) return out;
        throw Error::wrap("list instances", pathError("open", ContainerBaseDir, errno));
    }
    UniqueDir d = UniqueDir::fromFd(baseFd.get());
    if (!d) throw Error::wrap("list instances", pathError("open", ContainerBaseDir, errno));
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (!isInstanceName(target, name)) continue;
        try {
            validate::WorkloadName(name);
        } catch (const Error&) {
            // Not a name an instance of ours can have.
            continue;
        }
        struct stat st {};
        if (::fstatat(baseFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back(Instance{.Name = std::move(n), .Image = "", .Status = "unknown"});
    return out;
}

std::string SystemExecutor::GetInstanceImage(const std::string& name) {
    try {
        return readRefFile(ContainerBaseDir, name);
    } catch (const Error&) {
        throw Error("no CAS ref found for instance " + name);
    }
}

void SystemExecutor::UpdateInstanceImage(const std::string& name, const std::string& ref) {
    validate::WorkloadName(name);
    try {
        runSystemctl("stop", zaroContainerUnit(name));
    } catch (const Error&) {
        // A unit that is not running needs no stop; the removal below goes on.
    }
    withContext<Error>("failed to write CAS ref", [&] { writeRefFile(ContainerBaseDir, name, ref); });
}

void SystemExecutor::removeInstanceImage(const std::string& name) {
    UniqueFd dir = openContainerDir(ContainerBaseDir, name);
    if (::unlinkat(dir.get(), kRefFileName, 0) != 0 && errno != ENOENT) {
        throw pathError("remove", fs::join(ContainerBaseDir, name, kRefFileName), errno);
    }
}

void SystemExecutor::StartInstance(const std::string& name) {
    validate::WorkloadName(name);
    // Deploys and their rollbacks restart units in quick runs; without the
    // reset, systemd's start limit refuses the later starts of one unit.
    unitctl::startAfresh(zaroContainerUnit(name));
}

void SystemExecutor::StopInstance(const std::string& name) {
    validate::WorkloadName(name);
    runSystemctl("stop", zaroContainerUnit(name));
}

void SystemExecutor::UpdateTrafficWeight(const std::string& target, const std::string& canary, int64_t percent) {
    // Both become part of a line of a colon-separated file.
    validate::WorkloadName(target);
    validate::WorkloadName(canary);
    appendFile(fs::join(ContainerBaseDir, kTrafficWeightsFile), fmt::format("{}:{}:{}\n", target, canary, percent));
}

void SystemExecutor::CreateInstance(const std::string& name, const std::string& ref) {
    validate::WorkloadName(name);
    // The backend makes containers in its own fixed place only.
    if (fs::clean(ContainerBaseDir) != backend::kContainerBaseDir) {
        throw Error(fmt::format("containers are made only in {}", backend::kContainerBaseDir));
    }
    auto store = storage::NewCASStore(CASBaseDir);
    storage::BlobManifest manifest;
    manifest = withContext([&] { return fmt::format("store reference {} names no manifest", text::quote(ref)); },
                           [&] { return store.LoadManifest(ref); });
    // The tree is assembled aside and copied in by the backend: the guest
    // must never hold hard links to the store's objects. One staging place
    // per instance, under its lock: what a killed deploy left there goes
    // with the next create of the instance, and always with this one.
    std::ostringstream quiet;
    backend::SystemdBackend backend(quiet, quiet);
    withContext([&] { return fmt::format("create container {}", name); }, [&] {
        // The name passed the name rule above.
        // The tree holds the image's set-id programs: root's alone.
        fs::mkdirPrivate(storage::kDavuRorDir);
        fs::TreeCreation assembly(storage::kDavuRorDir, "deploy-" + name, +[](const std::string&) {});
        storage::NewDavuRor(store, storage::kDavuRorDir).Assemble(manifest, assembly.staging());
        backend.Create(backend::CreateOptions{.Name = name, .Image = assembly.staging()});
    });
    withContext<Error>("failed to write CAS ref", [&] { writeRefFile(ContainerBaseDir, name, ref); });
}

void SystemExecutor::DeleteInstance(const std::string& name) {
    std::ostringstream quiet;
    backend::SystemdBackend(quiet, quiet).Delete(name, true);
}

}  // namespace zaro::deploy
