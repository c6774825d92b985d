#pragma once
// `logs` of one unit read from the journal in this process and printed as
// journalctl's short output prints it, instead of starting journalctl for a
// look at the last lines. libsystemd is loaded on first use. Whatever is not
// rendered here exactly as journalctl renders it (escape sequences and other
// control characters, text that is not UTF-8, links on a terminal, more than
// one boot, a unit name journalctl would rewrite, ...) is left to
// journalctl: the reader answers nullopt before printing anything and the
// caller runs journalctl with the same arguments.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zaro::procview {

// The fields of one journal entry that the short output reads; when a field
// comes more than once, its last value.
struct JournalFields {
    std::optional<std::string> message, priority, transport, hostname, identifier, comm, pid, syslogPid,
        sourceRealtime, configFile, documentation, messageId;
    uint64_t realtime = 0;  // the entry's own time, in microseconds
};

struct ShortStyle {
    bool color = false;  // priorities in colour and links, as on a terminal
    // With colour: whether the message catalog gives a MESSAGE_ID a
    // documentation link (journalctl shows it before the message); nullopt
    // when that cannot be told.
    std::function<std::optional<bool>(const std::string&)> catalogLink;
};

// What `journalctl -o short` prints for the entry: a line "Mon DD HH:MM:SS
// host ident[pid]: message", further lines of the message indented under
// its first, and nothing for an entry without a message. Nullopt for an
// entry journalctl renders by rules not followed here. Times are local,
// months named as in C.
std::optional<std::string> formatShort(const JournalFields& f, const ShortStyle& style);

// Whether journalctl takes the unit name as it is: a name with a known unit
// type, no escapes and no glob, neither a template nor a slice (whose
// journal holds its members' entries too).
bool plainJournalUnit(const std::string& unit);

// What `journalctl --no-pager -u <unit> -n <lines>` would print on standard
// output here, read in this process; nullopt when journalctl itself is to
// be run.
std::optional<std::string> journalTail(const std::string& unit, long long lines);

}  // namespace zaro::procview
