#include "qemu/qemu.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/staging.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "qemu/paths.h"
#include "storage/helpers.h"

namespace zaro::qemu {

namespace {

std::string shortName(const std::string& object) { return object.substr(0, 12); }

// The destination of a manifest entry: a relative path without ".." that
// names something strictly inside the profile directory.
std::string entryPath(const std::string& dir, const std::string& rel, const std::string& object) {
    bool ok = !rel.empty() && rel.front() != '/' && fs::safeComponent(object);
    for (const std::string& part : text::split(rel, "/")) {
        if (part == "..") ok = false;
    }
    std::string dst;
    if (ok) {
        try {
            dst = fs::joinBeneath(dir, rel);
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (!ok || dst == fs::clean(dir)) {
        throw Error(fmt::format("manifest entry {} ({}) would leave the profile directory", text::quote(rel),
                                text::quote(object)));
    }
    return dst;
}

// The directory rel ("" for root itself) beneath root, opened one component
// at a time without following a link, so a link inside the profile, left
// there or swapped in, never carries a file out of it. Creates missing
// components (0755) when create is set. Throws "mkdir <dir>: ...".
UniqueFd openDirBeneath(int rootFd, const std::string& rootShown, const std::string& rel, bool create) {
    UniqueFd dir(::openat(rootFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw pathError("open", rootShown, errno);
    std::string shown = rootShown;
    for (const std::string& part : text::split(rel, "/")) {
        if (part.empty()) continue;
        shown += "/" + part;
        if (create && ::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            throw pathError("mkdir", shown, errno);
        UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw pathError("mkdir", shown, errno == ELOOP ? ENOTDIR : errno);
        dir = std::move(next);
    }
    return dir;
}

// The directory part and the last component of a manifest path.
std::pair<std::string, std::string> splitEntry(const std::string& rel) {
    auto i = rel.rfind('/');
    if (i == std::string::npos) return {"", rel};
    return {rel.substr(0, i), rel.substr(i + 1)};
}

// A placed file must hold exactly the bytes its object name promises. The
// file is opened beneath its directory without following a link.
void checkDigest(int dirFd, const std::string& name, const std::string& rel, const std::string& object) {
    std::string got;
    withContext([&] { return fmt::format("verify {}", rel); }, [&] {
        UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd) throw pathError("open", rel, errno == ELOOP ? EMLINK : errno);
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw pathError("stat", rel, errno);
        if (!S_ISREG(st.st_mode)) throw Error(rel + " is not a regular file");
        got = storage::hashFd(fd.get(), rel);
    });
    if (got != object) {
        throw Error(fmt::format("{} does not match its object {} (sha256 {})", rel, shortName(object),
                                shortName(got)));
    }
}

// Places one object under dirFd/name: a hard link to the store object, or
// a copy when linking fails.
void placeObject(int objectsFd, const std::string& object, int dirFd, const std::string& name) {
    if (objectsFd >= 0 && ::linkat(objectsFd, object.c_str(), dirFd, name.c_str(), 0) == 0) return;
    UniqueFd src(objectsFd >= 0
                     ? ::openat(objectsFd, object.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                     : ::open(fs::join(kCASObjectsDir, object).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) throw pathError("open", fs::join(kCASObjectsDir, object), errno);
    // Whatever sat at the name (a link to a store object included) is
    // replaced, never written through. Not synced file by file: the tree is
    // synced once before it is swapped in.
    fs::copyFileReplacingAt(src.get(), dirFd, name, name, 0644, {.staged = true});
}

// Every file of the manifest sits in dir as a regular file holding its
// object; throws the first difference. With fast set, a file that is a hard
// link to its object counts as matching without being read.
void checkProfileFiles(const std::string& dir, const ProfileManifest& m, bool fast) {
    UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) throw pathError("open", dir, errno == ELOOP ? ENOTDIR : errno);
    UniqueFd objects;
    if (fast) objects.reset(::open(kCASObjectsDir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [rel, object] : m.objects) {
        entryPath(dir, rel, object);
        auto [parent, name] = splitEntry(rel);
        UniqueFd parentFd = openDirBeneath(root.get(), dir, parent, false);
        if (objects) {
            struct stat placed {}, stored {};
            if (::fstatat(parentFd.get(), name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 &&
                ::fstatat(objects.get(), object.c_str(), &stored, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(placed.st_mode) && placed.st_ino == stored.st_ino && placed.st_dev == stored.st_dev)
                continue;
        }
        checkDigest(parentFd.get(), name, rel, object);
    }
}

// The profile's binary: a regular file, not a link.
bool binaryPresent(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Puts the freshly assembled tree in place of the profile directory in one
// step, and removes what was there before.
void swapIn(const std::string& fresh, const std::string& dir) {
    // Its files were copied without a sync each: on the disk before it counts.
    fs::syncFileSystem(fresh);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
            try {
                fs::removeTree(fresh);  // the old tree, now under the fresh name
            } catch (const std::exception&) {
                // The new profile is in place; a leftover old one is removed with the next assembly.
            }
            return;
        }
        if (errno != ENOENT) throw Error("rename " + fresh + " " + dir + ": " + errnoText(errno));
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) == 0) return;
        if (errno != EEXIST && errno != ENOTEMPTY)
            throw Error("rename " + fresh + " " + dir + ": " + errnoText(errno));
    }
    throw Error("rename " + fresh + " " + dir + ": " + errnoText(EEXIST));
}

// Earlier versions assembled into ".<profile>.new-XXXXXX" without a lock;
// under the profile's lock, any such directory is a dead run's.
void clearLegacyStaging(const Profile& p) {
    const std::string prefix = "." + p.name() + ".new-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(kProfilesDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string entry = it->path().filename().string();
        if (!text::startsWith(entry, prefix)) continue;
        try {
            fs::removeTree(fs::join(kProfilesDir, entry));
        } catch (const std::exception&) {
            // Holds nothing that runs; the next assembly tries again.
        }
    }
}

std::string optionalText(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) throw Error(fmt::format("json: field {} is not a string", key));
    return it->get<std::string>();
}

}  // namespace

bool Profile::IsValid() const {
    const auto& all = AllProfiles();
    return std::any_of(all.begin(), all.end(), [&](const Profile& p) { return p.name() == name_; });
}

bool Profile::NeedsKVM() const { return name_ == "kvm-linux" || name_ == "kvm-uefi"; }

bool Profile::NeedsTCG() const { return name_ == "emulate-x86" || name_ == "emulate-foreign"; }

std::string Profile::AccelFlag() const { return NeedsKVM() ? "kvm" : "tcg"; }

std::string Profile::DefaultBinaryName(const std::string& arch) {
    return "qemu-system-" + (arch.empty() ? std::string("x86_64") : arch);
}

const std::vector<Profile>& AllProfiles() {
    static const std::vector<Profile> kAll{Profile("kvm-linux"), Profile("kvm-uefi"), Profile("emulate-x86"),
                                          Profile("emulate-foreign")};
    return kAll;
}

std::string profileNames() {
    std::vector<std::string> names;
    for (const Profile& p : AllProfiles()) names.push_back(p.name());
    return text::join(names, ", ");
}

ProfileManifest::Counts ProfileManifest::CountFiles() const {
    Counts c;
    for (const auto& [rel, object] : objects) {
        if (text::startsWith(rel, "bin/")) ++c.binaries;
        else if (text::startsWith(rel, "lib/")) ++c.libraries;
        else if (text::startsWith(rel, "firmware/")) ++c.firmware;
    }
    return c;
}

std::vector<std::string> ResolvedProfile::EnvVars() const { return {"LD_LIBRARY_PATH=" + LibDir}; }

bool KVMAvailable() {
    struct stat st {};
    return ::stat(kKVMDevice, &st) == 0 && S_ISCHR(st.st_mode);
}

std::string FindCASRef(const std::string& profile) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(kCASRefsDir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec) return "";
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        if (text::startsWith(n, profile + "-") && text::endsWith(n, ".json")) return fs::join(kCASRefsDir, n);
    }
    return "";
}

ProfileManifest LoadManifest(const std::string& path) {
    std::string data = withContext("read manifest", [&] { return fs::readFileCapped(path, fs::kMaxConfigFile); });
    return withContext("parse manifest", [&] {
        auto j = json::parse(data);
        if (!j.is_object()) throw Error("json: manifest is not an object");
        ProfileManifest m;
        m.name = optionalText(j, "name");
        m.createdAt = optionalText(j, "created_at");
        for (const char* key : {"profile", "qemu_version", "build_date", "build_host", "arch"}) optionalText(j, key);
        if (auto t = j.find("total_bytes"); t != j.end() && !t->is_null() && !t->is_number_integer())
            throw Error("json: field total_bytes is not an integer");
        if (auto o = j.find("objects"); o != j.end() && !o->is_null()) {
            if (!o->is_object()) throw Error("json: field objects is not an object");
            for (const auto& [rel, object] : o->items()) {
                if (!object.is_string()) throw Error(fmt::format("json: object of {} is not a string", rel));
                m.objects[rel] = object.get<std::string>();
            }
        }
        return m;
    });
}

std::string profileDir(const Profile& p) { return fs::joinBeneath(kProfilesDir, p.name()); }

ResolvedProfile Resolve(const Profile& p, const std::string& arch) {
    if (!p.IsValid()) throw Error("invalid QEMU profile: " + p.name());
    std::string dir = profileDir(p);
    ResolvedProfile r;
    r.profile = p;
    r.Arch = arch.empty() ? "x86_64" : arch;
    std::string binaryRel = fs::join("bin", Profile::DefaultBinaryName(r.Arch));
    r.BinaryPath = fs::joinBeneath(dir, binaryRel);
    r.FirmwareDir = fs::join(dir, "firmware");
    r.LibDir = fs::join(dir, "lib");

    std::string ref = FindCASRef(p.name());
    if (binaryPresent(r.BinaryPath)) {
        // An assembled profile stays as long as it holds what the store's
        // manifest names now; after the manifest changed it is built anew.
        if (ref.empty()) return r;
        try {
            checkProfileFiles(dir, LoadManifest(ref), true);
            return r;
        } catch (const std::exception&) {
            // Not an installed profile: the reference is tried as a store name next.
        }
    } else if (ref.empty()) {
        throw Error(fmt::format("QEMU profile {} not found in CAS (no {}-*.json in {})", p.name(), p.name(),
                                kCASRefsDir));
    }

    // Assembled beside the profile directory and swapped in whole, so the
    // directory is never half old and half new, and nothing left in the old
    // one (a link, a stray file) takes part. One assembly of a profile at a
    // time, under the profile's lock: the staging place of one that was
    // killed is removed before this one starts.
    std::optional<fs::TreeCreation> assembly;
    std::string fresh;
    try {
        assembly.emplace(kProfilesDir, p.name(), +[](const std::string&) {});
        clearLegacyStaging(p);
        fresh = assembly->staging();
        if (::mkdir(fresh.c_str(), 0755) != 0) throw pathError("mkdir", fresh, errno);
        if (::chmod(fresh.c_str(), 0755) != 0) throw pathError("chmod", fresh, errno);
        assembleFromCAS(ref, fresh);
    } catch (const std::exception& e) {
        throw Error::wrap(fmt::format("assemble QEMU profile {}", p.name()), e);
    }
    std::string binary = fs::join(fresh, binaryRel);
    if (!binaryPresent(binary)) throw Error("QEMU binary not found after assembly: " + r.BinaryPath);
    ::chmod(binary.c_str(), 0755);
    swapIn(fresh, dir);
    return r;
}

void assembleFromCAS(const std::string& manifestPath, const std::string& dir) {
    ProfileManifest m = LoadManifest(manifestPath);
    fs::mkdirAll(dir, 0755);
    UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) throw pathError("open", dir, errno == ELOOP ? ENOTDIR : errno);
    for (const char* sub : {"bin", "lib", "firmware"}) {
        withContext([&] { return fmt::format("mkdir {}", sub); }, [&] { openDirBeneath(root.get(), dir, sub, true); });
    }
    // Without the objects directory every link fails, and so does the copy,
    // which names the missing object.
    UniqueFd objects(::open(kCASObjectsDir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (const auto& [rel, object] : m.objects) {
        entryPath(dir, rel, object);
        auto [parent, name] = splitEntry(rel);
        UniqueFd parentFd;
        try {
            parentFd = openDirBeneath(root.get(), dir, parent, true);
            placeObject(objects.get(), object, parentFd.get(), name);
        } catch (const std::exception& e) {
            throw Error::wrap(fmt::format("link/copy {} → {}", shortName(object), rel), e);
        }
        try {
            checkDigest(parentFd.get(), name, rel, object);
        } catch (const std::exception&) {
            // Leave no unchecked file behind under a name that would be run.
            ::unlinkat(parentFd.get(), name.c_str(), 0);
            throw;
        }
    }
}

void verifyProfile(const Profile& p) {
    std::string ref = FindCASRef(p.name());
    if (ref.empty())
        throw Error(fmt::format("cannot verify QEMU profile {}: no manifest in {}", p.name(), kCASRefsDir));
    ProfileManifest m = LoadManifest(ref);
    try {
        checkProfileFiles(profileDir(p), m, false);
    } catch (const std::exception& e) {
        // Resolve rebuilds a profile that differs from its manifest, so what
        // is left is an object that no longer matches its own name.
        throw Error(fmt::format("QEMU profile {} failed verification: {}; check the store with: zaro cas verify",
                                p.name(), e.what()));
    }
}

// Streams, and replaces dst by rename: a destination that is still a link
// to a store object must not be written through.
void copyFile(const std::string& src, const std::string& dst) { fs::copyFileReplacing(src, dst, 0644); }

exec::RunResult runBinary(const ResolvedProfile& r, const std::vector<std::string>& args) {
    return exec::RunCommand(r.BinaryPath, args, {.env = r.EnvVars(), .timeout = kProbeTimeLimit});
}

}  // namespace zaro::qemu
