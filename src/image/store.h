#pragma once
// The image store: root-filesystem directories under /var/lib/zaro/images,
// one per reference, tags as symbolic links; the distribution tables used to
// fetch images with debootstrap; and the tree walks that size them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zaro::image {

inline constexpr const char* kStoreDir = "/var/lib/zaro/images";
inline constexpr const char* kDebianKeyring = "/usr/share/keyrings/debian-archive-keyring.gpg";
inline constexpr const char* kUbuntuKeyring = "/usr/share/keyrings/ubuntu-archive-keyring.gpg";
// The most of a tree's etc/os-release that is read (images and containers).
inline constexpr std::size_t kMaxOsReleaseBytes = 1 << 20;

// Distribution reference -> debootstrap suite.
const std::map<std::string, std::string>& knownDistros();
// Distribution family -> mirror URL.
const std::map<std::string, std::string>& distroMirrors();
// The family of a reference: its text before the first ':'.
std::string family(const std::string& ref);
// The mirror for a reference's family, falling back to the "debian" row.
std::string mirrorFor(const std::string& ref);
// The keyring that checks a mirror's Release signatures, and the Debian
// package that installs it.
std::string keyringFor(const std::string& mirror);
std::string keyringPackage(const std::string& keyring);

// Throws zaro::Error unless ref can name an image: not empty, not absolute,
// no ".." component, no control character, not starting with "-".
void checkReference(const std::string& ref);

// base joined with ref after every ':' became '_', cleaned; ref must be
// checked and the result must lie strictly beneath base.
std::string fullDirIn(const std::string& base, const std::string& ref);
std::string imageFullDir(const std::string& ref);
// The two places a reference may live in: unchanged, then with '_' for ':'.
std::vector<std::string> candidatesIn(const std::string& base, const std::string& ref);
// The finding rule: the first candidate that is a directory (links followed).
// The path found is returned as found (a tag stays the link), but throws
// when, links followed, it leads outside base: an imported tree may hold
// links to absolute host paths.
std::optional<std::string> findImageIn(const std::string& base, const std::string& ref);
std::optional<std::string> findImage(const std::string& ref);
// The real path of `path`, which must lie strictly beneath the real path of
// base once every link is followed; throws "invalid image reference ..." for
// ref otherwise.
std::string realPathIn(const std::string& base, const std::string& ref, const std::string& path);
// Throws the same unless `path`, about to be created or removed, lies in
// base once the links of its parent are followed (only its last component
// may be a link).
void checkParentIn(const std::string& base, const std::string& ref, const std::string& path);

// Sum of sizes, and count, of the entries that are not directories, links
// never followed (the path itself included). Throw on the first error.
int64_t dirSize(const std::string& path);
int64_t dirFileCount(const std::string& path);

// The build specification (a "Zarofile").
struct ImageSpec {
    std::string Base;
    std::string Suite;
    std::vector<std::string> Packages;
    std::vector<std::string> Run;
};
ImageSpec parseSpec(const std::string& yamlText);

// The debootstrap argument list, with Release signatures always checked.
std::vector<std::string> debootstrapArgs(const std::string& suite, const std::string& target,
                                         const std::string& mirror);
// Throws zaro::Error unless suite is a word debootstrap takes as a suite.
void checkSuite(const std::string& suite);

}  // namespace zaro::image
