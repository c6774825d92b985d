#pragma once
// Removing container and image trees without reaching what is mounted in them.
#include <string>
#include <vector>

namespace zaro::backend {

// Mount points at or below `dir`, as the host sees them now.
std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo);

// Removes a tree (links are removed, never followed). Refuses, before
// removing anything, when a mount sits at or below it, so a bind-mounted
// volume is never emptied through the tree.
void removeTree(const std::string& path);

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

}  // namespace zaro::backend
