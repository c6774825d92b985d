#pragma once
// Steps through the directories a bundle is packed from or unpacked into one
// name at a time, each beneath a directory already open and never through
// a link, so that what was checked is what is read or written, and no path
// length limits how deep a file may lie.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace zaro::bundle {

// The names of a relative path ("a/b/c" → a, b, c); empty and "." names dropped.
std::vector<std::string> pathNames(const std::string& rel);

// The directory reached from dirFd through names[0, count), each opened
// without following a link (and made, 0755, when missing and `make`). A
// link or anything but a directory at any level is refused: throws
// zaro::Error ("<shown>/a: symbolic link, refused", "<shown>/a: not a
// directory"). Without `make`, a missing level gives an empty descriptor.
UniqueFd openDirs(int dirFd, const std::vector<std::string>& names, std::size_t count, const std::string& shown,
                  bool make);

// Throws when `name` in dirFd is a link or a directory (where a file is to
// be put); nothing there, or a file, is fine.
void refuseLinkAt(int dirFd, const std::string& name, const std::string& shown);

// Everything but directories below the directory at path `dir`, depth-first
// in byte order of names, with its directory (open beneath the top), its
// name there, its path relative to the top and its lstat; descriptors stay
// bounded whatever the depth, and links are reported, never entered. The top
// the walk reads must be the directory `opened` describes (the lstat of one
// opened without following a link): a link swapped in since is refused.
using PackFn = std::function<void(int dirfd, const std::string& name, const std::string& rel, const struct stat& st)>;
void walkBeneath(const std::string& dir, const struct stat& opened, const PackFn& fn);

// The regular file `name` in dirFd, whose lstat was `seen`, read whole (at
// most maxBytes) through one descriptor, looked at before it is opened
// (fs::openRegularAt): throws, with no node opened, when what is there now
// is another file or no regular file.
std::string readSeenFile(int dirFd, const std::string& name, const struct stat& seen, const std::string& shown,
                         std::size_t maxBytes);

}  // namespace zaro::bundle
