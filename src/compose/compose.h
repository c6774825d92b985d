#pragma once
// Stack files: the records, how a command finds and reads one, the names
// derived from a project, and the unit texts `compose up` writes.
// Every field is outside input; loading checks each name and value before
// any command touches a file or runs a tool, and every mapping is kept in
// natural order (web9 before web10) so walks, units and output repeat.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/value.h"

namespace zaro::compose {

// Byte order, except that runs of digits compare by their value.
struct NaturalLess {
    bool operator()(const std::string& a, const std::string& b) const;
};
template <typename T>
using Mapping = std::map<std::string, T, NaturalLess>;

struct ComposeUnit {
    std::string type;
    std::string exec;
    std::string user;
};
struct ComposeDep {
    std::string condition;
};
struct ComposeService {
    ComposeUnit unit;
    std::string restart;
    Mapping<std::string> environment;
    Mapping<ComposeDep> dependsOn;
};
struct ComposeContainer {
    std::string image;
    std::vector<std::string> ports;
    std::vector<std::string> volumes;
    std::vector<std::string> networks;
    Mapping<std::string> environment;
    std::string restart;
    std::string command;
    std::string memory;
    std::int64_t cpus = 0;
};
struct ComposeNetwork {
    std::string driver;
    std::string subnet;
};
struct ComposeVolume {
    std::string driver;
    std::string size;
};
struct ComposeFile {
    std::string version;
    std::string name;
    Mapping<ComposeService> services;
    Mapping<ComposeContainer> containers;
    Mapping<ComposeNetwork> networks;
    Mapping<ComposeVolume> volumes;
};

const std::vector<std::string>& composeFileNames();

// A stack file (or a unit file read back) is read whole; anything larger is not one.
inline constexpr std::size_t kMaxComposeFileSize = 4 << 20;

std::string stackPrefix(const std::string& project);
std::string serviceUnitName(const std::string& project, const std::string& member);
std::string targetUnitName(const std::string& project);
std::string composeUnitPath(const std::string& unit);
// Writes the unit file of that name whole (unitfile::writeUnitFile); returns its path.
std::string writeUnit(const std::string& unit, const std::string& text);
std::string composeBridgeName(const std::string& project, const std::string& network);

// The decoded record; throws zaro::Error("failed to parse compose file: ...")
// on bad YAML or a value of the wrong shape. Checks nothing else.
ComposeFile parseComposeFile(std::string_view text);
// Refuses unsafe names and values (see the .cpp); throws zaro::Error.
void checkComposeFile(const ComposeFile& f);
// Finds (in dir when file is empty), reads, parses, names and checks a stack.
ComposeFile loadComposeFile(const std::string& file, const std::string& project, const std::string& dir);

// The record as `compose config` prints it, and its YAML text.
Value configValue(const ComposeFile& f);
std::string configYaml(const ComposeFile& f);

// "/var/lib/zaro/volumes/<v>"; the bind source a container entry names.
std::string volumeDir(const std::string& volume);

// The project whose target a unit text names in PartOf= or WantedBy=
// ("zaro-compose-<P>.target"), or "" when it names none.
std::string unitStack(std::string_view unitText);
// The other stack that owns the unit file of that name, when one does:
// stacks "a" (member "b-c") and "a-b" (member "c") share a unit name.
std::optional<std::string> foreignUnitOwner(const std::string& project, const std::string& unit);
// For each bridge that the stacks' member units in unitDir attach a
// container to (--network-bridge= on an ExecStart= line), those stacks.
// Unreadable units are passed over.
Mapping<std::set<std::string>> bridgeAttachments(const std::string& unitDir = "/etc/systemd/system");

std::string generateServiceUnit(const std::string& project, const std::string& member, const ComposeService& s);
std::string generateContainerUnit(const std::string& project, const std::string& member,
                                  const ComposeContainer& c);
std::string generateTargetUnit(const std::string& project, const std::vector<std::string>& units);

}  // namespace zaro::compose
