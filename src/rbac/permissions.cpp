// The fixed mapping from a command path to the permission it needs.
#include <map>
#include <set>

#include "base/text.h"
#include "rbac/rbac.h"

namespace zaro::rbac {
namespace {

// Derives the permission a command needs from the words of its path, and tests permissions against
// the patterns a role holds. In a path of several words the first picks the resource and the last
// the verb, so "net firewall delete" becomes "network.delete"; the words between matter only to
// the list of exceptions. A path of one word is looked up whole. PermissionForCommand asks
// IsReadOnlyCommand first and builds on what a false answer implies.
const std::map<std::string, std::string>& singleWordPermissions() {
    static const std::map<std::string, std::string> kTable = {
        {"run", "containers.create"},  {"delete", "containers.delete"}, {"exec", "containers.exec"},
        {"ssh", "containers.exec"},    {"connect", "containers.exec"},  {"harden", "security.harden"},
    };
    return kTable;
}

// Compared with the last word of longer paths, whatever the resource: a word added here frees all
// such commands ending in it from the permission check, save those in writesDespiteVerb.
const std::set<std::string>& readOnlyVerbs() {
    static const std::set<std::string> kVerbs = {
        "list",   "ls",     "show",    "get",      "describe", "inspect",   "status",     "info",
        "stats",  "history", "logs",   "tail",     "top",      "events",    "ps",         "search",
        "check",  "verify", "validate", "version", "deps",     "peers",     "node",       "nodes",
        "resolve", "test",  "analytics", "config", "luks-check", "luks-status",
    };
    return kVerbs;
}

// Several first words may share a resource, so one grant of "network.*" covers net, mesh and
// ingress alike.
const std::map<std::string, std::string>& commandResourceMap() {
    static const std::map<std::string, std::string> kTable = {
        {"container", "containers"}, {"vm", "vms"},           {"service", "services"},
        {"deploy", "deploy"},        {"compose", "compose"},  {"workload", "workloads"},
        {"volume", "volumes"},       {"image", "images"},     {"net", "network"},
        {"mesh", "network"},         {"ingress", "network"},  {"registry", "registry"},
        {"secret", "secrets"},       {"keys", "secrets"},     {"cluster", "cluster"},
        {"snapshot", "snapshots"},   {"backup", "backup"},    {"bundle", "bundle"},
        {"cas", "cas"},              {"task", "tasks"},       {"gitops", "deploy"},
        {"config", "config"},        {"system", "system"},    {"daemon", "system"},
        {"tune", "system"},          {"health", "health"},    {"webhook", "health"},
        {"security", "security"},    {"luks", "security"},    {"scan", "security"},
        {"qemu", "vms"},             {"zazirade", "volumes"}, {"desktop", "containers"},
        {"ps", "containers"},        {"recovery", "secrets"},
    };
    return kTable;
}

// Paths whose last word reads as read-only but which write: `qemu resolve`
// assembles a profile's files from the store.
const std::set<std::string>& writesDespiteVerb() {
    // Entries are whole paths with single spaces, because they are compared with the path's words
    // joined that way.
    static const std::set<std::string> kPaths = {"qemu resolve"};
    return kPaths;
}

}  // namespace

// A word in neither set passes through unchanged, which lets a role name a single action:
// "container start" needs "containers.start", while "volume prune" needs "volumes.delete".
std::string normalizeVerb(const std::string& word) {
    static const std::set<std::string> kDeletes = {
        "gc",     "rm",     "down",    "flush",   "leave",   "prune",  "reset",      "detach",
        "remove", "revoke", "umount",  "unmask",  "destroy", "disable", "disconnect",
    };
    static const std::set<std::string> kWrites = {
        "up",     "add",    "set",    "tag",      "edit",      "join",         "mask",           "pull",
        "push",   "save",   "sync",   "thaw",     "apply",     "build",        "drain",          "mount",
        "serve",  "assign", "attach", "enable",   "export",    "freeze",       "import",         "inject",
        "reload", "rename", "resize", "rotate",   "toggle",    "update",       "schedule",       "configure",
        "set-recovery", "install-service",
    };
    if (kDeletes.count(word)) return "delete";
    if (kWrites.count(word)) return "write";
    return word;
}

bool IsReadOnlyCommand(const std::string& path) {
    auto words = text::fields(path);
    if (words.empty()) return true;
    // A lone word missing from the table counts as read-only, so a new one-word command that
    // changes something must be added there.
    if (words.size() == 1) return singleWordPermissions().count(words[0]) == 0;
    if (writesDespiteVerb().count(text::join(words, " "))) return false;
    return readOnlyVerbs().count(words.back()) != 0;
}

std::optional<std::string> PermissionForCommand(const std::string& path) {
    if (IsReadOnlyCommand(path)) return std::nullopt;
    auto words = text::fields(path);
    // at() finds the word, since a single word gets past the check above only when the table holds
    // it.
    if (words.size() == 1) return singleWordPermissions().at(words[0]);
    auto it = commandResourceMap().find(words.front());
    // An unlisted first word falls to the strictest permission, which the pattern "*" alone
    // grants.
    if (it == commandResourceMap().end()) return std::string("admin.required");
    // normalizeVerb would leave "resolve" as it is and give "vms.resolve"; this makes it
    // "vms.write".
    if (writesDespiteVerb().count(text::join(words, " "))) return it->second + ".write";
    return it->second + "." + normalizeVerb(words.back());
}

bool patternGrants(const std::string& pattern, const std::string& permission) {
    if (pattern == "*") return true;
    // Administration of the platform itself is never reached through a pattern.
    if (permission == "admin.required") return false;
    if (pattern == permission) return true;
    // Cutting just the star keeps the dot in the prefix: "deploy.*" becomes "deploy.", which
    // matches "deploy.write" but not "deployments.write".
    if (pattern.size() >= 2 && pattern.ends_with(".*")) {
        return permission.starts_with(pattern.substr(0, pattern.size() - 1));
    }
    return false;
}

bool roleHasPermission(const Role& role, const std::string& permission) {
    for (const auto& p : role.permissions) {
        if (patternGrants(p, permission)) return true;
    }
    return false;
}

}  // namespace zaro::rbac
