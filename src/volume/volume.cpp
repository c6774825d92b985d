#include "volume/volume.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "backend/copy.h"
#include "backend/rootpath.h"
#include "backend/systemd.h"
#include "base/archive.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/size.h"
#include "base/syserror.h"
#include "base/text.h"
#include "validate/name.h"

namespace zaro::volume {

namespace {

std::string runError(const exec::RunResult& r) { return r.output.empty() ? r.error.value_or("") : r.output; }

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool sameInode(int fd, const std::string& path) {
    struct stat a {}, b {};
    if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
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

}  // namespace

void checkName(const std::string& what, const std::string& name) { validate::pathElement(what, name); }

std::string volumeDir(const std::string& name) { return fs::join(kVolumesDir, name); }
std::string volumeImgPath(const std::string& name) { return volumeDir(name) + ".img"; }
std::string volumeMetaPath(const std::string& name) { return volumeDir(name) + ".json"; }

std::string encodeMeta(const VolumeMeta& m) {
    Value v = Value::object();
    v.set("name", m.Name);
    if (!m.Size.empty()) v.set("size", m.Size);
    v.set("created", time::formatRFC3339(m.Created));
    v.set("file_backed", m.FileBacked);
    v.set("mountpoint", m.Mountpoint);
    if (!m.Attachments.empty()) {
        Value list = Value::array();
        for (const auto& a : m.Attachments) list.push_back(Value::object().set("target", a.Target).set("mount_path", a.MountPath));
        v.set("attachments", list);
    }
    return json::dump(v, 2, true);
}

VolumeMeta decodeMeta(const std::string& text) {
    auto j = json::parse(text);
    if (!j.is_object()) throw Error("volume record is not a JSON object");
    VolumeMeta m;
    auto str = [&](const char* key) -> std::string {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) return "";
        if (!it->is_string()) throw Error(std::string("volume record: ") + key + " is not a string");
        return it->get<std::string>();
    };
    m.Name = str("name");
    m.Size = str("size");
    std::string created = str("created");
    if (!created.empty()) m.Created = time::parseRFC3339(created);
    if (auto it = j.find("file_backed"); it != j.end() && !it->is_null()) {
        if (!it->is_boolean()) throw Error("volume record: file_backed is not a boolean");
        m.FileBacked = it->get<bool>();
    }
    m.Mountpoint = str("mountpoint");
    if (auto it = j.find("attachments"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) throw Error("volume record: attachments is not a list");
        for (const auto& a : *it) {
            if (!a.is_object()) throw Error("volume record: attachment is not an object");
            m.Attachments.push_back({a.value("target", ""), a.value("mount_path", "")});
        }
    }
    return m;
}

VolumeMeta readVolumeMeta(const std::string& name) { return decodeMeta(fs::readFile(volumeMetaPath(name))); }

void writeVolumeMeta(const VolumeMeta& m) { fs::writeFileAtomic(volumeMetaPath(m.Name), encodeMeta(m), 0644); }

MetaLock::MetaLock() {
    fs::mkdirAll(kVolumesDir, 0755);
    fd_ = fs::lockFile(fs::join(kVolumesDir, ".records.lock"));
}

bool isMounted(const std::string& path) { return exec::RunCommandSilent("mountpoint", {"-q", "--", path}).ok(); }

void createVolume(const std::string& name, const std::string& size, std::ostream& out) {
    validate::volumeName("volume name", name);
    std::string dir = volumeDir(name);
    if (fs::isDir(dir)) throw Error("volume " + text::quote(name) + " already exists at " + dir);
    try {
        fs::mkdirAll(kVolumesDir, 0755);
    } catch (const Error& e) {
        throw Error::wrap("failed to create volume base dir", e);
    }
    if (!size.empty() && !parseSize(size))
        throw Error("invalid size " + text::quote(size) + ": a number with an optional K, M, G, T, P or E suffix");
    MetaLock lock;
    VolumeMeta m{.Name = name, .Created = time::now(), .Mountpoint = dir};
    if (!size.empty()) {
        m.Size = size;
        m.FileBacked = true;
        std::string img = volumeImgPath(name);
        out << "Creating file-backed volume " << name << " (" << size << ")...\n" << std::flush;
        if (fs::exists(img)) throw Error("failed to create image file: " + img + " already exists");
        auto r = exec::RunCommand("truncate", {"-s", size, "--", img});
        if (!r.ok()) throw Error("failed to create image file: " + runError(r));
        r = exec::RunCommand(exec::FindBinary("mkfs.ext4"), {"-q", "-F", "--", img});
        if (!r.ok()) {
            ::unlink(img.c_str());
            throw Error("failed to format ext4: " + runError(r));
        }
        if (::mkdir(dir.c_str(), 0755) != 0) {
            int err = errno;
            ::unlink(img.c_str());
            throw Error("failed to create mount dir: mkdir " + dir + ": " + std::strerror(err));
        }
        r = exec::RunCommand("mount", {"-o", "loop", "--", img, dir});
        if (!r.ok()) {
            ::unlink(img.c_str());
            ::rmdir(dir.c_str());
            throw Error("failed to mount volume: " + runError(r));
        }
        out << "  Image: " << img << "\n  Mount: " << dir << "\n";
    } else {
        out << "Creating volume " << name << "...\n" << std::flush;
        if (::mkdir(dir.c_str(), 0755) != 0)
            throw Error("failed to create volume dir: mkdir " + dir + ": " + std::strerror(errno));
    }
    try {
        writeVolumeMeta(m);
    } catch (const Error& e) {
        out << "  Warning: failed to write metadata: " << e.what() << "\n";
    }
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
        if (seen.count(entry)) continue;
        struct stat st {};
        if (::fstatat(::dirfd(d.get()), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        rows.push_back({entry, "-", time::format(time::local(time::fromTimespec(st.st_mtim)), time::Layout::DateTimeMinutes),
                        volumeDir(entry)});
    }
    return rows;
}

void inspectVolume(const std::string& name, std::ostream& out, const std::function<std::string(const std::string&)>& bold,
                   const std::function<std::string(const std::string&)>& green,
                   const std::function<std::string(const std::string&)>& yellow) {
    validate::volumeName("volume name", name);
    if (::geteuid() == 0 && fs::exists(stepPath(name))) {
        MetaLock lock;
        finishInterruptedStep(name, out);
    }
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
    {
        MetaLock lock;
        finishInterruptedStep(name, out);
    }
    std::string dir = volumeDir(name);
    if (!fs::isDir(dir)) throw Error("volume " + text::quote(name) + " not found");
    std::string cdir = containerDir(target);
    UniqueFd root(::open(cdir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) throw Error("target container " + text::quote(target) + " not found");
    UniqueFd src(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) throw Error("volume " + text::quote(name) + " not found");
    UniqueFd at;
    try {
        at = backend::makeDirInTree(root.get(), mountPath);
    } catch (const Error& e) {
        throw Error::wrap("failed to create mount point", e);
    }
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
        try {
            writeVolumeMeta(*m);
        } catch (const Error& e) {
            // Unrecorded, the attachment would not stop a delete or a resize of the volume.
            throw Error::wrap("volume " + name + " is attached to " + target + ":" + mountPath +
                                  ", but the attachment could not be recorded (detach it with zaro volume detach " +
                                  name + ")",
                              e);
        }
    }
    out << "Volume " << name << " attached to " << target << ":" << mountPath << "\n";
}

bool detachVolume(const std::string& name, std::ostream& out) {
    validate::volumeName("volume name", name);
    MetaLock lock;
    finishInterruptedStep(name, out);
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
            UniqueFd at = backend::openInTree(root.get(), rel, O_PATH | O_DIRECTORY, true);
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
void completeResize(VolumeMeta& m, const std::string& size, bool mount) {
    std::string img = volumeImgPath(m.Name);
    std::string dir = volumeDir(m.Name);
    if (isMounted(dir)) {
        auto r = exec::RunCommand("umount", {"--", dir});
        if (!r.ok()) throw Error("failed to resize filesystem: unmount " + dir + ": " + runError(r));
    }
    struct stat st {};
    if (::stat(img.c_str(), &st) != 0) throw Error("image file not found: " + img);
    auto want = parseSize(size);
    if (want && *want > st.st_size) {
        auto r = exec::RunCommand("truncate", {"-s", size, "--", img});
        if (!r.ok()) throw Error("failed to resize image file: " + runError(r));
    }
    auto check = exec::RunCommand(exec::FindBinary("e2fsck"), {"-f", "-p", img});
    auto r = check.ok() ? exec::RunCommand(exec::FindBinary("resize2fs"), {img}) : check;
    if (!r.ok()) throw Error("failed to resize filesystem: " + runError(r));
    if (mount) {
        r = exec::RunCommand("mount", {"-o", "loop", "--", img, dir});
        if (!r.ok()) throw Error("failed to remount volume: " + runError(r));
    }
    m.Size = size;
    writeVolumeMeta(m);
    ::unlink(stepPath(m.Name).c_str());
}

}  // namespace

void finishInterruptedStep(const std::string& name, std::ostream& out) {
    std::string path = stepPath(name);
    auto text = fs::readFileIfExists(path);
    if (!text) return;
    try {
        auto j = json::parse(*text);
        std::string size = json::stringField(j, "size");
        bool mount = json::boolField(j, "mounted");
        if (!parseSize(size)) throw Error("invalid size " + text::quote(size));
        VolumeMeta m = readVolumeMeta(name);
        out << "Finishing the interrupted resize of volume " << name << " to " << size << "...\n" << std::flush;
        completeResize(m, size, mount);
    } catch (const std::exception& e) {
        throw Error::wrap("volume " + text::quote(name) + ": an interrupted resize could not be finished (" + path + ")", e);
    }
}

void resizeVolume(const std::string& name, const std::string& size, std::ostream& out) {
    validate::volumeName("volume name", name);
    MetaLock lock;
    finishInterruptedStep(name, out);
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
        completeResize(m, size, wasMounted);
    } catch (const Error&) {
        // Failed, not killed: put the old size back, as it was.
        exec::RunCommand("truncate", {"-s", std::to_string(st.st_size), "--", img});
        if (wasMounted && !isMounted(dir)) exec::RunCommand("mount", {"-o", "loop", "--", img, dir});
        ::unlink(stepPath(name).c_str());
        throw;
    }
    out << "Volume " << name << " resized to " << size << ".\n";
}

void snapshotVolume(const std::string& name, const std::string& snapName, std::ostream& out) {
    validate::volumeName("volume name", name);
    std::string snap = snapName.empty() ? name + "-snap-" + stamp() : snapName;
    validate::volumeName("snapshot name", snap);
    {
        MetaLock lock;
        finishInterruptedStep(name, out);
    }
    std::string dir = volumeDir(name);
    if (!fs::isDir(dir)) throw Error("volume " + text::quote(name) + " not found");
    std::string sdir = volumeDir(snap);
    if (fs::exists(sdir) || fs::isDir(sdir)) throw Error("volume " + text::quote(snap) + " already exists at " + sdir);
    out << "Creating snapshot " << snap << " from " << name << "...\n" << std::flush;
    auto r = exec::RunCommand("cp", {"-a", "--", dir, sdir});
    if (!r.ok()) throw Error("failed to create snapshot: " + runError(r));
    MetaLock lock;
    try {
        writeVolumeMeta({.Name = snap, .Created = time::now(), .Mountpoint = sdir});
    } catch (const Error& e) {
        // A snapshot without its record would pass for a bare directory: undo the copy.
        try {
            backend::removeTree(sdir);
        } catch (const Error& re) {
            throw Error("failed to save snapshot record: " + std::string(e.what()) + " (and the copy at " + sdir +
                        " could not be removed: " + re.what() + ")");
        }
        throw Error::wrap("failed to save snapshot record", e);
    }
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
    MetaLock lock;
    struct stat st {};
    // Only what a record names is a volume to delete: a directory or image
    // without one (a stack's data, another tool's file) is left alone.
    if (::lstat(volumeMetaPath(name).c_str(), &st) != 0) {
        if (::lstat(dir.c_str(), &st) == 0 || ::lstat(volumeImgPath(name).c_str(), &st) == 0)
            throw Error("volume " + text::quote(name) + " has no record in " + kVolumesDir + "; nothing deleted");
    } else {
        finishInterruptedStep(name, out);
    }
    if (isMounted(dir)) {
        out << "Unmounting " << dir << "...\n" << std::flush;
        auto r = exec::RunCommand("umount", {"--", dir});
        if (!r.ok()) throw Error("failed to unmount volume: " + runError(r));
    }
    out << "Deleting volume: " << name << "\n" << std::flush;
    if (::lstat(dir.c_str(), &st) == 0) {
        try {
            backend::removeTree(dir);  // refuses while anything is mounted beneath
        } catch (const Error& e) {
            throw Error::wrap("failed to remove volume dir", e);
        }
    }
    std::string img = volumeImgPath(name);
    if (::lstat(img.c_str(), &st) == 0 && ::unlink(img.c_str()) != 0)
        out << "  Warning: failed to remove image file: remove " << img << ": " << std::strerror(errno) << "\n";
    ::unlink(volumeMetaPath(name).c_str());
    ::unlink(stepPath(name).c_str());
    out << "Volume " << name << " deleted.\n";
}

}  // namespace zaro::volume
