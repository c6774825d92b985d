#pragma once
// Which stack made each bridge and volume directory. A unit names its stack
// in its own text (PartOf=); a bridge or a directory cannot, so `up` records
// its stack here before making one, and `down` removes only what the record
// gives to its stack alone. One file, read and changed under one lock by
// every up and down, so two stacks never both take a name.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "compose/compose.h"

namespace zaro::compose {

inline constexpr const char* kStacksDir = "/var/lib/zaro/stacks";

struct VolumeOwner {
    std::string creator;           // the stack whose `up` made the directory; "" when none did
    std::set<std::string> stacks;  // the stacks brought up with it and not yet down
};
struct StackOwners {
    Mapping<std::string> bridges;  // bridge name -> the stack that made it
    Mapping<VolumeOwner> volumes;  // volume name -> its maker and users
};

// The record's JSON text.
std::string encodeOwners(const StackOwners& owners);
// Throws zaro::Error on text that is not such a record, or that names a
// stack, volume or bridge no stack file could give.
StackOwners decodeOwners(std::string_view text);

// The record file in dir: locked and read at construction, written by
// save(); the lock is held until the object goes.
class OwnersFile {
public:
    explicit OwnersFile(const std::string& dir = kStacksDir);
    StackOwners& owners() { return owners_; }
    void save() const;

private:
    std::string path_;
    UniqueFd lock_;
    StackOwners owners_;
};

// The other stack that holds the bridge, when one does: the stack recorded
// for it, or for a bridge made before records were kept, another stack
// whose units attach to it (`attached`, from bridgeAttachments).
std::optional<std::string> bridgeHolder(const StackOwners& owners, const std::string& stack,
                                        const std::string& bridge, const std::set<std::string>& attached);
// After bridgeHolder found none: records the stack as the bridge's maker when
// `up` is about to make it (it does not exist) or when only the stack's own
// units attach to it (made by an earlier version); a bridge found there
// otherwise stays nobody's, and `down` keeps it. True when recorded.
bool claimBridge(StackOwners& owners, const std::string& stack, const std::string& bridge, bool exists,
                 const std::set<std::string>& attached);
// Why `down` of the stack keeps the bridge, or nullopt when the bridge is
// the stack's own to delete.
std::optional<std::string> bridgeKept(const StackOwners& owners, const std::string& stack,
                                      const std::string& bridge, const std::set<std::string>& attached);

// `up`: the stack uses the volume; it becomes the maker when the
// directory is not there yet (it is about to make it).
void useVolume(StackOwners& owners, const std::string& stack, const std::string& volume, bool exists);
// `down`: the stack no longer uses the volume. Returns why `--volumes`
// keeps the directory (another stack made it, none did, another still
// uses it), or nullopt when it is the stack's own to remove. A record left
// with neither maker nor users is dropped.
std::optional<std::string> releaseVolume(StackOwners& owners, const std::string& stack, const std::string& volume);
// The volume's directory is gone: its record goes too.
void forgetVolume(StackOwners& owners, const std::string& volume);

// Why a stack may not make (`up`) or remove (`down --volumes`, `removing`)
// the volume directory of that name beside the named volumes, or nullopt:
// a name ending in ".img" or ".json" is a named volume's image or record,
// and a named volume (its record or image is there) is never removed here.
std::optional<std::string> namedVolumeClash(const std::string& volume, bool removing);

}  // namespace zaro::compose
