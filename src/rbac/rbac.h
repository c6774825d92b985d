#pragma once
// Role-based access control: the store of custom roles and role bindings,
// the mapping from command paths to permissions, and the access decision
// the root command's gate makes before every command runs.
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"

namespace zaro::rbac {

struct Role {
    std::string name;
    std::string description;
    std::vector<std::string> permissions;  // "a.b", "*" or a prefix pattern "a.*"
    bool builtIn = false;
};

struct Binding {
    std::string subject;
    std::string subjectType;  // "user" or "group"
    std::string role;
};

// The four roles compiled into the program: admin, operator, deployer, viewer.
const std::vector<Role>& builtInRoles();

// What Init did to each file: written from the template, or kept because it
// already held roles or bindings.
struct InitResult {
    bool rolesKept = false;
    bool bindingsKept = false;
};

// A handle on one store directory holding roles.yaml and bindings.yaml.
// Every change holds an flock on the directory's lock file from its read to
// its rename, so parallel commands lose no update; readers take no lock, the
// atomic writes keep them from seeing half a file.
class Store {
public:
    explicit Store(std::string dir) : dir_(std::move(dir)) {}

    const std::string& Dir() const { return dir_; }

    // Built-in roles first, then the custom roles of roles.yaml (a custom role
    // with a built-in name is dropped).
    std::vector<Role> LoadRoles() const;
    Role GetRole(const std::string& name) const;
    void CreateRole(const Role& role);
    void DeleteRole(const std::string& name);

    std::vector<Binding> LoadBindings() const;
    void AssignRole(const std::string& subject, const std::string& subjectType, const std::string& role);
    void RevokeRole(const std::string& subject, const std::string& subjectType, const std::string& role);

    // Creates the directory and writes whichever file is missing or empty;
    // a file that already holds content is kept as it is.
    InitResult Init();

    // True when bindings.yaml can be stat'ed.
    bool isConfigured() const;

    // The roles bound to the user directly or through one of its groups, each once.
    std::vector<std::string> GetUserRoles(const std::string& user) const;

private:
    std::string path(const char* file) const;
    // The exclusive cross-process lock; makes the directory first when asked.
    UniqueFd lock(bool makeDir) const;
    void writeRoles(const std::vector<Role>& roles);
    void writeBindings(const std::vector<Binding>& bindings);

    std::string dir_;
};

// The store at the fixed directory.
Store NewStore(const std::string& dir);

// Permission mapping. A command path is the command's names below the root,
// for example "net firewall delete".
bool IsReadOnlyCommand(const std::string& path);
// The permission the path needs, or nothing when it needs none.
std::optional<std::string> PermissionForCommand(const std::string& path);
std::string normalizeVerb(const std::string& word);

// "*" grants everything; "admin.required" is granted by nothing else; a
// pattern "x.*" grants every permission beginning with "x.".
bool patternGrants(const std::string& pattern, const std::string& permission);
bool roleHasPermission(const Role& role, const std::string& permission);

// The access decision: throws zaro::Error with the refusal when the process
// may not use the permission. Effective uid 0 always passes.
void RequireWithStore(const Store& store, const std::string& permission);
void EnforceWithStore(const Store& store, const std::string& path);
void Enforce(const std::string& path);

// The account name of the real uid, or "unknown". Read from the user database
// only; no environment variable changes it.
std::string CurrentUser();
// The account name of the real uid; nothing when the user database has none.
std::optional<std::string> realUserName();
// The names of the user's primary and supplementary groups.
std::vector<std::string> getUserGroups(const std::string& user);

// Role names of the bindings that name the user or one of its groups, each once,
// in binding order.
std::vector<std::string> rolesForSubject(const std::vector<Binding>& bindings, const std::string& user,
                                         const std::vector<std::string>& groups);

}  // namespace zaro::rbac
