#include "volume/volume.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <set>

#include "backend/systemd.h"
#include "base/archive.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fdio.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/size.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/tree.h"
#include "base/treecopy.h"
#include "validate/name.h"

namespace zaro::volume {

namespace {

std::string runError(const exec::RunResult& r) { return exec::RunFailure(r); }

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool sameInode(int fd, const std::string& path) {
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Where else any part of the volume is mounted now, in any mount namespace
// on the host: bind mounts of it or of a directory inside it (into
// containers, recorded or not; held by a process of another namespace, a
// service's included), copies of its own mount that its unmount does not
// take along, and overlays with a layer inside it.
std::vector<std::string> mountedElsewhere(const std::string& dir) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (fs::TreeMount m : fs::mountsOfTree(dir)) {
        // Names other parties chose: each stays on the error's one line.
        for (std::string* text : {&m.point, &m.layer, &m.process, &m.heldAt}) *text = text::escapeControls(*text);
        std::vector<std::string> notes;
        if (!m.layer.empty()) {
            notes.push_back(m.layer[0] == '/' ? "an overlay over " + m.layer
                                              : "an overlay over the relative path " + m.layer + ", which cannot be placed");
        }
        if (m.optionsCut) notes.push_back("an overlay whose options are too long to read, so its layers cannot be placed");
        if (m.pid != 0) {
            std::string ns = "in the mount namespace of process " + std::to_string(m.pid);
            if (!m.process.empty()) ns += ", " + m.process;
            notes.push_back(ns);
        } else if (!m.heldAt.empty()) {
            notes.push_back("in the mount namespace no process lives in, held at " + m.heldAt);
        }
        std::string at = m.point;
        if (!notes.empty()) at += " (" + text::join(notes, ", ") + ")";
        if (seen.insert(at).second) out.push_back(at);
    }
    return out;
}

// The backing file of an attached loop device, as the kernel records it:
// its file system's device (in the kernel's "huge" encoding) and its inode.
struct LoopBacking {
    uint64_t device, inode;
};

// What the open loop device is backed by; nullopt with errno set when it
// cannot tell (ENXIO: it is detached).
std::optional<LoopBacking> loopBacking(int fd) {
    struct loop_info64 info {};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
    return LoopBacking{info.lo_device, info.lo_inode};
}

// The same for the loop device at `node`.
std::optional<LoopBacking> loopBacking(const std::string& node) {
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return loopBacking(fd.get());
}

// The loop device is backed by the file that `st` describes.
bool loopBacks(const LoopBacking& loop, const struct stat& st) {
    unsigned int maj = static_cast<unsigned int>((loop.device & 0xfff00) >> 8);
    unsigned int min = static_cast<unsigned int>((loop.device & 0xff) | ((loop.device >> 12) & 0xfff00));
    return maj == major(st.st_dev) && min == minor(st.st_dev) && loop.inode == st.st_ino;
}

// Loop devices, other than the one the volume is mounted from, backed by its
// image or by a file inside it: each keeps that file, and what is written
// through it, alive after a delete, mounted or not. A device's backing file
// is matched by its inode; its path alone may name a file of another mount
// namespace.
std::vector<std::string> loopsBackedBy(const std::string& name) {
    std::vector<std::string> out;
    std::string dir = volumeDir(name);
    char buf[PATH_MAX];
    std::string realDir = ::realpath(dir.c_str(), buf) ? buf : "";
    struct stat img {}, own {};
    bool haveImg = ::stat(volumeImgPath(name).c_str(), &img) == 0;
    std::string ownDev = ::stat(dir.c_str(), &own) == 0
                             ? std::to_string(major(own.st_dev)) + ":" + std::to_string(minor(own.st_dev))
                             : "";
    const std::string sysBlock = "/sys/block";
    UniqueDir d(::opendir(sysBlock.c_str()));
    if (!d) throw pathError("open", sysBlock, errno);
    for (;;) {
        errno = 0;
        struct dirent* ent = ::readdir(d.get());
        if (!ent) {
            if (errno != 0) throw pathError("readdir", sysBlock, errno);
            break;
        }
        std::string dev = ent->d_name;
        if (dev.rfind("loop", 0) != 0) continue;
        // Absent while the device is detached.
        auto backing = fs::readFileCappedIfExists(sysBlock + "/" + dev + "/loop/backing_file", fs::kMaxKernelFile);
        auto number = fs::readFileCappedIfExists(sysBlock + "/" + dev + "/dev", fs::kMaxKernelFile);
        if (!backing || !number || text::trimSpace(*number) == ownDev) continue;
        std::string file = *backing;
        if (!file.empty() && file.back() == '\n') file.pop_back();
        if (text::endsWith(file, " (deleted)")) file.resize(file.size() - 10);
        bool inside = !realDir.empty() && !file.empty() && file[0] == '/' && fs::isBeneath(realDir, file);
        struct stat st {};
        bool used = false;
        if (auto loop = loopBacking("/dev/" + dev)) {
            used = (haveImg && loopBacks(*loop, img)) || (inside && ::stat(file.c_str(), &st) == 0 && loopBacks(*loop, st));
        } else if (errno != ENXIO) {
            // The device cannot tell its file: its path has to do.
            used = inside;
        }
        if (used) out.push_back("/dev/" + dev + " (over " + file + ")");
    }
    return out;
}

// The block device numbered `dev`, opened (not exclusively) through its
// node in /dev; empty when it has none there.
UniqueFd openBlockDevice(dev_t dev) {
    std::string sys = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev)) + "/uevent";
    auto uevent = fs::readFileCappedIfExists(sys, fs::kMaxKernelFile);
    if (!uevent) return {};
    for (const auto& line : text::lines(*uevent)) {
        if (line.rfind("DEVNAME=", 0) != 0) continue;
        std::string name = line.substr(8);
        if (!fs::safeComponent(name)) return {};
        UniqueFd fd(::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != dev) return {};
        return fd;
    }
    return {};
}

// Mounts the file system on the open block device at `dir` again, with the
// flags and propagation the mount there had before.
void mountBack(const std::string& dir, int deviceFd, const fs::MountEntry& was) {
    unsigned long flags = 0;
    for (const auto& opt : text::split(was.options, ",")) {
        if (opt == "ro") flags |= MS_RDONLY;
        if (opt == "nosuid") flags |= MS_NOSUID;
        if (opt == "nodev") flags |= MS_NODEV;
        if (opt == "noexec") flags |= MS_NOEXEC;
        if (opt == "noatime") flags |= MS_NOATIME;
        if (opt == "nodiratime") flags |= MS_NODIRATIME;
        if (opt == "relatime") flags |= MS_RELATIME;
        if (opt == "strictatime") flags |= MS_STRICTATIME;
        if (opt == "nosymfollow") flags |= MS_NOSYMFOLLOW;
    }
    // The source as it was named, when that still is this device.
    struct stat dev {}, named {};
    std::string source = fdPath(deviceFd);
    if (::fstat(deviceFd, &dev) == 0 && ::stat(was.source.c_str(), &named) == 0 && S_ISBLK(named.st_mode) &&
        named.st_rdev == dev.st_rdev)
        source = was.source;
    // The file system is mounted elsewhere still: the same read-only state, or the kernel refuses.
    unsigned long first = (flags & ~MS_RDONLY) | (was.superReadOnly ? MS_RDONLY : 0);
    if (::mount(source.c_str(), dir.c_str(), was.fstype.c_str(), first, nullptr) != 0)
        throw sysError("mount " + dir, errno);
    if ((flags & MS_RDONLY) && !was.superReadOnly &&
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0)
        throw sysError("remount " + dir + " read-only", errno);
    unsigned long propagation = was.shared ? MS_SHARED : was.slave ? MS_SLAVE : MS_PRIVATE;
    if (::mount(nullptr, dir.c_str(), nullptr, propagation, nullptr) != 0) throw sysError("mount " + dir, errno);
}

// Unmounts the volume's own mount for a delete. For an image volume this is
// the last word on "in use": after the unmount its loop device, opened
// exclusively, answers EBUSY while its file system is still mounted
// anywhere (in a namespace or through a path no mount table shows) or held
// otherwise; the volume is then mounted back as it was and the delete
// refused. The exclusive descriptor returned keeps the device from being
// mounted again until the caller has removed the image.
UniqueFd unmountForDelete(const std::string& name, std::ostream& out) {
    std::string dir = volumeDir(name);
    if (!isMounted(dir)) return {};
    // Taken before the unmount: the loop device it is made from, when the image backs it.
    UniqueFd loop;
    std::optional<fs::MountEntry> was;
    struct stat st {}, img {};
    if (::stat(dir.c_str(), &st) == 0 && ::stat(volumeImgPath(name).c_str(), &img) == 0) {
        loop = openBlockDevice(st.st_dev);
        auto backing = loop ? loopBacking(loop.get()) : std::nullopt;
        if (!backing || !loopBacks(*backing, img)) loop.reset();
        if (loop) was = fs::mountAt(dir);
        if (!was) loop.reset();
    }
    out << "Unmounting " << dir << "...\n" << std::flush;
    auto r = exec::RunCommand("umount", {"--", dir});
    if (!r.ok()) throw Error("failed to unmount volume: " + runError(r));
    if (!loop) return {};
    UniqueFd excl(::open(fdPath(loop.get()).c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC));
    if (excl) return excl;
    int err = errno;
    std::string why = err == EBUSY ? "its file system on " + was->source + " is still mounted elsewhere"
                                   : "its device " + was->source + " cannot be opened alone: " + std::strerror(err);
    try {
        mountBack(dir, loop.get(), *was);
    } catch (const Error& e) {
        throw Error("volume " + text::quote(name) + " is in use: " + why + "; it could not be mounted back at " + dir +
                    " (" + e.what() + "); nothing deleted");
    }
    throw Error("volume " + text::quote(name) + " is in use: " + why + "; unmount it everywhere first; nothing deleted");
}

std::string stamp() {
    time::Time t = time::now();
    std::string s = time::format(t, time::Layout::DateTimeSeconds);  // 2006-01-02 15:04:05
    std::string out;
    for (char c : s) {
        if (c == ' ') {
            out += '-';
        } else if (c != '-' && c != ':') {
            out += c;
        }
    }
    return out;  // 20060102-150405
}

std::string containerDir(const std::string& target) { return backend::SystemdBackend().ContainerDir(target); }

std::string stepPath(const std::string& name) { return fs::join(kStepsDir, name + ".resize"); }
std::string createStepPath(const std::string& name) { return fs::join(kStepsDir, name + ".create"); }

// Where a create or snapshot of `name` is made before it is moved into place.
std::string volumeStagingDir(const std::string& name) { return fs::join(kVolumesDir, "." + name + ".zaro-staging"); }
std::string volumeStagingImg(const std::string& name) { return volumeStagingDir(name) + ".img"; }

// Runs a program of a create or snapshot so that a killed command leaves
// none running: it dies with the command (as every child does), and it
// holds the step's lock as its standard input, so the next command on the
// name waits until it is gone before clearing what the change left.
exec::RunResult volumeRunTied(const std::string& program, const std::vector<std::string>& args, int stepFd) {
    exec::StreamIO io;
    io.stdinFd = stepFd;
    std::string output;
    io.output = [&](std::string_view piece) { output.append(piece); };
    exec::RunResult r = exec::RunCommandStreams(program, args, io);
    r.output = text::trimSpace(output + io.errText);
    return r;
}

// Moves what a create or snapshot staged to the volume's own names (what
// was moved already stays) and mounts a file-backed volume's image there.
// Returns what this call moved and mounted, for an undo.
struct VolumePlaced {
    bool image = false, dir = false, mounted = false;
};
VolumePlaced volumePlaceStaged(const VolumeMeta& m, int stepFd) {
    VolumePlaced done;
    const std::string& name = m.Name;
    const std::string moves[2][2] = {{volumeStagingImg(name), volumeImgPath(name)},
                                     {volumeStagingDir(name), volumeDir(name)}};
    for (int i = 0; i < 2; ++i) {
        const std::string& from = moves[i][0];
        const std::string& to = moves[i][1];
        if (!fs::lexists(from)) continue;
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
            throw pathError("rename", from + " " + to, errno);
        (i == 0 ? done.image : done.dir) = true;
    }
    std::string dir = volumeDir(name);
    if (m.FileBacked && !isMounted(dir)) {
        auto r = volumeRunTied("mount", {"-o", "loop", "--", volumeImgPath(name), dir}, stepFd);
        if (!r.ok()) throw Error("failed to mount volume: " + runError(r));
        done.mounted = true;
    }
    return done;
}

// Removes what a create or snapshot staged and never moved into place.
void volumeClearStaged(const std::string& name) {
    std::string dir = volumeStagingDir(name), img = volumeStagingImg(name);
    if (fs::lexists(dir)) fs::removeTree(dir);
    if (::unlink(img.c_str()) != 0 && errno != ENOENT) throw pathError("remove", img, errno);
    // A record whose writer was killed before its rename: the name was never recorded.
    fs::removeKilledWrites(volumeMetaPath(name));
}

// A create or snapshot in progress: its step file, locked for as long as the
// command (or a program it started) runs, written before the first change.
// Nothing is at the volume's own names until the record is written, so a
// killed change is finished when its record exists and undone when not.
class VolumeStaging {
public:
    // The caller holds MetaLock and settled the name.
    explicit VolumeStaging(const std::string& name) : name_(name) {
        fs::mkdirAll(kStepsDir, 0700);
        step_ = fs::tryLockFile(createStepPath(name));
        if (!step_) throw Error("volume " + text::quote(name) + " is being created by another command");
    }
    VolumeStaging(const VolumeStaging&) = delete;
    VolumeStaging& operator=(const VolumeStaging&) = delete;
    ~VolumeStaging() {
        if (step_) undo();
    }

    int stepFd() const { return step_.get(); }

    // The record is written: everything moves into place. A failure here
    // is undone by the destructor like any other.
    void place(const VolumeMeta& m) {
        recorded_ = true;
        VolumePlaced p = volumePlaceStaged(m, step_.get());
        placed_.image |= p.image;
        placed_.dir |= p.dir;
        placed_.mounted |= p.mounted;
    }
    void recorded() { recorded_ = true; }

    // The volume is whole: the step goes.
    void done() {
        ::unlink(createStepPath(name_).c_str());
        step_.reset();
    }

private:
    // Takes back exactly what this change made: nothing at the volume's own
    // names was there before it (checked under the records lock).
    void undo() noexcept {
        try {
            std::string dir = volumeDir(name_);
            if (placed_.mounted) exec::RunCommand("umount", {"--", dir});
            if (placed_.dir) fs::removeTree(dir);
            if (placed_.image) ::unlink(volumeImgPath(name_).c_str());
            if (recorded_) ::unlink(volumeMetaPath(name_).c_str());
            volumeClearStaged(name_);
            ::unlink(createStepPath(name_).c_str());
        } catch (const std::exception&) {
            // The step file stays: the next command on the name clears the rest.
        }
        step_.reset();
    }

    std::string name_;
    UniqueFd step_;
    bool recorded_ = false;
    VolumePlaced placed_;
};

}  // namespace

void checkName(const std::string& what, const std::string& name) { validate::pathElement(what, name); }

void checkNewName(const std::string& what, const std::string& name) {
    validate::volumeName(what, name);
    // The name goes to mount, nspawn's --bind (where ":" separates) and unit files.
    validate::plainWord(what, name);
}

std::string volumeDir(const std::string& name) { return fs::join(kVolumesDir, name); }
std::string volumeImgPath(const std::string& name) { return volumeDir(name) + ".img"; }
std::string volumeMetaPath(const std::string& name) { return volumeDir(name) + ".json"; }

namespace {

constinit const json::Record<VolumeAttach> kVolumeAttach("attachment", [] {
    return json::Record<VolumeAttach>::table({
        {"target", &VolumeAttach::Target},
        {"mount_path", &VolumeAttach::MountPath},
    });
});

constinit const json::Record<VolumeMeta> kVolumeMeta("volume record", [] {
    return json::Record<VolumeMeta>::table({
        {"name", &VolumeMeta::Name},
        {"size", &VolumeMeta::Size, json::Empty::Omit},
        {"created", &VolumeMeta::Created},
        {"file_backed", &VolumeMeta::FileBacked},
        {"mountpoint", &VolumeMeta::Mountpoint},
        {"attachments", &VolumeMeta::Attachments, kVolumeAttach, json::Empty::Omit},
    });
});

}  // namespace

std::string encodeMeta(const VolumeMeta& m) { return kVolumeMeta.dump(m, 2) + "\n"; }

VolumeMeta decodeMeta(const std::string& text) { return kVolumeMeta.parse(text); }

VolumeMeta readVolumeMeta(const std::string& name) { return decodeMeta(fs::readFileCapped(volumeMetaPath(name), fs::kMaxConfigFile)); }

void writeVolumeMeta(const VolumeMeta& m) { fs::writeFileAtomic(volumeMetaPath(m.Name), encodeMeta(m), 0644); }

MetaLock::MetaLock() {
    // Containers write set-id programs of any owner into their volumes: no
    // host user may reach them.
    fs::mkdirPrivate(kVolumesDir);
    fd_ = fs::lockFile(fs::join(kVolumesDir, ".records.lock"));
}

bool isMounted(const std::string& path) { return exec::RunCommandSilent("mountpoint", {"-q", "--", path}).ok(); }

void createVolume(const std::string& name, const std::string& size, std::ostream& out) {
    checkNewName("volume name", name);
    std::string dir = volumeDir(name);
    if (fs::isDir(dir)) throw Error("volume " + text::quote(name) + " already exists at " + dir);
    withContext<Error>("failed to create volume base dir", [&] { fs::mkdirPrivate(kVolumesDir); });
    if (!size.empty() && !parseSize(size))
        throw Error("invalid size " + text::quote(size) + ": a number with an optional K, M, G, T, P or E suffix");
    MetaLock lock = settledLock(name, out);
    // A record without its directory is a volume too (one to delete).
    if (fs::lexists(dir) || fs::lexists(volumeMetaPath(name)))
        throw Error("volume " + text::quote(name) + " already exists at " + dir);
    std::string img = volumeImgPath(name);
    if (!size.empty() && fs::lexists(img)) throw Error("failed to create image file: " + img + " already exists");
    VolumeMeta m{.Name = name, .Created = time::now(), .Mountpoint = dir};
    VolumeStaging staging(name);
    std::string sdir = volumeStagingDir(name);
    if (!size.empty()) {
        m.Size = size;
        m.FileBacked = true;
        std::string simg = volumeStagingImg(name);
        out << "Creating file-backed volume " << name << " (" << size << ")...\n" << std::flush;
        auto r = volumeRunTied("truncate", {"-s", size, "--", simg}, staging.stepFd());
        if (!r.ok()) throw Error("failed to create image file: " + runError(r));
        r = volumeRunTied(exec::FindBinary("mkfs.ext4"), {"-q", "-F", "--", simg}, staging.stepFd());
        if (!r.ok()) throw Error("failed to format ext4: " + runError(r));
        if (::mkdir(sdir.c_str(), 0755) != 0)
            throw Error("failed to create mount dir: mkdir " + sdir + ": " + std::strerror(errno));
    } else {
        out << "Creating volume " << name << "...\n" << std::flush;
        if (::mkdir(sdir.c_str(), 0755) != 0)
            throw Error("failed to create volume dir: mkdir " + sdir + ": " + std::strerror(errno));
    }
    // The record comes first: from here a killed create is finished by the
    // next command on the name. Without it the volume could not be deleted.
    staging.recorded();
    withContext<Error>("failed to write metadata", [&] { writeVolumeMeta(m); });
    staging.place(m);
    staging.done();
    if (m.FileBacked) out << "  Image: " << img << "\n  Mount: " << dir << "\n";
    out << "Volume " << name << " created.\n";
}

std::vector<ListRow> listVolumes() {
    UniqueDir d = UniqueDir::open(kVolumesDir);
    if (!d) {
        if (errno == ENOENT) return {};
        throw Error("failed to read volume directory: open " + std::string(kVolumesDir) + ": " + std::strerror(errno));
    }
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    std::vector<ListRow> rows;
    std::set<std::string> seen;
    for (const auto& entry : names) {
        if (!text::endsWith(entry, ".json") || entry.size() == 5) continue;
        std::string name = entry.substr(0, entry.size() - 5);
        seen.insert(name);
        try {
            VolumeMeta m = readVolumeMeta(name);
            std::string mp = m.Mountpoint;
            if (m.FileBacked && !isMounted(m.Mountpoint)) mp += " (unmounted)";
            rows.push_back({name, m.Size.empty() ? "-" : m.Size, time::format(m.Created, time::Layout::DateTimeMinutes), mp});
        } catch (const Error&) {
            // A volume whose record cannot be read is left out of the list.
        }
    }
    for (const auto& entry : names) {
        // Hidden names are staged creates and snapshots, not volumes.
        if (seen.count(entry) || entry[0] == '.') continue;
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        rows.push_back({entry, "-", time::format(time::local(time::fromTimespec(st.st_mtim)), time::Layout::DateTimeMinutes),
                        volumeDir(entry)});
    }
    return rows;
}

void inspectVolume(const std::string& name, std::ostream& out, const Paint& bold, const Paint& green, const Paint& yellow) {
    validate::volumeName("volume name", name);
    if (::geteuid() == 0 && (fs::lexists(stepPath(name)) || fs::lexists(createStepPath(name)))) settledLock(name, out);
    VolumeMeta m;
    try {
        m = readVolumeMeta(name);
    } catch (const Error&) {
        if (!fs::isDir(volumeDir(name))) throw Error("volume " + text::quote(name) + " not found");
        out << "Volume: " << name << "\nPath:   " << volumeDir(name) << "\nNote:   No metadata file found\n";
        return;
    }
    out << "Volume:      " << bold(m.Name) << "\n";
    out << "Path:        " << m.Mountpoint << "\n";
    out << "Created:     " << time::format(m.Created, time::Layout::DateTimeSeconds) << "\n";
    out << "File-backed: " << (m.FileBacked ? "true" : "false") << "\n";
    if (!m.Size.empty()) out << "Size:        " << m.Size << "\n";
    if (m.FileBacked) {
        if (fs::exists(volumeImgPath(name))) out << "Image:       " << volumeImgPath(name) << "\n";
        out << "Mounted:     " << (isMounted(m.Mountpoint) ? green("yes") : yellow("no")) << "\n";
    }
    if (!m.Attachments.empty()) {
        out << "\nAttachments:\n";
        for (const auto& a : m.Attachments) out << "  - " << a.Target << " → " << a.MountPath << "\n";
    }
}

void attachVolume(const std::string& name, const std::string& target, const std::string& mountPath, std::ostream& out) {
    validate::volumeName("volume name", name);
    checkName("target container name", target);
    if (mountPath.empty() || mountPath.find('\0') != std::string::npos)
        throw Error("invalid mount path " + text::quote(mountPath));
    for (unsigned char c : mountPath)
        if (c < 0x20 || c == 0x7f) throw Error("invalid mount path " + text::quote(mountPath));
    settledLock(name, out);
    std::string dir = volumeDir(name);
    if (!fs::isDir(dir)) throw Error("volume " + text::quote(name) + " not found");
    std::string cdir = containerDir(target);
    UniqueFd root(::open(cdir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) throw Error("target container " + text::quote(target) + " not found");
    UniqueFd src(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) throw Error("volume " + text::quote(name) + " not found");
    UniqueFd at = withContext<Error>("failed to create mount point", [&] {
        return fs::makeDirInTree(root.get(), mountPath);
    });
    out << "Attaching volume " << name << " to " << target << " at " << mountPath << "\n" << std::flush;
    if (::mount(fdPath(src.get()).c_str(), fdPath(at.get()).c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw Error("failed to bind mount: " + std::string(std::strerror(errno)));
    MetaLock lock;
    std::optional<VolumeMeta> m;
    try {
        m = readVolumeMeta(name);
    } catch (const Error&) {
        // A volume without a record (a stack's directory) is attached but not recorded.
    }
    if (m) {
        m->Attachments.push_back({target, mountPath});
        // Unrecorded, the attachment would not stop a delete or a resize of the volume.
        withContext<Error>(
            [&] {
                return "volume " + name + " is attached to " + target + ":" + mountPath +
                       ", but the attachment could not be recorded (detach it with zaro volume detach " + name + ")";
            },
            [&] { writeVolumeMeta(*m); });
    }
    out << "Volume " << name << " attached to " << target << ":" << mountPath << "\n";
}

bool detachVolume(const std::string& name, std::ostream& out) {
    validate::volumeName("volume name", name);
    MetaLock lock = settledLock(name, out);
    VolumeMeta m;
    try {
        m = readVolumeMeta(name);
    } catch (const Error& e) {
        throw Error("volume " + text::quote(name) + " metadata not found: " + e.what());
    }
    if (m.Attachments.empty()) {
        out << "Volume " << name << " has no attachments.\n";
        return true;
    }
    std::string dir = volumeDir(name);
    std::vector<VolumeAttach> kept;
    for (const auto& a : m.Attachments) {
        out << "Detaching " << name << " from " << a.Target << ":" << a.MountPath << "\n" << std::flush;
        std::string cdir = containerDir(a.Target);
        UniqueFd root(::open(cdir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!root) continue;  // the container is gone, and with it the mount
        std::string rel = fs::clean("/" + a.MountPath);
        bool failed = false;
        // Unmount only while what sits there is this volume's own bind mount (stacked ones too).
        for (int guard = 0; guard < 64; ++guard) {
            UniqueFd at = fs::openInTree(root.get(), rel, O_PATH | O_DIRECTORY, true);
            if (!at || !sameInode(at.get(), dir)) break;
            // Detached lazily: the descriptor that names the mount holds it busy.
            if (::umount2(fdPath(at.get()).c_str(), MNT_DETACH) != 0) {
                out << "  Warning: failed to unmount " << fs::join(cdir, rel) << ": " << std::strerror(errno) << "\n";
                failed = true;
                break;
            }
        }
        if (failed) kept.push_back(a);
    }
    m.Attachments = kept;
    writeVolumeMeta(m);
    if (!kept.empty()) return false;
    out << "Volume " << name << " detached.\n";
    return true;
}

namespace {

// Grows the image and its file system to `size` offline and mounts it again
// when `mount` says; the record then takes the size and the step file goes.
// Every step can run again: a resize killed half-way is finished by the next
// command on the volume.
void completeResize(VolumeMeta& m, const std::string& size, bool mount, int lockFd) {
    std::string img = volumeImgPath(m.Name);
    std::string dir = volumeDir(m.Name);
    // Each program holds the records lock: one left running by a killed
    // command (the parent-death signal is not instant) keeps the next
    // command waiting instead of checking the image under it.
    exec::ExecOptions held;
    held.heldFd = lockFd;
    if (isMounted(dir)) {
        auto r = exec::RunCommand("umount", {"--", dir}, held);
        if (!r.ok()) throw Error("failed to resize filesystem: unmount " + dir + ": " + runError(r));
    }
    struct stat st {};
    if (::stat(img.c_str(), &st) != 0) throw Error("image file not found: " + img);
    auto want = parseSize(size);
    if (want && *want > st.st_size) {
        auto r = exec::RunCommand("truncate", {"-s", size, "--", img}, held);
        if (!r.ok()) throw Error("failed to resize image file: " + runError(r));
    }
    auto check = exec::RunCommand(exec::FindBinary("e2fsck"), {"-f", "-p", img}, held);
    auto r = check.ok() ? exec::RunCommand(exec::FindBinary("resize2fs"), {img}, held) : check;
    if (!r.ok()) throw Error("failed to resize filesystem: " + runError(r));
    if (mount) {
        r = exec::RunCommand("mount", {"-o", "loop", "--", img, dir}, held);
        if (!r.ok()) throw Error("failed to remount volume: " + runError(r));
    }
    m.Size = size;
    writeVolumeMeta(m);
    ::unlink(stepPath(m.Name).c_str());
}

}  // namespace

namespace {

// Finishes a resize that a killed command left half-done (its step file is
// there); the caller holds MetaLock.
void finishInterruptedResize(const std::string& name, const MetaLock& lock, std::ostream& out) {
    std::string path = stepPath(name);
    auto text = fs::readFileCappedIfExists(path, fs::kMaxConfigFile);
    if (!text) return;
    withContext(
        [&] { return "volume " + text::quote(name) + ": an interrupted resize could not be finished (" + path + ")"; },
        [&] {
            auto j = json::parse(*text);
            std::string size = json::stringField(j, "size");
            bool mount = json::boolField(j, "mounted");
            if (!parseSize(size)) throw Error("invalid size " + text::quote(size));
            VolumeMeta m = readVolumeMeta(name);
            out << "Finishing the interrupted resize of volume " << name << " to " << size << "...\n" << std::flush;
            completeResize(m, size, mount, lock.fd());
        });
}

// What a killed create or snapshot of `name` left: finished when its record
// was written, else undone; only staging names are removed. The caller holds
// MetaLock and the step's lock.
void settleKilledCreate(const std::string& name, int stepFd, std::ostream& out) {
    std::string path = createStepPath(name);
    withContext(
        [&] {
            return "volume " + text::quote(name) + ": an interrupted creation could not be finished (" + path + ")";
        },
        [&] {
            if (fs::lexists(volumeMetaPath(name))) {
                out << "Finishing the interrupted creation of volume " << name << "...\n" << std::flush;
                volumePlaceStaged(readVolumeMeta(name), stepFd);
            } else {
                out << "Clearing what an interrupted creation of volume " << name << " left...\n" << std::flush;
                volumeClearStaged(name);
            }
        });
    ::unlink(path.c_str());
}

}  // namespace

MetaLock settledLock(const std::string& name, std::ostream& out, bool finishResize) {
    std::string path = createStepPath(name);
    for (bool told = false;; told = true) {
        {
            MetaLock lock;
            if (fs::lexists(path)) {
                UniqueFd step = fs::tryLockFile(path);
                if (step) settleKilledCreate(name, step.get(), out);
            }
            if (!fs::lexists(path)) {
                if (finishResize) finishInterruptedResize(name, lock, out);
                return lock;
            }
        }
        // Another command is making the volume: wait for it without the records lock, which it needs to finish.
        if (!told) out << "Waiting for another command that is creating volume " << name << "...\n" << std::flush;
        UniqueFd other(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (other) fs::lockDescriptor(other.get(), path);
    }
}

void resizeVolume(const std::string& name, const std::string& size, std::ostream& out) {
    validate::volumeName("volume name", name);
    MetaLock lock = settledLock(name, out);
    VolumeMeta m;
    try {
        m = readVolumeMeta(name);
    } catch (const Error& e) {
        throw Error("volume " + text::quote(name) + " metadata not found: " + e.what());
    }
    if (!m.FileBacked)
        throw Error("volume " + text::quote(name) +
                    " is not file-backed — resize is only supported for file-backed volumes");
    std::string img = volumeImgPath(name);
    struct stat st {};
    if (::stat(img.c_str(), &st) != 0) throw Error("image file not found: " + img);
    auto want = parseSize(size);
    if (!want) throw Error("invalid size " + text::quote(size) + ": a number with an optional K, M, G, T, P or E suffix");
    if (*want < st.st_size)
        throw Error("volume " + text::quote(name) + " is " + std::to_string(st.st_size) + " bytes; shrinking to " + size +
                    " is not supported");
    if (!m.Attachments.empty())
        throw Error("volume " + text::quote(name) + " is attached; detach it before resizing (zaro volume detach " +
                    name + ")");
    out << "Resizing volume " << name << " to " << size << "...\n" << std::flush;
    std::string dir = volumeDir(name);
    // Grown offline: the kernel refuses an online grow of a loop-backed ext4 here.
    bool wasMounted = isMounted(dir);
    // Written before the first change: a resize killed half-way is finished
    // by the next command on the volume.
    fs::mkdirAll(kStepsDir, 0700);
    Value step = Value::object();
    step.set("size", size);
    step.set("mounted", wasMounted);
    fs::writeFileAtomic(stepPath(name), json::dump(step, 2, true), 0600);
    try {
        completeResize(m, size, wasMounted, lock.fd());
    } catch (const Error&) {
        // Failed, not killed: put the old size back, as it was.
        exec::ExecOptions held;
        held.heldFd = lock.fd();
        exec::RunCommand("truncate", {"-s", std::to_string(st.st_size), "--", img}, held);
        if (wasMounted && !isMounted(dir)) exec::RunCommand("mount", {"-o", "loop", "--", img, dir}, held);
        ::unlink(stepPath(name).c_str());
        throw;
    }
    out << "Volume " << name << " resized to " << size << ".\n";
}

void snapshotVolume(const std::string& name, const std::string& snapName, std::ostream& out) {
    validate::volumeName("volume name", name);
    std::string snap = snapName.empty() ? name + "-snap-" + stamp() : snapName;
    checkNewName("snapshot name", snap);
    settledLock(name, out);
    std::string dir = volumeDir(name);
    std::string sdir = volumeDir(snap);
    // Declared before the staging, so a failed snapshot is undone under the lock once it is taken again.
    std::optional<MetaLock> lock;
    std::optional<VolumeStaging> staging;
    lock.emplace(settledLock(snap, out));
    if (!fs::isDir(dir)) throw Error("volume " + text::quote(name) + " not found");
    if (fs::lexists(sdir) || fs::lexists(volumeMetaPath(snap)))
        throw Error("volume " + text::quote(snap) + " already exists at " + sdir);
    staging.emplace(snap);
    // Copied under the staging name without the records lock: a copy takes
    // long, and the step's lock keeps every other command off the name.
    lock.reset();
    out << "Creating snapshot " << snap << " from " << name << "...\n" << std::flush;
    auto r = volumeRunTied("cp", {"-a", "--", dir, volumeStagingDir(snap)}, staging->stepFd());
    lock.emplace();
    if (!r.ok()) throw Error("failed to create snapshot: " + runError(r));
    VolumeMeta m{.Name = snap, .Created = time::now(), .Mountpoint = sdir};
    staging->recorded();
    // A snapshot without its record would pass for a bare directory: the copy goes.
    withContext<Error>("failed to save snapshot record", [&] { writeVolumeMeta(m); });
    staging->place(m);
    staging->done();
    out << "Snapshot " << snap << " created.\n";
}

void backupVolume(const std::string& name, std::ostream& out) {
    validate::volumeName("volume name", name);
    std::string dir = volumeDir(name);
    if (!fs::isDir(dir)) throw Error("volume " + text::quote(name) + " not found");
    std::string archive = name + "-backup-" + stamp() + ".tar.gz";
    out << "Backing up volume " << name << " to " << archive << "...\n" << std::flush;
    auto r = archive::packDirectory("./" + archive, dir);
    if (!r.ok()) throw Error("failed to backup volume: " + runError(r));
    out << "Volume " << name << " backed up to " << archive << "\n";
}

void deleteVolume(const std::string& name, std::ostream& out) {
    validate::volumeName("volume name", name);
    std::string dir = volumeDir(name);
    // A resize that a killed command left is not finished first: the
    // volume goes either way, also when its image can no longer be grown.
    MetaLock lock = settledLock(name, out, false);
    struct stat st {};
    // Only what a record names is a volume to delete: a directory or image
    // without one (a stack's data, another tool's file) is left alone.
    if (::lstat(volumeMetaPath(name).c_str(), &st) != 0) {
        if (::lstat(dir.c_str(), &st) == 0 || ::lstat(volumeImgPath(name).c_str(), &st) == 0)
            throw Error("volume " + text::quote(name) + " has no record in " + kVolumesDir + "; nothing deleted");
    }
    // A volume in use keeps its data: an attachment recorded, or its
    // directory bound into a tree (a record that cannot be read tells none).
    std::optional<VolumeMeta> m;
    try {
        m = readVolumeMeta(name);
    } catch (const std::exception&) {
        // No record, or none that can be read: the mount table says the rest.
    }
    if (m && !m->Attachments.empty()) {
        const VolumeAttach& a = m->Attachments.front();
        throw Error("volume " + text::quote(name) + " is attached to " + a.Target + ":" + a.MountPath +
                    "; detach it first (zaro volume detach " + name + "); nothing deleted");
    }
    // A link at the volume's name is removed, never followed: what it leads
    // to is no volume, and is neither checked, unmounted nor emptied.
    const bool linkAtName = ::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    std::vector<std::string> at;
    if (!linkAtName) {
        try {
            at = mountedElsewhere(dir);
        } catch (const Error& e) {
            // A check that could not finish is no leave to delete.
            throw Error("volume " + text::quote(name) + " cannot be checked for mounts elsewhere: " + e.message() +
                        "; nothing deleted");
        }
    }
    if (!at.empty())
        throw Error("volume " + text::quote(name) + " is mounted at " + text::join(at, ", ") +
                    "; unmount it first; nothing deleted");
    if (auto loops = loopsBackedBy(name); !loops.empty())
        throw Error("volume " + text::quote(name) + " is in use by the loop device " + text::join(loops, ", ") +
                    "; detach it first; nothing deleted");
    // Found while an image's file system is still there to walk, removed
    // once its tree is gone: a delete refused or failed keeps them.
    std::vector<std::string> records = linkAtName ? std::vector<std::string>{} : fs::copyRecordsOf(dir);
    UniqueFd device = linkAtName ? UniqueFd() : unmountForDelete(name, out);
    out << "Deleting volume: " << name << "\n" << std::flush;
    if (::lstat(dir.c_str(), &st) == 0) {
        withContext<Error>("failed to remove volume dir", [&] {
            fs::removeTree(dir);  // refuses while anything is mounted beneath
        });
    }
    fs::removeCopyRecordsNamed(records);
    std::string img = volumeImgPath(name);
    if (::lstat(img.c_str(), &st) == 0 && ::unlink(img.c_str()) != 0)
        out << "  Warning: failed to remove image file: remove " << img << ": " << std::strerror(errno) << "\n";
    // The resize step before the record: a delete killed between the two
    // leaves a record (deleted again), never a step with nothing to finish.
    ::unlink(stepPath(name).c_str());
    ::unlink(volumeMetaPath(name).c_str());
    fs::removeKilledWrites(volumeMetaPath(name));
    out << "Volume " << name << " deleted.\n";
}

}  // namespace zaro::volume
