#pragma once
// Path resolution confined to a directory tree, as if the tree were "/":
// ".." stops at the top and every symbolic link is read as the container
// would read it, so no path inside the tree leads the host out of it.
#include <string>
#include <vector>

namespace zaro::backend {

// Resolves `path` inside `root`. Links in every component but the last are
// followed within the tree; the last is followed only when `followLast`.
// Components that do not exist are kept as written. Throws zaro::Error on a
// link loop.
std::string resolveInRoot(const std::string& root, const std::string& path, bool followLast);

// Mount points at or below `dir`, as the host sees them now.
std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo);

// Removes a tree (links are removed, never followed). Refuses, before
// removing anything, when a mount sits at or below it, so a bind-mounted
// volume is never emptied through the tree.
void removeTree(const std::string& path);

}  // namespace zaro::backend
