#include "procview/journal.h"

#include <locale.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string_view>
#include <type_traits>

#include "base/text.h"

extern char** environ;

namespace zaro::procview {

namespace {

// Longer header fields journalctl leaves out.
constexpr std::size_t kJournalFieldMax = 300;
// Output held before it is printed; a longer dump goes to journalctl.
constexpr std::size_t kJournalOutputMax = 8u << 20;
// 2^55 µs: beyond it a source time is not taken (journalctl's bound).
constexpr uint64_t kJournalRealtimeMax = uint64_t(1) << 55;

// systemd's printable text: UTF-8 of valid code points (no surrogates, no
// noncharacters) with no control character but tab and line feed. Stricter
// than systemd where it is loose (continuation bytes), never looser.
bool journalPrintable(std::string_view s) {
    while (!s.empty()) {
        text::Rune r = text::decodeRune(s);
        if (r.cp == 0xFFFD && r.size == 1) return false;
        char32_t c = r.cp;
        if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return false;
        if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
        s.remove_prefix(r.size);
    }
    return true;
}

// journalctl prints a header field only when it is short and printable.
bool journalShown(const std::optional<std::string>& field) {
    return field && field->size() < kJournalFieldMax && journalPrintable(*field);
}

// A shown header field that holds a tab or a line break is printed raw by
// journalctl; not followed here.
bool journalRaw(const std::string& field) { return field.find_first_of("\t\n") != std::string::npos; }

// The escape sequences journalctl puts around a message of each priority on
// a terminal: the colour, the highlight of an empty match, the colour again.
struct JournalColors {
    const char* on;
    const char* mark;
};
JournalColors journalColors(int priority) {
    if (priority <= 3) return {"\x1b[0;1;31m", "\x1b[0;1;39m"};
    if (priority == 4) return {"\x1b[0;1;38;5;185m", "\x1b[0;1;39m"};
    if (priority == 5) return {"\x1b[0;1;39m", "\x1b[0;1;31m"};
    if (priority == 7) return {"\x1b[0;38;5;245m", "\x1b[0;1;31m"};
    return {"", ""};
}

// The time the entry is shown at: the source's own when it is a plain
// decimal in range, else the journal's.
std::optional<uint64_t> journalShownTime(const JournalFields& f) {
    if (!f.sourceRealtime) return f.realtime;
    const std::string& s = *f.sourceRealtime;
    if (s.empty() || s.size() > 19 || s[0] == '0' || s.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    uint64_t v = std::strtoull(s.c_str(), nullptr, 10);
    if (v >= kJournalRealtimeMax) return std::nullopt;
    return v;
}

// Field name and value of one entry's datum, into the fields the output reads.
void journalTake(JournalFields& f, std::string_view datum) {
    struct Slot {
        std::string_view name;
        std::optional<std::string> JournalFields::*field;
    };
    static const Slot kSlots[] = {
        {"MESSAGE=", &JournalFields::message},
        {"PRIORITY=", &JournalFields::priority},
        {"_TRANSPORT=", &JournalFields::transport},
        {"_HOSTNAME=", &JournalFields::hostname},
        {"SYSLOG_IDENTIFIER=", &JournalFields::identifier},
        {"_COMM=", &JournalFields::comm},
        {"_PID=", &JournalFields::pid},
        {"SYSLOG_PID=", &JournalFields::syslogPid},
        {"_SOURCE_REALTIME_TIMESTAMP=", &JournalFields::sourceRealtime},
        {"CONFIG_FILE=", &JournalFields::configFile},
        {"DOCUMENTATION=", &JournalFields::documentation},
        {"MESSAGE_ID=", &JournalFields::messageId},
    };
    for (const auto& slot : kSlots) {
        if (datum.substr(0, slot.name.size()) == slot.name) {
            f.*slot.field = std::string(datum.substr(slot.name.size()));
            return;
        }
    }
}

// Whether a locale names the months as C does.
bool journalMonthsAsC(locale_t loc) {
    for (int m = 0; m < 12; ++m) {
        struct tm tm {};
        tm.tm_mon = m;
        char ours[64], c[64];
        if (strftime_l(ours, sizeof ours, "%b", &tm, loc) == 0) return false;
        if (strftime(c, sizeof c, "%b", &tm) == 0) return false;
        if (std::strcmp(ours, c) != 0) return false;
    }
    return true;
}

// journalctl's colours: on a terminal (output and errors alike) whose TERM
// is set and not "dumb", unless NO_COLOR is set.
bool journalColorOn() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDOUT_FILENO) && ::isatty(STDERR_FILENO) && term && std::strcmp(term, "dumb") != 0 &&
           !std::getenv("NO_COLOR");
}

// journalctl reads settings of its own from SYSTEMD_* variables (colours,
// links, its log level).
bool journalTuned() {
    for (char** e = environ; e && *e; ++e)
        if (std::strncmp(*e, "SYSTEMD_", 8) == 0) return true;
    return false;
}

// Whether the catalog has a documentation link for a message id: ids of
// 32 hex digits alone (journalctl complains of others), its entry looked up
// once per id.
std::optional<bool> journalCatalogLink(const std::string& id) {
    static std::map<std::string, std::optional<bool>> known;
    auto it = known.find(id);
    if (it != known.end()) return it->second;
    std::optional<bool> link;
    sd_id128_t parsed{};
    if (id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos &&
        sd_id128_from_string(id.c_str(), &parsed) >= 0) {
        char* entry = nullptr;
        int r = sd_journal_get_catalog_for_message_id(parsed, &entry);
        if (r == -ENOENT) {
            link = false;
        } else if (r >= 0 && entry) {
            link = false;
            for (const auto& line : text::lines(entry))
                if (text::startsWith(text::toLower(line), "documentation:")) link = true;
        }
        std::free(entry);
    }
    known[id] = link;
    return link;
}

struct JournalCloser {
    void operator()(sd_journal* j) const { sd_journal_close(j); }
};
struct LocaleFree {
    void operator()(locale_t l) const { freelocale(l); }
};

// journalctl's matches for one unit: its own entries, its core dumps, what
// systemd and privileged daemons said about it.
bool journalMatchUnit(sd_journal* j, const std::string& unit) {
    std::string own = "_SYSTEMD_UNIT=" + unit, dump = "COREDUMP_UNIT=" + unit, about = "UNIT=" + unit,
                object = "OBJECT_SYSTEMD_UNIT=" + unit;
    auto match = [j](const std::string& m) { return sd_journal_add_match(j, m.data(), m.size()) >= 0; };
    return match(own) && sd_journal_add_disjunction(j) >= 0 &&
           match("MESSAGE_ID=fc2e22bc6ee647b6b90729ab34a250b1") && match("_UID=0") && match(dump) &&
           sd_journal_add_disjunction(j) >= 0 && match("_PID=1") && match(about) &&
           sd_journal_add_disjunction(j) >= 0 && match("_UID=0") && match(object) &&
           sd_journal_add_disjunction(j) >= 0 && sd_journal_add_conjunction(j) >= 0;
}

std::optional<std::string> readJournalTail(const std::string& unit, long long lines) {
    // journalctl names the months in the user's locale.
    std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleFree> user(newlocale(LC_ALL_MASK, "", locale_t(nullptr)));
    if (user && !journalMonthsAsC(user.get())) return std::nullopt;
    ShortStyle style{journalColorOn(), journalCatalogLink};
    tzset();

    sd_journal* opened = nullptr;
    if (sd_journal_open(&opened, SD_JOURNAL_LOCAL_ONLY) < 0) return std::nullopt;
    std::unique_ptr<sd_journal, JournalCloser> j(opened);
    if (!journalMatchUnit(j.get(), unit) || sd_journal_set_data_threshold(j.get(), 0) < 0) return std::nullopt;
    if (sd_journal_seek_tail(j.get()) < 0) return std::nullopt;
    // No entry at all: journalctl says so in its own words.
    if (sd_journal_previous_skip(j.get(), static_cast<uint64_t>(lines)) <= 0) return std::nullopt;

    std::string out;
    sd_id128_t boot{};
    for (long long shown = 0; shown < lines; ++shown) {
        if (shown > 0) {
            int r = sd_journal_next(j.get());
            if (r < 0) return std::nullopt;
            if (r == 0) break;
        }
        // Entries of another boot come under a line of journalctl's that is not followed here.
        sd_id128_t entryBoot{};
        if (sd_journal_get_monotonic_usec(j.get(), nullptr, &entryBoot) < 0) return std::nullopt;
        if (shown == 0) boot = entryBoot;
        else if (std::memcmp(&boot, &entryBoot, sizeof boot) != 0) return std::nullopt;

        JournalFields f;
        if (sd_journal_get_realtime_usec(j.get(), &f.realtime) < 0) return std::nullopt;
        sd_journal_restart_data(j.get());
        const void* data = nullptr;
        size_t len = 0;
        int r;
        while ((r = sd_journal_enumerate_data(j.get(), &data, &len)) > 0) {
            if (len > kJournalOutputMax) return std::nullopt;  // more than would be held
            journalTake(f, std::string_view(static_cast<const char*>(data), len));
        }
        if (r < 0) return std::nullopt;
        auto text = formatShort(f, style);
        if (!text) return std::nullopt;
        out += *text;
        if (out.size() > kJournalOutputMax) return std::nullopt;
    }
    return out;
}

}  // namespace

std::optional<std::string> formatShort(const JournalFields& f, const ShortStyle& style) {
    if (!f.message) return std::string();
    if (style.color) {
        if (f.configFile || f.documentation || f.transport == "audit") return std::nullopt;
        if (f.messageId) {
            std::optional<bool> link = style.catalogLink ? style.catalogLink(*f.messageId) : std::nullopt;
            if (!link || *link) return std::nullopt;
        }
    }
    if (!journalPrintable(*f.message)) return std::nullopt;

    auto at = journalShownTime(f);
    if (!at) return std::nullopt;
    time_t sec = static_cast<time_t>(*at / 1000000);
    struct tm tm {};
    char stamp[64];
    if (!localtime_r(&sec, &tm) || tm.tm_year + 1900 > 9999) return std::nullopt;
    std::size_t n = strftime(stamp, sizeof stamp, "%b %d %H:%M:%S", &tm);
    if (n == 0) return std::nullopt;

    std::string head(stamp, n);
    if (journalShown(f.hostname)) {
        if (journalRaw(*f.hostname)) return std::nullopt;
        head += " " + *f.hostname;
    }
    const std::optional<std::string>* ident = journalShown(f.identifier) ? &f.identifier
                                              : journalShown(f.comm)      ? &f.comm
                                                                          : nullptr;
    if (!ident || journalRaw(**ident)) return std::nullopt;
    head += " " + **ident;
    const std::optional<std::string>* pid = journalShown(f.pid)         ? &f.pid
                                            : journalShown(f.syslogPid) ? &f.syslogPid
                                                                        : nullptr;
    if (pid) {
        if (journalRaw(**pid)) return std::nullopt;
        head += "[" + **pid + "]";
    }
    head += ": ";

    const std::string& msg = *f.message;
    if (msg.empty()) return head + "\n";
    int priority = 6;
    if (f.priority && f.priority->size() == 1 && (*f.priority)[0] >= '0' && (*f.priority)[0] <= '7')
        priority = (*f.priority)[0] - '0';
    JournalColors colors = style.color ? journalColors(priority) : JournalColors{"", ""};
    const char* off = *colors.on ? "\x1b[0m" : "";

    std::string out = head;
    std::size_t pos = 0;
    for (bool first = true; pos < msg.size(); first = false) {
        std::size_t end = std::min(msg.find('\n', pos), msg.size());
        std::string line = msg.substr(pos, end - pos);
        // A tab becomes eight blanks.
        for (std::size_t t = line.find('\t'); t != std::string::npos; t = line.find('\t', t + 8))
            line.replace(t, 1, 8, ' ');
        if (first) {
            out += colors.on;
            out += colors.mark;
        } else {
            out.append(head.size(), ' ');
        }
        out += colors.on;
        out += line;
        out += off;
        out += '\n';
        pos = end + 1;
    }
    return out;
}

bool plainJournalUnit(const std::string& unit) {
    static constexpr std::string_view kTypes[] = {".service", ".socket", ".target", ".device", ".mount",
                                                  ".automount", ".swap", ".timer", ".path", ".scope"};
    if (unit.empty() || unit.size() >= 256 || unit[0] == '.' || unit[0] == '-') return false;
    if (unit.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:_.@-") !=
            std::string::npos ||
        unit.find("..") != std::string::npos)
        return false;
    std::size_t dot = unit.rfind('.');
    if (dot == std::string::npos) return false;
    bool typed = false;
    for (auto t : kTypes) typed = typed || std::string_view(unit).substr(dot) == t;
    if (!typed) return false;
    std::size_t at = unit.find('@');
    if (at == std::string::npos) return dot > 0;
    // A template instance: one "@", a prefix and an instance.
    return at > 0 && at + 1 < dot && unit.find('@', at + 1) == std::string::npos;
}

std::optional<std::string> journalTail(const std::string& unit, long long lines) {
    // Another user sees part of the journal and journalctl tells why.
    if (lines <= 0 || ::geteuid() != 0 || !plainJournalUnit(unit) || journalTuned()) return std::nullopt;
    try {
        return readJournalTail(unit, lines);
    } catch (const std::exception&) {
        return std::nullopt;  // libsystemd cannot be loaded
    }
}

}  // namespace zaro::procview
