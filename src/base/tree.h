#pragma once
// Removing and replacing whole trees (containers, images, volumes, restores)
// without reaching what is mounted in them, and the staging name beside a
// tree where its replacement is assembled.
#include <string>
#include <vector>

namespace zaro::fs {

// The mount table as the host sees it now.
inline constexpr const char* kMountInfo = "/proc/self/mountinfo";

// Mount points at or below `dir`, as the host sees them now.
std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo);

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
