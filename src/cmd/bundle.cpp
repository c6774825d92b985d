// bundle create|import|inspect|verify|export: portable stack bundles.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <optional>

#include "base/archive.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/size.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "bundle/bundle.h"
#include "bundle/place.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "cmd/root.h"
#include "compose/compose.h"
#include "image/store.h"
#include "unitctl/unitctl.h"
#include "validate/name.h"

namespace zaro::cmd {
namespace {

const char* const kComposeRoot = "/var/lib/zaro/compose";
const char* const kRootfsRoot = "/var/lib/zaro/rootfs";
constexpr uint64_t kConfigMax = 64 << 20;
constexpr uint64_t kImageMax = uint64_t(16) << 30;

std::string tempDir() {
    const char* t = std::getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? t : "/tmp";
}

// A nameless file in the temporary directory, gone with its descriptor, so
// no kill leaves it behind. Where the file system makes no nameless files, a
// fresh name that is unlinked as soon as it is made.
UniqueFd namelessTemp() {
    const std::string dir = tempDir();
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd) return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR) throw Error("failed to create temp file: " + errnoText(errno));
    std::string tmpl = fs::join(dir, "zaro-bundle-XXXXXX.tar.gz");
    fd.reset(::mkostemps(tmpl.data(), int(std::strlen(".tar.gz")), O_CLOEXEC));
    if (!fd) throw Error("failed to create temp file: " + errnoText(errno));
    // Another create may have cleared it as a leftover already: it is nameless either way.
    if (::unlink(tmpl.c_str()) != 0 && errno != ENOENT) throw Error("failed to create temp file: " + errnoText(errno));
    return fd;
}

// "zaro-bundle-XXXXXX.tar.gz", the name form of tarballs that earlier
// versions packed under a name of their own.
bool tarballName(std::string_view name) {
    constexpr std::string_view kPrefix = "zaro-bundle-", kSuffix = ".tar.gz";
    if (name.size() != kPrefix.size() + 6 + kSuffix.size() || !text::startsWith(name, kPrefix) ||
        name.substr(kPrefix.size() + 6) != kSuffix)
        return false;
    return std::all_of(name.begin() + long(kPrefix.size()), name.begin() + long(kPrefix.size() + 6),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Removes the tarballs that runs killed before they removed them left in the
// temporary directory: this user's own regular files of that name form, with
// no other name, and nothing else (in a directory shared with other users,
// theirs are not ours to clear).
void clearKilledTarballs() {
    UniqueDir d = UniqueDir::open(tempDir().c_str());
    if (!d) return;  // no temporary directory: nothing was left there
    const int dfd = ::dirfd(d.get());
    while (struct dirent* e = ::readdir(d.get())) {
        if (!tarballName(e->d_name)) continue;
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) continue;
        // Best effort: a leftover that cannot go now is tried again by the next create.
        (void)::unlinkat(dfd, e->d_name, 0);
    }
}

std::string stripTrailingExt(const std::string& base) {
    auto dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

std::vector<std::string> splitArch(const std::string& arch) {
    std::vector<std::string> out;
    for (const auto& p : text::split(arch, ",")) out.push_back(text::trimSpace(p));
    return out;
}

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Device nodes, FIFOs and sockets of an image, relative to it. An import
// makes none of them (a container gets a /dev of its own), so a bundle
// leaves them out rather than carry members that no import takes.
std::vector<std::string> bundleSpecialFiles(const std::string& dir) {
    std::vector<std::string> out;
    fs::walk(dir, [&out](const std::string& rel, const struct stat& st) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            out.push_back(rel);
        return true;
    });
    return out;
}

void createFromCompose(const std::string& output, const std::string& file, const std::string& nameArg,
                       const std::vector<std::string>& arch, bool includeConfig, bool sign) {
    if (sign) {
        throw Error(fmt::format(
            "bundle signing not available: the CLI cannot sign bundles yet (requires the Zaro signing "
            "infrastructure / signing ceremony). Bundle {} was NOT created. Omit --sign to create an unsigned "
            "bundle, then sign out-of-band when signing is available",
            text::quote(output)));
    }
    std::string content = withContext([&] { return fmt::format("failed to read compose file {}", file); },
                                      [&] { return fs::readFileCapped(file, compose::kMaxComposeFileSize); });
    compose::ComposeFile f = compose::parseComposeFile(content);
    {
        // The names and values are checked; an unnamed stack takes its name from the bundle.
        compose::ComposeFile checked = f;
        if (checked.name.empty()) checked.name = "bundle";
        compose::checkComposeFile(checked);
    }
    std::string name = nameArg;
    if (name.empty()) name = f.name;
    if (name.empty()) name = stripTrailingExt(fs::baseName(file));
    cli::print("⚡ Creating bundle {} from {}\n\n", cli::Bold(name), file);
    clearKilledTarballs();

    bundle::Writer w(output);
    bundle::Manifest m;
    m.formatVersion = 1;
    m.name = name;
    m.created = time::format(time::nowUTC(), time::Layout::RFC3339);
    m.architecture = arch;
    m.zaroVersion = Version;
    withContext("failed to write compose.json",
                [&] { w.addBytes("compose.json", json::dump(compose::configValue(f), 2)); });
    cli::print("  {} Added compose definition\n", cli::Green("✓"));

    if (!f.containers.empty()) {
        cli::print("\n{}\n", cli::Bold("Packaging images:"));
        for (const auto& [cname, c] : f.containers) {
            if (c.image.empty()) {
                cli::print("  {} {} — no image specified, skipping\n", cli::Yellow("!"), cname);
                continue;
            }
            image::checkReference(c.image);
            std::string dir = image::imageFullDir(c.image);
            // tar enters the directory it is given: a link there would pack whatever it leads to.
            struct stat dirSt {};
            if (::lstat(dir.c_str(), &dirSt) == 0 && S_ISLNK(dirSt.st_mode)) {
                cli::print("  {} {} — {} is a symbolic link, not followed: skipping\n", cli::Yellow("!"), cname, dir);
                continue;
            }
            if (!fs::isDir(dir)) {
                cli::print("  {} {} — image {} not found at {}\n", cli::Yellow("!"), cname, c.image, dir);
                continue;
            }
            cli::print("  Packaging {} ({})... ", cname, c.image);
            cli::out() << std::flush;
            std::string entry = "images/" + cname + ".tar.gz";
            std::vector<std::string> skipped;
            try {
                skipped = bundleSpecialFiles(dir);
                // The tarball is hashed and framed as the entry's Deflate
                // stream as tar writes it, so it is read once. Its bytes are
                // gzip already: at any level zlib finds nothing to gain and
                // ends in stored blocks after minutes of searching on a large
                // image, so the entry holds stored Deflate blocks from the start.
                UniqueFd tmp = namelessTemp();
                bundle::DeflateSink sink(tmp.get(), 0);
                crypto::Hasher sum;
                exec::StreamIO io;
                io.output = [&](std::string_view d) {
                    sum.update(d);
                    sink.write(d);
                };
                std::vector<std::string> args = {"czf", "-", "-C", dir};
                if (!skipped.empty()) {
                    // Each name exactly as tar meets it: no patterns, from the top.
                    args.insert(args.end(), {"--anchored", "--no-wildcards"});
                    for (const auto& rel : skipped) args.push_back("--exclude=./" + rel);
                }
                args.push_back(".");
                auto r = exec::RunCommandStreams("tar", args, io);
                if (!r.ok()) throw Error("tar failed: " + *r.error);
                sink.finish();
                w.addDeflated(entry, tmp.get(), sink.size(), sink.crc());
                m.services[cname] = {c.image, entry, sum.finishHex(), int64_t(sink.size())};
                cli::print("{} ({})\n", cli::Green("done"), formatSize(int64_t(sink.size())));
                if (!skipped.empty()) {
                    std::vector<std::string> shown;
                    for (std::size_t i = 0; i < skipped.size() && i < 5; ++i)
                        shown.push_back(text::escapeControls(skipped[i]));
                    if (skipped.size() > shown.size()) shown.push_back("...");
                    cli::print("    {} left out {} device node(s), FIFO(s) or socket(s), which import does not make: {}\n",
                               cli::Yellow("!"), skipped.size(), text::join(shown, ", "));
                }
            } catch (const std::exception& e) {
                cli::print("{}\n", cli::Red("failed"));
                throw Error(fmt::format("failed to package image {}: {}", cname, e.what()));
            }
        }
    }
    for (const auto& [sname, s] : f.services) m.services[sname] = {"native", "", "", 0};

    if (includeConfig) {
        const std::string cdir = fs::join(dirOf(file), "config");
        // Opened without following a link: a link there (to /etc, say) would
        // carry files from anywhere on this host into the bundle.
        UniqueFd top(::open(cdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat topSt {};
        const int openErr = top ? 0 : errno;
        if (!top && (openErr == ELOOP || (::lstat(cdir.c_str(), &topSt) == 0 && S_ISLNK(topSt.st_mode)))) {
            cli::print("\n  {} {} — a symbolic link, not followed: skipping config overlays\n", cli::Yellow("!"), cdir);
        } else if (!top) {
            cli::print("\n  {} No config/ directory found alongside compose file\n", cli::Yellow("!"));
        } else {
            cli::print("\n{}\n", cli::Bold("Including config overlays:"));
            try {
                if (::fstat(top.get(), &topSt) != 0) throw pathError("stat", cdir, errno);
                bundle::walkBeneath(cdir, topSt, [&](int dirfd, const std::string& fname, const std::string& rel,
                                                     const struct stat& st) {
                    // The manifest lists the name as JSON text, which holds UTF-8 only.
                    if (!text::validUtf8(rel)) throw Error(text::quote(rel) + ": file name is not valid UTF-8");
                    std::string entry = "config/" + rel;
                    // A link could carry a file from anywhere on this host into the bundle.
                    if (!S_ISREG(st.st_mode)) {
                        cli::print("  {} {} — not a regular file, skipping\n", cli::Yellow("!"), entry);
                        return;
                    }
                    // Read through the name just seen, never a link put there since; the
                    // entry records the file's permission bits, which an import keeps.
                    w.addBytes(entry, bundle::readSeenFile(dirfd, fname, st, cdir + "/" + rel, kConfigMax),
                               st.st_mode);
                    m.configFiles.push_back(entry);
                    cli::print("  {} {}\n", cli::Green("✓"), entry);
                });
            } catch (const std::exception& e) {
                // Names are the config directory's: the error stays one line.
                throw Error(std::string("failed to include config files: ") + text::escapeControls(e.what()));
            }
        }
    }
    withContext("failed to write bundle.json",
                [&] { w.addBytes("bundle.json", json::dump(bundle::manifestJson(m), 2)); });
    withContext("failed to finalize bundle", [&] { w.close(); });
    struct stat st {};
    if (::stat(output.c_str(), &st) == 0) {
        cli::print("\n{} Bundle created: {} ({})\n", cli::Green("⚡"), cli::Bold(output), formatSize(st.st_size));
    } else {
        cli::print("\n{} Bundle created: {}\n", cli::Green("⚡"), cli::Bold(output));
    }
}

bool unitsRunning(const std::string& project) {
    auto r = unitctl::systemctlSilent({"list-units", "--type=service", "--no-legend", "--no-pager", "--plain",
                                            compose::stackPrefix(project) + "*"});
    return r.ok() && !text::trimSpace(r.output).empty();
}

std::optional<std::string> firstInCwd() {
    for (const auto& n : compose::composeFileNames()) {
        if (fs::exists(n)) return n;
    }
    return std::nullopt;
}

void bundleCreateRun(cli::Context& ctx) {
    std::string output = bundle::outputName(ctx.args[0]);
    const std::string& fromCompose = ctx.str("from-compose");
    const std::string& fromRunning = ctx.str("from-running");
    if (fromCompose.empty() && fromRunning.empty()) throw Error("specify --from-compose or --from-running");
    if (!fromCompose.empty() && !fromRunning.empty()) throw Error("specify only one of --from-compose or --from-running");
    auto arch = splitArch(ctx.str("arch"));
    if (!fromCompose.empty()) {
        createFromCompose(output, fromCompose, ctx.str("name"), arch, ctx.boolean("include-config"), ctx.boolean("sign"));
        return;
    }
    const std::string& project = fromRunning;
    validate::WorkloadName(project);
    std::string name = ctx.str("name").empty() ? project : ctx.str("name");
    cli::print("⚡ Creating bundle {} from running project {}\n\n", cli::Bold(name), cli::Bold(project));
    if (!unitsRunning(project)) throw Error("no running services found for project " + text::quote(project));
    std::string file = fs::join(kComposeRoot, project, "compose.yaml");
    if (!fs::exists(file)) {
        auto cwd = firstInCwd();
        if (!cwd) {
            throw Error("cannot find compose file for project " + text::quote(project) +
                        " — use --from-compose instead");
        }
        file = *cwd;
    }
    createFromCompose(output, file, name, arch, ctx.boolean("include-config"), ctx.boolean("sign"));
}

void bundleExportRun(cli::Context& ctx) {
    const std::string& project = ctx.args[0];
    std::string output = bundle::outputName(ctx.args[1]);
    cli::print("⚡ Exporting project {}\n\n", cli::Bold(project));
    validate::WorkloadName(project);
    std::string dir = fs::join(kComposeRoot, project);
    std::string file;
    for (const char* n : {"compose.json", "compose.yaml"}) {
        if (fs::exists(fs::join(dir, n))) {
            file = fs::join(dir, n);
            break;
        }
    }
    if (file.empty()) {
        auto cwd = firstInCwd();
        if (!cwd) throw Error("cannot find compose file for project " + text::quote(project));
        file = *cwd;
    }
    if (!unitsRunning(project)) {
        cli::print("  {} No running services found for project {} — exporting from compose file only\n\n",
                   cli::Yellow("!"), text::quote(project));
    }
    createFromCompose(output, file, project, {"amd64"}, ctx.boolean("include-config"), false);
}

struct Opened {
    std::unique_ptr<bundle::Reader> reader;
    bundle::Manifest manifest;
    int64_t size = 0;
};

Opened openBundle(const std::string& path, bool wantSize) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw Error("bundle file not found: " + path);
    if (wantSize && !S_ISREG(st.st_mode)) throw Error("failed to stat bundle: " + path + ": not a regular file");
    Opened o;
    o.size = st.st_size;
    o.reader = withContext("failed to open bundle", [&] { return std::make_unique<bundle::Reader>(path); });
    o.manifest = withContext("failed to read bundle manifest", [&] { return bundle::readManifest(*o.reader); });
    return o;
}

// Streams an entry into an unnamed temporary file and rewinds it.
UniqueFd entryToTemp(const bundle::Reader& r, int64_t idx, uint64_t cap) {
    UniqueFd fd = namelessTemp();
    r.copyTo(idx, fd.get(), cap);
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) throw Error(std::string("seek: ") + std::strerror(errno));
    return fd;
}

// How far an image entry may inflate: no further than the size the archive
// records for it, nor than kImageMax. The entry holds a gzip stream, which
// Deflate hardly shrinks: one that claims to inflate to many times what it
// takes in the bundle is no tarball, and is refused before anything of it is
// inflated. Import and verify both read an image entry within this bound.
uint64_t imageReadCap(const bundle::Reader& r, int64_t idx, const std::string& entry) {
    const uint64_t packed = r.compressedSize(idx), size = r.uncompressedSize(idx);
    if ((size - std::min<uint64_t>(size, uint64_t(1) << 20)) / 4 > packed)
        throw Error(fmt::format("{} would inflate to {} bytes from {} in the bundle: not a gzip tarball", entry, size,
                                packed));
    return std::min(size, kImageMax);
}

// Unpacks an image entry into dir, keeping the owners the tarball records
// (as `tar xzf` does as root), so a file that was not root's never becomes a
// root-owned set-id program. The entry is inflated no further than the size
// the archive records for it, into a nameless file that no kill leaves behind.
void extractImage(const bundle::Reader& r, const std::string& entry, const std::string& dir) {
    int64_t idx = r.find(entry);
    if (idx < 0) throw Error("image " + entry + " not found in bundle");
    UniqueFd tarball = entryToTemp(r, idx, imageReadCap(r, idx, entry));
    archive::ExtractOptions opts;
    opts.keepOwner = true;
    archive::extract("/proc/self/fd/" + std::to_string(tarball.get()), dir, opts);
}

// A config entry's path below the config directory: one leading "config/" dropped.
std::string configRel(const std::string& entry) {
    return text::startsWith(entry, "config/") ? entry.substr(7) : entry;
}

// The destination of a config entry, strictly below the project's config
// directory (checked as text: links are refused as the import puts it in place).
std::string configDest(const std::string& configDir, const std::string& entry) {
    std::string dest = fs::joinBeneath(configDir, configRel(entry));
    if (fs::clean(dest) == fs::clean(configDir)) throw Error("config entry " + text::quote(entry) + " names no file");
    return dest;
}

// A tree or file that this import assembled, moved to where it belongs:
// in one step when nothing is there yet, else replacing what is (an earlier
// import's), never through a link planted on the way.
void bundleMoveIn(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno != EEXIST) throw pathError("rename", from + " " + to, errno);
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) throw pathError("lstat", to, errno);
    if (S_ISDIR(st.st_mode)) {
        fs::replaceTree(from, to);
    } else if (::rename(from.c_str(), to.c_str()) != 0) {
        throw pathError("rename", from + " " + to, errno);
    }
}

// What one import writes is assembled beside its targets, under a lock on
// the project, and moved in only when all of it unpacked: a failed import
// leaves nothing of itself, and what a killed one left is cleared by the
// next import of the project.
class ImportStage {
public:
    ImportStage(const std::string& rootfs, const std::string& projectDir)
        : rootfs_(rootfs), projectDir_(projectDir), trees_(fs::stagingBeside(rootfs, "import")),
          files_(fs::stagingBeside(projectDir, "import")) {
        // The trees keep the set-id programs and owners the bundle gave them:
        // no host user may reach them (as with /var/lib/machines). A container
        // never walks the directories above its own root.
        fs::mkdirPrivate(kRootfsRoot);
        fs::mkdirAll(kComposeRoot, 0755);
        lock_ = fs::lockFile(fs::stagingBeside(rootfs, "lock"));
        discard();
        fs::mkdirAll(files_, 0755);
    }
    ~ImportStage() {
        try {
            discard();
        } catch (const std::exception&) {
            // The next import of the project clears it.
        }
    }
    ImportStage(const ImportStage&) = delete;
    ImportStage& operator=(const ImportStage&) = delete;

    // Where a service's tree is unpacked.
    std::string tree(const std::string& service) {
        fs::mkdirAll(trees_, 0755);
        std::string dir = fs::join(trees_, service);
        fs::mkdirAll(dir, 0755);
        services_.push_back(service);
        return dir;
    }
    // Writes the project directory's file at rel (a fresh file, mode less
    // the umask) into the stage: fill writes its content to the descriptor.
    void putFile(const std::string& rel, mode_t mode, const std::function<void(int fd)>& fill) {
        const auto names = bundle::pathNames(rel);
        if (names.empty()) throw Error(text::quote(rel) + " names no file");
        UniqueFd dir = bundle::openDirs(stageFd().get(), names, names.size() - 1, files_, true);
        const std::string& name = names.back();
        const std::string shown = fs::join(files_, rel);
        // Two entries for one file: the later one's content is staged.
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) throw pathError("unlink", shown, errno);
        UniqueFd out(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) throw pathError("open", shown, errno);
        fill(out.get());
    }

    // The project's directories as they stand, then each staged item moved
    // in. Every level from the project directory down to each file is looked
    // at before anything moves, and each step of the move is taken beneath
    // a directory opened without following a link: a link anywhere on the
    // way is refused, and nothing is written.
    void commit(const std::vector<std::string>& configRels) {
        struct stat st {};
        if (::lstat(rootfs_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) throw Error(rootfs_ + ": not a directory");
        UniqueFd project;
        if (::lstat(projectDir_.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode)) throw Error(projectDir_ + ": symbolic link, refused");
            if (!S_ISDIR(st.st_mode)) throw Error(projectDir_ + ": not a directory");
            project.reset(::open(projectDir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!project) throw pathError("open", projectDir_, errno);
            for (const auto& rel : configRels) {
                const auto names = configNames(rel);
                UniqueFd dir = bundle::openDirs(project.get(), names, names.size() - 1, projectDir_, false);
                if (dir) bundle::refuseLinkAt(dir.get(), names.back(), fs::join(projectDir_, "config", dirOf(rel)));
            }
            bundle::refuseLinkAt(project.get(), "compose.json", projectDir_);
        }
        if (!services_.empty()) {
            if (!fs::lexists(rootfs_)) {
                bundleMoveIn(trees_, rootfs_);
            } else {
                for (const auto& s : services_) bundleMoveIn(fs::join(trees_, s), fs::join(rootfs_, s));
            }
        }
        if (!project) {
            bundleMoveIn(files_, projectDir_);
        } else {
            UniqueFd stage = stageFd();
            for (const auto& rel : configRels) {
                const auto names = configNames(rel);
                UniqueFd from = bundle::openDirs(stage.get(), names, names.size() - 1, files_, false);
                if (!from) throw pathError("open", fs::join(files_, "config", rel), ENOENT);
                UniqueFd to = bundle::openDirs(project.get(), names, names.size() - 1, projectDir_, true);
                moveAt(from.get(), to.get(), names.back(), fs::join(projectDir_, "config", rel));
            }
            moveAt(stage.get(), project.get(), "compose.json", fs::join(projectDir_, "compose.json"));
        }
        discard();
    }

private:
    void discard() {
        for (const auto* d : {&trees_, &files_})
            if (fs::lexists(*d)) fs::removeTree(*d);
    }
    UniqueFd stageFd() const {
        UniqueFd fd(::open(files_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) throw pathError("open", files_, errno);
        return fd;
    }
    // "config" and the names of a config file's path below it.
    static std::vector<std::string> configNames(const std::string& rel) {
        auto names = bundle::pathNames(rel);
        if (names.empty()) throw Error("config entry " + text::quote(rel) + " names no file");
        names.insert(names.begin(), "config");
        return names;
    }
    static void moveAt(int fromDir, int toDir, const std::string& name, const std::string& shown) {
        if (::renameat(fromDir, name.c_str(), toDir, name.c_str()) != 0) throw pathError("rename", shown, errno);
    }
    std::string rootfs_, projectDir_, trees_, files_;
    UniqueFd lock_;
    std::vector<std::string> services_;
};

void importRun(cli::Context& ctx) {
    auto o = openBundle(ctx.args[0], false);
    const auto& m = o.manifest;
    bool dry = ctx.boolean("dry-run");
    std::string project = ctx.str("name").empty() ? m.name : ctx.str("name");
    // Every name from the bundle is checked before anything is written.
    validate::WorkloadName(project);
    for (const auto& [sname, s] : m.services) {
        if (!s.imageTar.empty()) validate::WorkloadName(sname);
    }
    std::string rootfs = fs::join(kRootfsRoot, project);
    std::string projectDir = fs::join(kComposeRoot, project);
    std::string configDir = fs::join(projectDir, "config");
    for (const auto& e : m.configFiles) configDest(configDir, e);

    if (dry) {
        cli::print("⚡ Dry run — importing bundle {} as project {}\n\n", cli::Bold(text::escapeControls(m.name)),
                   cli::Bold(project));
    } else {
        cli::print("⚡ Importing bundle {} as project {}\n\n", cli::Bold(text::escapeControls(m.name)), cli::Bold(project));
    }
    cli::print("  Format:       v{}\n  Created:      {}\n  Architecture: {}\n  Zaro version: {}\n  Services:     {}\n\n",
               m.formatVersion, text::escapeControls(m.created), text::escapeControls(text::join(m.architecture, ", ")),
               text::escapeControls(m.zaroVersion), m.services.size());
    std::optional<ImportStage> stage;
    if (!dry) stage.emplace(rootfs, projectDir);
    if (!m.services.empty()) {
        cli::print("{}\n", cli::Bold("Images:"));
        for (const auto& [sname, s] : m.services) {
            if (s.imageTar.empty()) {
                cli::print("  {} {} — native service (no rootfs)\n", cli::Dim("·"), text::escapeControls(sname));
                continue;
            }
            std::string target = fs::resolveBeneath(rootfs, sname);
            cli::print("  {} ({}, {})", sname, text::escapeControls(s.image), formatSize(s.size));
            if (dry) {
                cli::print(" → {}\n", target);
                continue;
            }
            cli::print("... ");
            cli::out() << std::flush;
            std::string dir;
            try {
                dir = stage->tree(sname);
            } catch (const std::exception& e) {
                cli::print("{}\n", cli::Red("failed"));
                throw Error(fmt::format("failed to create rootfs dir {}: {}", target, e.what()));
            }
            try {
                extractImage(*o.reader, s.imageTar, dir);
            } catch (const std::exception& e) {
                cli::print("{}\n", cli::Red("failed"));
                throw Error(fmt::format("failed to extract image {}: {}", sname, e.what()));
            }
            cli::print("{}\n", cli::Green("done"));
        }
        cli::print("\n");
    }
    std::vector<std::string> configRels;
    if (!m.configFiles.empty()) {
        cli::print("{}\n", cli::Bold("Config files:"));
        for (const auto& e : m.configFiles) {
            std::string dest = configDest(configDir, e);
            cli::print("  {} → {}", text::escapeControls(e), text::escapeControls(dest));
            if (dry) {
                cli::print("\n");
                continue;
            }
            cli::print("... ");
            try {
                const int64_t idx = o.reader->find(e);
                if (idx < 0) throw Error("file " + e + " not found in bundle");
                // The permission bits the bundle records, never wider (a 0600 file stays 0600).
                const mode_t mode = o.reader->unixMode(idx).value_or(0666);
                stage->putFile(fs::join("config", configRel(e)), mode,
                               [&](int fd) { o.reader->copyTo(idx, fd, kConfigMax); });
                // Two entries for one file: the later one's content is staged, and moved in once.
                const std::string rel = fs::clean(configRel(e));
                if (std::find(configRels.begin(), configRels.end(), rel) == configRels.end()) configRels.push_back(rel);
            } catch (const std::exception& ex) {
                cli::print("{}\n", cli::Red("failed"));
                throw Error(fmt::format("failed to extract config {}: {}", e, ex.what()));
            }
            cli::print("{}\n", cli::Green("done"));
        }
        cli::print("\n");
    }
    std::string dest = fs::resolveBeneath(projectDir, "compose.json");
    if (dry) {
        cli::print("{} Compose definition → {}\n", cli::Green("✓"), dest);
        cli::print("\n{} Dry run complete — no changes made\n", cli::Green("⚡"));
        return;
    }
    const std::string stack = withContext("failed to extract compose definition", [&] {
        const int64_t idx = o.reader->find("compose.json");
        if (idx < 0) throw Error("file compose.json not found in bundle");
        return o.reader->read(idx, compose::kMaxComposeFileSize);
    });
    // Checked as `compose up` reads it, before the import says it may be started.
    withContext("compose.json is not a stack that compose up can start", [&] {
        compose::ComposeFile f = compose::parseComposeFile(stack);
        if (f.name.empty()) f.name = project;
        compose::checkComposeFile(f);
    });
    withContext("failed to extract compose definition", [&] {
        stage->putFile("compose.json", 0666, [&](int fd) { fs::writeAll(fd, stack, fs::join(projectDir, "compose.json")); });
    });
    withContext("failed to put the import in place", [&] { stage->commit(configRels); });
    cli::print("{} Compose definition saved to {}\n", cli::Green("✓"), dest);
    cli::print("\n{} Bundle imported as project {}\n", cli::Green("⚡"), cli::Bold(project));
    cli::print("  Start with: zaro compose up -f {}\n", dest);
}

void inspectRun(cli::Context& ctx) {
    const std::string& path = ctx.args[0];
    auto o = openBundle(path, true);
    const auto& m = o.manifest;
    const std::string& fmtName = cli::globals().outputFormat;
    if (fmtName == "json") {
        cli::PrintJSON(bundle::manifestJson(m));
        return;
    }
    if (fmtName == "yaml") {
        cli::PrintYAML(bundle::manifestYaml(m));
        return;
    }
    cli::print("Bundle:         {}\n", cli::Bold(text::escapeControls(m.name)));
    cli::print("File:           {} ({})\n", path, formatSize(o.size));
    cli::print("Format:         v{}\nCreated:        {}\nArchitecture:   {}\nZaro version:   {}\n\n", m.formatVersion,
               text::escapeControls(m.created), text::escapeControls(text::join(m.architecture, ", ")),
               text::escapeControls(m.zaroVersion));
    if (!m.services.empty()) {
        cli::print("{}\n", cli::Bold("Services:"));
        std::vector<cli::Row> rows;
        for (const auto& [sname, s] : m.services) {
            std::string sum = s.sha256.size() > 12 ? s.sha256.substr(0, 12) + "..." : s.sha256;
            rows.push_back({text::escapeControls(sname), text::escapeControls(s.image), s.size > 0 ? formatSize(s.size) : "-",
                            text::escapeControls(sum)});
        }
        cli::PrintTable({"SERVICE", "IMAGE", "SIZE", "SHA256"}, rows);
    }
    if (!m.configFiles.empty()) {
        cli::print("\n{}\n", cli::Bold("Config files:"));
        for (const auto& e : m.configFiles) cli::print("  {}\n", text::escapeControls(e));
    }
    if (!m.signatures.empty()) {
        cli::print("\n{}\n", cli::Bold("Signatures:"));
        for (const auto& s : m.signatures) {
            cli::Styled state = (s.value.empty() || s.algorithm == "none")
                                    ? cli::Yellow("unsigned")
                                    : cli::Yellow("signature present (unverified — run 'zaro bundle verify')");
            cli::print("  {} ({}) — {}\n", text::escapeControls(s.signer), text::escapeControls(s.algorithm), state);
        }
    }
    int64_t n = o.reader->entries();
    uint64_t total = 0;
    for (int64_t i = 0; i < n; ++i) total += o.reader->uncompressedSize(i);
    cli::print("\n{}\n  Files:            {}\n  Total size:       {} (compressed: {})\n", cli::Bold("Archive contents:"), n,
               formatSize(int64_t(total)), formatSize(o.size));
}

void bundleVerifyRun(cli::Context& ctx) {
    auto o = openBundle(ctx.args[0], false);
    const auto& m = o.manifest;
    const auto& r = *o.reader;
    cli::print("⚡ Verifying bundle {}\n\n", cli::Bold(text::escapeControls(m.name)));
    bool ok = true;
    const cli::Styled pass = cli::Green("PASS"), fail = cli::Red("FAIL");
    cli::print("  Manifest structure... ");
    if (m.formatVersion <= 0) {
        cli::print("{} (invalid format version)\n", fail);
        ok = false;
    } else if (m.name.empty()) {
        cli::print("{} (missing bundle name)\n", fail);
        ok = false;
    } else {
        cli::print("{}\n", pass);
    }
    cli::print("  Compose definition... ");
    if (r.find("compose.json") >= 0) {
        cli::print("{}\n", pass);
    } else {
        cli::print("{} (compose.json not found)\n", fail);
        ok = false;
    }
    if (!m.services.empty()) {
        cli::print("\n{}\n", cli::Bold("  Content hashes:"));
        for (const auto& [sname, s] : m.services) {
            if (s.imageTar.empty()) {
                cli::print("    {} — native service (skipped)\n", cli::Dim(text::escapeControls(sname)));
                continue;
            }
            cli::print("    {}... ", text::escapeControls(sname));
            cli::out() << std::flush;
            int64_t idx = r.find(s.imageTar);
            if (idx < 0) {
                cli::print("{} (file not found in archive)\n", fail);
                ok = false;
                continue;
            }
            std::string got;
            try {
                // Read within the bound an import keeps to: an entry that would
                // inflate past it fails here as it would there.
                got = r.sha256Hex(idx, imageReadCap(r, idx, s.imageTar));
            } catch (const std::exception& e) {
                cli::print("{} (read error: {})\n", fail, e.what());
                ok = false;
                continue;
            }
            if (got == s.sha256) {
                cli::print("{}\n", pass);
            } else {
                cli::print("{}\n      Expected: {}\n      Got:      {}\n", fail, text::escapeControls(s.sha256), got);
                ok = false;
            }
        }
    }
    bool signed_ = false;
    if (!m.signatures.empty()) {
        cli::print("\n{}\n", cli::Bold("  Signatures:"));
        for (const auto& s : m.signatures) {
            cli::print("    {} ({})... ", text::escapeControls(s.signer), text::escapeControls(s.algorithm));
            if (s.algorithm == "none" || s.value.empty()) {
                cli::print("{} (no signature material)\n", cli::Dim("none"));
            } else {
                cli::print("{} (cryptographic signature verification not available — cannot confirm this signature)\n",
                           fail);
                signed_ = true;
                ok = false;
            }
        }
    }
    cli::print("\n");
    if (ok) {
        cli::print("{} Bundle integrity {} (content hashes verified; no cryptographic signature present)\n",
                   cli::Green("⚡"), cli::Green("PASSED"));
        return;
    }
    cli::print("{} Bundle verification {}\n", cli::Red("⚡"), cli::Red("FAILED"));
    if (signed_) {
        throw Error(
            "bundle verification failed: bundle carries a signature that cannot be cryptographically verified "
            "(signing/verification infrastructure not available)");
    }
    throw Error("bundle verification failed");
}

}  // namespace

void addBundleCommands(cli::Command& root) {
    auto& group = root.add({.use = "bundle", .shortText = "Manage portable bundles"});
    auto& create = group.add({.use = "create [flags] <output.zbundle>",
                              .shortText = "Create a bundle from a compose file or running project",
                              .args = cli::exactArgs(1),
                              .run = bundleCreateRun});
    create.flags().String("from-compose", 0, "", "Build bundle from a Zarofile/compose file");
    create.flags().String("from-running", 0, "", "Build bundle from a currently running composition");
    create.flags().String("name", 0, "", "Bundle name (default: derived from source)");
    create.flags().String("arch", 0, "amd64", "Target architecture(s), comma-separated");
    create.flags().Bool("include-config", 0, false, "Include config overlay files");
    create.flags().Bool("sign", 0, false,
                        "Sign the bundle (NOT yet available — fails honestly; requires signing infrastructure)");
    auto& imp = group.add({.use = "import <file.zbundle>",
                           .shortText = "Import a bundle and prepare services for deployment",
                           .args = cli::exactArgs(1),
                           .run = importRun});
    imp.flags().String("name", 0, "", "Override project name");
    imp.flags().Bool("dry-run", 0, false, "Show what would be imported without doing it");
    group.add({.use = "inspect <file.zbundle>",
               .shortText = "Show bundle metadata and contents",
               .args = cli::exactArgs(1),
               .run = inspectRun});
    group.add({.use = "verify <file.zbundle>",
               .shortText = "Verify bundle integrity and signatures",
               .args = cli::exactArgs(1),
               .run = bundleVerifyRun});
    auto& exp = group.add({.use = "export <project-name> <output.zbundle>",
                           .shortText = "Export a running project as a bundle",
                           .args = cli::exactArgs(2),
                           .run = bundleExportRun});
    exp.flags().Bool("include-config", 0, false, "Include config overlay files");
}

}  // namespace zaro::cmd
