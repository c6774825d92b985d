/*
 * Turns a YAML stack file into typed records, checks them, and renders systemd unit texts from the
 * result. loadComposeFile is the full path: it picks and reads a file, parses it, settles the
 * project name and then runs checkComposeFile, so the generators expect records that have passed
 * those checks. The generators only build text; writeUnit puts a text on disk. Units are also read
 * back: unitStack recovers the project from a target name, and foreignUnitOwner and
 * bridgeAttachments build on it. The name functions must therefore keep giving the same result for
 * the same project, or installed units and bridges are no longer recognised.
 */
#include "compose/compose.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/yaml.h"
#include "image/store.h"
#include "unitfile/unitfile.h"
#include "validate/limits.h"
#include "validate/name.h"

namespace zaro::compose {

namespace {

// bridgeAttachments has the same path as its default argument in the header; change both together.
const char* const kUnitDir = "/etc/systemd/system";
// Shared by volumeDir and bindSource, so a relative bind source "data" and the volume "data" mean
// the same directory.
const char* const kVolumesDir = "/var/lib/zaro/volumes";

// Written out because std::isdigit is undefined for negative char values, which bytes above 127
// can be.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- decoding ----

[[noreturn]] void shapeError(const std::string& where, const char* expected) {
    throw Error(fmt::format("{}: expected {}", where, expected));
}

// A missing key and an explicit null both read as "", so later code cannot tell them apart and
// treats empty as "not given". The !n test has to come first: asking an invalid yaml-cpp node for
// its type throws.
std::string text(const YAML::Node& n, const std::string& where) {
    if (!n || n.IsNull()) return "";
    if (!n.IsScalar()) shapeError(where, "a text");
    // Scalar() hands over the characters, not a converted value, so a plain 1.10 stays "1.10"
    // instead of turning into 1.1.
    return n.Scalar();
}

std::vector<std::string> texts(const YAML::Node& n, const std::string& where) {
    std::vector<std::string> out;
    if (!n || n.IsNull()) return out;
    if (!n.IsSequence()) shapeError(where, "a list");
    // The index becomes part of the path, so a bad second port is reported as
    // "containers.web.ports[1]: expected a text".
    for (std::size_t i = 0; i < n.size(); ++i) out.push_back(text(n[i], fmt::format("{}[{}]", where, i)));
    return out;
}

// Decodes each value with the given function and passes it the path of that value, which is how
// nested errors name their place, as in "services.web.restart". A missing or null node gives an
// empty mapping.
template <typename T, typename Fn>
Mapping<T> mapping(const YAML::Node& n, const std::string& where, Fn decode) {
    Mapping<T> out;
    if (!n || n.IsNull()) return out;
    if (!n.IsMap()) shapeError(where, "a mapping");
    for (const auto& kv : n) {
        std::string key = text(kv.first, where + " key");
        // Assignment rather than insertion: if a key is met twice, the later value replaces the
        // earlier one.
        out[key] = decode(kv.second, where + "." + key);
    }
    return out;
}

// Lets missing and null nodes through, so each caller must still test for them before it looks up
// keys.
void requireMap(const YAML::Node& n, const std::string& where) {
    if (n && !n.IsNull() && !n.IsMap()) shapeError(where, "a mapping");
}

Mapping<std::string> environment(const YAML::Node& n, const std::string& where) {
    return mapping<std::string>(n, where, [](const YAML::Node& v, const std::string& w) { return text(v, w); });
}

// Works on the scalar's text so that the whole of it must be a number: "4" gives 4, while "4x" and
// "1.5" stop strtoll early and are refused. Missing, null or empty gives 0, which configValue
// takes as "not set".
std::int64_t integer(const YAML::Node& n, const std::string& where) {
    std::string s = text(n, where);
    if (s.empty()) return 0;
    // strtoll sets errno on overflow but does not clear it on success, so an old value left here
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || end == s.c_str() || *end != '\0' || yaml::isQuoted(n)) shapeError(where, "an integer");
    return v;
}

// Only shapes are tested here; a service with no body comes back with all fields empty and is left
// for checkComposeFile to judge. Keys that are not looked up are ignored without an error.
ComposeService decodeService(const YAML::Node& n, const std::string& where) {
    requireMap(n, where);
    ComposeService s;
    if (!n || n.IsNull()) return s;
    const YAML::Node u = n["unit"];
    requireMap(u, where + ".unit");
    if (u && !u.IsNull()) {
        s.unit.type = text(u["type"], where + ".unit.type");
        s.unit.exec = text(u["exec"], where + ".unit.exec");
        s.unit.user = text(u["user"], where + ".unit.user");
    }
    s.restart = text(n["restart"], where + ".restart");
    s.environment = environment(n["environment"], where + ".environment");
    // A dependency may be written with no body ("db:"); it still gets an entry with an empty
    // condition, because the key alone carries the ordering.
    s.dependsOn = mapping<ComposeDep>(n["depends_on"], where + ".depends_on",
                                      [](const YAML::Node& v, const std::string& w) {
                                          requireMap(v, w);
                                          ComposeDep d;
                                          if (v && !v.IsNull()) d.condition = text(v["condition"], w + ".condition");
                                          return d;
                                      });
    return s;
}

ComposeContainer decodeContainer(const YAML::Node& n, const std::string& where) {
    requireMap(n, where);
    ComposeContainer c;
    if (!n || n.IsNull()) return c;
    c.image = text(n["image"], where + ".image");
    c.ports = texts(n["ports"], where + ".ports");
    c.volumes = texts(n["volumes"], where + ".volumes");
    c.networks = texts(n["networks"], where + ".networks");
    c.environment = environment(n["environment"], where + ".environment");
    c.restart = text(n["restart"], where + ".restart");
    c.command = text(n["command"], where + ".command");
    c.memory = text(n["memory"], where + ".memory");
    c.cpus = integer(n["cpus"], where + ".cpus");
    return c;
}

// ---- checks ----

void checkName(const char* what, const std::string& name) {
    // The WorkloadName is thrown away at once: constructing it is the check, and withContext adds
    // which kind of name was being tested.
    withContext<Error>([&] { return fmt::format("invalid {} {}", what, text::quote(name)); },
                       [&] { validate::WorkloadName(name); });
}

// An IPv4 or IPv6 address with a prefix length, as `ip addr add` takes it.
void checkSubnet(const std::string& network, const std::string& subnet) {
    // Throws on each call, so the code below relies on not continuing after bad(); slash, for one,
    // is used without a further test.
    auto bad = [&] {
        throw Error(fmt::format("invalid subnet {} of network {}: want an address with prefix length, "
                                "such as 10.10.0.1/24",
                                text::quote(subnet), network));
    };
    auto slash = subnet.find('/');
    if (slash == std::string::npos) bad();
    std::string addr = subnet.substr(0, slash), len = subnet.substr(slash + 1);
    unsigned char buf[16];
    int max = 0;
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
        max = 32;
    } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
        max = 128;
    } else {
        bad();
    }
    // Three digits at most keep n at 999 or below, so the sum cannot overflow before it is
    // compared with max.
    if (len.empty() || len.size() > 3) bad();
    int n = 0;
    for (char c : len) {
        if (!isDigit(c)) bad();
        n = n * 10 + (c - '0');
    }
    if (n > max) bad();
}

void checkRestart(const std::string& restart) {
    // Empty means the file gave no policy; both unit generators then write "on-failure".
    if (!restart.empty()) unitfile::checkRestartPolicy("restart policy", restart);
}

void checkEnvironment(const Mapping<std::string>& env) {
    // The returned line is not used. The call is made for the errors it raises, on the same pairs
    // the generators later write out.
    for (const auto& [k, v] : env) unitfile::environmentLine(k, v);
}

// Splits a bind entry at its first colon; false when it has none.
bool splitBind(const std::string& entry, std::string& src, std::string& dst) {
    auto colon = entry.find(':');
    if (colon == std::string::npos) return false;
    src = entry.substr(0, colon);
    // Further colons stay in dst, so "data:/srv:ro" splits into "data" and "/srv:ro", and the
    // option travels on to --bind= unchanged.
    dst = entry.substr(colon + 1);
    return true;
}

// An absolute source is used where it is; another one is placed under kVolumesDir, so "data"
// becomes /var/lib/zaro/volumes/data. This only joins and cleans, so relative sources must have
// been through joinBeneath in checkComposeFile first.
std::string bindSource(const std::string& src) {
    if (!src.empty() && src[0] == '/') return fs::clean(src);
    return fs::clean(fs::join(std::string(kVolumesDir), src));
}

}  // namespace

// Walks both names together and compares a digit run as one unit when both sides have one at the
// same point. Runs are compared as text, never converted, so their length is not limited by an
// integer type. Names that differ in some byte never compare as equal, which std::map needs to
// keep "web1" and "web01" as two keys.
bool NaturalLess::operator()(const std::string& a, const std::string& b) const {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t i2 = i, j2 = j;
            while (i2 < a.size() && a[i2] == '0') ++i2;
            while (j2 < b.size() && b[j2] == '0') ++j2;
            std::size_t ie = i2, je = j2;
            while (ie < a.size() && isDigit(a[ie])) ++ie;
            while (je < b.size() && isDigit(b[je])) ++je;
            // With leading zeros skipped, the longer run is the larger number: web9 against web10
            // compares lengths 1 and 2, so web9 comes first. Only runs of equal length need the
            // digit by digit comparison below.
            if (ie - i2 != je - j2) return ie - i2 < je - j2;
            int c = a.compare(i2, ie - i2, b, j2, je - j2);
            if (c != 0) return c < 0;
            // Equal values: fewer leading zeros first, then go on.
            if (ie - i != je - j) return ie - i < je - j;
            i = ie;
            j = je;
            continue;
        }
        // The cast orders bytes above 127 after ASCII whether or not plain char is signed.
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // One name has run out, so the one with nothing left sorts first: "web" before "web1".
    return a.size() - i < b.size() - j;
}

// The order is the precedence: loadComposeFile stops at the first name that exists in the
// directory.
const std::vector<std::string>& composeFileNames() {
    static const std::vector<std::string> kNames = {"zaro-compose.yaml", "zaro-compose.yml", "Zarofile",
                                                   "zarofile.yaml", "zarofile.yml"};
    return kNames;
}

std::string stackPrefix(const std::string& project) { return "zaro-compose-" + project; }
// Services and containers share this one form: project "shop" and member "web" give
// "zaro-compose-shop-web.service". That is why checkComposeFile refuses a name used for both
// kinds.
std::string serviceUnitName(const std::string& project, const std::string& member) {
    return stackPrefix(project) + "-" + member + ".service";
}
// unitStack takes this name apart again, so its prefix and suffix must change together with it.
std::string targetUnitName(const std::string& project) { return stackPrefix(project) + ".target"; }
std::string composeUnitPath(const std::string& unit) { return fs::join(std::string(kUnitDir), unit); }

std::string writeUnit(const std::string& unit, const std::string& text) {
    std::string path = composeUnitPath(unit);
    unitfile::writeUnitFile(path, text);
    return path;
}

namespace {
// Table-driven CRC-32 in the reflected form. It serves to shorten names, and its result is part of
// bridge names that live on outside the process, so it must stay the same from run to run.
std::uint32_t crc32(std::string_view s) {
    static const auto kTable = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // One step per bit: shift right, and fold in the polynomial when the bit shifted out
            // was 1.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) c = kTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}
}  // namespace

// Linux interface names hold at most 15 bytes. "shop" and "net" give "zc-shop-net", 11 bytes, kept
// as it is. "webshop" and "backend" would need 18, so the result is "zc-", eight hex digits, "-"
// and "bac", which is exactly 15. The checksum covers the full name, so networks with the same
// first three letters still differ.
std::string composeBridgeName(const std::string& project, const std::string& network) {
    std::string full = "zc-" + project + "-" + network;
    if (full.size() < 16) return full;
    return fmt::format("zc-{:08x}-{}", crc32(full), network.substr(0, 3));
}

std::string volumeDir(const std::string& volume) { return fs::join(std::string(kVolumesDir), volume); }

// Lines of all sections are looked at, and the first word of the right form wins. Other targets
// such as multi-user.target are passed over, so a target unit written by generateTargetUnit names
// no stack here.
std::string unitStack(std::string_view unitText) {
    const std::string_view prefix = "zaro-compose-", suffix = ".target";
    for (auto line : text::split(unitText, "\n")) {
        std::string l = text::trimSpace(line);
        std::string value;
        if (text::startsWith(l, "PartOf=")) {
            value = l.substr(7);
        } else if (text::startsWith(l, "WantedBy=")) {
            value = l.substr(9);
        } else {
            continue;
        }
        for (const auto& word : text::fields(value)) {
            // The strict size test makes sure that at least one character is left for the project
            // and that prefix and suffix do not overlap. For "zaro-compose-shop.target", 24
            // characters, the cut starts at 13 and takes 24 - 13 - 7 = 4: "shop".
            if (word.size() > prefix.size() + suffix.size() && text::startsWith(word, prefix) &&
                text::endsWith(word, suffix)) {
                return word.substr(prefix.size(), word.size() - prefix.size() - suffix.size());
            }
        }
    }
    return "";
}

// No value covers three cases: no such file, a unit that names no stack, and a unit of this same
// project. Unlike in bridgeAttachments, an Error from reading is not caught and reaches the
// caller.
std::optional<std::string> foreignUnitOwner(const std::string& project, const std::string& unit) {
    auto content = fs::readFileCappedIfExists(composeUnitPath(unit), kMaxComposeFileSize);
    if (!content) return std::nullopt;
    std::string owner = unitStack(*content);
    if (owner.empty() || owner == project) return std::nullopt;
    return owner;
}

Mapping<std::set<std::string>> bridgeAttachments(const std::string& unitDir) {
    Mapping<std::set<std::string>> out;
    UniqueDir dir = UniqueDir::open(unitDir.c_str());
    // A directory that cannot be opened gives an empty result, the same as one without stack
    // units.
    if (!dir) return out;
    const std::string_view option = "--network-bridge=";
    while (const dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (!text::startsWith(name, "zaro-compose-") || !text::endsWith(name, ".service")) continue;
        std::optional<std::string> content;
        try {
            content = fs::readFileCappedIfExists(fs::join(unitDir, name), kMaxComposeFileSize);
        } catch (const Error&) {
            // Not a unit file we wrote (too large, not a regular file): it attaches nothing.
            continue;
        }
        if (!content) continue;
        std::string stack = unitStack(*content);
        if (stack.empty()) continue;
        for (auto line : text::split(*content, "\n")) {
            if (!text::startsWith(line, "ExecStart=")) continue;
            for (const auto& word : text::fields(line)) {
                // Finds the option only as a word of its own, which is how generateContainerUnit
                // writes it. The default zarobr0 is listed too, and the set keeps a stack once
                // however many of its containers use the bridge.
                if (text::startsWith(word, option)) out[word.substr(option.size())].insert(stack);
            }
        }
    }
    return out;
}

// Both kinds of exception are turned into one Error with the same opening words, so callers need
// not know about yaml-cpp. An empty document is not a failure; it gives an empty ComposeFile.
ComposeFile parseComposeFile(std::string_view content) {
    try {
        YAML::Node root = yaml::parse(content);
        ComposeFile f;
        if (!root || root.IsNull()) return f;
        if (!root.IsMap()) shapeError("top level", "a mapping");
        f.version = text(root["version"], "version");
        f.name = text(root["name"], "name");
        f.services = mapping<ComposeService>(root["services"], "services", decodeService);
        f.containers = mapping<ComposeContainer>(root["containers"], "containers", decodeContainer);
        f.networks = mapping<ComposeNetwork>(root["networks"], "networks",
                                             [](const YAML::Node& v, const std::string& w) {
                                                 requireMap(v, w);
                                                 ComposeNetwork n;
                                                 if (v && !v.IsNull()) {
                                                     n.driver = text(v["driver"], w + ".driver");
                                                     n.subnet = text(v["subnet"], w + ".subnet");
                                                 }
                                                 return n;
                                             });
        f.volumes = mapping<ComposeVolume>(root["volumes"], "volumes", [](const YAML::Node& v, const std::string& w) {
            requireMap(v, w);
            ComposeVolume vol;
            if (v && !v.IsNull()) {
                vol.driver = text(v["driver"], w + ".driver");
                vol.size = text(v["size"], w + ".size");
            }
            return vol;
        });
        return f;
    } catch (const Error& e) {
        throw Error(std::string("failed to parse compose file: ") + e.what());
    } catch (const YAML::Exception& e) {
        throw Error(std::string("failed to parse compose file: ") + e.what());
    }
}

// Throws at the first value it refuses, and changes nothing. Empty optional fields are mostly
// skipped because the generators fill in a default or leave the setting out.
void checkComposeFile(const ComposeFile& f) {
    checkName("project name", f.name);
    // Printed by `compose config`; a control character would not read back.
    unitfile::checkNoControl("version", f.version);
    for (const auto& [m, s] : f.services) {
        checkName("service name", m);
        // Testing from the services side is enough, since a clash needs the name in both mappings.
        if (f.containers.count(m)) {
            throw Error(fmt::format("{} is both a service and a container: one unit name cannot hold both",
                                    text::quote(m)));
        }
        if (!s.unit.type.empty()) unitfile::checkServiceType("service type", s.unit.type);
        // A service must have a command, whereas a container's command further down may be left
        // out. The formatted label is a temporary, but it lives until the call has returned.
        unitfile::requiredExecCommand(fmt::format("unit.exec of service {}", m).c_str(), s.unit.exec);
        unitfile::checkWord("user", s.unit.user);
        checkRestart(s.restart);
        checkEnvironment(s.environment);
        for (const auto& [d, dep] : s.dependsOn) {
            // The name becomes part of a unit name in After= and Requires=, so it has to meet the
            // same rules as a member name.
            checkName("depends_on name", d);
            unitfile::checkNoControl("depends_on condition", dep.condition);
        }
    }
    for (const auto& [m, c] : f.containers) {
        checkName("container name", m);
        if (!c.image.empty()) {
            unitfile::checkWord("image", c.image);
            // generateContainerUnit derives the --directory= path from this reference.
            image::checkReference(c.image);
        }
        for (const auto& v : c.volumes) {
            unitfile::checkWord("volume entry", v);
            std::string src, dst;
            // An entry without a colon is no bind. generateContainerUnit passes over the same
            // entries, so the two loops have to agree.
            if (!splitBind(v, src, dst)) continue;
            // Run for its refusal only; bindSource builds the path later. Absolute sources are not
            // tied to kVolumesDir and skip this.
            if (src.empty() || src[0] != '/') fs::joinBeneath(kVolumesDir, src);
        }
        for (const auto& n : c.networks) checkName("network name", n);
        checkEnvironment(c.environment);
        checkRestart(c.restart);
        unitfile::execCommand("command", c.command);
        if (!c.memory.empty()) validate::checkMemorySize(c.memory);
    }
    for (const auto& [n, net] : f.networks) {
        checkName("network name", n);
        if (!net.subnet.empty()) checkSubnet(n, net.subnet);
        unitfile::checkNoControl("network driver", net.driver);
    }
    for (const auto& [v, vol] : f.volumes) {
        checkName("volume name", v);
        unitfile::checkNoControl("volume driver", vol.driver);
        unitfile::checkNoControl("volume size", vol.size);
    }
}

// A given file is read as named, without regard to dir. The project name is taken from the
// argument first, then from the file, then from the last part of dir, so /srv/shop gives "shop".
ComposeFile loadComposeFile(const std::string& file, const std::string& project, const std::string& dir) {
    std::string path = file;
    if (path.empty()) {
        for (const auto& n : composeFileNames()) {
            struct stat st {};
            std::string p = fs::join(dir, n);
            if (::stat(p.c_str(), &st) == 0) {
                path = p;
                break;
            }
        }
        if (path.empty()) {
            throw Error(fmt::format("no compose file found. Tried: {}\nUse -f to specify a file",
                                    text::join(composeFileNames(), ", ")));
        }
    }
    std::string content = withContext<Error>([&] { return fmt::format("failed to read compose file {}", path); },
                                             [&] { return fs::readFileCapped(path, kMaxComposeFileSize); });
    ComposeFile f = parseComposeFile(content);
    if (!project.empty()) {
        f.name = project;
    } else if (f.name.empty()) {
        f.name = dir.empty() ? "." : fs::baseName(dir);
    }
    // Has to come after the name is settled, because the name may be from the command or the
    // directory and is checked along with the rest.
    checkComposeFile(f);
    return f;
}

namespace {

// Walks in natural order, so keys are set in the same order on each run.
template <typename T, typename Fn>
Value mappingValue(const Mapping<T>& m, Fn fn) {
    Value v = Value::object();
    for (const auto& [k, x] : m) v.set(k, fn(x));
    return v;
}

Value stringMap(const Mapping<std::string>& m) {
    return mappingValue(m, [](const std::string& s) { return Value(s); });
}

void setIf(Value& v, const char* key, const std::string& s) {
    if (!s.empty()) v.set(key, s);
}

}  // namespace

// Shows the stack as written, with the settled project name. Optional fields that are empty are
// left out, and generator defaults such as "simple" or "on-failure" are not filled in.
Value configValue(const ComposeFile& f) {
    Value v = Value::object();
    v.set("version", f.version);
    v.set("name", f.name);
    if (!f.services.empty()) {
        v.set("services", mappingValue(f.services, [](const ComposeService& s) {
                  Value sv = Value::object();
                  Value u = Value::object();
                  setIf(u, "type", s.unit.type);
                  u.set("exec", s.unit.exec);
                  setIf(u, "user", s.unit.user);
                  sv.set("unit", u);
                  setIf(sv, "restart", s.restart);
                  if (!s.environment.empty()) sv.set("environment", stringMap(s.environment));
                  if (!s.dependsOn.empty()) {
                      // A dependency without a condition prints as an empty mapping, so its name
                      // is not lost when the output is read again.
                      sv.set("depends_on", mappingValue(s.dependsOn, [](const ComposeDep& d) {
                                 Value dv = Value::object();
                                 setIf(dv, "condition", d.condition);
                                 return dv;
                             }));
                  }
                  return sv;
              }));
    }
    if (!f.containers.empty()) {
        v.set("containers", mappingValue(f.containers, [](const ComposeContainer& c) {
                  Value cv = Value::object();
                  cv.set("image", c.image);
                  if (!c.ports.empty()) cv.set("ports", Value::arrayOf(c.ports));
                  if (!c.volumes.empty()) cv.set("volumes", Value::arrayOf(c.volumes));
                  if (!c.networks.empty()) cv.set("networks", Value::arrayOf(c.networks));
                  if (!c.environment.empty()) cv.set("environment", stringMap(c.environment));
                  setIf(cv, "restart", c.restart);
                  setIf(cv, "command", c.command);
                  setIf(cv, "memory", c.memory);
                  if (c.cpus != 0) cv.set("cpus", c.cpus);
                  return cv;
              }));
    }
    if (!f.networks.empty()) {
        v.set("networks", mappingValue(f.networks, [](const ComposeNetwork& n) {
                  Value nv = Value::object();
                  setIf(nv, "driver", n.driver);
                  setIf(nv, "subnet", n.subnet);
                  return nv;
              }));
    }
    if (!f.volumes.empty()) {
        v.set("volumes", mappingValue(f.volumes, [](const ComposeVolume& x) {
                  Value vv = Value::object();
                  setIf(vv, "driver", x.driver);
                  setIf(vv, "size", x.size);
                  return vv;
              }));
    }
    return v;
}

std::string configYaml(const ComposeFile& f) { return yaml::emit(configValue(f), 4); }

std::string generateServiceUnit(const std::string& project, const std::string& member, const ComposeService& s) {
    std::string target = targetUnitName(project);
    unitfile::UnitText out;
    out.section("Unit").text("Description", "Zaro Compose: " + project + "/" + member);
    // PartOf= passes a stop or restart of the target on to this member. It is also the line by
    // which unitStack tells whose unit this is.
    out.set("PartOf", target).set("After", target);
    for (const auto& [d, dep] : s.dependsOn) {
        std::string u = serviceUnitName(project, d);
        // Both are needed: Requires= pulls the dependency in but sets no order, and After= sets
        // the order but pulls nothing in.
        out.set("After", u).set("Requires", u);
    }
    out.section("Service").set("Type", s.unit.type.empty() ? std::string("simple") : s.unit.type);
    out.text("ExecStart", s.unit.exec);
    if (!s.unit.user.empty()) out.text("User", s.unit.user);
    std::string restart = s.restart.empty() ? "on-failure" : s.restart;
    out.set("Restart", restart);
    // With "no" systemd does not restart the unit, so a delay would have no use.
    if (restart != "no") out.set("RestartSec", "5");
    for (const auto& [k, v] : s.environment) out.environment(k, v);
    out.section("Install").set("WantedBy", target);
    return out.str();
}

// Builds the systemd-nspawn command line first and then the unit around it. Text from the stack
// file goes through execLiteral or literal as each part is added, so a new option that carries
// such text needs the same treatment.
std::string generateContainerUnit(const std::string& project, const std::string& member,
                                  const ComposeContainer& c) {
    std::string target = targetUnitName(project);
    std::string cmd = "/usr/bin/systemd-nspawn --machine=" + unitfile::execLiteral(member) +
                      " --as-pid2 --quiet --keep-unit";
    if (!c.image.empty()) cmd += " --directory=" + unitfile::execLiteral(image::imageFullDir(c.image));
    for (const auto& v : c.volumes) {
        std::string src, dst;
        if (!splitBind(v, src, dst)) continue;
        // Source and target are quoted together as one word. "data:/srv" becomes
        // --bind=/var/lib/zaro/volumes/data:/srv.
        cmd += " --bind=" + unitfile::execLiteral(bindSource(src) + ":" + dst);
    }
    if (c.networks.empty()) {
        cmd += " --network-bridge=zarobr0";
    } else {
        // Added without quoting, so it depends on project and network names having passed
        // checkName. bridgeAttachments also looks for this word in its bare form.
        for (const auto& n : c.networks) cmd += " --network-bridge=" + composeBridgeName(project, n);
    }
    // The "--" ends the nspawn options, so a command that begins with a dash is not read as one of
    // them.
    if (!c.command.empty()) cmd += " -- " + unitfile::literal(c.command);

    unitfile::UnitText out;
    out.section("Unit").text("Description", "Zaro Compose Container: " + project + "/" + member);
    out.set("PartOf", target).set("After", target);
    out.section("Service").set("Type", "simple").set("ExecStart", cmd);
    std::string restart = c.restart.empty() ? "on-failure" : c.restart;
    out.set("Restart", restart);
    if (restart != "no") out.set("RestartSec", "5");
    for (const auto& [k, v] : c.environment) out.environment(k, v);
    if (!c.memory.empty()) out.set("MemoryMax", c.memory);
    // With "mixed", the main process gets the stop signal and the rest of the group is killed only
    // afterwards, which leaves nspawn to shut its container down.
    out.set("KillMode", "mixed").set("DevicePolicy", "closed");
    out.section("Install").set("WantedBy", target);
    return out.str();
}

// Wants= rather than Requires= lets the target come up even when one member fails. The names are
// written in the order given, and multi-user.target starts the stack at boot once the target is
// enabled.
std::string generateTargetUnit(const std::string& project, const std::vector<std::string>& units) {
    unitfile::UnitText out;
    out.section("Unit").text("Description", "Zaro Compose Stack: " + project);
    for (const auto& u : units) out.set("Wants", u);
    out.section("Install").set("WantedBy", "multi-user.target");
    return out.str();
}

}  // namespace zaro::compose
