#include "deploy/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/value.h"
#include "base/yaml.h"
#include "deploy/io.h"

namespace zaro::deploy {

namespace {

// Beside the history files; not a ".yaml" name, so never listed.
constexpr const char* kLockFile = ".history.lock";

void sortNewestFirst(std::vector<HistoryEntry>& entries) {
    std::sort(entries.begin(), entries.end(),
              [](const HistoryEntry& a, const HistoryEntry& b) { return a.StartedAt > b.StartedAt; });
}

std::string scalar(const YAML::Node& map, const char* key) {
    YAML::Node n = map[key];
    if (!n || n.IsNull()) return "";
    if (!n.IsScalar()) throw Error(fmt::format("key {}: expected a scalar", key));
    return n.Scalar();
}

// The history file's members are YAML scalars, read as their text.
struct HistoryReader {
    using Doc = YAML::Node;
    static bool isObject(const Doc& n) { return n.IsMap(); }
    static void read(const Doc& n, const char* key, std::string& out) { out = scalar(n, key); }
    static void read(const Doc& n, const char* key, time::Time& out) {
        std::string s = scalar(n, key);
        out = s.empty() ? time::Time{} : time::parseRFC3339(s);
    }
    static void read(const Doc& n, const char* key, int64_t& out) {
        std::string count = scalar(n, key);
        out = 0;
        if (count.empty()) return;
        try {
            size_t used = 0;
            out = std::stoll(count, &used);
            if (used != count.size()) throw Error("");
        } catch (const std::exception&) {
            throw Error(fmt::format("{}: invalid number {}", key, text::quote(count)));
        }
    }
};

const json::Record<HistoryEntry, HistoryReader> kHistoryEntry = {
    {"id", &HistoryEntry::ID},
    {"target", &HistoryEntry::Target},
    {"strategy", &HistoryEntry::Strategy},
    {"old_ref", &HistoryEntry::OldRef},
    {"new_ref", &HistoryEntry::NewRef},
    {"status", &HistoryEntry::Status},
    {"started_at", &HistoryEntry::StartedAt, json::utcTime},
    {"completed_at", &HistoryEntry::CompletedAt, json::utcTime},
    {"instances_updated", &HistoryEntry::InstancesUpdated},
    {"message", &HistoryEntry::Message, json::Empty::Omit},
};

}  // namespace

std::string safeTargetName(const std::string& target) {
    std::string out;
    std::string_view rest = target;
    while (!rest.empty()) {
        auto r = text::decodeRune(rest);
        char32_t c = r.cp;
        bool keep = r.size == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                    c == '_' || c == '-');
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '_';
        }
        rest.remove_prefix(r.size);
    }
    return out;
}

std::string encodeHistory(const std::vector<HistoryEntry>& entries) {
    return yaml::emit(kHistoryEntry.encodeList(entries));
}

std::vector<HistoryEntry> decodeHistory(const std::string& bytes) {
    YAML::Node root = yaml::parse(bytes);
    std::vector<HistoryEntry> out;
    if (!root || root.IsNull()) return out;
    if (!root.IsSequence()) throw Error("expected a sequence of entries");
    for (const auto& n : root) {
        if (!n.IsMap()) throw Error("expected a mapping for each entry");
        out.push_back(kHistoryEntry.decode(n));
    }
    return out;
}

std::string HistoryStore::historyFile(const std::string& target) const {
    return fs::join(dir_, safeTargetName(target) + ".yaml");
}

std::vector<HistoryEntry> HistoryStore::readEntries(const std::string& target) const {
    std::string path = historyFile(target);
    std::optional<std::string> content = withContext<Error>([&] { return fmt::format("history: read {}", path); }, [&] {
        return fs::readFileCappedIfExists(path, kMaxHistoryFileSize);
    });
    if (!content) return {};
    return withContext<Error>([&] { return fmt::format("history: parse {}", path); }, [&] {
        return decodeHistory(*content);
    });
}

void HistoryStore::writeEntries(const std::string& target, const std::vector<HistoryEntry>& entries) const {
    std::string path = historyFile(target);
    std::string data = withContext<Error>("history: marshal", [&] { return encodeHistory(entries); });
    withContext<Error>([&] { return fmt::format("history: write {}", path); }, [&] {
        fs::writeFileAtomic(path, data, 0644);
    });
}

void HistoryStore::update(const std::string& target,
                          const std::function<bool(std::vector<HistoryEntry>&)>& change) {
    std::lock_guard<std::mutex> guard(mu_);
    withContext<Error>("history: create dir", [&] { fs::mkdirAll(dir_, 0755); });
    std::string lockPath = fs::join(dir_, kLockFile);
    UniqueFd lock = withContext<Error>("history", [&] { return fs::lockFile(lockPath); });
    auto entries = readEntries(target);
    if (change(entries)) writeEntries(target, entries);
}

void HistoryStore::Append(const HistoryEntry& entry) {
    update(entry.Target, [&](std::vector<HistoryEntry>& entries) {
        entries.push_back(entry);
        return true;
    });
}

void HistoryStore::finish(const HistoryEntry& entry) {
    update(entry.Target, [&](std::vector<HistoryEntry>& entries) {
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            if (it->ID == entry.ID && it->Target == entry.Target && it->Status == kHistoryRunning) {
                *it = entry;
                return true;
            }
        }
        entries.push_back(entry);
        return true;
    });
}

int HistoryStore::markInterrupted(const std::string& target, const std::string& message) {
    int n = 0;
    update(target, [&](std::vector<HistoryEntry>& entries) {
        for (auto& e : entries) {
            if (e.Target == target && e.Status == kHistoryRunning) {
                e.Status = "failed";
                e.Message = message;
                ++n;
            }
        }
        return n > 0;
    });
    return n;
}

std::vector<HistoryEntry> HistoryStore::ListByTarget(const std::string& target) {
    std::lock_guard<std::mutex> guard(mu_);
    auto entries = readEntries(target);
    sortNewestFirst(entries);
    return entries;
}

std::vector<HistoryEntry> HistoryStore::ListAll() {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<HistoryEntry> all;
    UniqueDir d = UniqueDir::open(dir_.c_str());
    if (!d) {
        if (errno == ENOENT) return all;
        throw Error::wrap("history: glob", pathError("open", dir_, errno));
    }
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (text::endsWith(name, ".yaml")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string path = fs::join(dir_, name);
        try {
            auto content = fs::readFileCapped(path, kMaxHistoryFileSize);
            auto entries = decodeHistory(content);
            all.insert(all.end(), entries.begin(), entries.end());
        } catch (const std::exception&) {
            // An unreadable history file is left out of the merged list.
        }
    }
    sortNewestFirst(all);
    return all;
}

UniqueFd lockDeployTarget(const std::string& dir, const std::string& target, const std::function<void()>& onWait) {
    std::string path = fs::join(dir, safeTargetName(target) + ".lock");
    withContext<Error>([&] { return "deploy lock " + path; }, [&] { fs::mkdirAll(dir, 0755); });
    return withContext<Error>("deploy", [&] {
        return fs::lockFile(path, true, onWait ? onWait : std::function<void()>([] {}));
    });
}

}  // namespace zaro::deploy
