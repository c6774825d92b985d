#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/archive.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/staging.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "base/treecopy.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "image/store.h"
#include "image/tools.h"

namespace zaro::cmd {

namespace {

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A path the command is about to create or remove must sit in the store also
// once links are followed: only its last component may be a link.
void requireInStore(const std::string& ref, const std::string& path) {
    image::checkParentIn(image::kStoreDir, ref, path);
}

// The directory a new image goes to; refused while anything is there.
std::string newImageDir(const std::string& ref, const char* existsFormat) {
    std::string target = image::imageFullDir(ref);
    requireInStore(ref, target);
    if (fs::isDir(target) || fs::lexists(target)) {
        throw Error(fmt::format(fmt::runtime(existsFormat), text::quote(ref), target));
    }
    return target;
}

std::string foundImage(const std::string& ref, const char* notFound = "image {} not found") {
    auto found = image::findImage(ref);
    if (!found) throw Error(fmt::format(fmt::runtime(notFound), text::quote(ref)));
    return *found;
}

// The store holds trees as images and archives made them, set-id programs
// of any owner included: root's alone, narrowed when an older run left it
// wider, so no host user reaches them (as /var/lib/machines).
void makeStore() {
    try {
        fs::mkdirPrivate(image::kStoreDir);
    } catch (const Error&) {
        // The image write below reports what is wrong with the store directory.
    }
}

// Anything that begins with a dot is no image: the staging directories and
// locks of creates in progress (or killed) are named so.
bool isStoreWorkName(const std::string& name) { return !name.empty() && name[0] == '.'; }

void acceptAnyName(const std::string&) {}

using Clock = std::chrono::steady_clock;

// A command's one deadline: the most a debootstrap run may take, counted
// from the command's start, so the wait for the name's lock and the run
// share it.
Clock::time_point commandDeadline() { return Clock::now() + image::kDebootstrapTimeLimit; }

// The wait for another command that holds the name (a create, pull or
// delete), said once and bounded by the command's deadline.
fs::TreeLockWait imageLockWait(const std::string& ref, Clock::time_point deadline) {
    fs::TreeLockWait wait;
    wait.onWait = [ref] { cli::out() << "Waiting for another command on image " << ref << " to end...\n" << std::flush; };
    wait.deadline = deadline;
    wait.waitingFor = "another command on image " + text::quote(ref);
    return wait;
}

// A new image is filled in a staging directory beside its place, under the
// name's lock, and moved in only when whole: a failed or killed create
// leaves nothing under the name, and the next create (or list) clears what
// a killed one left.
class ImageCreation {
public:
    ImageCreation(const std::string& ref, const std::string& target, const char* existsFormat,
                  Clock::time_point deadline)
        : ref_(ref), target_(target), existsFormat_(existsFormat) {
        makeStore();
        // What killed creates of other names left beside it goes first.
        fs::clearDeadCreations(fs::join(target, ".."), acceptAnyName);
        creation_.emplace(fs::join(target, ".."), fs::baseName(target), acceptAnyName, imageLockWait(ref, deadline));
        // Asked again under the lock: another create may have finished meanwhile.
        if (fs::lexists(target_)) throw exists();
    }
    const std::string& staging() const { return creation_->staging(); }
    int lockFd() const { return creation_->lockFd(); }
    // The staging directory made empty, root's, mode 0755 whatever the umask.
    void makeStaging() const {
        withContext<Error>("failed to create image dir", [&] {
            if (::mkdir(staging().c_str(), 0700) != 0) throw pathError("mkdir", staging(), errno);
            if (::chmod(staging().c_str(), 0755) != 0) throw pathError("chmod", staging(), errno);
        });
    }
    void publish() {
        bool placed = withContext<Error>("failed to create image dir", [&] { return creation_->publish(); });
        if (!placed) throw exists();
    }

private:
    Error exists() const { return Error(fmt::format(fmt::runtime(existsFormat_), text::quote(ref_), target_)); }
    std::string ref_, target_;
    const char* existsFormat_;
    std::optional<fs::TreeCreation> creation_;
};

// debootstrap with Release signatures always checked against the archive
// keyring, into the staging directory of a create, ending by the command's deadline.
void runDebootstrap(const std::string& suite, const ImageCreation& creation, const std::string& mirror,
                    Clock::time_point deadline) {
    image::checkSuite(suite);
    std::string keyring = image::keyringFor(mirror);
    if (!fs::exists(keyring)) {
        throw Error(fmt::format("debootstrap failed: archive keyring {} not found (install the {} package); "
                                "refusing to fetch unchecked",
                                keyring, image::keyringPackage(keyring)));
    }
    auto left = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now());
    auto r = image::runDebootstrap(suite, creation.staging(), mirror, cli::out(), creation.lockFd(), left);
    if (!r.ok()) throw Error("debootstrap failed: " + *r.error);
}

void imageListRun(cli::Context&) {
    std::error_code ec;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(image::kStoreDir, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        cli::out() << "No images found. Image directory does not exist.\n";
        cli::out() << fmt::format("Expected: {}\n", image::kStoreDir);
        return;
    }
    if (ec) throw Error::wrap("failed to read image directory", pathError("open", image::kStoreDir, ec.value()));
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // What killed creates left goes first; a reader that may not remove it leaves it.
    fs::clearDeadCreations(image::kStoreDir, acceptAnyName);
    std::vector<cli::Row> rows;
    for (const auto& name : names) {
        if (isStoreWorkName(name)) continue;
        std::string path = fs::join(image::kStoreDir, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        std::string size = "-";
        try {
            size = formatSize(image::dirSize(path));
        } catch (const Error&) {
            // A size that cannot be taken is shown as "-".
        }
        auto created = time::local(time::fromTimespec(st.st_mtim));
        rows.push_back({name, size, time::format(created, time::Layout::DateTimeMinutes)});
    }
    if (rows.empty()) {
        cli::out() << "No images found.\n";
        return;
    }
    cli::PrintTable({"NAME", "SIZE", "CREATED"}, rows);
}

void imageBuildRun(cli::Context& ctx) {
    exec::RequireRoot();
    std::string file = ctx.str("file");
    std::string tag = ctx.str("tag");
    std::string target = newImageDir(tag, "image {} already exists at {}");
    std::string text = withContext<Error>([&] { return fmt::format("failed to read spec file {}", file); }, [&] {
        return fs::readFileCapped(file, fs::kMaxConfigFile);
    });
    image::ImageSpec spec = withContext<Error>("failed to parse spec file", [&] { return image::parseSpec(text); });
    std::string base = spec.Base.empty() ? "debian:bookworm" : spec.Base;
    std::string suite = spec.Suite;
    if (suite.empty()) {
        auto it = image::knownDistros().find(base);
        if (it == image::knownDistros().end()) {
            throw Error(fmt::format("unknown base distro {} — specify suite in spec", text::quote(base)));
        }
        suite = it->second;
    }
    image::checkSuite(suite);
    std::string mirror = image::mirrorFor(base);
    const auto deadline = commandDeadline();
    ImageCreation creation(tag, target, "image {} already exists at {}", deadline);
    cli::out() << fmt::format("Building image {} from {} ({})...\n", tag, base, suite) << std::flush;
    runDebootstrap(suite, creation, mirror, deadline);

    const std::string& tree = creation.staging();
    auto inImage = [&](const std::vector<std::string>& command, const std::string& what) {
        auto r = image::runInTree(tree, command);
        // A half-built image must not pass for a good one: the staging goes with the creation.
        if (!r.ok()) throw Error(fmt::format("{} failed: {}: {}", what, *r.error, r.output));
    };
    if (!spec.Packages.empty()) {
        cli::out() << fmt::format("  Installing packages: {}\n", text::join(spec.Packages, ", ")) << std::flush;
        inImage({"apt-get", "update"}, "apt-get update");
        std::vector<std::string> install = {"apt-get", "install", "-y", "--"};
        install.insert(install.end(), spec.Packages.begin(), spec.Packages.end());
        inImage(install, "package install");
    }
    for (const auto& line : spec.Run) {
        cli::out() << fmt::format("  Running: {}\n", line) << std::flush;
        inImage({"/bin/sh", "-c", line}, fmt::format("run step {}", text::quote(line)));
    }
    creation.publish();
    cli::out() << fmt::format("Image {} built at {}\n", tag, target);
}

void imagePullRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& ref = ctx.args.at(0);
    std::string target = newImageDir(ref, "image {} already exists at {} — delete it first");
    std::string suite;
    auto it = image::knownDistros().find(ref);
    if (it != image::knownDistros().end()) {
        suite = it->second;
    } else {
        cli::out() << fmt::format("Warning: {} not in known distros, trying as suite name\n", text::quote(ref));
        suite = ref;
    }
    std::string mirror = image::mirrorFor(ref);
    const auto deadline = commandDeadline();
    ImageCreation creation(ref, target, "image {} already exists at {} — delete it first", deadline);
    cli::out() << fmt::format("Pulling image {} (suite: {})...\n", ref, suite) << std::flush;
    runDebootstrap(suite, creation, mirror, deadline);
    creation.publish();
    cli::out() << fmt::format("Image {} pulled to {}\n", ref, target);
}

void imageInspectRun(cli::Context& ctx) {
    const std::string& ref = ctx.args.at(0);
    std::string path = foundImage(ref);
    // A tag reports the image it points to, not the link itself.
    if (isLink(path)) path = image::realPathIn(image::kStoreDir, ref, path);
    cli::print("Image:     {}\n", cli::Bold(ref));
    cli::out() << fmt::format("Path:      {}\n", path);
    try {
        cli::out() << fmt::format("Size:      {}\n", formatSize(image::dirSize(path)));
    } catch (const Error&) {
        // A size that cannot be taken is left out of the report.
    }
    try {
        cli::out() << fmt::format("Files:     {}\n", image::dirFileCount(path));
    } catch (const Error&) {
        // A file count that cannot be taken is left out of the report.
    }
    std::optional<std::string> osRelease;
    try {
        osRelease = fs::readTreeFile(fs::openTree(path).get(), "etc/os-release", image::kMaxOsReleaseBytes);
    } catch (const Error&) {
        // No readable os-release: the report says nothing of the OS.
    }
    if (!osRelease) return;
    cli::out() << "\nOS Info:\n";
    for (const auto& raw : text::lines(*osRelease)) {
        auto line = text::trimSpace(raw);
        if (line.empty()) continue;
        for (const char* key : {"PRETTY_NAME=", "ID=", "VERSION_ID=", "VERSION_CODENAME="}) {
            if (text::startsWith(line, key)) {
                cli::out() << "  " << line << "\n";
                break;
            }
        }
    }
}

void imageDeleteRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& ref = ctx.args.at(0);
    std::string path = foundImage(ref);
    requireInStore(ref, path);
    // Under the name's lock, as a create holds it; the lock file goes with
    // the image.
    const std::string dir = fs::clean(path + "/.."), name = fs::baseName(path);
    UniqueFd lock = fs::lockTreeName(dir, name, acceptAnyName, imageLockWait(ref, commandDeadline()));
    // Asked again under the lock: another delete may have gone first.
    if (image::findImage(ref) != path) {
        fs::dropTreeNameLock(dir, name, lock);
        throw Error(fmt::format("image {} not found", text::quote(ref)));
    }
    cli::out() << fmt::format("Deleting image: {}\n", ref) << std::flush;
    withContext<Error>("failed to delete image", [&] {
        if (isLink(path)) {
            if (::unlink(path.c_str()) != 0) throw pathError("unlink", path, errno);
        } else {
            fs::removeTree(path);
        }
        fs::dropTreeNameLock(dir, name, lock);
    });
    cli::out() << fmt::format("Image {} deleted.\n", ref);
}

void imageExportRun(cli::Context& ctx) {
    const std::string& ref = ctx.args.at(0);
    std::string path = foundImage(ref);
    // Written in the current directory: a '/' of the reference would make
    // the name reach through a directory the caller's tree may hold as a link.
    std::string archive = ref;
    std::replace(archive.begin(), archive.end(), ':', '_');
    std::replace(archive.begin(), archive.end(), '/', '_');
    archive += ".tar.gz";
    cli::out() << fmt::format("Exporting image {} to {}...\n", ref, archive) << std::flush;
    auto r = archive::packDirectory(archive, path);
    if (!r.ok()) throw Error("failed to export image: " + exec::RunFailure(r));
    cli::out() << fmt::format("Image {} exported to {}\n", ref, archive);
}

void imageImportRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& file = ctx.args.at(0);
    std::string tag = ctx.str("tag");
    if (!fs::exists(file)) throw Error("tarball not found: " + file);
    std::string target = newImageDir(tag, "image {} already exists at {}");
    ImageCreation creation(tag, target, "image {} already exists at {}", commandDeadline());
    cli::out() << fmt::format("Importing {} as {}...\n", file, tag) << std::flush;
    creation.makeStaging();
    // Owners are kept, as `tar xzf` keeps them as root; a set-id bit goes
    // where an owner cannot be kept. The archive's own entry for the top
    // directory changes nothing of it. Device nodes, FIFOs and sockets are
    // left out: a container gets its /dev from the runtime, and a node kept
    // with the archive's mode would open a host device to whoever reaches it.
    std::vector<std::string> leftOut;
    archive::ExtractOptions opts;
    opts.keepOwner = true;
    opts.leftOut = [&](const archive::Member& m) { leftOut.push_back(m.path); };
    withContext<Error>("failed to extract tarball", [&] { archive::extract(file, creation.staging(), opts); });
    if (!leftOut.empty()) {
        cli::err() << fmt::format("Warning: left out {} device node(s), FIFO(s) or socket(s): {}\n", leftOut.size(),
                                 text::escapeControls(text::join(leftOut, ", ")));
    }
    creation.publish();
    cli::out() << fmt::format("Image {} imported to {}\n", tag, target);
}

void imageTagRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& source = ctx.args.at(0);
    const std::string& target = ctx.args.at(1);
    std::string sourcePath = foundImage(source, "source image {} not found");
    std::string link = image::imageFullDir(target);
    requireInStore(target, link);
    if (fs::isDir(link)) throw Error(fmt::format("image {} already exists", text::quote(target)));
    cli::out() << fmt::format("Tagging {} as {}\n", source, target) << std::flush;
    if (::symlink(sourcePath.c_str(), link.c_str()) != 0) {
        throw Error::wrap("failed to create tag symlink", pathError("symlink", link, errno));
    }
    cli::out() << fmt::format("Image tagged: {} → {}\n", target, sourcePath);
}

}  // namespace

void addImageCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "image",
        .aliases = {"img"},
        .shortText = "Manage images",
        .longText = "Manage container and VM images.\n\nImages are rootfs directories stored under "
                    "/var/lib/zaro/images/.\nSupports building via debootstrap, pulling known distros, and "
                    "import/export.",
        .example = "  zaro image list\n  zaro image pull ubuntu:24.04\n  zaro image inspect ubuntu_24.04\n"
                   "  zaro image build -f spec.yaml -t myimage",
    });
    group.add({
        .use = "list",
        .aliases = {"ls"},
        .shortText = "List images",
        .example = "  zaro image list\n  zaro image list -o json",
        .run = imageListRun,
    });
    auto& build = group.add({
        .use = "build",
        .shortText = "Build an image from a spec file",
        .example = "  zaro image build -f spec.yaml -t myimage\n  zaro image build -f Zarofile -t webserver",
        .run = imageBuildRun,
    });
    build.flags().String("file", 'f', "Zarofile", "Build spec file path (YAML)");
    build.flags().String("tag", 't', "", "Image tag name (required)");
    build.flags().Bool("no-cache", 0, false, "Build without cache");
    build.flags().markRequired("tag");
    group.add({
        .use = "pull [image]",
        .shortText = "Pull a distro image using debootstrap",
        .example = "  zaro image pull ubuntu:24.04\n  zaro image pull debian:bookworm",
        .args = cli::exactArgs(1),
        .run = imagePullRun,
    });
    group.add({
        .use = "push [image]",
        .shortText = "Push an image to a registry",
        .args = cli::exactArgs(1),
        .run =
            [](cli::Context&) {
                cli::out() << "Remote registry push not yet configured.\n"
                          << "Images are stored locally at /var/lib/zaro/images/\n";
            },
    });
    group.add({
        .use = "inspect [image]",
        .shortText = "Show detailed image information",
        .args = cli::exactArgs(1),
        .run = imageInspectRun,
    });
    group.add({
        .use = "tag [source] [target]",
        .shortText = "Tag an image",
        .args = cli::exactArgs(2),
        .run = imageTagRun,
    });
    auto& imp = group.add({
        .use = "import [file]",
        .shortText = "Import an image from a tarball",
        .example = "  zaro image import rootfs.tar.gz --tag myimage",
        .args = cli::exactArgs(1),
        .run = imageImportRun,
    });
    imp.flags().String("tag", 0, "", "Image tag name (required)");
    imp.flags().markRequired("tag");
    group.add({
        .use = "export [image]",
        .shortText = "Export an image as a tarball",
        .example = "  zaro image export ubuntu_24.04",
        .args = cli::exactArgs(1),
        .run = imageExportRun,
    });
    group.add({
        .use = "delete [image]",
        .aliases = {"rm"},
        .shortText = "Delete an image",
        .args = cli::exactArgs(1),
        .run = imageDeleteRun,
    });
}

}  // namespace zaro::cmd
