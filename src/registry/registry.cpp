/*
 * Keeps a container registry's records as files below one root: manifests by repository and
 * digest, a tag index per repository, an on-disk index of the blobs that repositories name, and
 * the key that signs access tokens. No mutable state stays in memory between calls. Changes to
 * tags and to the blob index rely on one lock file per repository; registryUpdateTags,
 * registryBuildIndex and registryPruneIndex take it themselves, while callers of the other writers
 * must hold it. registryBuildIndex passes over a repository that already has an index directory,
 * so it has to run before an upload or a push creates one.
 */
#include "registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"
#include "registry/kept.h"
#include "storage/regmanifest.h"

namespace zaro::registry {

namespace {

// Each component begins and ends with a letter or digit and separators stand singly, so
// "library/my-app" matches while "a//b", "/a" and "a/../b" do not. That is what lets the functions
// below join a valid name to the root without leaving it. Neither ":" nor "," can occur, which the
// manifest walk and the flattened index keys both depend on.
const RE2& nameRegex() {
    static const RE2 kRe("^[a-z0-9]+(?:[._-][a-z0-9]+)*(?:/[a-z0-9]+(?:[._-][a-z0-9]+)*)*$");
    return kRe;
}
const RE2& digestRegex() {
    static const RE2 kRe("^sha256:[a-f0-9]{64}$");
    return kRe;
}
// One to 128 characters, the first of them no "." or "-".
const RE2& tagRegex() {
    static const RE2 kRe("^[a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}$");
    return kRe;
}

// Turns "sha256:<hex>" into the bare hex that the blob index uses for directory names; text
// without the prefix comes back unchanged.
std::string stripSha(std::string s) {
    if (text::startsWith(s, "sha256:")) s.erase(0, 7);
    return s;
}

// A name with slashes becomes nested directories, so "a" and "a/b" share a branch:
// tags/a/tags.json lies beside tags/a/b/.
std::string tagsDir(const std::string& root, const std::string& repo) { return fs::join(root, "tags", repo); }

}  // namespace

// The added "/" lets one search catch the index name both in the middle and at the end:
// "a/tags.json" becomes "a/tags.json/" and is refused. "tags.json" alone has no slash before it
// and stays valid.
bool validName(std::string_view name) {
    if (name.size() > kMaxNameLength || !RE2::FullMatch(name, nameRegex())) return false;
    // Below the first component, "tags.json" is the path of the tag index
    // of the repository above it.
    return (std::string(name) + "/").find(std::string("/") + kTagIndexFile + "/") == std::string::npos;
}
bool validDigest(std::string_view digest) { return RE2::FullMatch(digest, digestRegex()); }
bool validTag(std::string_view tag) { return RE2::FullMatch(tag, tagRegex()); }

// Accepts the 8-4-4-4-12 form of a UUID in lower case, 36 characters with hyphens at offsets 8,
// 13, 18 and 23. The version and variant digits are not checked. No "/" or "." can pass, so an
// accepted id is a single plain path component.
bool validUploadId(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

namespace {

constinit const json::Record<registryTagIndex> kTagIndex("tag index", [] {
    return json::Record<registryTagIndex>::table({
        {"tags", &registryTagIndex::Tags},
    });
});

}  // namespace

std::string encodeTagIndex(const registryTagIndex& idx) { return kTagIndex.dump(idx, 2); }

registryTagIndex decodeTagIndex(std::string_view bytes) { return kTagIndex.parse(bytes); }

std::string registryManifestPath(const std::string& repo, const std::string& digest, const std::string& root) {
    return fs::join(root, "manifests", repo, digest);
}

std::vector<std::string> registryListRepos(const std::string& root) {
    std::vector<std::string> out;
    std::string tags = fs::join(root, "tags");
    if (!fs::isDir(tags)) return out;
    try {
        fs::walk(tags, [&](const std::string& rel, const struct stat& st) {
            if (!S_ISDIR(st.st_mode) && fs::baseName(rel) == kTagIndexFile) {
                // "library/app/tags.json" yields "library/app". An index file directly under tags/
                // has no slash in its relative path, belongs to no repository and is left out.
                auto slash = rel.rfind('/');
                if (slash != std::string::npos) out.push_back(rel.substr(0, slash));
            }
            return true;
        });
    } catch (const std::exception&) {
        // The listing never fails: a tree that cannot be read to its end lists the
        // repositories found before the entry that stopped the walk.
    }
    std::sort(out.begin(), out.end());
    return out;
}

ManifestState registryManifestState(const std::string& repo, const std::string& digest, const std::string& root) {
    // Checked before the path is built, so a malformed digest, which may come from a tag index,
    // never reaches the file system.
    if (!validDigest(digest)) return ManifestState::Damaged;
    const std::string path = registryManifestPath(repo, digest, root);
    std::string body;
    try {
        body = fs::readFileCapped(path, kMaxManifestBytes);
    } catch (const std::exception&) {
        // Told apart by what an open says: gone, closed to us, or there but
        // not a manifest the server would read. Looked at first, as the
        // reader does: a FIFO or device node at the name is never opened.
        UniqueFd fd = fs::openRegularAt(AT_FDCWD, path, O_RDONLY);
        if (!fd && errno == ENOENT) return ManifestState::Missing;
        if (!fd && (errno == EACCES || errno == EPERM)) return ManifestState::Unreadable;
        return ManifestState::Damaged;
    }
    if (digest != "sha256:" + crypto::sha256Hex(body)) return ManifestState::Damaged;
    try {
        storage::readRegistryManifest(body, false);
    } catch (const Error&) {
        // Stored before pushes were read within these bounds: the server
        // reads it as it would read a push, and serves it no more.
        return ManifestState::Damaged;
    }
    return ManifestState::Intact;
}

// Works in two passes: the walk records what is on disk, then the tag indexes add digests that no
// file was found for. Each state costs a full read and hash of the manifest.
ManifestStates registryManifestStates(const std::map<std::string, registryTagIndex>& tagged, const std::string& root) {
    ManifestStates out;
    const std::string dir = fs::join(root, "manifests");
    if (fs::isDir(dir)) {
        try {
            fs::walk(dir, [&](const std::string& rel, const struct stat& st) {
                auto slash = rel.rfind('/');
                // An entry directly under manifests/ has no repository part and is passed over,
                // but the walk still goes into it if it is a directory.
                if (slash == std::string::npos) return true;
                // Manifests are named by their digest in their repository's
                // directory; anything else there (a writer's temporary) is
                // none. No repository name holds a ":", so an entry named as
                // a digest is a manifest whatever it is, and is not entered.
                std::string repo = rel.substr(0, slash), name = rel.substr(slash + 1);
                if (!validDigest(name)) return true;
                out[repo][name] = registryManifestState(repo, name, root);
                // False keeps the walk out of a directory that bears a digest as its name;
                // otherwise its contents would be reported under a repository name that cannot
                // exist.
                return !S_ISDIR(st.st_mode);
            });
        } catch (const std::exception&) {
            // As the listing of repositories: what the walk reached is counted.
        }
    }
    for (const auto& [repo, idx] : tagged) {
        // This creates the repository's entry even when it has no manifests and no tags, so every
        // key of `tagged` is present in the result. A digest that several tags share, or that the
        // walk already met, is not read again.
        auto& states = out[repo];
        for (const auto& [tag, digest] : idx.Tags)
            if (!states.count(digest)) states[digest] = registryManifestState(repo, digest, root);
    }
    return out;
}

registryTagIndex registryLoadTags(const std::string& repo, const std::string& root) {
    const std::string path = fs::join(tagsDir(root, repo), kTagIndexFile);
    auto data = fs::readFileCappedIfExists(path, fs::kMaxStateFile);
    // Only an absent file gives the empty index. Treating a read error the same way would let
    // registryUpdateTags save an almost empty index over the existing tags.
    if (!data) return {};
    return withContext("read " + path, [&] { return decodeTagIndex(*data); });
}

// Takes no lock of its own. A caller that loaded the index first must have held the repository's
// lock since before that load, as registryUpdateTags does.
void registrySaveTags(const std::string& repo, const registryTagIndex& idx, const std::string& root) {
    std::string dir = tagsDir(root, repo);
    fs::mkdirAll(dir, 0755);
    fs::writeFileAtomic(fs::join(dir, kTagIndexFile), encodeTagIndex(idx), 0644);
}

UniqueFd registryLockRepo(const std::string& repo, const std::string& root) {
    std::string dir = tagsDir(root, repo);
    fs::mkdirAll(dir, 0755);
    return fs::lockFile(fs::join(dir, ".tags.lock"));
}

void registryUpdateTags(const std::string& repo, const std::function<bool(registryTagIndex&)>& change,
                        const std::string& root) {
    // Must come before the load. With two writers that each add a tag, the second would otherwise
    // start from an index without the first one's tag and save that tag away. If `change` throws,
    // nothing is saved and the lock is released.
    UniqueFd lock = registryLockRepo(repo, root);
    registryTagIndex idx = registryLoadTags(repo, root);
    if (change(idx)) registrySaveTags(repo, idx, root);
}

namespace {

constexpr const char* kUploadEntry = "upload";
// Present while at least one "sha256:" entry is: the lookup is one stat,
// however many manifests name the blob.
constexpr const char* kNamedEntry = "named";

std::string indexRoot(const std::string& root) { return fs::join(root, "named"); }

// Repository names hold no ",", so the flat key is one component and unique.
std::string indexDir(const std::string& root, const std::string& repo) {
    // The replacement keeps the length, so a name at the 255 character limit still fits one path
    // component. "library/app" becomes "library,app", and registryPruneIndex reverses this to find
    // the repository to lock.
    std::string key = repo;
    std::replace(key.begin(), key.end(), '/', ',');
    return fs::join(indexRoot(root), key);
}

bool isHex64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// The objects a manifest names, itself first; only well-formed names, so a
// hostile body cannot point an entry outside the index.
std::vector<std::string> namedBy(const std::string& manifestHex, std::string_view body) {
    // The manifest's own hex is taken as given, without the isHex64 check, so callers must pass a
    // well-formed one. It is also put in `seen`, so a body that lists its own digest adds nothing.
    std::vector<std::string> out{manifestHex};
    std::unordered_set<std::string> seen{manifestHex};  // a body may list many thousand digests
    for (auto& d : registryExtractBlobDigests(body))
        if (isHex64(d) && seen.insert(d).second) out.push_back(std::move(d));
    return out;
}

void makeDir(const std::string& path) {
    // Makes one level only, so the parent must exist. A directory that is already there is the
    // normal case when several manifests share a layer.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw pathError("mkdir", path, errno);
}

// Creates the entry, or brings its time to now.
void touchEntry(const std::string& path) {
    // Opening an existing file does not change its modification time, hence the futimens call: a
    // repeated upload of the same blob starts its grace period again. O_NOFOLLOW makes a symbolic
    // link at the name an error instead of touching its target.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) throw pathError("open", path, errno);
    if (::futimens(fd.get(), nullptr) != 0) throw pathError("utimens", path, errno);
}

// Does this blob directory of one repository name the blob now?
bool entriesName(const std::string& blobDir, int64_t nowUnix) {
    // A "named" entry counts whatever its age; an "upload" entry counts only while it is younger
    // than the grace. One exactly as old as the grace no longer counts, which is the same boundary
    // at which registryPruneIndex calls it stale.
    struct stat st;
    if (::lstat(fs::join(blobDir, kNamedEntry).c_str(), &st) == 0) return true;
    return ::lstat(fs::join(blobDir, kUploadEntry).c_str(), &st) == 0 &&
           st.st_mtim.tv_sec > nowUnix - storage::kSweepGraceSeconds;
}

bool anyManifestEntry(const std::string& blobDir) {
    UniqueDir d = UniqueDir::open(blobDir.c_str());
    if (!d) return false;
    while (struct dirent* de = ::readdir(d.get()))
        if (text::startsWith(de->d_name, "sha256:")) return true;
    return false;
}

// A directory that cannot be opened gives an empty list, which lets registryNamesBlob answer
// without throwing. Symbolic links are not followed and so do not count as directories.
std::vector<std::string> subdirs(const std::string& dir) {
    std::vector<std::string> out;
    UniqueDir d = UniqueDir::open(dir.c_str());
    if (!d) return out;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string n = de->d_name;
        struct stat st;
        if (n == "." || n == ".." || ::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
            continue;
        out.push_back(std::move(n));
    }
    return out;
}

}  // namespace

// For a manifest M with config C and layers L1, L1 and L2, this makes the directories M, C, L1 and
// L2, each holding "sha256:M" and "named". Existing entries are only touched, so a call that
// failed part way can be repeated.
void registryIndexManifest(const std::string& repo, const std::string& manifestHex, std::string_view body,
                           const std::string& root) {
    std::string dir = indexDir(root, repo);
    fs::mkdirAll(dir, 0755);
    for (const auto& hex : namedBy(manifestHex, body)) {
        std::string blob = fs::join(dir, hex);
        makeDir(blob);
        touchEntry(fs::join(blob, "sha256:" + manifestHex));
        touchEntry(fs::join(blob, kNamedEntry));
    }
}

// Needs the same body that was indexed, since the digests in it are the only guide to which
// directories hold this manifest's entry. Entries already gone are accepted, so a call that failed
// part way can be repeated.
void registryUnindexManifest(const std::string& repo, const std::string& manifestHex, std::string_view body,
                             const std::string& root) {
    std::string dir = indexDir(root, repo);
    for (const auto& hex : namedBy(manifestHex, body)) {
        std::string blob = fs::join(dir, hex), entry = fs::join(blob, "sha256:" + manifestHex);
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT) throw pathError("remove", entry, errno);
        // Looked at after this manifest's entry is removed, so only other manifests count. "named"
        // has to stay while one of them remains, because lookups read that file and not the
        // "sha256:" entries. The rmdir below fails harmlessly while an "upload" or another
        // manifest's entry is left.
        if (!anyManifestEntry(blob)) {
            std::string named = fs::join(blob, kNamedEntry);
            if (::unlink(named.c_str()) != 0 && errno != ENOENT) throw pathError("remove", named, errno);
        }
        ::rmdir(blob.c_str());  // only once nothing else names it
    }
}

void registryIndexUpload(const std::string& repo, const std::string& hex, const std::string& root) {
    // The hex becomes a directory name, so anything but 64 lower-case hex digits is refused before
    // a path is made from it.
    if (!isHex64(hex)) throw Error("invalid object name " + text::quote(hex));
    std::string blob = fs::join(indexDir(root, repo), hex);
    fs::mkdirAll(blob, 0755);
    touchEntry(fs::join(blob, kUploadEntry));
}

// Takes no lock. The named repository is tried first because that costs at most two lstat calls;
// only a miss there goes through the other repositories, so a blob that nobody names costs the
// most.
bool registryNamesBlob(const std::string& repo, const std::string& hex, int64_t nowUnix, const std::string& root) {
    if (!isHex64(hex)) return false;
    std::string own = indexDir(root, repo);
    if (entriesName(fs::join(own, hex), nowUnix)) return true;
    std::string all = indexRoot(root);
    for (const auto& key : subdirs(all)) {
        std::string dir = fs::join(all, key);
        if (dir != own && entriesName(fs::join(dir, hex), nowUnix)) return true;
    }
    return false;
}

void registryBuildIndex(const std::string& root) {
    std::string manifests = fs::join(root, "manifests");
    if (!fs::isDir(manifests)) return;
    // Repositories are the directories that hold manifest files.
    std::set<std::string> repos;
    // Collected before any indexing, so that locks are taken one repository at a time and not
    // during the walk. A digest file directly under manifests/ gives the empty name, which
    // validName refuses.
    fs::walk(manifests, [&](const std::string& rel, const struct stat& st) {
        if (S_ISREG(st.st_mode) && validDigest(fs::baseName(rel))) {
            auto slash = rel.rfind('/');
            std::string repo = slash == std::string::npos ? "" : rel.substr(0, slash);
            if (validName(repo)) repos.insert(repo);
        }
        return true;
    });
    for (const auto& repo : repos) {
        // Tested twice: here without the lock, to pass quickly over repositories already indexed,
        // and again under it, because another process may have built the index while this one
        // waited.
        if (fs::lexists(indexDir(root, repo))) continue;
        UniqueFd lock = registryLockRepo(repo, root);
        if (fs::lexists(indexDir(root, repo))) continue;
        std::string dir = fs::join(manifests, repo);
        UniqueDir d = UniqueDir::open(dir.c_str());
        if (!d) throw pathError("open", dir, errno);
        while (struct dirent* de = ::readdir(d.get())) {
            std::string n = de->d_name;
            struct stat st;
            if (!validDigest(n) || ::fstatat(::dirfd(d.get()), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(st.st_mode))
                continue;
            std::string body;
            // A manifest above the size limit keeps an empty body. It is then indexed as naming
            // only itself, and one oversized file does not stop the build for the rest.
            if (st.st_size <= static_cast<off_t>(kMaxManifestBytes)) body = fs::readFileCapped(fs::join(dir, n), kMaxManifestBytes);
            registryIndexManifest(repo, stripSha(n), body, root);
        }
        // Covers the case where no manifest was left to index by the time the lock was held: the
        // empty directory marks the repository as done for the next run.
        fs::mkdirAll(indexDir(root, repo), 0755);
    }
}

void registryPruneIndex(int64_t nowUnix, const std::string& root) {
    std::string all = indexRoot(root);
    std::optional<std::string> failure;  // the first; the other repositories are still pruned
    for (const auto& key : subdirs(all)) {
        std::string dir = fs::join(all, key), repo = key;
        std::replace(repo.begin(), repo.end(), ',', '/');
        // A directory whose name does not turn back into a repository name is left alone. This
        // also matters for the lock, which would otherwise create a directory under tags/ from
        // that name.
        if (!validName(repo)) continue;
        // Looked at without the lock; what is stale is checked again under it.
        auto stale = [&](const std::string& blob) {
            struct stat st;
            std::string up = fs::join(blob, kUploadEntry);
            return ::lstat(up.c_str(), &st) == 0 && st.st_mtim.tv_sec <= nowUnix - storage::kSweepGraceSeconds;
        };
        std::vector<std::string> found;
        for (const auto& hex : subdirs(dir))
            if (stale(fs::join(dir, hex))) found.push_back(hex);
        // Repositories with nothing stale are never locked, so a routine round does not hold up
        // their pushes.
        if (found.empty()) continue;
        try {
            UniqueFd lock = registryLockRepo(repo, root);
            for (const auto& hex : found) {
                std::string blob = fs::join(dir, hex);
                // An upload may have touched the entry between the first look and the lock.
                // Removing it then would drop the claim on a blob that was only just committed.
                if (!stale(blob)) continue;
                ::unlink(fs::join(blob, kUploadEntry).c_str());
                ::rmdir(blob.c_str());
            }
        } catch (const std::exception& e) {
            if (!failure) failure = e.what();  // tried again at the next round
        }
    }
    if (failure) throw Error("prune the blob index: " + *failure);
}

std::string registryDetectManifestType(std::string_view manifest) {
    try {
        // Both callers that do not use the digests pass false; registryExtractBlobDigests, which
        // needs them, passes true.
        return storage::readRegistryManifest(manifest, false).type;
    } catch (const Error&) {
        // Bytes that are no manifest name no media type; the default one is the answer.
        return "application/vnd.oci.image.manifest.v1+json";
    }
}

std::vector<std::string> registryExtractBlobDigests(std::string_view manifest) {
    try {
        return storage::readRegistryManifest(manifest, true).digests;
    } catch (const Error&) {
        // Bytes that are no manifest name no blobs.
        return {};
    }
}

namespace {

// The key file's trimmed text; nullopt when there is no file. Throws when
// it exists and cannot be read.
std::optional<std::string> readTokenKey(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        throw Error(std::string("cannot read the token key: ") + pathError("open", path, errno).what());
    }
    // Type and size are taken from the open descriptor, so they describe the very file that is
    // read, even if the path is replaced meanwhile.
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) throw Error(std::string("cannot read the token key: ") + pathError("stat", path, errno).what());
    if (!S_ISREG(st.st_mode) || st.st_size > 4096)
        throw Error("cannot read the token key: " + path + " is not a key file");
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so it is repeated up to the size from fstat.
    // If the file shrank in between, read returns 0 and the buffer is cut to what arrived.
    while (got < data.size()) {
        ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Error(std::string("cannot read the token key: ") + pathError("read", path, errno).what());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return text::trimSpace(data);
}

}  // namespace

std::string registryLoadOrCreateTokenKey(const std::string& root) {
    std::string dir = fs::join(root, "tokens"), path = fs::join(dir, "signing.key");
    // The usual case ends here without a lock. A read error is thrown on and never taken for a
    // missing key, which would replace a key that issued tokens depend on.
    if (auto k = readTokenKey(path); k && !k->empty()) return *k;
    // 32 random bytes become 64 hex characters, and that text itself is the HMAC key; it is not
    // decoded again. If another process wins the lock below, this key is dropped unused.
    std::string key = crypto::hexEncode(crypto::randomBytes(32));
    auto storeFailed = [](const std::exception& e) {
        return Error(std::string("cannot store the token key: ") + e.what());
    };
    UniqueFd lock;
    try {
        fs::mkdirAll(dir, 0700);
        // Two first uses wait for each other here; the second finds the
        // first one's key.
        lock = fs::lockFile(fs::join(dir, ".signing.key.lock"));
    } catch (const std::exception& e) {
        throw storeFailed(e);
    }
    // Read again under the lock, which is what makes two first uses agree. Three results matter: a
    // key to return, a blank file to replace, or no file, which is created below.
    auto now = readTokenKey(path);
    if (now && !now->empty()) return *now;
    try {
        if (now) {
            fs::writeFileAtomic(path, key, 0600);  // a blank key signs nothing
            return key;
        }
        // O_EXCL makes the call fail, and not overwrite, if a file has appeared since the read by
        // a writer that does not use the lock.
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) throw pathError("create", path, errno);
        bool written = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
                       ::fsync(fd.get()) == 0;
        // A partly written key has to be removed: it would not be blank, so the next call would
        // accept the shortened text as the key.
        if (!written) {
            int err = errno;
            ::unlink(path.c_str());
            throw pathError("write", path, err);
        }
    } catch (const std::exception& e) {
        throw storeFailed(e);
    }
    return key;
}

std::string registrySignToken(const std::string& key, bool push, int64_t expiryUnix) {
    // With push and expiry 1700000000 the payload is "pull,push|1700000000", followed by "." and
    // 64 hex digits. The payload never contains a ".", so the check can split at the first one.
    std::string payload = std::string(push ? "pull,push" : "pull") + "|" + std::to_string(expiryUnix);
    return payload + "." + crypto::hexEncode(crypto::hmacSha256(key, payload));
}

bool registryCheckToken(const std::string& key, std::string_view token, bool write, int64_t nowUnix) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view payload = token.substr(0, dot), sig = token.substr(dot + 1);
    // The signature covers scopes and expiry together and is compared before either is parsed. The
    // comparison takes constant time so that its duration does not tell how much of a guessed
    // signature matches.
    if (!crypto::constantTimeEqual(crypto::hexEncode(crypto::hmacSha256(key, payload)), sig)) return false;
    auto bar = payload.find('|');
    if (bar == std::string_view::npos) return false;
    std::string_view scopes = payload.substr(0, bar), exp = payload.substr(bar + 1);
    std::string_view digits = exp;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    // Nineteen digits reach at most 9999999999999999999, which is below the uint64_t limit of
    // 18446744073709551615, so the loop cannot wrap around. The limit counts leading zeros too.
    if (digits.empty() || digits.size() > 19) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The negative side reaches one further, as int64_t does: "-9223372036854775808" passes, while
    // the same digits without the sign are refused. Negating in uint64_t avoids the signed
    // overflow that this lowest value would cause.
    if (v > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
    int64_t expiry = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    if (nowUnix > expiry) return false;
    if (write && scopes.find("push") == std::string_view::npos) return false;
    return true;
}

std::string registryNewUUID() { return crypto::uuidV4(); }

// Returns the decoded text whole; separating user and password at the ":" is left to the caller.
std::optional<std::string> registryDecodeBasicAuth(std::string_view header) {
    if (text::startsWith(header, "Basic ")) header.remove_prefix(6);
    return crypto::tryBase64Decode(header, crypto::Base64::Std);
}

}  // namespace zaro::registry
