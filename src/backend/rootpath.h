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

}  // namespace zaro::backend
