/*
 * Turns an image reference into a directory of the store and reads what a build needs. A reference
 * passes textual checks first, then is joined to the base directory and tested again as a path;
 * lookups and the parent check also follow links, since a path that looks right may lead
 * elsewhere. The mirror, keyring and argument helpers feed one another: family picks the mirror,
 * and the mirror picks the keyring. Apart from two constant tables there is no shared state, and
 * refusals are thrown as Error.
 */
#include "image/store.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/yaml.h"

namespace zaro::image {

namespace {

// The loop variable is unsigned so that UTF-8 bytes from 0x80 up do not compare as negative and
// count as control characters.
bool hasControl(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// Works on its own copy: "ubuntu:24.04" gives "ubuntu_24.04". References "a:b" and "a_b" therefore
// share one directory.
std::string underscored(std::string ref) {
    for (auto& c : ref) {
        if (c == ':') c = '_';
    }
    return ref;
}

Error outside(const std::string& base, const std::string& ref) {
    return Error(fmt::format("invalid image reference {}: resolves outside {}", text::quote(ref), base));
}

std::string beneath(const std::string& base, const std::string& rel, const std::string& ref) {
    std::string dir = fs::join(base, rel);
    // Equality is tested apart because the store itself is no image: the reference "." passes
    // checkReference and is stopped here.
    if (dir == fs::clean(base) || !fs::isBeneath(base, dir)) throw outside(base, ref);
    return dir;
}

// The store as the kernel resolves it (it may itself sit behind a link).
std::string realBase(const std::string& base) {
    std::error_code ec;
    auto real = std::filesystem::canonical(base, ec);
    // When the base cannot be resolved, for instance because it does not exist yet, its cleaned
    // text stands in.
    return ec ? fs::clean(base) : real.string();
}

// A missing or null key means an empty list, while a lone scalar is an error that names the key.
// An item that is not a scalar makes as() throw a YAML exception, which parseSpec converts.
std::vector<std::string> stringList(const YAML::Node& node, const char* key) {
    std::vector<std::string> out;
    if (!node || node.IsNull()) return out;
    if (!node.IsSequence()) throw Error(fmt::format("{}: expected a list", key));
    for (const auto& item : node) out.push_back(item.as<std::string>());
    return out;
}

std::string scalar(const YAML::Node& node) {
    if (!node || node.IsNull()) return "";
    return node.as<std::string>();
}

}  // namespace

const std::map<std::string, std::string>& knownDistros() {
    static const std::map<std::string, std::string> kTable = {
        {"ubuntu:24.04", "noble"},        {"ubuntu:22.04", "jammy"},       {"ubuntu:20.04", "focal"},
        {"debian:bookworm", "bookworm"},  {"debian:bullseye", "bullseye"}, {"debian:buster", "buster"},
        {"debian:sid", "sid"},            {"debian:12", "bookworm"},       {"debian:11", "bullseye"},
    };
    return kTable;
}

const std::map<std::string, std::string>& distroMirrors() {
    static const std::map<std::string, std::string> kTable = {
        {"ubuntu", "http://archive.ubuntu.com/ubuntu"},
        {"debian", "http://deb.debian.org/debian"},
    };
    return kTable;
}

std::string family(const std::string& ref) {
    // Without a ':' find gives npos and substr keeps the whole text, so "debian" is its own
    // family.
    return ref.substr(0, ref.find(':'));
}

std::string mirrorFor(const std::string& ref) {
    const auto& mirrors = distroMirrors();
    auto it = mirrors.find(family(ref));
    if (it != mirrors.end() && !it->second.empty()) return it->second;
    // at() throws if the "debian" row is ever removed, so that row must stay.
    return mirrors.at("debian");
}

std::string keyringFor(const std::string& mirror) {
    // Compares the whole URL with the table's row, so a mirror spelled differently, even by a
    // trailing slash, gets the Debian keyring.
    return mirror == distroMirrors().at("ubuntu") ? kUbuntuKeyring : kDebianKeyring;
}

std::string keyringPackage(const std::string& keyring) {
    return keyring == kUbuntuKeyring ? "ubuntu-keyring" : "debian-archive-keyring";
}

void checkReference(const std::string& ref) {
    // Throws, so the first broken rule ends the check; the empty test must stay ahead of the ones
    // that read ref[0].
    auto refuse = [&](const char* why) {
        throw Error(fmt::format("invalid image reference {}: {}", text::quote(ref), why));
    };
    if (ref.empty()) refuse("empty");
    if (ref[0] == '/') refuse("must not be an absolute path");
    if (ref[0] == '-') refuse("must not begin with '-'");
    if (hasControl(ref)) refuse("must not contain control characters");
    for (const auto& part : text::split(ref, "/")) {
        // Tested before the dot rule, which would also match ".." but give a less exact reason.
        if (part == "..") refuse("must not contain '..'");
        // Dot names in the store are creates in progress, never images.
        if (part.size() > 1 && part[0] == '.') refuse("no part may begin with '.'");
    }
}

std::string fullDirIn(const std::string& base, const std::string& ref) {
    checkReference(ref);
    return beneath(base, underscored(ref), ref);
}

std::string imageFullDir(const std::string& ref) {
    return fullDirIn(kStoreDir, ref);
}

std::string realPathIn(const std::string& base, const std::string& ref, const std::string& path) {
    std::error_code ec;
    std::string real = std::filesystem::canonical(path, ec).string();
    std::string store = realBase(base);
    // canonical fails on a path that does not exist, and that is refused like a path outside the
    // store.
    if (ec || real == store || !fs::isBeneath(store, real)) throw outside(base, ref);
    return real;
}

void checkParentIn(const std::string& base, const std::string& ref, const std::string& path) {
    std::error_code ec;
    // The weak form accepts parents not created yet. Equality with the base is not refused here,
    // as the parent of a top-level image is the store itself.
    auto parent = std::filesystem::weakly_canonical(std::filesystem::path(path).parent_path(), ec);
    if (ec || !fs::isBeneath(realBase(base), parent.string())) throw outside(base, ref);
}

std::vector<std::string> candidatesIn(const std::string& base, const std::string& ref) {
    checkReference(ref);
    return {beneath(base, ref, ref), beneath(base, underscored(ref), ref)};
}

std::optional<std::string> findImageIn(const std::string& base, const std::string& ref) {
    for (const auto& dir : candidatesIn(base, ref)) {
        if (!fs::isDir(dir)) continue;
        // Called only for its throw: a first candidate leading outside ends the search instead of
        // falling through to the second.
        realPathIn(base, ref, dir);
        return dir;
    }
    return std::nullopt;
}

std::optional<std::string> findImage(const std::string& ref) {
    return findImageIn(kStoreDir, ref);
}

namespace {

// Visits the path itself and, when it is a real directory, everything below.
void walkEntries(const std::string& path, const std::function<void(const struct stat&)>& fn) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw pathError("lstat", path, errno);
    // lstat does not follow a link, so a tag given as the path counts as one entry with the link's
    // own size, not its target's tree.
    if (!S_ISDIR(st.st_mode)) {
        fn(st);
        return;
    }
    fs::walk(path, [&](const std::string&, const struct stat& entry) {
        if (!S_ISDIR(entry.st_mode)) fn(entry);
        return true;
    });
}

}  // namespace

int64_t dirSize(const std::string& path) {
    int64_t total = 0;
    // st_size is a file's length, not its disk blocks, so a sparse file counts in full.
    walkEntries(path, [&](const struct stat& st) { total += st.st_size; });
    return total;
}

int64_t dirFileCount(const std::string& path) {
    int64_t count = 0;
    walkEntries(path, [&](const struct stat&) { ++count; });
    return count;
}

ImageSpec parseSpec(const std::string& yamlText) {
    ImageSpec spec;
    try {
        YAML::Node root = yaml::parse(yamlText);
        // An empty document is valid and gives a spec with all fields empty.
        if (!root || root.IsNull()) return spec;
        if (!root.IsMap()) throw Error("the build file must be a mapping");
        spec.Base = scalar(root["base"]);
        spec.Suite = scalar(root["suite"]);
        spec.Packages = stringList(root["packages"], "packages");
        spec.Run = stringList(root["run"], "run");
    } catch (const YAML::Exception& e) {
        // Callers thus see one error type for bad syntax and for values of the wrong kind.
        throw Error(e.what());
    }
    for (const auto& p : spec.Packages) {
        if (p.empty() || p[0] == '-' || hasControl(p)) {
            throw Error(fmt::format("invalid package name {}", text::quote(p)));
        }
    }
    return spec;
}

void checkSuite(const std::string& suite) {
    bool ok = !suite.empty() && suite[0] != '-';
    // Explicit ranges keep the locale out of the test. "noble" and "debian:12" pass; a slash, a
    // space or a leading '-' fails.
    for (char c : suite) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-' && c != ':') ok = false;
    }
    if (!ok) throw Error(fmt::format("invalid suite {}", text::quote(suite)));
}

std::vector<std::string> debootstrapArgs(const std::string& suite, const std::string& target,
                                         const std::string& mirror) {
    // The last three are positional and their order matters. suite should have passed checkSuite,
    // as a leading '-' would read as an option.
    return {"--variant=minbase", "--force-check-gpg", "--keyring=" + keyringFor(mirror), suite, target, mirror};
}

}  // namespace zaro::image
