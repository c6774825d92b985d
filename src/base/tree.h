#pragma once
// Removing and replacing whole trees (containers, images, volumes, restores)
// without reaching what is mounted in them, and the staging name beside a
// tree where its replacement is assembled.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zaro::fs {

// The mount table as the host sees it now.
inline constexpr const char* kMountInfo = "/proc/self/mountinfo";

// The longest line of a mount table read whole. A mount within the kernel's
// limits (points and roots within PATH_MAX, an overlay over a page of
// options) writes far less; only an overlay's options run past it.
inline constexpr std::size_t kMaxMountLine = 1 << 20;

// Calls `each` with every line of the mount table at `path`, read a piece at
// a time: memory stays within one line, whatever the table's size. Of a line
// longer than kMaxMountLine only the start is passed, with `cut` set.
void eachMountLine(const std::string& path, const std::function<void(std::string_view line, bool cut)>& each);

// Mount points at or below `dir`, as the host sees them now.
std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo);

// A mount that holds a tree or part of it: where it is, and in which mount
// namespace (that of process `pid`, whose name is `process`; 0 and "" for
// this process's own, or for one no process lives in, which `heldAt` then
// names: the bind of its nsfs file that keeps it). `layer` is empty for a
// mount that shows the tree; for an overlay it is the layer path, as its
// options name it, that lies in the tree (itself or where its links lead)
// or cannot be placed (a relative one). `optionsCut`: an overlay whose
// options are too long to read whole, so its layers cannot all be placed.
struct TreeMount {
    std::string point;
    pid_t pid = 0;
    std::string process;
    std::string layer;
    std::string heldAt;
    bool optionsCut = false;
};

// One mount namespace's table as read from a process living in it.
struct MountTable {
    pid_t pid = 0;
    std::string process;
    std::string info;
    // The namespace belongs to this process's user namespace: its copies of
    // mounts are not locked, so an unmount propagated there takes them.
    bool unlocked = true;
    std::string heldAt;
    // Where the namespace's paths are reached from here, to follow the links
    // an overlay's layer path goes through: "/" for this process's own,
    // "/proc/<pid>/root" for another's; empty: links are not followed.
    std::string root;
};

// Every mount, in every mount namespace on the host that a process lives in
// or that a bind of its nsfs file holds (in any namespace read, at any
// depth), that holds `dir` or anything beneath it: a bind of the tree or of
// a directory inside it, the file system mounted at `dir` itself when it is
// mounted anywhere else too, and an overlay with a lower, upper or work
// directory inside it, as its options name it or where the links on that
// path lead now (or given by a relative path, which cannot be placed).
// Mounts are matched by file system (major:minor) and their root within it,
// never by looking at their points. Left out are the mounts at `dir` itself
// in this namespace (the tree's own, which its owner unmounts) and the copies
// that the unmount of the top one takes along as the kernel propagates it:
// a copy of that very mount at the same place (same file system and path
// below the parent), under a parent that is a peer or slave of its parent,
// with nothing mounted on it, in a namespace where it is not locked. Each
// namespace is read once, whatever the number of its processes, a line at a
// time, and judged before the next is read; the ones no process lives in are
// read through one child of this command that joins each in turn (not through
// a bind whose path passes a FUSE mount, which could keep it waiting). A missing
// `dir` has none. Throws zaro::Error when a mount table cannot be read, and
// when the check is not done within `limit`.
std::vector<TreeMount> mountsOfTree(const std::string& dir, std::chrono::milliseconds limit);
// The same within kMountsOfTreeLimit.
std::vector<TreeMount> mountsOfTree(const std::string& dir);
// How long the look through every mount namespace may take: a host's own, a
// few per service and container, are read in well under a second and 3,000
// more in about one, so only namespaces made by the ten thousand pass it.
inline constexpr std::chrono::seconds kMountsOfTreeLimit{30};
// The same from the mount tables given: this namespace's, and the others'
// (tests).
std::vector<TreeMount> mountsOfTree(const std::string& dir, const std::string& selfInfo,
                                    const std::vector<MountTable>& otherInfo, const std::string& selfRoot = "");

// The mount seen at `point` in this namespace (the top one of a stack), as
// its mountinfo line tells; nullopt when none is there.
struct MountEntry {
    std::string source, fstype;
    std::string options;       // per mount: rw or ro, nosuid, nodev, noexec, the atime rule
    bool superReadOnly = false;  // the file system itself
    bool shared = false, slave = false;
};
std::optional<MountEntry> mountAt(const std::string& point);

// The layers an overlay's super options (the last field of its mountinfo
// line) name, as paths: each of lowerdir's ':'-list (data-only layers after
// "::" too), upperdir and workdir, with the table's octal escapes and the
// overlay's own backslash escapes undone; and each lowerdir+ and datadir+
// (a layer added alone), a path as given.
std::vector<std::string> overlayLayers(const std::string& superOptions);

// Throws "mounts are inside the tree (<points>) — unmount them first" when a
// mount sits at or below `path`, as the host sees it now; for callers that
// must refuse before they take any other step (a unit stopped or deleted).
void refuseMounts(const std::string& path);

// Removes a tree (links are removed, never followed): the one removal of a
// tree the program does not wholly own. Refuses, before removing anything,
// when a mount sits at or below it, so a bind-mounted volume is never emptied
// through the tree; while it removes, every directory is opened beneath its
// parent (openat2, no link, no mount crossing) and must lie on the tree's own
// file system, so a mount that appears meanwhile is refused with its path too.
// A missing path is no failure.
void removeTree(const std::string& path);
// The same with the mount table read from `mountInfo` (tests).
void removeTree(const std::string& path, const std::string& mountInfo);

// Removes `name` in the directory dirFd, a tree this command made itself (a
// copy's half-made tree): as removeTree, never through a link or onto another
// mount, without a look at the mount table. `shown` names it in errors.
void removeTreeAt(int dirFd, const std::string& name, const std::string& shown);

// Puts the whole tree `fresh` at `dir` in one step (an exchange when
// something is there, which then goes with removeTree; whatever sits at
// `dir`, a link included, is replaced, never followed). Both lie in one
// directory of one file system. On failure `dir` is as it was and `fresh`
// stays for the caller to discard.
void replaceTree(const std::string& fresh, const std::string& dir);

// The place beside `dir` where a replacement of it is assembled:
// "<parent>/.<base>.<tag>". One name per target and purpose, so the
// leftover of a killed run is found (and cleared) by the next one.
std::string stagingBeside(const std::string& dir, const std::string& tag);

}  // namespace zaro::fs
