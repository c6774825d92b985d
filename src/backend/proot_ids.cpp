#include "backend/proot_ids.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/dirchain.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "validate/name.h"

namespace zaro::backend::proot {

// A line is at most an id, a space, a name and a line feed; the list holds
// one line an id at most.
constexpr std::size_t kMaxGuestIdLine = 10 + 1 + 255 + 1;

bool isGuestId(uint64_t id) { return id >= kGuestIdFirst && id < uint64_t(kGuestIdFirst) + kGuestIdCount; }

GuestIds::GuestIds(std::string dataDir, GoneFn gone, RecordsFn records, InUseFn inUse, uint32_t first,
                   uint32_t count)
    : path_(fs::join(dataDir, "guest-ids")),
      lockPath_(fs::join(dataDir, "guest-ids.lock")),
      gone_(std::move(gone)),
      records_(std::move(records)),
      inUse_(std::move(inUse)),
      first_(first),
      count_(count) {}

std::map<uint32_t, std::string> GuestIds::load() const {
    std::map<uint32_t, std::string> ids;
    auto text = fs::readFileCappedIfExists(path_, std::size_t(count_) * kMaxGuestIdLine);
    if (!text) return ids;
    int lineNo = 0;
    for (const auto& line : text::lines(*text)) {
        ++lineNo;
        if (line.empty()) continue;
        auto bad = [&](const std::string& why) {
            return Error(fmt::format("guest ids {} line {}: {}", path_, lineNo, why));
        };
        auto space = line.find(' ');
        if (space == std::string::npos) throw bad("no name");
        uint32_t id = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + space, id);
        if (ec != std::errc() || end != line.data() + space || id < first_ || id - first_ >= count_) {
            throw bad("not an id of the guests' range");
        }
        std::string name = line.substr(space + 1);
        try {
            validate::WorkloadName(name);
        } catch (const Error& e) {
            throw bad(e.what());
        }
        if (!ids.emplace(id, name).second) throw bad(fmt::format("id {} given twice", id));
    }
    return ids;
}

std::map<uint32_t, std::string> GuestIds::loadOrRebuild() {
    if (listed()) {
        try {
            return load();
        } catch (const Error&) {
            // Damaged: the records say who holds what.
        }
    }
    // Every id a record names stays its container's; where two records name
    // one id, the first name keeps it (the other is refused at its start).
    std::map<uint32_t, std::string> ids;
    for (const auto& [name, id] : records_()) {
        if (id >= first_ && id - first_ < count_) ids.emplace(id, name);
    }
    store(ids);
    return ids;
}

void GuestIds::store(const std::map<uint32_t, std::string>& ids) const {
    std::string text;
    for (const auto& [id, name] : ids) text += fmt::format("{} {}\n", id, name);
    fs::writeFileAtomic(path_, text, 0600);
}

bool GuestIds::listed() const { return fs::lexists(path_); }

void GuestIds::list() {
    UniqueFd lock = fs::lockFile(lockPath_);
    if (!listed()) loadOrRebuild();
}

bool GuestIds::claim(const std::string& name, uint32_t id) {
    UniqueFd lock = fs::lockFile(lockPath_);
    auto ids = loadOrRebuild();
    auto it = ids.find(id);
    if (it != ids.end()) return it->second == name;
    ids.emplace(id, name);
    store(ids);
    return true;
}

std::map<uint32_t, std::string> GuestIds::entries() const {
    UniqueFd lock = fs::lockFile(lockPath_, false);
    return load();
}

uint32_t GuestIds::allocate(const std::string& name) {
    validate::WorkloadName(name);
    UniqueFd lock = fs::lockFile(lockPath_);
    auto ids = loadOrRebuild();
    // No id is given out while a process runs with it, whatever the list says.
    const std::set<uint32_t> busy = inUse_();
    for (auto it = ids.begin(); it != ids.end(); ++it) {
        if (it->second != name) continue;
        if (!busy.count(it->first)) return it->first;
        // Left by an earlier container of the name: that one's, not ours.
        ids.erase(it);
        break;
    }
    // The lowest id no entry holds and nothing runs with.
    auto lowestFree = [&]() -> std::optional<uint32_t> {
        for (uint32_t i = 0; i < count_; ++i) {
            if (!ids.count(first_ + i) && !busy.count(first_ + i)) return first_ + i;
        }
        return std::nullopt;
    };
    auto id = lowestFree();
    if (!id) {
        // Entries of containers killed before they recorded their id, or
        // deleted before they gave it back, are looked at only now: a create
        // costs no walk over every other container.
        for (auto it = ids.begin(); it != ids.end();) {
            it = gone_(it->second) ? ids.erase(it) : std::next(it);
        }
        id = lowestFree();
    }
    if (!id) {
        throw Error(fmt::format("no free guest id: all {} ids from {} are in use — delete a container first", count_,
                                first_));
    }
    ids.emplace(*id, name);
    store(ids);
    return *id;
}

void GuestIds::release(const std::string& name) {
    UniqueFd lock = fs::lockFile(lockPath_);
    auto ids = loadOrRebuild();
    bool changed = false;
    for (auto it = ids.begin(); it != ids.end();) {
        if (it->second == name) {
            it = ids.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed) store(ids);
}

std::set<uint32_t> guestIdsInUse() {
    std::set<uint32_t> used;
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) throw pathError("open", "/proc", errno);
    for (const auto& e : fs::listSorted(proc.get(), [] { return std::string("/proc"); })) {
        const std::string& pid = e.name;
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::optional<std::string> status;
        try {
            status = fs::readFileCappedIfExists(fmt::format("/proc/{}/status", pid), fs::kMaxKernelFile);
        } catch (const Error&) {
            // Gone meanwhile.
        }
        if (!status) continue;
        std::vector<uint32_t> ids;
        bool zombie = false, alone = false;
        for (const auto& line : text::lines(*status)) {
            if (text::startsWith(line, "Uid:") || text::startsWith(line, "Gid:")) {
                for (const auto& f : text::fields(line.substr(4))) {
                    uint32_t id = 0;
                    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), id);
                    if (ec == std::errc() && end == f.data() + f.size() && isGuestId(id)) ids.push_back(id);
                }
            } else if (text::startsWith(line, "State:")) {
                zombie = text::contains(line, "Z (zombie)") || text::contains(line, "X (dead)");
            } else if (text::startsWith(line, "Threads:")) {
                alone = text::trimSpace(line.substr(8)) == "1";
            }
        }
        if (zombie && alone) continue;
        used.insert(ids.begin(), ids.end());
    }
    return used;
}

bool endGuestProcesses(uint32_t id) {
    if (!isGuestId(id)) return false;
    using namespace std::chrono;
    auto deadline = steady_clock::now() + seconds(5);
    for (;;) {
        if (!guestIdsInUse().count(id)) return true;
        if (steady_clock::now() > deadline) return false;
        // As the guest's own user, kill(-1) reaches exactly the processes
        // that run with its id, in one step no fork escapes.
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::syscall(SYS_setresgid, id, id, id) != 0 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                ::syscall(SYS_setresuid, id, id, id) != 0) {
                ::_exit(1);
            }
            ::syscall(SYS_kill, -1, SIGKILL);
            ::_exit(0);
        }
        if (pid < 0) throw sysError("fork", errno);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::this_thread::sleep_for(milliseconds(20));
    }
}

}  // namespace zaro::backend::proot
