#include "qemu/qemu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"
#include "qemu/paths.h"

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

// A placed file must hold exactly the bytes its object name promises.
void checkDigest(const std::string& path, const std::string& rel, const std::string& object) {
    std::string got;
    try {
        got = crypto::sha256File(path);
    } catch (const std::exception& e) {
        throw Error::wrap(fmt::format("verify {}", rel), e);
    }
    if (got != object) {
        throw Error(fmt::format("{} does not match its object {} (sha256 {})", rel, shortName(object),
                                shortName(got)));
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
    static const std::vector<Profile> all{Profile("kvm-linux"), Profile("kvm-uefi"), Profile("emulate-x86"),
                                          Profile("emulate-foreign")};
    return all;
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
    std::string data;
    try {
        data = fs::readFile(path);
    } catch (const std::exception& e) {
        throw Error::wrap("read manifest", e);
    }
    try {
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
    } catch (const std::exception& e) {
        throw Error::wrap("parse manifest", e);
    }
}

std::string profileDir(const Profile& p) { return fs::joinBeneath(kProfilesDir, p.name()); }

ResolvedProfile Resolve(const Profile& p, const std::string& arch) {
    if (!p.IsValid()) throw Error("invalid QEMU profile: " + p.name());
    std::string dir = profileDir(p);
    ResolvedProfile r;
    r.profile = p;
    r.Arch = arch.empty() ? "x86_64" : arch;
    r.BinaryPath = fs::joinBeneath(fs::join(dir, "bin"), Profile::DefaultBinaryName(r.Arch));
    r.FirmwareDir = fs::join(dir, "firmware");
    r.LibDir = fs::join(dir, "lib");

    struct stat st {};
    if (::stat(r.BinaryPath.c_str(), &st) == 0) return r;

    std::string ref = FindCASRef(p.name());
    if (ref.empty())
        throw Error(fmt::format("QEMU profile {} not found in CAS (no {}-*.json in {})", p.name(), p.name(),
                                kCASRefsDir));
    try {
        assembleFromCAS(ref, dir);
    } catch (const std::exception& e) {
        throw Error::wrap(fmt::format("assemble QEMU profile {}", p.name()), e);
    }
    if (::stat(r.BinaryPath.c_str(), &st) != 0) throw Error("QEMU binary not found after assembly: " + r.BinaryPath);
    ::chmod(r.BinaryPath.c_str(), 0755);
    return r;
}

void assembleFromCAS(const std::string& manifestPath, const std::string& dir) {
    ProfileManifest m = LoadManifest(manifestPath);
    for (const char* sub : {"bin", "lib", "firmware"}) {
        try {
            fs::mkdirAll(fs::join(dir, sub), 0755);
        } catch (const std::exception& e) {
            throw Error::wrap(fmt::format("mkdir {}", sub), e);
        }
    }
    for (const auto& [rel, object] : m.objects) {
        std::string dst = entryPath(dir, rel, object);
        std::string src = fs::join(kCASObjectsDir, object);
        try {
            fs::mkdirAll(dst.substr(0, dst.rfind('/')), 0755);
        } catch (const std::exception&) {
        }
        if (::link(src.c_str(), dst.c_str()) != 0) {
            try {
                copyFile(src, dst);
            } catch (const std::exception& e) {
                throw Error::wrap(fmt::format("link/copy {} → {}", shortName(object), rel), e);
            }
        }
        try {
            checkDigest(dst, rel, object);
        } catch (const std::exception&) {
            // Leave no unchecked file behind under a name that would be run.
            ::unlink(dst.c_str());
            throw;
        }
    }
}

void verifyProfile(const Profile& p) {
    std::string ref = FindCASRef(p.name());
    if (ref.empty())
        throw Error(fmt::format("cannot verify QEMU profile {}: no manifest in {}", p.name(), kCASRefsDir));
    ProfileManifest m = LoadManifest(ref);
    std::string dir = profileDir(p);
    try {
        for (const auto& [rel, object] : m.objects) checkDigest(entryPath(dir, rel, object), rel, object);
    } catch (const std::exception& e) {
        throw Error::wrap(fmt::format("QEMU profile {} failed verification", p.name()), e);
    }
}

// Streams, and replaces dst by rename: a destination that is still a link
// to a store object must not be written through.
void copyFile(const std::string& src, const std::string& dst) { fs::copyFileReplacing(src, dst, 0644); }

}  // namespace zaro::qemu
