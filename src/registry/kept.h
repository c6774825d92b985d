#pragma once
// The kept set that both collectors of the store's objects use, defined
// with the store's collector in storage/maintenance.cpp: the objects that
// the registry's records name, and the objects that store manifests name.
// Both throw Error (prefixed with op) when a record or store manifest
// cannot be read, so no collector deletes on a partial view.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "storage/cas.h"

namespace zaro::storage {

std::unordered_set<std::string> registryKept(const std::string& regDir, const char* op);
std::unordered_map<std::string, int> strictManifestRefs(const CASStore& store, const char* op);
// Objects modified less than this many seconds ago are never collected.
extern const int64_t kSweepGraceSeconds;

}  // namespace zaro::storage
