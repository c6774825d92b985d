// cas pull, push and sync: blobs and manifests between the local store and
// the CDN, through the encrypting client unless --no-encrypt (sync: always plain).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cdn/client.h"
#include "cdn/encrypted.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/cas.h"
#include "storage/cas.h"
#include "storage/incoming.h"
#include "storage/paths.h"

namespace zaro::cmd {
namespace {

using cdn::shortHash;

// Decides whether the argument of pull and push is a single blob or a manifest. A manifest whose
// name is exactly 64 hex digits is therefore taken for a blob; one digit fewer and it is looked up
// by name.
bool isHexHash(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

std::string objectPath(const std::string& digest) { return fs::join(storage::kDefaultObjectsDir, digest); }

// noCompress is a setting of the encrypting client, so it has no effect on the plain one:
// --no-encrypt together with --no-compress gives the same client as --no-encrypt alone.
std::unique_ptr<cdn::Transport> makeClient(bool encrypted, bool noCompress = false) {
    if (!encrypted) return std::make_unique<cdn::Client>(cdn::NewClient());
    return withContext("failed to create encrypted CDN client", [&] {
        auto c = std::make_unique<cdn::EncryptedClient>(cdn::NewEncryptedClient());
        c->NoCompress = noCompress;
        return c;
    });
}

// The store's directories, and its shared lock held until the command ends:
// a collection elsewhere then cannot sweep what this pull writes before its
// manifest is saved.
storage::StoreLock prepareStore(const storage::CASStore& store) {
    try {
        store.Init();
    } catch (const std::exception&) {
        // The lock below reports what is wrong with the store directory.
    }
    // The caller must keep the returned lock in a local variable for its whole run; ignoring the
    // result would end it at once.
    return store.lockShared();
}

// Both callers run this right after PullManifest, before a path or digest from the manifest is
// used for a file name or a download. Keep that order, since the manifest comes from outside.
void refuseManifest(const std::string& name, const cdn::Manifest& m) {
    withContext([&] { return "refusing manifest " + text::quote(name) + " from the CDN"; }, [&] {
        cdn::checkReceivedManifest(m);
    });
}

// Compares device and inode, which identify a file whatever its name. It is also false when
// nothing is at the path any more, which is what a waiter finds after the holder removed the lock
// file.
bool sameFile(int fd, const std::string& path) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Downloads one object unless it is stored already. One download per object
// at a time: parallel pulls wait on the object's lock and then find it
// stored, so a large object is never fetched (and held on disk) twice.
// Returns nothing when the object was there.
std::optional<uint64_t> pullObject(cdn::Transport& c, const storage::CASStore& store, const std::string& digest) {
    std::string dir = fs::join(store.BaseDir(), ".pulling");
    fs::mkdirAll(dir, 0700);
    std::string path = fs::join(dir, digest + ".lock");
    // Declared outside the loop so that the lock taken in the last round is held until the
    // function returns.
    UniqueFd lock;
    // The holder removes the file when done; a waiter that got the removed
    // file's lock takes the lock again on the new one.
    do {
        // Suppose A holds the lock and B waits on the same file. A removes the file and lets go,
        // and B now holds a lock on a file without a name, while C may have created and locked a
        // new one. sameFile tells B so, and B queues on the new file; otherwise B and C could both
        // download.
        lock = fs::lockFile(path);
    } while (!sameFile(lock.get(), path));
    // Declared after the lock, so it is destroyed first: the file is removed while the lock is
    // still held. The other way round, a newcomer could lock the file in between and then have it
    // removed from under it. It runs on exceptions too, so a failed download leaves no lock file.
    struct Unlink {
        const std::string& path;
        ~Unlink() { ::unlink(path.c_str()); }
    } unlinkAtEnd{path};
    // Must come after the lock: whoever held it before may just have stored this object.
    if (fs::exists(fs::join(store.objectsDir(), digest))) return std::nullopt;
    return c.pullInto(store.objectsDir(), digest);
}

// A manifest pull gives up once this many objects in a row failed: a CDN
// that is down, a wrong identity or a full disk fails every object that
// follows, and a manifest may list hundreds of thousands.
constexpr int kMaxFailedInARow = 50;

// The failed objects of a manifest pull, and the run of them since the last
// object downloaded.
struct Failures {
    // Counts failures over the whole pull, while inARow starts again at each download. The total
    // is what check reports.
    size_t count = 0;
    int inARow = 0;
    size_t untried = 0;  // left when the run stopped the pull
    // Counts one; true when the pull stops here, with `left` objects after it.
    bool add(size_t left) {
        ++count;
        // With no objects left there is nothing to stop, so a 50th failure on the last object
        // leaves untried at 0 and the final message does not speak of stopping.
        if (++inARow < kMaxFailedInARow || left == 0) return false;
        untried = left;
        cli::printErr("  ERROR: stopped after {} failures in a row, {} objects not tried\n", inARow, left);
        return true;
    }
    // Called after a real download and not for a cached object, because finding a file on disk
    // says nothing about whether the CDN works.
    void downloaded() { inARow = 0; }
    // "<what> incomplete: 3 of 10 objects failed", and why objects were left untried.
    void check(const char* what, size_t n) const {
        // Throws if there was a failure, so callers print their summary first. If the first 50 of
        // 200 objects fail, the text is "pull incomplete: 50 of 200 objects failed, 150 not tried
        // (stopped after 50 failures in a row)".
        if (count == 0) return;
        std::string why = untried == 0 ? "" : fmt::format(", {} not tried (stopped after {} failures in a row)",
                                                           untried, kMaxFailedInARow);
        throw Error(fmt::format("{} incomplete: {} of {} objects failed{}", what, count, n, why));
    }
};

void pullSingleBlob(cdn::Transport& c, const std::string& hash) {
    // A quick look without locks spares opening the store for a blob that is already there.
    // pullObject looks again under the object's lock, which is the check that counts.
    if (fs::exists(objectPath(hash))) {
        cli::print("  {}  {} (already in CAS)\n", cli::Cyan("≡"), shortHash(hash));
        return;
    }
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    storage::StoreLock lock = prepareStore(store);
    cli::print("  Pulling {} ...", shortHash(hash));
    uint64_t size = 0;
    try {
        std::optional<uint64_t> got = pullObject(c, store, hash);
        // Another pull stored the blob between the first look and the lock.
        if (!got) {
            cli::print(" {} (already in CAS)\n", cli::Cyan("≡"));
            return;
        }
        size = *got;
    } catch (const storage::WriteError& e) {
        cli::print(" {}\n", cli::Red("✗"));
        throw Error::wrap("write blob " + shortHash(hash), e);
    } catch (const std::exception&) {
        cli::print(" {}\n", cli::Red("✗"));
        throw;
    }
    cli::print(" {} {}\n", cli::Green("✓"), formatBytes(static_cast<int64_t>(size)));
}

// Fetches and checks the manifest, saves it, then goes through its objects one by one. A failed
// object is reported and skipped, and the command fails at the end. Running it again picks up
// where it stopped, since stored objects count as cached.
void pullManifest(cdn::Transport& c, const std::string& name) {
    const bool quiet = cli::globals().quiet;
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    storage::StoreLock lock = prepareStore(store);
    cli::print("Pulling manifest: {}\n", cli::Bold(name));
    cdn::Manifest m = c.PullManifest(name);
    refuseManifest(name, m);
    cli::print("  Manifest: {} ({} objects)\n\n", m.Name, m.Objects.size());
    // Saved before the first object, so a manifest that cannot be saved ends the command before
    // anything large is downloaded. An interrupted pull therefore leaves a saved manifest whose
    // objects are not all present.
    std::string saved = withContext("save manifest", [&] { return store.SaveManifest(m); });
    size_t i = 0, n = m.Objects.size();
    int pulled = 0, cached = 0;
    Failures failed;
    int64_t total = 0;
    for (const auto& [rel, digest] : m.Objects) {
        ++i;
        if (fs::exists(objectPath(digest))) {
            if (!quiet) cli::print("  [{}/{}] {}  {} → {} (cached)\n", i, n, cli::Cyan("≡"), rel, shortHash(digest));
            ++cached;
            continue;
        }
        if (!quiet) cli::print("  [{}/{}] Pulling {} → {} ...", i, n, rel, shortHash(digest));
        try {
            std::optional<uint64_t> size = pullObject(c, store, digest);
            // Not there at the check above, but stored by a parallel pull while this one waited:
            // counted as cached, as nothing was downloaded here.
            if (!size) {
                if (!quiet) cli::print(" {} (cached)\n", cli::Cyan("≡"));
                ++cached;
                continue;
            }
            if (!quiet) cli::print(" {} {}\n", cli::Green("✓"), formatBytes(static_cast<int64_t>(*size)));
            ++pulled;
            failed.downloaded();
            total += static_cast<int64_t>(*size);
            continue;
        } catch (const storage::WriteError& e) {
            if (!quiet) cli::print(" {}\n", cli::Red("✗"));
            cli::printErr("  ERROR: write {}: {}\n", rel, e.what());
        } catch (const std::exception& e) {
            if (!quiet) cli::print(" {}\n", cli::Red("✗"));
            cli::printErr("  ERROR: {}: {}\n", rel, e.what());
        }
        // Reached just after a caught failure, as the other paths continue. n - i is the number of
        // objects after this one: at object 50 of 200 it is 150.
        if (failed.add(n - i)) break;
    }
    // The summary comes before the check, so that a partial pull still tells what it achieved.
    cli::print("\nPull complete: {} pulled, {} cached, {} total\n", pulled, cached, n);
    cli::print("Downloaded: {}\n", formatBytes(total));
    cli::print("Manifest saved: {}\n", saved);
    failed.check("pull", n);
}

// The read is capped at the client's manifest limit, so an oversized file in refs is not loaded
// whole.
cdn::Manifest loadLocalManifest(const std::string& path) { return storage::decodeManifest(fs::readFileCapped(path, cdn::kMaxManifestBytes)); }

struct LocalManifest {
    cdn::Manifest manifest;
    // The file name inside refs, which may differ from the name in the manifest itself.
    std::string ref;
};

// Tries the exact file name, then the name with ".json" added, then a scan of refs in sorted
// order. In the scan a file matches by the start of its name or by the manifest name inside it,
// and the first match wins. For "my-image", with "my-image-a1.json" and "my-image2.json" present,
// the first is taken, because "-" sorts before "2".
LocalManifest resolveLocalManifest(const std::string& arg) {
    const std::string refs = storage::kDefaultRefsDir;
    if (!fs::isDir(refs)) throw Error("CAS refs directory not found: " + refs);
    // Direct lookups take one file name only: "../x" never leaves refs.
    if (fs::safeComponent(arg)) {
        if (fs::exists(fs::join(refs, arg))) return {loadLocalManifest(fs::join(refs, arg)), arg};
        if (!text::endsWith(arg, ".json") && fs::exists(fs::join(refs, arg + ".json")))
            return {loadLocalManifest(fs::join(refs, arg + ".json")), arg + ".json"};
    }
    std::vector<std::string> names;
    {
        UniqueDir d = UniqueDir::open(refs.c_str());
        if (!d) throw Error::wrap("read refs dir", pathError("open", refs, errno));
        while (struct dirent* de = ::readdir(d.get())) {
            std::string n = de->d_name;
            if (n == "." || n == ".." || !text::endsWith(n, ".json")) continue;
            names.push_back(n);
        }
    }
    // readdir gives names in no fixed order; sorting makes an ambiguous argument pick the same
    // file each time.
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        std::string path = fs::join(refs, n);
        if (fs::isDir(path)) continue;
        // Loaded outside the try block: a file picked by its name that cannot be read fails the
        // command. Passing over it could push a different manifest than the one asked for.
        if (text::startsWith(n, arg)) return {loadLocalManifest(path), n};
        try {
            cdn::Manifest m = loadLocalManifest(path);
            if (m.Name == arg) return {m, n};
        } catch (const std::exception&) {
            // A manifest that cannot be read is not the one asked for; the search goes on.
        }
    }
    throw Error(fmt::format("no manifest found matching {} in {}", text::quote(arg), refs));
}

// Opens an object for upload: a regular file, never a link or a FIFO.
UniqueFd openObject(const std::string& path, uint64_t& size) {
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from hanging on a
    // FIFO that has no writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) throw pathError("open", path, errno);
    struct stat st {};
    // The type and size are read from the open descriptor and not from the path, so they belong to
    // the file that will be uploaded even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) throw pathError("stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw Error("open " + path + ": not a regular file");
    size = uint64_t(st.st_size);
    return fd;
}

void pushSingleBlob(cdn::Transport& c, const std::string& hash) {
    std::string path = objectPath(hash);
    if (!fs::exists(path)) throw Error(fmt::format("blob {} not found in local CAS", shortHash(hash)));
    cdn::RemoteBlob remote;
    try {
        // The check just serves to avoid a needless upload, so its failure is a warning and the
        // push goes on without knowing about a remote copy.
        remote = c.statBlob(hash);
    } catch (const std::exception& e) {
        cli::printErr("  WARNING: could not check CDN for {}: {}\n", shortHash(hash), e.what());
    }
    uint64_t size = 0;
    UniqueFd fd = withContext([&] { return "read blob " + shortHash(hash); }, [&] { return openObject(path, size); });
    std::string line = fmt::format("  Pushing {} ({}) ...", shortHash(hash), formatBytes(static_cast<int64_t>(size)));
    // A copy on the CDN is most likely whole: the line waits for the answer.
    if (!remote.present) {
        cli::print("{}", line);
    }
    bool uploaded = false;
    try {
        // Gets the result of the earlier check as well. A false return means nothing was uploaded
        // because the CDN's copy was kept.
        uploaded = c.pushFrom(hash, fd.get(), size, storage::kDefaultObjectsDir, remote);
    } catch (const std::exception&) {
        // If the CDN had a copy, the "Pushing" text was held back and is printed now together with
        // its mark; otherwise it is already on screen and just the mark is missing. The success
        // line below does the same.
        cli::print("{} {}\n", remote.present ? line : "", cli::Red("✗"));
        throw;
    }
    if (!uploaded) {
        cli::print("  {}  {} (already on CDN)\n", cli::Cyan("≡"), shortHash(hash));
        return;
    }
    cli::print("{} {}\n", remote.present ? line : "", cli::Green("✓"));
}

// Uploads the objects first and the manifest last, and publishes the manifest just when notOnCDN
// is still 0. A failed object does not end the loop, so one run uploads as much as it can and a
// second run has less to do.
void pushManifestRef(cdn::Transport& c, const std::string& arg) {
    const bool quiet = cli::globals().quiet;
    LocalManifest local = resolveLocalManifest(arg);
    // Refers into local, which must stay alive for the rest of the function.
    const cdn::Manifest& m = local.manifest;
    // Refused before any upload: the CDN would hold blobs of a manifest it never gets.
    withContext([&] { return "push manifest " + m.Name; }, [&] { cdn::checkManifestCount(m); });
    cli::print("Pushing manifest: {} ({})\n", cli::Bold(m.Name), local.ref);
    cli::print("  {} objects to push\n\n", m.Objects.size());
    size_t i = 0, n = m.Objects.size();
    int pushed = 0, skipped = 0, notOnCDN = 0;
    int64_t total = 0;
    // A failed check warns and gives an empty result, so one bad answer does not end the push.
    // Callers treat that as no known copy.
    auto onCDN = [&](const std::string& digest) {
        try {
            return c.statBlob(digest);
        } catch (const std::exception& e) {
            cli::printErr("  WARNING: HEAD check failed for {}: {}\n", shortHash(digest), e.what());
            return cdn::RemoteBlob{};
        }
    };
    for (const auto& [rel, digest] : m.Objects) {
        ++i;
        // A digest that is no object name never reaches the file system.
        if (!storage::isDigest(digest) || !fs::exists(objectPath(digest))) {
            cli::print("  [{}/{}] {}  {} → {} (missing locally)\n", i, n, cli::Red("✗"), rel, shortHash(digest));
            // Without the object there is nothing to compare or upload: the
            // CDN's copy is taken as it is.
            if (!storage::isDigest(digest) || !onCDN(digest).present) ++notOnCDN;
            continue;
        }
        cdn::RemoteBlob remote = onCDN(digest);
        uint64_t size = 0;
        UniqueFd fd;
        try {
            fd = openObject(objectPath(digest), size);
        } catch (const std::exception& e) {
            cli::print("  [{}/{}] {}  {}: read error: {}\n", i, n, cli::Red("✗"), rel, e.what());
            ++notOnCDN;
            continue;
        }
        std::string line = fmt::format("  [{}/{}] Pushing {} → {} ({}) ...", i, n, rel, shortHash(digest),
                                       formatBytes(static_cast<int64_t>(size)));
        // A copy on the CDN is most likely whole: the line waits for the answer.
        if (!quiet && !remote.present) cli::print("{}", line);
        try {
            if (!c.pushFrom(digest, fd.get(), size, storage::kDefaultObjectsDir, remote)) {
                if (!quiet) cli::print("  [{}/{}] {}  {} → {} (on CDN)\n", i, n, cli::Cyan("≡"), rel, shortHash(digest));
                ++skipped;
                continue;
            }
            if (!quiet) cli::print("{} {}\n", remote.present ? line : "", cli::Green("✓"));
            ++pushed;
            // Adds the size of the local object, not the bytes sent, which differ when the client
            // compresses or encrypts.
            total += static_cast<int64_t>(size);
        } catch (const std::exception& e) {
            if (!quiet) cli::print("{} {}\n", remote.present ? line : "", cli::Red("✗"));
            cli::printErr("  ERROR: {}: {}\n", rel, e.what());
            ++notOnCDN;
        }
    }
    cli::print("\n  Pushing manifest {} ...", m.Name);
    // Starts as failed and is cleared after PushManifest returns, so both the refused and the
    // failed case end in an error below.
    bool manifestFailed = true;
    if (notOnCDN > 0) {
        // A manifest naming blobs the CDN lacks would make every pull of it fail.
        cli::print(" {}\n", cli::Red("✗"));
        cli::printErr("  ERROR: push manifest: not published, {} of {} objects are not on the CDN\n", notOnCDN,
                   n);
    } else {
        try {
            c.PushManifest(m.Name, m);
            cli::print(" {}\n", cli::Green("✓"));
            manifestFailed = false;
        } catch (const std::exception& e) {
            cli::print(" {}\n", cli::Red("✗"));
            cli::printErr("  ERROR: push manifest: {}\n", e.what());
        }
    }
    cli::print("\nPush complete: {} pushed, {} skipped (on CDN), {} total\n", pushed, skipped, n);
    cli::print("Uploaded: {}\n", formatBytes(total));
    // Missing objects are named first, because they are the reason the manifest was held back; the
    // second error is for a manifest whose objects did arrive.
    if (notOnCDN > 0) throw Error(fmt::format("push incomplete: {} of {} objects are not on the CDN", notOnCDN, n));
    if (manifestFailed) throw Error("push incomplete: the manifest was not pushed");
}

void casPull(cli::Context& ctx) {
    const std::string& arg = ctx.args[0];
    bool encrypted = !ctx.boolean("no-encrypt");
    try {
        storage::NewCASStore(storage::kDefaultCASDir).Init();
    } catch (const std::exception&) {
        // The store's first use below reports what is wrong with its directory.
    }
    // Created before the argument is looked at, so a client that cannot be set up fails the
    // command before a lock is taken or a download begins.
    auto client = makeClient(encrypted);
    if (isHexHash(arg)) {
        pullSingleBlob(*client, arg);
    } else {
        pullManifest(*client, arg);
    }
}

void casPush(cli::Context& ctx) {
    const std::string& arg = ctx.args[0];
    // Both flags are read in any case; makeClient ignores the second one for the plain client.
    auto client = makeClient(!ctx.boolean("no-encrypt"), ctx.boolean("no-compress"));
    if (isHexHash(arg)) {
        pushSingleBlob(*client, arg);
    } else {
        pushManifestRef(*client, arg);
    }
}

// Works like pullManifest with the same helpers and the same stop after 50 failures in a row, but
// it prints no line per object and saves the manifest at the end. The shared lock covers the whole
// run, which matters here because the new objects have no saved manifest until then.
void casSync(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    cdn::Client client = cdn::NewClient();
    auto store = storage::NewCASStore(storage::kDefaultCASDir);
    storage::StoreLock lock = prepareStore(store);
    cli::print("Syncing manifest: {}\n", cli::Bold(name));
    cdn::Manifest m = client.PullManifest(name);
    refuseManifest(name, m);
    int fresh = 0, local = 0;
    Failures failed;
    size_t i = 0;
    int64_t total = 0;
    for (const auto& [rel, digest] : m.Objects) {
        ++i;
        if (fs::exists(objectPath(digest))) {
            ++local;
            continue;
        }
        try {
            std::optional<uint64_t> size = pullObject(client, store, digest);
            // A parallel pull stored it first, so it counts as local and not as new.
            if (!size) {
                ++local;
                continue;
            }
            ++fresh;
            failed.downloaded();
            total += static_cast<int64_t>(*size);
            continue;
        } catch (const storage::WriteError& e) {
            cli::printErr("  {}  write {}: {}\n", cli::Red("✗"), rel, e.what());
        } catch (const std::exception& e) {
            cli::printErr("  {}  {}: {}\n", cli::Red("✗"), rel, e.what());
        }
        // i has already been raised for this object, so the difference is what comes after it.
        if (failed.add(m.Objects.size() - i)) break;
    }
    bool saveFailed = false;
    try {
        // Done even if objects failed, so the manifest is there for a later run to complete. An
        // error is noted and not thrown yet, so the summary still appears.
        store.SaveManifest(m);
    } catch (const std::exception& e) {
        cli::printErr("  {}  save manifest: {}\n", cli::Red("✗"), e.what());
        saveFailed = true;
    }
    cli::print("  Synced: {} new, {} already local, {} total objects\n", fresh, local, m.Objects.size());
    cli::print("  Downloaded: {}\n", formatBytes(total));
    // Failed objects take precedence over a failed save in the final error; the save failure has
    // been printed by then, so neither is lost.
    failed.check("sync", m.Objects.size());
    if (saveFailed) throw Error("sync incomplete: the manifest was not saved");
}

}  // namespace

void addCasPullPushCommands(cli::Command& cas) {
    // exactArgs(1) is what lets casPull read args[0] without a check; push and sync rely on it in
    // the same way.
    auto& pull = cas.add({
        .use = "pull [hash-or-manifest]",
        .shortText = "Pull blob(s) from CDN to local CAS",
        .longText = "Download blobs from the CDN to the local CAS store.\n\n"
                    "If given a SHA-256 hash, downloads a single blob.\n"
                    "If given a manifest name, downloads the manifest and all referenced blobs.\n"
                    "Blobs already present in local CAS are skipped (dedup).\n\n"
                    "By default, blobs are decrypted (AGE) and decompressed (zstd, auto-detected)\n"
                    "after download. Use --no-encrypt to skip decryption (plain CDN pull).",
        .example = "  zaro cas pull abc123...         # pull single blob by hash\n"
                   "  zaro cas pull my-image          # pull all blobs from manifest\n"
                   "  zaro cas pull my-image --no-encrypt  # pull without decryption",
        .args = cli::exactArgs(1),
        .run = casPull,
    });
    auto& push = cas.add({
        .use = "push [hash-or-ref]",
        .shortText = "Push blob(s) from local CAS to CDN",
        .longText = "Upload blobs from the local CAS store to the CDN.\n\n"
                    "If given a SHA-256 hash, uploads a single blob.\n"
                    "If given a CAS ref (manifest filename or name), uploads all blobs in that manifest.\n"
                    "Blobs already on the CDN are skipped (checked via HEAD).\n\n"
                    "By default, blobs are compressed (zstd) and encrypted (AGE) before upload.\n"
                    "Use --no-compress to skip compression, --no-encrypt to skip encryption.",
        .example = "  zaro cas push abc123...                    # push single blob\n"
                   "  zaro cas push my-image-a1b2c3d4e5f6.json   # push all blobs from local manifest ref\n"
                   "  zaro cas push my-image                      # push by manifest name (fuzzy match)\n"
                   "  zaro cas push my-image --no-compress        # push without compression\n"
                   "  zaro cas push my-image --no-encrypt         # push without encryption",
        .args = cli::exactArgs(1),
        .run = casPush,
    });
    // casPush reads both flags by these names, so a rename has to be made in both places.
    push.flags().Bool("no-encrypt", 0, false, "Skip AGE encryption (upload plaintext)");
    push.flags().Bool("no-compress", 0, false, "Skip zstd compression before encryption");
    // pull is used here after push was added, so the references that add returns must stay valid
    // when further commands are added.
    pull.flags().Bool("no-encrypt", 0, false, "Skip AGE decryption (download raw)");
}

void addCasSyncCommand(cli::Command& cas) {
    // There is no --no-encrypt flag here because casSync creates the plain client in each case;
    // blobs pushed with encryption are fetched with pull instead.
    cas.add({
        .use = "sync [manifest-name]",
        .shortText = "Sync local CAS with CDN (pull missing blobs)",
        .longText = "Bidirectional sync between local CAS and the CDN.\n\n"
                    "Downloads a manifest from CDN and pulls any missing blobs to the local store.\n"
                    "This is equivalent to 'zaro cas pull <manifest>' but emphasizes the sync semantics.",
        .args = cli::exactArgs(1),
        .run = casSync,
    });
}

}  // namespace zaro::cmd
