#include "backend/rootpath.h"

#include "backend/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <sstream>

#include "base/error.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::backend {

namespace {

std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> out;
    std::string cur;
    for (char c : path + "/") {
        if (c == '/') {
            if (!cur.empty() && cur != ".") out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    return out;
}

std::string joinUnder(const std::string& root, const std::vector<std::string>& parts) {
    std::string out = root;
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    for (const auto& p : parts) out += "/" + p;
    return out;
}

// mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescapeOctal(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
            s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string resolveInRoot(const std::string& root, const std::string& path, bool followLast) {
    std::vector<std::string> resolved;
    std::deque<std::string> pending = components(path);
    int hops = 0;
    while (!pending.empty()) {
        std::string comp = pending.front();
        pending.pop_front();
        if (comp == "..") {
            if (!resolved.empty()) resolved.pop_back();
            continue;
        }
        std::vector<std::string> next = resolved;
        next.push_back(comp);
        std::string candidate = joinUnder(root, next);
        struct stat st {};
        bool isLast = pending.empty();
        if (::lstat(candidate.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && (!isLast || followLast)) {
            if (++hops > 40) throw Error("too many levels of symbolic links in " + path);
            std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
            ssize_t n = ::readlink(candidate.c_str(), target.data(), target.size());
            if (n < 0) throw Error("cannot read link " + candidate);
            target.resize(static_cast<size_t>(n));
            auto linkParts = components(target);
            if (!target.empty() && target[0] == '/') resolved.clear();
            for (auto it = linkParts.rbegin(); it != linkParts.rend(); ++it) pending.push_front(*it);
            continue;
        }
        resolved = std::move(next);
    }
    return joinUnder(root, resolved);
}

std::vector<std::string> mountsBeneath(const std::string& dir, const std::string& mountInfo) {
    std::vector<std::string> out;
    std::string base = fs::clean(dir);
    std::string content;
    try {
        content = fs::readFile(mountInfo);
    } catch (const Error& e) {
        throw Error::wrap("cannot read the mount table", e);
    }
    for (const auto& line : text::lines(content)) {
        std::istringstream fields(line);
        std::string id, parent, dev, rootField, point;
        if (!(fields >> id >> parent >> dev >> rootField >> point)) continue;
        point = unescapeOctal(point);
        if (point == base || point.rfind(base + "/", 0) == 0) out.push_back(point);
    }
    return out;
}

void removeTree(const std::string& path) {
    auto mounts = mountsBeneath(path, kMountInfo);
    if (!mounts.empty()) {
        throw Error("mounts are inside the tree (" + text::join(mounts, ", ") + ") — unmount them first");
    }
    try {
        std::filesystem::remove_all(path);
    } catch (const std::filesystem::filesystem_error& e) {
        throw pathError("unlinkat", e.path1().string(), e.code().value());
    }
}

}  // namespace zaro::backend
