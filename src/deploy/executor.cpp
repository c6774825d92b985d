#include "deploy/executor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>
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

// The reference file, looked at before it is opened: a device node, FIFO
// or link the guest put there is never opened. Throws NotRegular for such a node.
struct NotRegular : Error {
    using Error::Error;
};

std::string readRefFile(const std::string& base, const std::string& name) {
    UniqueFd dir = openContainerDir(base, name);
    const std::string path = fs::join(base, name, kRefFileName);
    UniqueFd fd = fs::openRegularAt(dir.get(), kRefFileName, O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        if (errno == ELOOP || errno == EISDIR || errno == ENXIO) throw NotRegular(path + ": not a regular file");
        throw pathError("open", path, errno);
    }
    return text::trimSpace(fs::readOpenFileCapped(fd.get(), path, kMaxRefSize));
}

// The locks of the instances one deploy holds, by name; each is listed in
// the executor's registry while held, so that a delete of the instance can
// remove its lock file under this very lock.
class FlockHold : public InstanceHold {
public:
    explicit FlockHold(std::map<std::string, UniqueFd*>& registry) : registry_(registry) {}
    ~FlockHold() override {
        for (auto& entry : fds_) {
            auto it = registry_.find(entry.first);
            if (it != registry_.end() && it->second == &entry.second) registry_.erase(it);
        }
    }
    FlockHold(const FlockHold&) = delete;
    FlockHold& operator=(const FlockHold&) = delete;
    void add(const std::string& name, UniqueFd fd) {
        auto& held = fds_[name];
        held = std::move(fd);
        registry_[name] = &held;
    }

private:
    std::map<std::string, UniqueFd> fds_;
    std::map<std::string, UniqueFd*>& registry_;
};

// The lines of a text file, one at a time: memory grows with a line, never
// with the file. A line longer than the cap is refused.
void forEachLine(int fd, const std::string& path, const std::function<void(std::string_view)>& fn) {
    constexpr size_t kMaxLine = 4096;
    std::string buf;
    char tmp[16 << 10];
    for (;;) {
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw pathError("read", path, errno);
        }
        if (n == 0) break;
        buf.append(tmp, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
            fn(std::string_view(buf).substr(start, nl + 1 - start));
        }
        buf.erase(0, start);
        if (buf.size() > kMaxLine) throw Error(fmt::format("read {}: a line longer than {} bytes", path, kMaxLine));
    }
    if (!buf.empty()) fn(buf);
}

bool isTrafficLineOf(std::string_view line, const std::string& target, const std::string& canary) {
    return text::startsWith(line, target + ":" + canary + ":");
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
        // Not a name an instance of ours can have.
        if (!validate::isWorkloadName(name)) continue;
        struct stat st {};
        if (::fstatat(baseFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) out.push_back(Instance{.Name = std::move(n), .Image = "", .Status = "unknown"});
    return out;
}

std::string SystemExecutor::GetInstanceImage(const std::string& name) {
    std::string ref;
    try {
        ref = readRefFile(ContainerBaseDir, name);
    } catch (const NotRegular& e) {
        if (onWarning) onWarning(fmt::format("instance {}: {}, not opened; recorded as none", name, e.what()));
        throw Error("no CAS ref found for instance " + name);
    } catch (const Error&) {
        throw Error("no CAS ref found for instance " + name);
    }
    if (ref.empty()) return ref;
    try {
        checkImageRef(ref);
    } catch (const Error& e) {
        if (onWarning) onWarning(fmt::format("instance {}: {}; recorded as none", name, e.what()));
        return "";
    }
    return ref;
}

std::unique_ptr<InstanceHold> SystemExecutor::holdInstances(const std::vector<std::string>& names,
                                                            const std::string& holder, Deadline deadline) {
    using namespace std::chrono;
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    const std::string dir = fs::join(ContainerBaseDir, kDeployLocksDir);
    fs::mkdirPrivate(dir);
    auto hold = std::make_unique<FlockHold>(held_);
    for (const auto& name : sorted) {
        validate::WorkloadName(name);
        const std::string path = fs::join(dir, name + ".lock");
        auto holderOf = [&] {
            // The holder writes its name in the file (below); the directory is root's alone.
            std::optional<std::string> said;
            try {
                said = fs::readFileCappedIfExists(path, 256);
            } catch (const Error&) {
                // Unreadable: named as any other deploy.
            }
            std::string other = said ? text::trimSpace(*said) : "";
            return other.empty() ? std::string("another deploy") : other;
        };
        UniqueFd fd = lockUntil(path, deadline, true, [&] {
            if (onInstanceWait) onInstanceWait(name, holderOf());
        });
        if (!fd) {
            throw Error(fmt::format("instance {} is held by {}; gave up waiting at the deploy's deadline", name,
                                    holderOf()));
        }
        // Who holds it, for the deploys that wait.
        if (::ftruncate(fd.get(), 0) == 0) {
            std::string line = holder + "\n";
            (void)!::pwrite(fd.get(), line.data(), line.size(), 0);
        }
        hold->add(name, std::move(fd));
    }
    return hold;
}

bool SystemExecutor::instanceExists(const std::string& name) {
    validate::WorkloadName(name);
    return fs::lexists(fs::join(ContainerBaseDir, name)) ||
           fs::lexists(backend::SystemdBackend::UnitFilePath(name));
}

bool SystemExecutor::hasTrafficWeight(const std::string& target, const std::string& canary) {
    const std::string path = fs::join(ContainerBaseDir, kTrafficWeightsFile);
    UniqueFd lock = fs::lockFile(path + ".lock");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return false;
        throw pathError("open", path, errno);
    }
    bool found = false;
    forEachLine(fd.get(), path, [&](std::string_view line) { found = found || isTrafficLineOf(line, target, canary); });
    return found;
}

void SystemExecutor::discardCanary(const std::string& target, const std::string& canary) {
    validate::WorkloadName(canary);
    try {
        StopInstance(canary);
    } catch (const Error&) {
        // Not running, or no unit at all: the delete below removes what is there.
    }
    if (instanceExists(canary)) DeleteInstance(canary);
    // A tree a killed create was putting together goes with the name's
    // staging place, under its lock.
    if (fs::isDir(StagingDir)) fs::TreeCreation(StagingDir, "deploy-" + canary, +[](const std::string&) {});
    const std::string path = fs::join(ContainerBaseDir, kTrafficWeightsFile);
    UniqueFd lock = fs::lockFile(path + ".lock");
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return;
        throw pathError("open", path, errno);
    }
    bool any = false;
    forEachLine(fd.get(), path, [&](std::string_view line) { any = any || isTrafficLineOf(line, target, canary); });
    if (!any) return;
    fs::writeFileAtomic(path, 0644, [&](const std::function<void(std::string_view)>& put) {
        UniqueFd in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!in) throw pathError("open", path, errno);
        forEachLine(in.get(), path, [&](std::string_view line) {
            if (!isTrafficLineOf(line, target, canary)) put(line);
        });
    });
}

void SystemExecutor::UpdateInstanceImage(const std::string& name, const std::string& ref) {
    validate::WorkloadName(name);
    try {
        runSystemctl("stop", zaroContainerUnit(name), deadline_);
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
    const std::string unit = zaroContainerUnit(name);
    settled_.erase(name);
    using namespace std::chrono;
    try {
        // Deploys and their rollbacks restart units in quick runs; without the
        // reset, systemd's start limit refuses the later starts of one unit.
        unitctl::startAfresh(unit, deadline_);
        // `systemctl start` returns once the unit's process is forked: one that
        // dies at once (a command that cannot run) was not started.
        auto left = deadline_ ? duration_cast<milliseconds>(*deadline_ - steady_clock::now()) : milliseconds(10000);
        left = std::clamp(left, milliseconds(0), milliseconds(10000));
        try {
            settled_[name] = unitctl::confirmSettled(unit, std::min<milliseconds>(kStartSettle, left), left);
        } catch (const Error& e) {
            std::string reason = unitctl::failureReason(unit, "");
            throw Error(reason.empty() ? e.message() : fmt::format("{} ({})", e.message(), reason));
        }
    } catch (const Error& e) {
        // A start still under way when the time ran out is cancelled, its
        // queued job with it: the unit must not come up later unwatched.
        if (deadline_ && steady_clock::now() >= *deadline_) {
            try {
                unitctl::cancelStart(unit, kCancelLimit);
            } catch (const Error& c) {
                throw Error(fmt::format("{}; the start was not cancelled: {}", e.message(), c.message()));
            }
            throw Error(fmt::format("{}; the start was cancelled", e.message()));
        }
        throw;
    }
}

void SystemExecutor::confirmStarted(const std::string& name) {
    auto it = settled_.find(name);
    if (it == settled_.end()) return;
    unitctl::stillSettled(zaroContainerUnit(name), it->second);
}

void SystemExecutor::StopInstance(const std::string& name) {
    validate::WorkloadName(name);
    runSystemctl("stop", zaroContainerUnit(name), deadline_);
}

void SystemExecutor::UpdateTrafficWeight(const std::string& target, const std::string& canary, int64_t percent) {
    // Both become part of a line of a colon-separated file.
    validate::WorkloadName(target);
    validate::WorkloadName(canary);
    const std::string path = fs::join(ContainerBaseDir, kTrafficWeightsFile);
    // Beside the removal of a canary's lines, which replaces the file.
    UniqueFd lock = fs::lockFile(path + ".lock");
    appendFile(path, fmt::format("{}:{}:{}\n", target, canary, percent));
}

void SystemExecutor::CreateInstance(const std::string& name, const std::string& ref) {
    validate::WorkloadName(name);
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
        fs::mkdirPrivate(StagingDir);
        fs::TreeCreation assembly(StagingDir, "deploy-" + name, +[](const std::string&) {});
        auto assembled = storage::NewDavuRor(store, StagingDir).Assemble(manifest, assembly.staging());
        // An instance never runs on a tree with files left out.
        storage::requireComplete(assembled);
        // The backend makes containers in its own fixed place only.
        if (fs::clean(ContainerBaseDir) != backend::kContainerBaseDir) {
            throw Error(fmt::format("containers are made only in {}", backend::kContainerBaseDir));
        }
        backend.Create(backend::CreateOptions{.Name = name, .Image = assembly.staging()});
    });
    withContext<Error>("failed to write CAS ref", [&] { writeRefFile(ContainerBaseDir, name, ref); });
}

void SystemExecutor::DeleteInstance(const std::string& name) {
    std::ostringstream quiet;
    backend::SystemdBackend(quiet, quiet).Delete(name, true);
    // The backend's delete leaves the hold this deploy has on the instance
    // (holdInstances), which goes through the descriptor that holds it.
    auto it = held_.find(name);
    backend::removeInstanceHold(ContainerBaseDir, name, it != held_.end() ? it->second : nullptr);
}

}  // namespace zaro::deploy
