// Who the process is, as the user and group databases say. Only the real uid
// counts; environment variables such as USER or LOGNAME are never consulted.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "rbac/rbac.h"

namespace zaro::rbac {
namespace {

struct Account {
    std::string name;
    gid_t gid;
};

// getpw*_r wants a buffer of unknown size; grow it while the entry does not fit.
template <typename Lookup>
std::optional<Account> lookupAccount(Lookup lookup) {
    std::vector<char> buf(4096);
    for (;;) {
        passwd pw{};
        passwd* result = nullptr;
        int rc = lookup(&pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) return std::nullopt;
        return Account{pw.pw_name, pw.pw_gid};
    }
}

std::optional<std::string> groupName(gid_t gid) {
    std::vector<char> buf(4096);
    for (;;) {
        group gr{};
        group* result = nullptr;
        int rc = getgrgid_r(gid, &gr, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr) return std::nullopt;
        return std::string(gr.gr_name);
    }
}

}  // namespace

std::optional<std::string> realUserName() {
    uid_t uid = getuid();
    auto account = lookupAccount([uid](passwd* pw, char* buf, size_t len, passwd** out) {
        return getpwuid_r(uid, pw, buf, len, out);
    });
    if (!account) return std::nullopt;
    return account->name;
}

std::string CurrentUser() { return realUserName().value_or("unknown"); }

std::vector<std::string> getUserGroups(const std::string& user) {
    auto account = lookupAccount([&user](passwd* pw, char* buf, size_t len, passwd** out) {
        return getpwnam_r(user.c_str(), pw, buf, len, out);
    });
    if (!account) return {};

    // getgrouplist gives the primary group first, then every group listing the user.
    int count = 32;
    std::vector<gid_t> gids(count);
    while (getgrouplist(user.c_str(), account->gid, gids.data(), &count) < 0) {
        if (count <= static_cast<int>(gids.size()) || count > 65536) return {};
        gids.resize(count);
    }
    gids.resize(count);

    std::vector<std::string> names;
    for (gid_t gid : gids) {
        if (auto name = groupName(gid)) names.push_back(*name);
    }
    return names;
}

}  // namespace zaro::rbac
