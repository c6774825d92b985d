#pragma once
// Lookups, reads and copies in a tree that someone else owns (a container, a
// guest's disk, an image), which processes inside it may be changing while
// we work. Every step inside the tree goes through descriptors: the first
// lookup is confined to the tree (openat2 RESOLVE_IN_ROOT), and everything
// below it is one name relative to a directory already open, never followed
// when it is a link. So no link the tree's owner plants, before or during
// the copy, leads the copy out of it.
//
// What is kept, as `cp -a` keeps it: type, contents, mode, owner, extended
// attributes (failures there are ignored, as `cp -a` ignores them) and
// modification times. Links are copied as links. Hard links are not kept
// together: each name gets its own copy.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/fd.h"

namespace zaro::fs {

// The tree's top directory, opened without following a link there.
UniqueFd openTree(const std::string& root);

// `path` inside the tree, as a process rooted there would resolve it (".."
// stops at the top, links are read inside the tree); the last component is
// followed only when `followLast`. Invalid with errno set on failure.
UniqueFd openInTree(int treeFd, const std::string& path, int flags, bool followLast);

// The directory `path` inside the tree, resolved as openInTree does, with
// each missing component made (0755) beneath its resolved parent: an O_PATH
// descriptor of a directory inside the tree whatever links it holds. Each
// directory made is handed to `made` (its parent's descriptor and its name)
// before anything is made in it. Throws zaro::Error ("mkdir /a/b: ...",
// "open /a/b: ...", or what `made` throws).
UniqueFd makeDirInTree(int treeFd, const std::string& path,
                       const std::function<void(int parentFd, const std::string& name)>& made = {});

// The regular file at `path` inside the tree (links read inside it), at most
// `maxBytes`; nullopt when there is none. Throws zaro::Error on other failures.
std::optional<std::string> readTreeFile(int treeFd, const std::string& path, size_t maxBytes);

// Copies the host file or tree `hostPath` (a link stays a link) to `treePath`:
// into it when it is a directory of the tree, else to that name, replacing an
// entry that is not a directory. Whole or not at all: each entry is made
// beside its place and renamed in (a new tree as one), and a copy that fails
// takes back what it added and puts back what it replaced; one that is killed
// leaves no half file. Throws zaro::Error.
void copyIntoTree(int treeFd, const std::string& hostPath, const std::string& treePath);

// Copies the node `source` (an O_PATH descriptor from openInTree) to the host:
// into `hostPath` when that is a directory, under `sourceName`, else to
// `hostPath` itself; whole or not at all, as copyIntoTree. Throws zaro::Error.
void copyOutOfTree(int source, const std::string& sourceName, const std::string& hostPath);

}  // namespace zaro::fs
