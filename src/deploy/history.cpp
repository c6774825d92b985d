#include "deploy/history.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/fdio.h"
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

void fromText(const std::string& s, const char*, std::string& out) { out = s; }
void fromText(const std::string& s, const char*, time::Time& out) {
    out = s.empty() ? time::Time{} : time::parseRFC3339(s);
}
void fromText(const std::string& count, const char* key, int64_t& out) {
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

// The history file's members are YAML scalars, read as their text.
struct EntryFields {
    using Doc = YAML::Node;
    static bool isObject(const Doc& n) { return n.IsMap(); }
    template <typename M>
    static void read(const Doc& n, const char* key, M& out) {
        fromText(scalar(n, key), key, out);
    }
};

// An entry as "key: value" lines of plain text (see fastDecode).
struct PlainEntry {
    std::map<std::string, std::string, std::less<>> values;
};
struct PlainFields {
    using Doc = PlainEntry;
    static bool isObject(const Doc&) { return true; }
    template <typename M>
    static void read(const Doc& d, const char* key, M& out) {
        auto it = d.values.find(key);
        fromText(it == d.values.end() ? std::string() : it->second, key, out);
    }
};

// The entry's table, read from either form.
template <typename R>
constinit const json::Record<HistoryEntry, R> kHistoryRecord([] {
    return json::Record<HistoryEntry, R>::table({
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
            {"step", &HistoryEntry::Step, json::Empty::Omit},
    });
});

constexpr const auto& kHistoryEntry = kHistoryRecord<EntryFields>;

// An entry in exactly the form this store writes, read without the YAML
// parser: its lines are taken as "key: text", and the reading stands only
// when writing it again gives the same bytes, so it is the reading the
// parser would give. Anything else (quoting, comments, other layouts) is
// left to the parser.
std::optional<HistoryEntry> fastDecode(std::string_view chunk) {
    PlainEntry plain;
    std::string_view rest = chunk;
    bool first = true;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (line.substr(0, 2) != (first ? "- " : "  ")) return std::nullopt;
        first = false;
        line.remove_prefix(2);
        size_t colon = line.find(": ");
        if (colon == std::string_view::npos || colon + 2 >= line.size()) return std::nullopt;
        std::string_view value = line.substr(colon + 2);
        if (value[0] == '"') {
            // Quoted without escapes (times are written so).
            if (value.size() < 2 || value.back() != '"') return std::nullopt;
            value = value.substr(1, value.size() - 2);
            if (value.find_first_of("\\\"") != std::string_view::npos) return std::nullopt;
        } else if (value[0] == '\'') {
            return std::nullopt;
        }
        plain.values.emplace(std::string(line.substr(0, colon)), std::string(value));
    }
    try {
        HistoryEntry e = kHistoryRecord<PlainFields>.decode(plain);
        if (encodeHistory({e}) != chunk) return std::nullopt;
        return e;
    } catch (const std::exception&) {
        // Not an entry in the store's own form: the caller parses it as YAML instead.
        return std::nullopt;
    }
}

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

namespace {

bool isItemStart(std::string_view line) {
    return !line.empty() && line[0] == '-' &&
           (line.size() == 1 || line[1] == ' ' || line[1] == '\t' || line[1] == '\n' || line[1] == '\r');
}

bool isBlankOrComment(std::string_view line) {
    size_t i = line.find_first_not_of(" \t\r\n");
    return i == std::string_view::npos || line[i] == '#';
}

}  // namespace

// A history file is a block sequence whose items start at the left margin
// with "- "; every other line of an item is indented, blank or a comment.
// It is cut into its items, each parsed alone, so the file's length never
// meets the parser's limits; a file in another layout (a flow sequence, a
// mapping) is parsed whole within the limit of one entry.
HistoryReader::HistoryReader(int fd, std::string path, uint64_t limit)
    : fd_(fd), path_(std::move(path)), left_(limit) {}

bool HistoryReader::fill() {
    if (eof_) return false;
    char tmp[64 << 10];
    for (;;) {
        ssize_t n = left_ == 0 ? 0 : ::read(fd_, tmp, static_cast<size_t>(std::min<uint64_t>(sizeof tmp, left_)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Error::wrap(fmt::format("history: read {}", path_), sysError("read", errno));
        }
        if (n == 0) {
            eof_ = true;
            return false;
        }
        buf_.append(tmp, static_cast<size_t>(n));
        left_ -= static_cast<uint64_t>(n);
        return true;
    }
}

bool HistoryReader::nextLine(std::string& line) {
    for (;;) {
        size_t nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            line.assign(buf_, pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            ++lineNo_;
            return true;
        }
        if (buf_.size() - pos_ > kMaxHistoryEntrySize) {
            throw Error(fmt::format("history: parse {}: line {} is larger than {} bytes", path_, lineNo_ + 1,
                                    kMaxHistoryEntrySize));
        }
        buf_.erase(0, pos_);
        pos_ = 0;
        if (!fill()) {
            if (buf_.empty()) return false;
            line = std::move(buf_);
            buf_.clear();
            ++lineNo_;
            return true;
        }
    }
}

void HistoryReader::parseError(const std::string& why) const {
    throw Error(fmt::format("history: parse {}: {}", path_, why));
}

bool HistoryReader::next(RawHistoryEntry& out, bool decode) {
    std::string line;
    if (!started_) {
        started_ = true;
        // Before the first item: directives, "---", blank lines, comments.
        std::string whole;
        bool plainHeader = true;
        while (nextLine(line)) {
            if (plainHeader && isItemStart(line)) {
                pending_ = std::move(line);
                break;
            }
            bool header = isBlankOrComment(line) || line[0] == '%' || line.rfind("---", 0) == 0;
            if (!header || !plainHeader) plainHeader = false;
            // What comes before the first entry is held whole: bounded as an entry is.
            if (whole.size() + line.size() > kMaxHistoryEntrySize) {
                if (plainHeader)
                    parseError(fmt::format("more than {} bytes before the first entry", kMaxHistoryEntrySize));
                parseError(fmt::format("not a sequence of entries of at most {} bytes each", kMaxHistoryEntrySize));
            }
            whole += line;
            if (plainHeader) header_ += line;
        }
        if (!plainHeader) {
            // Some other layout, small enough to be read whole.
            header_.clear();
            whole_ = withContext<Error>([&] { return fmt::format("history: parse {}", path_); },
                                       [&] { return decodeHistory(whole); });
            wholeMode_ = true;
        }
    }
    if (wholeMode_) {
        if (wholeNext_ >= whole_.size()) return false;
        out.entry = whole_[wholeNext_++];
        // Written back in the file's own layout would mean rewriting it:
        // each entry is written anew in ours.
        out.bytes = encodeHistory({out.entry});
        return true;
    }
    if (!decode) {
        size_t firstLine = 0;
        return nextChunk(out.bytes, firstLine);
    }
    if (ready_.empty()) {
        // Entries are parsed a batch at a time, the batch within the limit
        // of one entry: a parse per entry costs more than the reading.
        // Entries in this store's own form are read without the parser.
        std::string batch;
        size_t firstLine = 0;
        std::vector<RawHistoryEntry> done;
        std::vector<size_t> slow;  // the entries of done left to the parser
        for (;;) {
            RawHistoryEntry raw;
            size_t at = 0;
            if (!nextChunk(raw.bytes, at)) break;
            if (auto e = fastDecode(raw.bytes)) {
                raw.entry = std::move(*e);
                done.push_back(std::move(raw));
                break;
            }
            if (batch.empty()) firstLine = at;
            batch += raw.bytes;
            slow.push_back(done.size());
            done.push_back(std::move(raw));
            if (batch.size() >= kMaxHistoryEntrySize) break;
            if (!pending_.empty() && batch.size() + pending_.size() > kMaxHistoryEntrySize) break;
        }
        if (!batch.empty()) {
            std::vector<HistoryEntry> entries = withContext<Error>(
                [&] { return fmt::format("history: parse {}: entries from line {}", path_, firstLine); },
                [&] { return decodeHistory(batch); });
            if (entries.size() != slow.size()) parseError(fmt::format("line {}: entries out of step", firstLine));
            for (size_t i = 0; i < entries.size(); ++i) done[slow[i]].entry = std::move(entries[i]);
        }
        for (auto& d : done) ready_.push_back(std::move(d));
        if (ready_.empty()) return false;
    }
    out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

bool HistoryReader::nextChunk(std::string& bytes, size_t& firstLine) {
    if (pending_.empty()) return false;
    bytes = std::move(pending_);
    pending_.clear();
    firstLine = lineNo_;
    std::string line;
    while (nextLine(line)) {
        if (isItemStart(line)) {
            pending_ = std::move(line);
            break;
        }
        if (line[0] != ' ' && line[0] != '\t' && !isBlankOrComment(line)) {
            parseError(fmt::format("line {}: expected an entry of the sequence", lineNo_));
        }
        if (bytes.size() + line.size() > kMaxHistoryEntrySize) {
            parseError(fmt::format("the entry at line {} is larger than {} bytes", firstLine, kMaxHistoryEntrySize));
        }
        bytes += line;
    }
    if (bytes.back() != '\n') bytes += '\n';
    return true;
}

namespace {

// The history file opened for reading: none when it does not exist.
UniqueFd openHistory(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return fd;
        throw Error::wrap(fmt::format("history: read {}", path), sysError("open", errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw Error(fmt::format("history: read {}: not a regular file", path));
    }
    return fd;
}

uint64_t fileSize(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error::wrap(fmt::format("history: read {}", path), sysError("fstat", errno));
    return static_cast<uint64_t>(st.st_size);
}

constexpr const char* kPendingSuffix = ".pending";
// What a damaged side file is moved to, with the time, beside it: not a
// ".yaml" or ".pending" name, so never read again.
constexpr const char* kDamagedSuffix = ".damaged-";
constexpr std::string_view kBasePrefix = "# base ";

// The entry standing apart from the history file, and the length of the
// file it follows.
struct Pending {
    uint64_t base = 0;
    HistoryEntry entry;
};

std::string encodePending(const Pending& p) {
    return fmt::format("{}{}\n", kBasePrefix, p.base) + encodeHistory({p.entry});
}

// A side file's bytes read as a record of ours; throws what makes them none.
// Its entry belongs in the history file it stands beside (`file`, the
// name): one naming a target of another file is none of this file's.
Pending parsePending(const std::string& bytes, const std::string& file) {
    size_t nl = bytes.find('\n');
    if (bytes.rfind(kBasePrefix, 0) != 0 || nl == std::string::npos) throw Error("no base line");
    std::string_view digits = std::string_view(bytes).substr(kBasePrefix.size(), nl - kBasePrefix.size());
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        throw Error(fmt::format("invalid base {}", text::quote(std::string(digits))));
    // Written whole, it ends with its last line's end: one cut short may
    // still parse, as an entry that lost its last fields.
    if (bytes.back() != '\n') throw Error("cut short");
    Pending p;
    p.base = std::stoull(std::string(digits));
    auto entries = decodeHistory(bytes.substr(nl + 1));
    if (entries.size() != 1) throw Error("expected one entry");
    p.entry = std::move(entries[0]);
    if (p.entry.ID.empty() || p.entry.Target.empty() || p.entry.Status.empty())
        throw Error("an entry without its id, target or status");
    if (safeTargetName(p.entry.Target) + ".yaml" + kPendingSuffix != file)
        throw Error(fmt::format("an entry of target {}, whose history is another file", text::quote(p.entry.Target)));
    return p;
}

// The side file as found: none, a record, or (damage set) something that is
// no record of ours, and why.
struct PendingFile {
    std::optional<Pending> record;
    std::string damage;
};

// Why the record's base cannot be where its entry begins in the history
// file at `path`; empty when it can. A fold cuts the file back to the base
// before it appends: past the base there may only be what a fold cut short
// wrote, (a part of) this entry, never another entry or a part of one.
std::string baseDamage(const std::string& path, const Pending& p) {
    struct stat st {};
    UniqueFd fd = fs::openRegularAt(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, &st);
    if (!fd || static_cast<uint64_t>(st.st_size) <= p.base) return "";  // read and folded as it stands
    const uint64_t after = static_cast<uint64_t>(st.st_size) - p.base;
    const std::string bad = fmt::format("base {} is not where its entry begins in {}", p.base, path);
    if (after > kMaxHistoryEntrySize + 1) return bad;
    std::string tail(after, '\0');
    if (::pread(fd.get(), tail.data(), tail.size(), static_cast<off_t>(p.base)) != static_cast<ssize_t>(tail.size()))
        return fmt::format("read {}: {}", path, std::strerror(errno));
    std::string_view t = tail;
    if (t[0] == '\n') t.remove_prefix(1);  // the line end a fold adds to a file without one
    const std::string entry = encodeHistory({p.entry});
    const std::string_view first = std::string_view(entry).substr(0, entry.find('\n') + 1);  // "- id: ..."
    const size_t n = std::min(t.size(), first.size());
    if (t.substr(0, n) != first.substr(0, n)) return bad;
    for (size_t at = t.find('\n'); at != std::string_view::npos; at = t.find('\n', at + 1))
        if (isItemStart(t.substr(at + 1))) return bad;
    return "";
}

PendingFile examinePending(const std::string& path) {
    constexpr size_t kMaxPending = kMaxHistoryEntrySize + 64;
    PendingFile out;
    struct stat st {};
    // Looked at before it is opened: a link is never followed, another
    // node never opened, a file too large never read.
    UniqueFd fd = fs::openRegularAt(AT_FDCWD, path, O_RDONLY | O_NOFOLLOW, &st);
    if (!fd) {
        if (errno == ENOENT) return out;
        if (errno == ELOOP) {
            out.damage = fmt::format("read {}: it is a symbolic link", path);
        } else if (errno == EISDIR || errno == ENXIO) {
            out.damage = fmt::format("read {}: not a regular file", path);
        } else {
            throw Error::wrap(fmt::format("history: read {}", path), sysError("open", errno));
        }
        return out;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxPending) {
        out.damage = fmt::format("read {}: larger than {} bytes", path, kMaxPending);
        return out;
    }
    std::string bytes = withContext<Error>("history", [&] { return fs::readOpenFileCapped(fd.get(), path, kMaxPending); });
    try {
        out.record = parsePending(bytes, fs::baseName(path));
    } catch (const std::exception& e) {
        out.damage = fmt::format("parse {}: {}", path, e.what());
        return out;
    }
    std::string wrongBase = baseDamage(path.substr(0, path.size() - std::strlen(kPendingSuffix)), *out.record);
    if (!wrongBase.empty()) {
        out.damage = fmt::format("parse {}: {}", path, wrongBase);
        out.record.reset();
    }
    return out;
}

// Moves the side file at path aside, as it is (a link as a link), to
// "<path>.damaged-<UTC time>" beside it; returns that name.
std::string setAside(const std::string& path) {
    std::time_t now = ::time(nullptr);
    struct tm tm {};
    ::gmtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    for (int n = 0; n < 100; ++n) {
        std::string aside = path + kDamagedSuffix + stamp + (n == 0 ? "" : "-" + std::to_string(n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) throw Error::wrap(fmt::format("history: set aside {}", path), sysError("rename", errno));
    }
    throw Error::wrap(fmt::format("history: set aside {}", path), sysError("rename", EEXIST));
}

// The side file's record. One that is no record of ours would stop every
// read and write of the target's history until removed by hand: it is set
// aside with a warning and the history goes on without it. That takes the
// directory's lock exclusively: lockFd holds it, shared unless `exclusive`,
// and is left exclusive then.
std::optional<Pending> takePending(const std::string& path, int lockFd, bool exclusive, const HistoryWarn& warn) {
    PendingFile f = examinePending(path);
    if (f.damage.empty()) return std::move(f.record);
    if (!exclusive) {
        // Not atomic: what another writer did in between is looked at anew.
        fs::lockDescriptor(lockFd, fs::join(path.substr(0, path.rfind('/') + 1), kLockFile), true);
        f = examinePending(path);
        if (f.damage.empty()) return std::move(f.record);
    }
    std::string aside = setAside(path);
    if (warn) warn(fmt::format("history: {}; set aside as {}", f.damage, aside));
    return std::nullopt;
}

// What a reader takes under the lock: the file, how much of it to read, and
// the entry standing apart. The file's bytes below the length never change
// (an append cuts back to no less), and a file replaced whole is renamed
// over, so the rest is read after the lock is let go.
struct Snapshot {
    UniqueFd fd;
    uint64_t length = UINT64_MAX;
    std::optional<HistoryEntry> pending;
};

Snapshot takeSnapshot(const std::string& dir, const std::string& path, const HistoryWarn& warn) {
    Snapshot snap;
    if (!fs::isDir(dir)) return snap;
    UniqueFd lock = withContext<Error>("history", [&] { return fs::lockFile(fs::join(dir, kLockFile), false); });
    std::optional<Pending> p = takePending(path + kPendingSuffix, lock.get(), false, warn);
    snap.fd = openHistory(path);
    if (p) {
        // A file removed or cut short since is read as it stands, with the
        // entry after it, as the next write folds it in (see foldPending).
        uint64_t have = snap.fd ? fileSize(snap.fd.get(), path) : 0;
        snap.length = std::min(have, p->base);
        snap.pending = std::move(p->entry);
    }
    return snap;
}

std::vector<HistoryEntry> readAll(const std::string& dir, const std::string& path, const HistoryWarn& warn) {
    std::vector<HistoryEntry> out;
    Snapshot snap = takeSnapshot(dir, path, warn);
    if (snap.fd) {
        HistoryReader reader(snap.fd.get(), path, snap.length);
        RawHistoryEntry raw;
        while (reader.next(raw)) out.push_back(std::move(raw.entry));
    }
    if (snap.pending) out.push_back(std::move(*snap.pending));
    return out;
}

// Makes the side file's entry part of the history file: cut back to its
// base, appended, synced, then the side file removed. Run again after a
// kill, it gives the same bytes. A file removed or cut below the base since
// (by hand) takes the entry after what it holds: the side file is first
// given that length as its base, so a kill meanwhile leaves it right.
void foldPending(const std::string& path, Pending p) {
    const std::string pendingPath = path + kPendingSuffix;
    std::string bytes = withContext<Error>("history: marshal", [&] { return encodeHistory({p.entry}); });
    auto rebase = [&](uint64_t length) {
        if (length >= p.base) return;
        p.base = length;
        withContext<Error>([&] { return fmt::format("history: write {}", pendingPath); },
                           [&] { fs::writeFileAtomic(pendingPath, encodePending(p), 0644); });
    };
    withContext<Error>([&] { return fmt::format("history: write {}", path); }, [&] {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd && errno == ENOENT) {
            rebase(0);
            fs::writeFileAtomic(path, bytes, 0644);
        } else {
            if (!fd) throw sysError("open", errno);
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) throw sysError("fstat", errno);
            if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
            rebase(static_cast<uint64_t>(st.st_size));
            if (p.base > 0) {
                char last = 0;
                if (::pread(fd.get(), &last, 1, static_cast<off_t>(p.base - 1)) != 1) throw sysError("read", errno);
                if (last != '\n') bytes.insert(0, "\n");
            }
            if (::ftruncate(fd.get(), static_cast<off_t>(p.base)) != 0) throw sysError("truncate", errno);
            if (::lseek(fd.get(), static_cast<off_t>(p.base), SEEK_SET) < 0) throw sysError("seek", errno);
            fs::writeAll(fd.get(), bytes, path);
            if (::fsync(fd.get()) != 0) throw sysError("fsync", errno);
        }
        if (::unlink(pendingPath.c_str()) != 0 && errno != ENOENT) throw pathError("unlink", pendingPath, errno);
    });
}

// The length an entry added now follows. A file in another layout than a
// block sequence (small: the reader takes no other beyond one entry's
// bound) is first written anew in this store's; only the file's start is
// read, so a file that does not start as a history is never added to.
uint64_t appendBase(const std::string& path) {
    UniqueFd fd = openHistory(path);
    if (!fd) return 0;
    HistoryReader reader(fd.get(), path);
    RawHistoryEntry raw;
    bool any = reader.next(raw, false);
    if (!reader.wholeLayout()) return fileSize(fd.get(), path);
    std::string bytes;
    for (; any; any = reader.next(raw, false)) bytes += raw.bytes;
    withContext<Error>([&] { return fmt::format("history: write {}", path); },
                       [&] { fs::writeFileAtomic(path, bytes, 0644); });
    return bytes.size();
}

bool isRunningRecordOf(const HistoryEntry& e, const HistoryEntry& of) {
    return e.ID == of.ID && e.Target == of.Target && e.Status == kHistoryRunning;
}

}  // namespace

std::string HistoryStore::historyFile(const std::string& target) const {
    return fs::join(dir_, safeTargetName(target) + ".yaml");
}

std::vector<HistoryEntry> HistoryStore::readEntries(const std::string& target) const {
    return readAll(dir_, historyFile(target), onWarning);
}

void HistoryStore::update(const std::string& target, const Change& change, const std::optional<HistoryEntry>& add,
                          bool addOnlyIfUnchanged) {
    std::string path = historyFile(target);
    // Every entry is read, and the changed ones made, before anything is
    // written: a file that cannot be read is never written back. The
    // entries that do not change keep their bytes.
    std::map<size_t, std::string> replaced;
    {
        UniqueFd fd = openHistory(path);
        if (fd) {
            HistoryReader reader(fd.get(), path);
            RawHistoryEntry raw;
            for (size_t i = 0; reader.next(raw); ++i) {
                if (change && change(raw.entry)) {
                    replaced[i] = withContext<Error>("history: marshal", [&] { return encodeHistory({raw.entry}); });
                }
            }
        }
    }
    std::string added;
    if (add && !(addOnlyIfUnchanged && !replaced.empty())) {
        added = withContext<Error>("history: marshal", [&] { return encodeHistory({*add}); });
    }
    if (replaced.empty() && added.empty()) return;
    withContext<Error>([&] { return fmt::format("history: write {}", path); }, [&] {
        fs::writeFileAtomic(path, 0644, [&](const std::function<void(std::string_view)>& put) {
            UniqueFd fd = openHistory(path);
            if (fd) {
                HistoryReader reader(fd.get(), path);
                RawHistoryEntry raw;
                // The file is as the first pass read it (the lock): its
                // entries are copied, not parsed again.
                for (size_t i = 0; reader.next(raw, false); ++i) {
                    if (i == 0) put(reader.header());
                    auto it = replaced.find(i);
                    put(it == replaced.end() ? raw.bytes : it->second);
                }
            }
            put(added);
        });
    });
}

void HistoryStore::write(const HistoryEntry& entry, bool replaceRunning) {
    std::lock_guard<std::mutex> guard(mu_);
    withContext<Error>("history: create dir", [&] { fs::mkdirAll(dir_, 0755); });
    UniqueFd lock = withContext<Error>("history", [&] { return fs::lockFile(fs::join(dir_, kLockFile)); });
    const std::string path = historyFile(entry.Target);
    const std::string pendingPath = path + kPendingSuffix;
    auto put = [&](const Pending& p) {
        withContext<Error>([&] { return fmt::format("history: write {}", pendingPath); },
                           [&] { fs::writeFileAtomic(pendingPath, encodePending(p), 0644); });
        if (p.entry.Status != kHistoryRunning) foldPending(path, p);
    };
    std::optional<Pending> pending = takePending(pendingPath, lock.get(), true, onWarning);
    if (pending && replaceRunning && isRunningRecordOf(pending->entry, entry)) {
        // The running record stands apart: only its own bytes are written.
        put(Pending{pending->base, entry});
        return;
    }
    if (pending) foldPending(path, *pending);
    if (replaceRunning) {
        // A running record in the file itself (left by a deploy that ran
        // beside another of a target sharing the file) is replaced there.
        bool found = false;
        update(
            entry.Target,
            [&](HistoryEntry& e) {
                if (!isRunningRecordOf(e, entry)) return false;
                e = entry;
                found = true;
                return true;
            },
            std::nullopt, false);
        if (found) return;
    }
    put(Pending{appendBase(path), entry});
}

void HistoryStore::Append(const HistoryEntry& entry) { write(entry, false); }

void HistoryStore::finish(const HistoryEntry& entry) { write(entry, true); }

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
    // A target whose first deploy still runs has only its side file.
    std::set<std::string> names;
    while (struct dirent* de = ::readdir(d.get())) {
        std::string name = de->d_name;
        if (text::endsWith(name, std::string(".yaml") + kPendingSuffix)) name.resize(name.size() - strlen(kPendingSuffix));
        if (text::endsWith(name, ".yaml")) names.insert(name);
    }
    for (const auto& name : names) {
        std::string path = fs::join(dir_, name);
        try {
            auto entries = readAll(dir_, path, onWarning);
            all.insert(all.end(), entries.begin(), entries.end());
        } catch (const std::exception&) {
            // An unreadable history file is left out of the merged list.
        }
    }
    sortNewestFirst(all);
    return all;
}

std::optional<HistoryEntry> HistoryStore::interrupted(const std::string& target) {
    std::lock_guard<std::mutex> guard(mu_);
    if (!fs::isDir(dir_)) return std::nullopt;
    UniqueFd lock = withContext<Error>("history", [&] { return fs::lockFile(fs::join(dir_, kLockFile), false); });
    std::optional<Pending> p = takePending(historyFile(target) + kPendingSuffix, lock.get(), false, onWarning);
    if (!p || p->entry.Status != kHistoryRunning) return std::nullopt;
    return std::move(p->entry);
}

UniqueFd lockDeployTarget(const std::string& dir, const std::string& target,
                          std::chrono::steady_clock::time_point deadline, const std::function<void()>& onWait) {
    std::string path = fs::join(dir, safeTargetName(target) + ".lock");
    withContext<Error>([&] { return "deploy lock " + path; }, [&] { fs::mkdirAll(dir, 0755); });
    UniqueFd fd = withContext<Error>("deploy", [&] { return lockUntil(path, deadline, false, onWait); });
    if (!fd) throw Error(fmt::format("deploy: another deploy of {} still held {} at the deadline", target, path));
    return fd;
}

}  // namespace zaro::deploy
