// The launcher a proot guest starts through: this program run again with
// kLauncherWord, which confines itself and then becomes proot. Started by
// root, it is the init of the guest's own PID and mount namespaces (under
// `unshare`): it mounts the guest's tree as the root, with a /proc of its
// own and only what the backend binds, drops to the guest's ids and takes a
// Landlock domain; started by anyone else, the Landlock domain is its wall.
#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/landlock.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/proot.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/terminal.h"
#include "base/text.h"

extern char** environ;

namespace zaro::backend::proot {

namespace {

// Landlock rights the kernel headers of older systems do not name yet.
constexpr uint64_t kFsTruncate = 1ULL << 14;
constexpr uint64_t kFsIoctlDev = 1ULL << 15;
constexpr uint64_t kFsFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                   LANDLOCK_ACCESS_FS_READ_FILE | kFsTruncate | kFsIoctlDev;
constexpr uint64_t kFsRead = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
constexpr uint64_t kFsReadWrite = kFsRead | LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | kFsIoctlDev;
constexpr uint64_t kFsProgram = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_EXECUTE;
constexpr uint64_t kFsAll = (1ULL << 16) - 1;

// A ruleset's attributes as kernels of Landlock ABI 6 and later read them
// (older system headers know only the first field); older kernels take the
// shorter form.
struct RulesetAttr {
    uint64_t handledAccessFs = 0;
    uint64_t handledAccessNet = 0;
    uint64_t scoped = 0;
};
// ABI 6: no signal to, and no connection to an abstract unix socket of, a
// process outside the domain.
constexpr long kScopeAbi = 6;
constexpr uint64_t kScopeAbstractUnixSocket = 1ULL << 0;
constexpr uint64_t kScopeSignal = 1ULL << 1;

// The host devices a guest gets, as its /dev names them.
const std::vector<std::string>& deviceNames() {
    static const std::vector<std::string> kNames = {"null", "zero", "full", "urandom", "tty", "ptmx", "pts"};
    return kNames;
}

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

UniqueFd openPath(const std::string& path, int flags, const std::string& what) {
    UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC | flags));
    if (!fd) throw Error(fmt::format("{} {}: {}", what, text::quote(path), errnoText(errno)));
    return fd;
}

bool isDirFd(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

void doMount(const char* source, const std::string& target, const char* type, unsigned long flags,
             const char* data, const std::string& what) {
    if (::mount(source, target.c_str(), type, flags, data) != 0) {
        throw Error(fmt::format("mount {}: {}", what, errnoText(errno)));
    }
}

// An empty directory or file at `name` in the directory `at` (one of ours,
// on a file system only this process sees), to mount over.
std::string mountPointIn(const std::string& at, const std::string& name, bool dir) {
    std::string path = at + "/" + name;
    if (dir) {
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw pathError("mkdir", path, errno);
    } else {
        UniqueFd f(::open(path.c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!f) throw pathError("create", path, errno);
    }
    return path;
}

// `source` (a descriptor of the host's) bound at `name` in `at`.
std::string bindInto(int source, const std::string& at, const std::string& name, const std::string& what) {
    std::string target = mountPointIn(at, name, isDirFd(source));
    doMount(fdPath(source).c_str(), target, nullptr, MS_BIND, nullptr, what);
    return target;
}

// A directory the guest's tree holds at its top (made, as root's, where it
// is missing): never a link or a file the guest put in its place.
UniqueFd treeMountPoint(int root, const char* name) {
    if (::mkdirat(root, name, 0755) != 0 && errno != EEXIST) {
        throw Error(fmt::format("the tree's /{}: {}", name, errnoText(errno)));
    }
    UniqueFd fd(::openat(root, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throw Error(fmt::format("the tree's /{} is not a directory: {}", name, errnoText(errno)));
    return fd;
}

// What a Landlock domain lets in: rights beneath each path.
struct Allowed {
    std::string path;
    uint64_t rights;
    bool optional = false;  // left out when the path is missing
};

// Takes a Landlock domain that lets the process open, run and change only
// what `allowed` names, and, where the kernel scopes them, signal and reach
// the abstract unix sockets of only the processes inside it. Returns false
// when the kernel has no Landlock.
bool restrictByLandlock(const std::vector<Allowed>& allowed) {
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        if (errno == ENOSYS || errno == EOPNOTSUPP) return false;
        throw sysError("landlock", errno);
    }
    uint64_t handled = abi >= 5 ? kFsAll : abi >= 3 ? (kFsAll & ~kFsIoctlDev) : abi >= 2 ? (1ULL << 14) - 1
                                                                                         : (1ULL << 13) - 1;
    RulesetAttr attr;
    attr.handledAccessFs = handled;
    std::size_t size = sizeof attr.handledAccessFs;
    if (abi >= kScopeAbi) {
        attr.scoped = kScopeAbstractUnixSocket | kScopeSignal;
        size = sizeof attr;
    }
    UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0)));
    if (!ruleset) throw sysError("landlock: create ruleset", errno);
    for (const auto& a : allowed) {
        UniqueFd at(::open(a.path.c_str(), O_PATH | O_CLOEXEC));
        if (!at) {
            if (a.optional && errno == ENOENT) continue;
            throw Error(fmt::format("landlock: {}: {}", text::quote(a.path), errnoText(errno)));
        }
        landlock_path_beneath_attr rule {};
        rule.allowed_access = a.rights & handled & (isDirFd(at.get()) ? kFsAll : kFsFileRights);
        rule.parent_fd = at.get();
        if (::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
            throw Error(fmt::format("landlock: {}: {}", text::quote(a.path), errnoText(errno)));
        }
    }
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) throw sysError("landlock: restrict", errno);
    return true;
}

// Root's part: the tree becomes the root of a mount namespace of its own
// (the caller's `unshare --mount` made it) holding only the tree, a /proc of
// the guest's PID namespace, the host's /sys, and a /dev of its own with
// the harmless devices and, under launcherStage, proot with its libraries,
// its scratch space and the volumes.
void pivotIntoTree(const Launch& l) {
    doMount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, "/ private");
    // Everything taken from the host is held before the first mount.
    // A device the host lacks is left out, as proot leaves out a missing bind.
    std::vector<std::pair<std::string, UniqueFd>> devices;
    for (const auto& name : deviceNames()) {
        UniqueFd fd(::open(("/dev/" + name).c_str(), O_PATH | O_CLOEXEC));
        if (fd) {
            devices.emplace_back(name, std::move(fd));
        } else if (errno != ENOENT) {
            throw pathError("open", "/dev/" + name, errno);
        }
    }
    UniqueFd sys = openPath("/sys", O_DIRECTORY, "host");
    UniqueFd scratch = openPath(l.scratch, O_DIRECTORY | O_NOFOLLOW, "scratch directory");
    UniqueFd program = openPath(l.proot, 0, "proot");
    std::vector<UniqueFd> runtime;
    for (const auto& file : l.runtime) runtime.push_back(openPath(file, 0, "proot's library"));
    std::vector<UniqueFd> volumes;
    for (const auto& v : l.volumes) volumes.push_back(openPath(v.HostPath, 0, "volume"));

    // The tree's directory is root's: its rootfs is the guest's and stays in place.
    UniqueFd tree = openPath(l.rootfs, O_DIRECTORY | O_NOFOLLOW, "tree");
    doMount(fdPath(tree.get()).c_str(), fdPath(tree.get()), nullptr, MS_BIND, nullptr, "the tree");
    UniqueFd root = openPath(l.rootfs, O_DIRECTORY | O_NOFOLLOW, "tree");
    doMount(nullptr, fdPath(root.get()), nullptr, MS_REMOUNT | MS_BIND | MS_NOSUID | MS_NODEV, nullptr, "the tree");

    UniqueFd procAt = treeMountPoint(root.get(), "proc");
    doMount("proc", fdPath(procAt.get()), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, "/proc");
    UniqueFd sysAt = treeMountPoint(root.get(), "sys");
    doMount(fdPath(sys.get()).c_str(), fdPath(sysAt.get()), nullptr, MS_BIND, nullptr, "/sys");
    UniqueFd devAt = treeMountPoint(root.get(), "dev");
    doMount("tmpfs", fdPath(devAt.get()), "tmpfs", MS_NOSUID, "mode=0755,size=64k", "/dev");
    // The new /dev, through the mount just made: a tmpfs, or the guest
    // swapped its directory meanwhile (an exec beside a running guest).
    UniqueFd devFd(::openat(root.get(), "dev", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct statfs fsInfo {};
    if (!devFd || ::fstatfs(devFd.get(), &fsInfo) != 0 || fsInfo.f_type != TMPFS_MAGIC) {
        throw Error("the tree's /dev changed while it was mounted");
    }
    const std::string dev = fdPath(devFd.get());
    for (const auto& [name, fd] : devices) {
        bindInto(fd.get(), dev, name, "/dev/" + name);
        if (name == "urandom") bindInto(fd.get(), dev, "random", "/dev/random");
    }

    std::string stage = mountPointIn(dev, kLauncherStageName, true);
    for (const char* sub : {"bin", "lib", "volumes"}) mountPointIn(stage, sub, true);
    bindInto(scratch.get(), stage, "tmp", "proot's scratch directory");
    if (runtime.empty()) {
        bindInto(program.get(), stage, "proot", "proot");
    } else {
        // The interpreter runs proot with the libraries bound beside it.
        bindInto(runtime.front().get(), stage, "proot", "proot's interpreter");
        bindInto(program.get(), stage + "/bin", "proot", "proot");
        for (std::size_t i = 1; i < runtime.size(); ++i) {
            std::string base = l.runtime[i].substr(l.runtime[i].rfind('/') + 1);
            bindInto(runtime[i].get(), stage + "/lib", base, "proot's library " + text::quote(l.runtime[i]));
        }
    }
    for (std::size_t i = 0; i < volumes.size(); ++i) {
        const auto& v = l.volumes[i];
        std::string what = "volume " + text::quote(v.HostPath);
        std::string at = bindInto(volumes[i].get(), stage + "/volumes", std::to_string(i), what);
        if (v.ReadOnly) {
            doMount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr, what);
        }
    }
    doMount(nullptr, dev, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID, "mode=0755", "/dev read-only");

    // The old root goes: nothing of the host is left to reach by any name.
    if (::fchdir(root.get()) != 0) throw sysError("chdir into the tree", errno);
    if (::syscall(SYS_pivot_root, ".", ".") != 0) throw sysError("pivot_root", errno);
    if (::umount2(".", MNT_DETACH) != 0) throw sysError("detach the host's root", errno);
    if (::chdir("/") != 0) throw sysError("chdir /", errno);
}

void dropToGuest(uint32_t uid, uint32_t gid) {
    if (::setgroups(0, nullptr) != 0) throw sysError("setgroups", errno);
    if (::setresgid(gid, gid, gid) != 0) throw sysError("setresgid", errno);
    if (::setresuid(uid, uid, uid) != 0) throw sysError("setresuid", errno);
    if (::getuid() != uid || ::geteuid() != uid) throw Error("setresuid: the guest's user did not hold");
    // The change of user cleared the parent-death signal unshare set: set
    // again, proot (and with it the namespace) still dies with unshare.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) throw sysError("parent-death signal", errno);
}

// An exec's launcher ends at once when the command that started it is gone:
// the lifeline's write end lives in that command alone, so its end shows
// here as a hang-up. Checked once the parent-death signal is set, so a
// command that ends later takes the launcher with it by that signal, and
// one that ended sooner is seen here. The guest never gets the descriptor.
void holdToCommand(int lifeline) {
    if (lifeline < 0) return;
    pollfd p {lifeline, POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    // Readable (the end of a pipe nothing writes to), hung up, or not
    // there at all: the command is gone.
    if (ready != 0) ::_exit(137);
    ::close(lifeline);
}

// No set-id program gains the guest a right, also where proot's tracing
// would miss it; a Landlock domain needs it too.
void noNewPrivileges() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) throw sysError("no_new_privs", errno);
}

// What a guest started by an ordinary user may open, run and change.
std::vector<Allowed> plainAllowed(const Launch& l) {
    std::vector<Allowed> allowed = {
        {l.rootfs, kFsAll},
        {l.scratch, kFsAll},
        // proot makes its loader and the glue of its binds in /tmp, whatever
        // its environment says.
        {"/tmp", kFsAll},
        {"/proc", kFsRead | LANDLOCK_ACCESS_FS_WRITE_FILE},
        {"/sys", kFsRead, true},
        {l.proot, kFsProgram},
        {"/etc/ld.so.cache", LANDLOCK_ACCESS_FS_READ_FILE, true},
    };
    for (const auto& name : deviceNames()) allowed.push_back({"/dev/" + name, kFsReadWrite, true});
    for (const auto& file : l.runtime) allowed.push_back({file, kFsProgram});
    for (const auto& v : l.volumes) allowed.push_back({v.HostPath, v.ReadOnly ? kFsRead | kFsProgram : kFsAll});
    return allowed;
}

uint32_t parseId(const std::string& word) {
    uint32_t id = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
    if (ec != std::errc() || end != word.data() + word.size() || !isGuestId(id)) {
        throw Error(fmt::format("{} is not a guest's id", text::quote(word)));
    }
    return id;
}

}  // namespace

std::string launcherStage() { return std::string("/dev/") + kLauncherStageName; }

std::vector<std::string> launcherArgs(const Launch& l) {
    std::vector<std::string> words = {kLauncherWord, "--rootfs", l.rootfs, "--scratch", l.scratch, "--proot", l.proot};
    if (l.confine) {
        words.insert(words.end(), {"--uid", std::to_string(l.uid), "--gid", std::to_string(l.gid)});
    }
    for (const auto& file : l.runtime) words.insert(words.end(), {"--runtime", file});
    for (const auto& v : l.volumes) {
        words.insert(words.end(), {v.ReadOnly ? "--volume-ro" : "--volume", v.HostPath});
    }
    if (l.lifeline >= 0) words.insert(words.end(), {"--lifeline", std::to_string(l.lifeline)});
    words.push_back("--");
    return words;
}

std::vector<std::string> prootRuntime(const std::string& proot) {
    // The ELF interpreter named in the program's headers, if any.
    UniqueFd fd(::open(proot.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) throw pathError("open", proot, errno);
    Elf64_Ehdr eh {};
    if (::pread(fd.get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        std::string_view(reinterpret_cast<const char*>(eh.e_ident), 4) != ELFMAG ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum > 256) {
        throw Error(fmt::format("{}: not a 64-bit ELF program", proot));
    }
    std::string interp;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph {};
        if (::pread(fd.get(), &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) !=
            static_cast<ssize_t>(sizeof ph)) {
            throw Error(fmt::format("{}: cannot read its program headers", proot));
        }
        if (ph.p_type != PT_INTERP) continue;
        if (ph.p_filesz == 0 || ph.p_filesz > 4096) throw Error(fmt::format("{}: bad interpreter name", proot));
        interp.resize(ph.p_filesz);
        if (::pread(fd.get(), interp.data(), interp.size(), static_cast<off_t>(ph.p_offset)) !=
            static_cast<ssize_t>(interp.size())) {
            throw Error(fmt::format("{}: cannot read its interpreter", proot));
        }
        interp.resize(interp.find('\0') == std::string::npos ? interp.size() : interp.find('\0'));
    }
    if (interp.empty()) return {};
    // The libraries as the interpreter finds them: "name => path (address)"
    // or "path (address)" a line.
    exec::ExecOptions opts;
    opts.timeout = std::chrono::seconds(10);
    auto r = exec::RunCommandSilent(interp, {"--list", proot}, opts);
    if (!r.ok()) throw Error(fmt::format("{} --list {}: {}", interp, proot, exec::RunFailure(r)));
    std::vector<std::string> files = {interp};
    for (const auto& line : text::lines(r.output)) {
        auto words = text::fields(line);
        std::string path;
        if (words.size() >= 3 && words[1] == "=>") path = words[2];
        if (words.size() == 2) path = words[0];
        if (text::startsWith(path, "/") && std::find(files.begin(), files.end(), path) == files.end()) {
            files.push_back(path);
        }
    }
    return files;
}

void runLauncher(const std::vector<std::string>& words) {
    Launch l;
    std::size_t i = 0;
    auto value = [&]() -> const std::string& {
        if (i + 1 >= words.size()) throw Error(fmt::format("{} needs a value", words[i]));
        return words[++i];
    };
    for (; i < words.size() && words[i] != "--"; ++i) {
        const std::string& w = words[i];
        if (w == "--rootfs") {
            l.rootfs = value();
        } else if (w == "--scratch") {
            l.scratch = value();
        } else if (w == "--proot") {
            l.proot = value();
        } else if (w == "--uid") {
            l.uid = parseId(value());
            l.confine = true;
        } else if (w == "--gid") {
            l.gid = parseId(value());
        } else if (w == "--runtime") {
            l.runtime.push_back(value());
        } else if (w == "--lifeline") {
            const std::string& fd = value();
            auto [end, ec] = std::from_chars(fd.data(), fd.data() + fd.size(), l.lifeline);
            if (ec != std::errc() || end != fd.data() + fd.size() || l.lifeline <= 2) {
                throw Error(fmt::format("{} is not a lifeline descriptor", text::quote(fd)));
            }
        } else if (w == "--volume" || w == "--volume-ro") {
            l.volumes.push_back({value(), "", w == "--volume-ro"});
        } else {
            throw Error(fmt::format("unknown word {}", text::quote(w)));
        }
    }
    if (i >= words.size() || l.rootfs.empty() || l.scratch.empty() || l.proot.empty() || (l.confine && l.gid == 0)) {
        throw Error("incomplete launch");
    }
    std::vector<std::string> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    std::string program = l.proot;
    std::vector<std::string> argv = {"proot"};
    if (l.confine) {
        if (::getpid() != 1) throw Error("a confined guest starts as the init of its own PID namespace");
        pivotIntoTree(l);
        program = launcherStage() + "/proot";
        if (!l.runtime.empty()) {
            argv.insert(argv.end(), {"--library-path", launcherStage() + "/lib", launcherStage() + "/bin/proot"});
        }
        dropToGuest(l.uid, l.gid);
        holdToCommand(l.lifeline);
        noNewPrivileges();
        // Redundant beside the namespace, but it also holds for anything
        // reached through a descriptor from outside the tree.
        restrictByLandlock({{"/", kFsAll}});
    } else {
        // The parent-death signal base/exec set holds here: no change of user.
        holdToCommand(l.lifeline);
        noNewPrivileges();
        if (!restrictByLandlock(plainAllowed(l))) {
            terminal::err() << "Warning: this kernel has no Landlock: the guest runs with all of this user's rights, "
                               "held to its tree by proot's path translation and the seccomp filter alone\n";
        }
    }
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    ::execve(program.c_str(), cargs.data(), environ);
    throw pathError("exec", program, errno);
}

}  // namespace zaro::backend::proot
