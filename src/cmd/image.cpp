#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "base/archive.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/size.h"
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

void makeStore() {
    try {
        fs::mkdirAll(image::kStoreDir, 0755);
    } catch (const Error&) {
        // The image write below reports what is wrong with the store directory.
    }
}

void discard(const std::string& target) {
    try {
        fs::removeTree(target);
    } catch (const Error& e) {
        std::cerr << fmt::format("Warning: could not remove {}: {}\n", target, e.what());
    }
}

// debootstrap with Release signatures always checked against the archive keyring.
void runDebootstrap(const std::string& suite, const std::string& target, const std::string& mirror) {
    image::checkSuite(suite);
    std::string keyring = image::keyringFor(mirror);
    if (!fs::exists(keyring)) {
        throw Error(fmt::format("debootstrap failed: archive keyring {} not found (install the {} package); "
                                "refusing to fetch unchecked",
                                keyring, image::keyringPackage(keyring)));
    }
    auto r = image::runDebootstrap(suite, target, mirror, std::cout);
    if (!r.ok()) {
        discard(target);
        throw Error("debootstrap failed: " + *r.error);
    }
}

void imageListRun(cli::Context&) {
    std::error_code ec;
    std::vector<std::string> names;
    std::filesystem::directory_iterator it(image::kStoreDir, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        std::cout << "No images found. Image directory does not exist.\n";
        std::cout << fmt::format("Expected: {}\n", image::kStoreDir);
        return;
    }
    if (ec) throw Error::wrap("failed to read image directory", pathError("open", image::kStoreDir, ec.value()));
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::vector<cli::Row> rows;
    for (const auto& name : names) {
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
        std::cout << "No images found.\n";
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
    makeStore();
    std::cout << fmt::format("Building image {} from {} ({})...\n", tag, base, suite) << std::flush;
    runDebootstrap(suite, target, mirror);

    auto inImage = [&](const std::vector<std::string>& command, const std::string& what) {
        auto r = image::runInTree(target, command);
        if (!r.ok()) {
            // A half-built image must not pass for a good one.
            discard(target);
            throw Error(fmt::format("{} failed: {}: {}", what, *r.error, r.output));
        }
    };
    if (!spec.Packages.empty()) {
        std::cout << fmt::format("  Installing packages: {}\n", text::join(spec.Packages, ", ")) << std::flush;
        inImage({"apt-get", "update"}, "apt-get update");
        std::vector<std::string> install = {"apt-get", "install", "-y", "--"};
        install.insert(install.end(), spec.Packages.begin(), spec.Packages.end());
        inImage(install, "package install");
    }
    for (const auto& line : spec.Run) {
        std::cout << fmt::format("  Running: {}\n", line) << std::flush;
        inImage({"/bin/sh", "-c", line}, fmt::format("run step {}", text::quote(line)));
    }
    std::cout << fmt::format("Image {} built at {}\n", tag, target);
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
        std::cout << fmt::format("Warning: {} not in known distros, trying as suite name\n", text::quote(ref));
        suite = ref;
    }
    std::string mirror = image::mirrorFor(ref);
    makeStore();
    std::cout << fmt::format("Pulling image {} (suite: {})...\n", ref, suite) << std::flush;
    runDebootstrap(suite, target, mirror);
    std::cout << fmt::format("Image {} pulled to {}\n", ref, target);
}

void imageInspectRun(cli::Context& ctx) {
    const std::string& ref = ctx.args.at(0);
    std::string path = foundImage(ref);
    // A tag reports the image it points to, not the link itself.
    if (isLink(path)) path = image::realPathIn(image::kStoreDir, ref, path);
    std::cout << fmt::format("Image:     {}\n", cli::Bold(ref));
    std::cout << fmt::format("Path:      {}\n", path);
    try {
        std::cout << fmt::format("Size:      {}\n", formatSize(image::dirSize(path)));
    } catch (const Error&) {
        // A size that cannot be taken is left out of the report.
    }
    try {
        std::cout << fmt::format("Files:     {}\n", image::dirFileCount(path));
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
    std::cout << "\nOS Info:\n";
    for (const auto& raw : text::lines(*osRelease)) {
        auto line = text::trimSpace(raw);
        if (line.empty()) continue;
        for (const char* key : {"PRETTY_NAME=", "ID=", "VERSION_ID=", "VERSION_CODENAME="}) {
            if (text::startsWith(line, key)) {
                std::cout << "  " << line << "\n";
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
    std::cout << fmt::format("Deleting image: {}\n", ref) << std::flush;
    withContext<Error>("failed to delete image", [&] {
        if (isLink(path)) {
            if (::unlink(path.c_str()) != 0) throw pathError("unlink", path, errno);
        } else {
            fs::removeTree(path);
        }
    });
    std::cout << fmt::format("Image {} deleted.\n", ref);
}

void imageExportRun(cli::Context& ctx) {
    const std::string& ref = ctx.args.at(0);
    std::string path = foundImage(ref);
    std::string archive = ref;
    std::replace(archive.begin(), archive.end(), ':', '_');
    archive += ".tar.gz";
    std::cout << fmt::format("Exporting image {} to {}...\n", ref, archive) << std::flush;
    auto r = archive::packDirectory(archive, path);
    if (!r.ok()) throw Error("failed to export image: " + r.output);
    std::cout << fmt::format("Image {} exported to {}\n", ref, archive);
}

void imageImportRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& file = ctx.args.at(0);
    std::string tag = ctx.str("tag");
    if (!fs::exists(file)) throw Error("tarball not found: " + file);
    std::string target = newImageDir(tag, "image {} already exists at {}");
    makeStore();
    std::cout << fmt::format("Importing {} as {}...\n", file, tag) << std::flush;
    withContext<Error>("failed to create image dir", [&] {
        // A nested reference (lib/name) gets its parent; it was checked to
        // lie in the store.
        fs::mkdirAll(fs::join(target, ".."), 0755);
    });
    if (::mkdir(target.c_str(), 0755) != 0) {
        throw Error::wrap("failed to create image dir", pathError("mkdir", target, errno));
    }
    auto r = image::unpackTarball(file, target);
    if (!r.ok()) {
        discard(target);
        throw Error("failed to extract tarball: " + r.output);
    }
    std::cout << fmt::format("Image {} imported to {}\n", tag, target);
}

void imageTagRun(cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& source = ctx.args.at(0);
    const std::string& target = ctx.args.at(1);
    std::string sourcePath = foundImage(source, "source image {} not found");
    std::string link = image::imageFullDir(target);
    requireInStore(target, link);
    if (fs::isDir(link)) throw Error(fmt::format("image {} already exists", text::quote(target)));
    std::cout << fmt::format("Tagging {} as {}\n", source, target) << std::flush;
    if (::symlink(sourcePath.c_str(), link.c_str()) != 0) {
        throw Error::wrap("failed to create tag symlink", pathError("symlink", link, errno));
    }
    std::cout << fmt::format("Image tagged: {} → {}\n", target, sourcePath);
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
                std::cout << "Remote registry push not yet configured.\n"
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
