#pragma once
// The host ids proot guests run as: the list of the ids given out, and the
// ids some process runs with now.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace zaro::backend::proot {

// Host ids of proot guests. Each container root starts gets a uid and a gid
// of its own (the same number), from a range no host account uses, so no
// guest owns or can pass into another's tree and no host user into any.
// "<dataDir>/guest-ids" lists the ids given out, one "<id> <name>" a line;
// every read-change-write of it holds "<dataDir>/guest-ids.lock" from the
// read to the rename.
inline constexpr uint32_t kGuestIdFirst = 1879048192;  // 0x70000000
inline constexpr uint32_t kGuestIdCount = 65536;

// The id lies in the guests' range.
bool isGuestId(uint64_t id);

class GuestIds {
public:
    // gone(name): the container of that name is provably gone (no tree, no
    // create under way); only then is an id it still holds taken back.
    using GoneFn = std::function<bool(const std::string& name)>;
    // The ids the containers' own records name, by container name: the
    // truth the list is rebuilt from when it is missing or damaged.
    using RecordsFn = std::function<std::map<std::string, uint32_t>()>;
    // The ids of the range some process runs with (as any of its user or
    // group ids): none of them is given out.
    using InUseFn = std::function<std::set<uint32_t>()>;
    GuestIds(std::string dataDir, GoneFn gone, RecordsFn records, InUseFn inUse, uint32_t first = kGuestIdFirst,
             uint32_t count = kGuestIdCount);

    // The id of `name`: the one it holds already (its create or move was
    // killed before the container recorded it) unless a process runs with
    // it, else the lowest one neither listed nor in use. When every id is
    // given out, those of gone containers that nothing runs with are taken
    // back first. Throws zaro::Error when none is free even then.
    uint32_t allocate(const std::string& name);
    // Gives back every id `name` holds.
    void release(const std::string& name);
    // Whether `id` is `name`'s: listed for it, or listed for none and then
    // listed for it now. False when the list gives it to another container.
    bool claim(const std::string& name, uint32_t id);
    // The list as recorded: id → name. Throws zaro::Error when it cannot be read.
    std::map<uint32_t, std::string> entries() const;
    // A list is kept (none before the first id was given out, or list()).
    bool listed() const;
    // Where no list is kept yet: one rebuilt from the records.
    void list();

private:
    std::map<uint32_t, std::string> load() const;
    // The list, rebuilt from the records and stored when it is missing or
    // does not read as one; the caller holds the lock.
    std::map<uint32_t, std::string> loadOrRebuild();
    void store(const std::map<uint32_t, std::string>& ids) const;

    std::string path_;
    std::string lockPath_;
    GoneFn gone_;
    RecordsFn records_;
    InUseFn inUse_;
    uint32_t first_;
    uint32_t count_;
};

// The ids of the guests' range that a process runs with, as any of its
// user or group ids (real, effective, saved, file system), from /proc. A
// zombie whose threads are all gone runs with none.
std::set<uint32_t> guestIdsInUse();
// Kills every process that runs with the guest id `id` (as the id's own
// user, so no other process can be reached) and waits, five seconds at
// most, until none is left. False when some still runs.
bool endGuestProcesses(uint32_t id);

}  // namespace zaro::backend::proot
