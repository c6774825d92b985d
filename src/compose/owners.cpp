/*
 * Keeps a JSON record of which stack holds each bridge and which stacks made or use each volume,
 * and decides from it what a stack may claim or remove. An OwnersFile takes a lock and then loads
 * the record; the free functions query or edit a StackOwners in memory, and save() writes it back.
 * For bridges a recorded owner always decides, and the set of attached stacks counts only where
 * there is no record. The functions that return an optional text give the reason to keep
 * something, and no value when nothing stands against it.
 */
#include "compose/owners.h"

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/value.h"
#include "validate/name.h"
#include "volume/volume.h"

namespace zaro::compose {

namespace {

const char* const kOwnersFile = "owners.json";
// A file of its own, because save() replaces owners.json through writeFileAtomic and a lock should
// not depend on the file being replaced.
const char* const kOwnersLock = ".owners.lock";
// Names of a few dozen bytes each: far more stacks than a host runs.
constexpr std::size_t kMaxOwnersFileSize = 4 << 20;

void ownersCheckName(const char* what, const std::string& name) {
    withContext<Error>([&] { return fmt::format("{} {}", what, text::quote(name)); },
                       [&] { validate::WorkloadName(name); });
}

// composeBridgeName gives at most 15 bytes of stack-name characters.
void ownersCheckBridge(const std::string& name) {
    if (name.size() > 15 || !text::startsWith(name, "zc-")) throw Error("bridge " + text::quote(name) + ": not a stack bridge");
    ownersCheckName("bridge", name);
}

// Returns the same object by reference, so the loops over .items() walk data that root keeps
// alive.
const nlohmann::json& ownersObject(const nlohmann::json& j, const std::string& what) {
    if (!j.is_object()) throw Error(what + ": expected an object");
    return j;
}

std::string ownersText(const nlohmann::json& j, const std::string& what) {
    if (!j.is_string()) throw Error(what + ": expected a text");
    return j.get<std::string>();
}

}  // namespace

// A volume with no known creator is written with creator "", which decodeOwners accepts and does
// not check as a name.
std::string encodeOwners(const StackOwners& owners) {
    Value bridges = Value::object();
    for (const auto& [b, stack] : owners.bridges) bridges.set(b, stack);
    Value volumes = Value::object();
    for (const auto& [v, o] : owners.volumes) {
        volumes.set(v, Value::object().set("creator", o.creator).set("stacks", Value::arrayOf(o.stacks)));
    }
    return json::dump(Value::object().set("bridges", bridges).set("volumes", volumes), 2, true);
}

// Missing or null sections count as empty. A wrong shape or a refused name throws, so a caller
// gets the whole record or none of it.
StackOwners decodeOwners(std::string_view text) {
    StackOwners out;
    const nlohmann::json root = json::parse(text);
    ownersObject(root, "stack owners");
    if (auto it = root.find("bridges"); it != root.end() && !it->is_null()) {
        for (const auto& [b, stack] : ownersObject(*it, "bridges").items()) {
            ownersCheckBridge(b);
            out.bridges[b] = ownersText(stack, "bridge " + b);
            ownersCheckName("stack", out.bridges[b]);
        }
    }
    if (auto it = root.find("volumes"); it != root.end() && !it->is_null()) {
        for (const auto& [v, rec] : ownersObject(*it, "volumes").items()) {
            ownersCheckName("volume", v);
            const std::string what = "volume " + v;
            ownersObject(rec, what);
            VolumeOwner o;
            if (auto c = rec.find("creator"); c != rec.end() && !c->is_null()) o.creator = ownersText(*c, what);
            if (!o.creator.empty()) ownersCheckName("stack", o.creator);
            if (auto s = rec.find("stacks"); s != rec.end() && !s->is_null()) {
                if (!s->is_array()) throw Error(what + ": expected a list of stacks");
                for (const auto& name : *s) {
                    o.stacks.insert(ownersText(name, what));
                    ownersCheckName("stack", ownersText(name, what));
                }
            }
            out.volumes[v] = std::move(o);
        }
    }
    return out;
}

// The order matters: the directory must exist to hold the lock file, and the lock must be taken
// before reading, so that the record is not changed between the read and a later save(). A missing
// owners.json leaves owners_ empty, but one that cannot be decoded is an error rather than a fresh
// start.
OwnersFile::OwnersFile(const std::string& dir) : path_(fs::join(dir, kOwnersFile)) {
    try {
        fs::mkdirAll(dir, 0755);
        lock_ = fs::lockFile(fs::join(dir, kOwnersLock));
        if (auto text = fs::readFileCappedIfExists(path_, kMaxOwnersFileSize)) owners_ = decodeOwners(*text);
    } catch (const Error& e) {
        throw Error(fmt::format("stack owners {}: {}", path_, e.what()));
    }
}

// Writes all of owners_, not just what changed, so it relies on the lock taken before the record
// was read.
void OwnersFile::save() const {
    withContext<Error>([&] { return fmt::format("failed to record stack owners in {}", path_); },
                       [&] { fs::writeFileAtomic(path_, encodeOwners(owners_), 0644); });
}

// With no record, attached {"a", "b"} gives "b" for stack "a". If the record names "a", the answer
// is no value even though "b" is attached.
std::optional<std::string> bridgeHolder(const StackOwners& owners, const std::string& stack,
                                        const std::string& bridge, const std::set<std::string>& attached) {
    if (auto it = owners.bridges.find(bridge); it != owners.bridges.end()) {
        if (it->second == stack) return std::nullopt;
        return it->second;
    }
    for (const auto& s : attached)
        if (s != stack) return s;
    return std::nullopt;
}

bool claimBridge(StackOwners& owners, const std::string& stack, const std::string& bridge, bool exists,
                 const std::set<std::string>& attached) {
    // count() comes first because operator[] would add an empty owner for an unknown bridge.
    if (owners.bridges.count(bridge)) return owners.bridges[bridge] == stack;
    // A bridge that exists without a record is taken over only when this stack's own units already
    // attach to it. On false the record is unchanged.
    if (exists && !attached.count(stack)) return false;
    owners.bridges[bridge] = stack;
    return true;
}

std::optional<std::string> bridgeKept(const StackOwners& owners, const std::string& stack,
                                      const std::string& bridge, const std::set<std::string>& attached) {
    if (auto other = bridgeHolder(owners, stack, bridge, attached)) return "it belongs to stack " + *other;
    // No other holder is not enough: a record or an attached unit must also tie the bridge to this
    // stack.
    if (owners.bridges.count(bridge) || attached.count(stack)) return std::nullopt;
    return "stack " + stack + " did not make it";
}

void useVolume(StackOwners& owners, const std::string& stack, const std::string& volume, bool exists) {
    // Creates an entry with an empty creator when there is none. If the volume already existed it
    // stays that way, and releaseVolume will then tell the caller to keep it.
    auto& o = owners.volumes[volume];
    if (!exists) o.creator = stack;
    o.stacks.insert(stack);
}

// Say "a" made a volume that "b" also uses. Releasing "a" gives "in use by stack b"; releasing "b"
// then gives "made by stack a"; releasing "a" again gives no value. The entry remains even then,
// and forgetVolume is what drops it.
std::optional<std::string> releaseVolume(StackOwners& owners, const std::string& stack, const std::string& volume) {
    auto it = owners.volumes.find(volume);
    std::optional<std::string> kept;
    if (it == owners.volumes.end()) {
        kept = "stack " + stack + " did not make it";
    } else {
        VolumeOwner& o = it->second;
        o.stacks.erase(stack);
        if (o.creator != stack) {
            kept = o.creator.empty() ? "stack " + stack + " did not make it" : "made by stack " + o.creator;
        } else if (!o.stacks.empty()) {
            kept = "in use by stack " + *o.stacks.begin();
        }
        // An entry with neither creator nor users says nothing more. This must stay last, since
        // erasing ends the life of o.
        if (o.creator.empty() && o.stacks.empty()) owners.volumes.erase(it);
    }
    return kept;
}

void forgetVolume(StackOwners& owners, const std::string& volume) { owners.volumes.erase(volume); }

std::optional<std::string> namedVolumeClash(const std::string& volume, bool removing) {
    for (const char* suffix : {".img", ".json"}) {
        if (text::endsWith(volume, suffix)) {
            return fmt::format("volume {}: names ending in {} are the images and records of named volumes",
                               text::quote(volume), suffix);
        }
    }
    // Either file alone marks a named volume, so one with only its record or only its image is
    // still kept from removal here.
    if (removing && (fs::lexists(volume::volumeMetaPath(volume)) || fs::lexists(volume::volumeImgPath(volume)))) {
        return fmt::format("volume {} is a named volume: `zaro volume delete` removes it", text::quote(volume));
    }
    return std::nullopt;
}

}  // namespace zaro::compose
