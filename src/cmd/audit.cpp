// audit search|tail|verify|stats|export: reading the audit log.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "audit/audit.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/outfile.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/yaml.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"

namespace zaro::cmd {

namespace {

// Text from the log as the terminal may show it; plain text, the usual
// case, passes through unchanged.
std::string auditEscape(std::string t) {
    if (cli::plainTextPrefix(t) == t.size()) return t;
    return text::escapeControls(t);
}

std::optional<time::Time> timeFlag(const std::string& v, const char* name) {
    if (v.empty()) return std::nullopt;
    return withContext<Error>([&] { return std::string("invalid --") + name; }, [&] {
        return audit::parseDuration(v, time::now());
    });
}

// An entry as a row of the search table; every text of it comes from the
// log and is escaped before it is coloured.
cli::Row searchRow(const audit::Entry& e) {
    std::string shown = auditEscape(e.result);
    cli::Styled result = e.result == "success"   ? cli::Green(shown)
                         : e.result == "failure" ? cli::Red(shown)
                                                 : cli::ColorStatus(shown);
    std::string_view command = e.command;
    return {auditEscape(audit::formatTimestamp(e.timestamp)), auditEscape(e.user), auditEscape(e.action),
            e.resource.empty() ? "-" : auditEscape(e.resource), std::move(result),
            auditEscape(command.size() > 50 ? std::string(command.substr(0, 47)) + "..." : std::string(command))};
}

// Made on first use, as every table of the program is, so no command pays for
// it at start-up.
const std::vector<std::string>& searchHeaders() {
    static const std::vector<std::string> kHeaders = {"TIMESTAMP", "USER", "ACTION", "RESOURCE", "RESULT", "COMMAND"};
    return kHeaders;
}

// The search table in text form, the bytes PrintTable gives for searchRow's
// rows, with no string made per cell: a cell goes out as it stands in the
// log when it is printable ASCII, the usual case, and through searchRow's
// escaping otherwise. The columns are as wide as their widest cell, so a
// first pass measures every match and a second prints them; a few matches
// (kHeldBytes of cells) are held from the first pass instead, sparing the
// second read. Memory stays flat in the rows.
class SearchTable {
public:
    explicit SearchTable(bool colour) : colour_(colour) {
        // The heading as PrintTable splits it, bold codes and all.
        std::string heading = text::join(searchHeaders(), "\t");
        if (colour) heading = "\x1b[1m" + heading + "\x1b[0m";
        for (std::string& cell : text::split(heading, "\t")) {
            headingWidths_.push_back(text::visibleWidth(cell));
            heading_.push_back(std::move(cell));
        }
        widths_ = headingWidths_;
    }

    static constexpr size_t kHeldBytes = 1 << 20;

    // A match of the first pass: its cells' widths are kept, and its cells
    // too while they fit in kHeldBytes.
    void measure(const audit::EntryView& e) {
        std::array<uint32_t, kColumns> row{};
        cells(e, [&](size_t j, std::string_view text, size_t width) {
            widths_[j] = std::max(widths_[j], width);
            if (!holding_) return;
            row[j] = static_cast<uint32_t>(width);
            held_.append(text).push_back(j + 1 < kColumns ? '\t' : '\n');
        });
        ++measured_;
        if (!holding_) return;
        heldWidths_.push_back(row);
        if (held_.size() + heldWidths_.size() * sizeof row > kHeldBytes) {
            holding_ = false;
            std::string().swap(held_);
            std::vector<std::array<uint32_t, kColumns>>().swap(heldWidths_);
        }
    }
    int64_t measured() const { return measured_; }
    // Every match measured is held: printHeld prints them, no second pass needed.
    bool holdsAll() const { return holding_; }
    void printHeld() {
        std::string_view rest = held_;
        for (const auto& row : heldWidths_) {
            for (size_t j = 0; j < kColumns; ++j) {
                size_t end = rest.find(j + 1 < kColumns ? '\t' : '\n');
                cell(rest.substr(0, end), j, kColumns, row[j]);
                rest.remove_prefix(end + 1);
            }
            lineDone();
        }
    }

    void printHeading() {
        for (size_t j = 0; j < heading_.size(); ++j) cell(heading_[j], j, heading_.size(), headingWidths_[j]);
        out_ += '\n';
    }
    // A match of the second pass, in the same order as measured.
    void print(const audit::EntryView& e) {
        cells(e, [&](size_t j, std::string_view text, size_t width) { cell(text, j, kColumns, width); });
        lineDone();
    }
    int64_t printed() const { return printed_; }
    void finish() {
        cli::writeData(out_);
        out_.clear();
    }

private:
    static constexpr size_t kColumns = 6;
    bool colour_;
    std::vector<std::string> heading_;
    std::vector<size_t> headingWidths_, widths_;
    std::string out_;
    std::array<std::string, kColumns> escaped_;  // a cell that is not plain, as the terminal gets it
    std::array<char, 19> stamp_{};
    int64_t measured_ = 0, printed_ = 0;

    std::string held_;  // the held rows' cells, each ended by a tab or a line feed
    std::vector<std::array<uint32_t, kColumns>> heldWidths_;
    bool holding_ = true;

    void lineDone() {
        out_ += '\n';
        if (out_.size() >= (1 << 16)) finish();
        ++printed_;
    }
    // Cell j of n, padded to its column's width plus two unless it is the last.
    void cell(std::string_view t, size_t j, size_t n, size_t width) {
        out_ += t;
        if (j + 1 < n && widths_[j] + 2 > width) out_.append(widths_[j] + 2 - width, ' ');
    }
    // Cell j as the terminal gets it, and the room it takes: the text itself
    // when it is plain, else its escaped form held in escaped_[j].
    std::pair<std::string_view, size_t> shown(size_t j, std::string_view t, bool logText) {
        if (cli::plainTextPrefix(t) == t.size()) return {t, t.size()};
        escaped_[j] = cli::terminalText(logText ? auditEscape(std::string(t)) : std::string(t));
        return {escaped_[j], text::visibleWidth(escaped_[j])};
    }
    // searchRow's cells of e in order: fn(j, text, width) for each.
    template <typename Fn>
    void cells(const audit::EntryView& e, Fn&& fn) {
        auto give = [&](size_t j, std::pair<std::string_view, size_t> c) { fn(j, c.first, c.second); };
        std::string_view ts = e.timestamp;
        if (time::tryParseRFC3339(ts)) {
            // formatTimestamp's form, made without a string.
            std::copy_n(ts.data(), stamp_.size(), stamp_.data());
            stamp_[10] = ' ';
            ts = std::string_view(stamp_.data(), stamp_.size());
        }
        give(0, shown(0, ts, true));
        give(1, shown(1, e.user, true));
        give(2, shown(2, e.action, true));
        give(3, e.resource.empty() ? shown(3, "-", false) : shown(3, e.resource, true));
        if (e.result == "success" || e.result == "failure") {
            std::string_view coloured = e.result == "success" ? "\x1b[32msuccess\x1b[0m" : "\x1b[31mfailure\x1b[0m";
            fn(4, colour_ ? coloured : e.result, e.result.size());
        } else {
            // The program's own colour around the escaped text goes out as it
            // is, and takes no room, as in PrintTable.
            escaped_[4] = cli::ColorStatus(auditEscape(std::string(e.result))).shown();
            fn(4, escaped_[4], cli::plainTextPrefix(escaped_[4]) == escaped_[4].size() ? escaped_[4].size()
                                                                                      : text::visibleWidth(escaped_[4]));
        }
        std::string_view command = e.command;
        if (command.size() <= 50) {
            give(5, shown(5, command, true));
        } else if (cli::plainTextPrefix(command.substr(0, 47)) == 47) {
            escaped_[5].assign(command.substr(0, 47)).append("...");
            fn(5, escaped_[5], 50);
        } else {
            give(5, shown(5, std::string(command.substr(0, 47)) + "...", true));
        }
    }
};

void searchRun(const cli::Context& ctx) {
    audit::Filter f;
    f.user = ctx.str("user");
    f.action = ctx.str("action");
    f.resource = ctx.str("resource");
    f.result = ctx.str("result");
    f.since = timeFlag(ctx.str("since"), "since");
    f.until = timeFlag(ctx.str("until"), "until");
    f.limit = ctx.integer("limit");
    const std::string& format = cli::globals().outputFormat;
    // Nothing is held but what one entry needs: the matches go out as they
    // are read, in the forms PrintJSON and PrintTable give a whole list.
    int64_t shown = 0;
    std::string buf;
    auto flush = [&](size_t over) {
        if (buf.size() < over) return;
        cli::writeData(buf);
        buf.clear();
    };
    if (format == "json") {
        std::optional<json::BlockWriter> list;
        audit::eachMatch("", f, [&](const audit::Entry& e) {
            if (!list) list.emplace(buf, 2, 0, '[');
            list->item();
            json::appendDump(buf, e.toValue(), 2, 1);
            ++shown;
            flush(1 << 16);
        });
        if (!list) {
            cli::print("No matching audit entries found.\n");
            return;
        }
        list->close();
        buf += '\n';
        flush(0);
        cli::out().flush();
        return;
    }
    if (format == "yaml") {
        // A list's items are its one-item lists, one after another.
        audit::eachMatch("", f, [&](const audit::Entry& e) {
            cli::Row row = searchRow(e);
            std::map<std::string, std::string> fields;
            for (size_t j = 0; j < searchHeaders().size(); ++j) fields[text::toLower(searchHeaders()[j])] = row[j].text();
            Value one = Value::array();
            one.push_back(Value::sortedObject(fields));
            buf += yaml::emit(one, 2);
            ++shown;
            flush(1 << 16);
        });
        if (shown == 0) {
            cli::print("No matching audit entries found.\n");
            return;
        }
        flush(0);
        cli::out().flush();
        return;
    }
    // The table's columns are as wide as their widest cell: a first pass
    // measures the matches, a second prints them (unless the first held
    // them all), from the first match on and no further than the number
    // measured. Both read one open log, so a rotation between them changes
    // nothing; a log rewritten in place that moves the matches fails.
    SearchTable table(cli::colourOn());
    audit::Log log;
    uint64_t first = 0, placed = 0, placedAgain = 0;
    auto place = [](uint64_t& sum, uint64_t at) { sum = (sum ^ at) * 0x100000001b3ULL; };
    audit::eachMatchView(log, f, 0, [&](const audit::EntryView& e, uint64_t at) {
        if (table.measured() == 0) first = at;
        place(placed, at);
        table.measure(e);
    });
    if (table.measured() == 0) {
        cli::print("No matching audit entries found.\n");
        return;
    }
    table.printHeading();
    if (table.holdsAll()) {
        table.printHeld();
    } else {
        audit::Filter again = f;
        again.limit = table.measured();
        audit::eachMatchView(log, again, first, [&](const audit::EntryView& e, uint64_t at) {
            place(placedAgain, at);
            table.print(e);
        });
        if (table.printed() != table.measured() || placedAgain != placed)
            throw Error("audit: the log changed while it was read");
    }
    table.finish();
    cli::print("\n  {} entries shown (limit: {})\n", table.printed(), f.limit);
}

void tailRun(const cli::Context& ctx) {
    int64_t n = ctx.integer("lines");
    if (ctx.boolean("follow")) {
        cli::print("⚡ Following audit log (Ctrl+C to stop)...\n\n");
        auto r = audit::followLog(n);
        if (!r.ok()) throw Error(*r.error);
        return;
    }
    // The log's texts reach the terminal with their controls escaped.
    auto esc = auditEscape;
    auto entries = audit::Tail("", n);
    if (entries.empty()) {
        cli::print("No audit entries found.\n");
        return;
    }
    for (const auto& e : entries) {
        cli::Styled mark = e.result == "failure" ? cli::Red("✗") : cli::Green("✓");
        cli::print("  {} {}  {}  {}  {}\n", mark, cli::Dim(esc(audit::formatTimestamp(e.timestamp))),
                   text::padRight(esc(e.user), 12), text::padRight(esc(e.action), 20), esc(e.command));
    }
}

void auditVerifyRun(const cli::Context& ctx) {
    std::string key;
    const std::string& keyPath = ctx.str("key");
    if (!keyPath.empty()) {
        key = withContext<Error>("failed to read HMAC key", [&] {
            return fs::readFileCapped(keyPath, fs::kMaxConfigFile);
        });
    } else if (const char* k = std::getenv("ZARO_AUDIT_HMAC_KEY"); k && *k) {
        key = k;
    } else {
        throw Error("HMAC key required: use --key <path> or set ZARO_AUDIT_HMAC_KEY");
    }
    cli::print("⚡ Verifying audit log integrity...\n\n");
    auto c = audit::Verify("", key);
    cli::print("  Total entries:    {}\n", c.total);
    cli::print("  Valid signatures: {}\n", cli::Green(std::to_string(c.valid)));
    if (c.tampered == 0) cli::print("  Tampered entries: {}\n", c.tampered);
    else cli::print("  TAMPERED entries: {}\n", cli::Red(std::to_string(c.tampered)));
    if (c.unsigned_ == 0) cli::print("  Unsigned entries: {}\n", c.unsigned_);
    else cli::print("  Unsigned entries: {}\n", cli::Yellow(std::to_string(c.unsigned_)));
    if (c.unreadable == 0) cli::print("  Unreadable lines: {}\n\n", c.unreadable);
    else cli::print("  Unreadable lines: {}\n\n", cli::Red(std::to_string(c.unreadable)));
    if (c.tampered > 0) {
        cli::print("  {} AUDIT LOG INTEGRITY COMPROMISED — {} entries may have been tampered with\n", cli::Red("⚠"),
                   c.tampered);
        throw Error("audit log integrity check failed");
    }
    // A stripped signature or a damaged line is how tampering hides: only a
    // log whose every line is a signed, valid entry passes.
    if (c.unsigned_ > 0 || c.unreadable > 0) {
        cli::print("  {} Audit log integrity NOT verified — {} unsigned entries, {} unreadable lines\n",
                   cli::Yellow("⚠"), c.unsigned_, c.unreadable);
        throw Error("audit log integrity check failed");
    }
    cli::print("  {} Audit log integrity verified\n", cli::Green("✓"));
}

void statsRun() {
    auto s = audit::collectStats("");
    if (s.total == 0) {
        cli::print("No audit entries found.\n");
        return;
    }
    auto byCount = [](const std::map<std::string, int64_t>& m) {
        std::vector<std::pair<std::string, int64_t>> v(m.begin(), m.end());
        std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        return v;
    };
    // Names and times come from the log: printed with terminal controls escaped.
    auto esc = auditEscape;
    cli::print("{}\n{}\n\n", cli::Bold("⚡ Audit Log Statistics"), cli::ruleLine(50));
    cli::print("  Total entries:  {}\n", s.total);
    cli::print("  Date range:     {} → {}\n", esc(audit::formatTimestamp(s.first)),
               esc(audit::formatTimestamp(s.last)));
    cli::print("  Successes:      {}\n", cli::Green(std::to_string(s.successes)));
    cli::print("  Failures:       {}\n\n", cli::Red(std::to_string(s.failures)));
    cli::print("  Top Users:\n");
    for (const auto& [u, n] : byCount(s.users)) cli::print("    {} {} actions\n", text::padRight(esc(u), 20), n);
    cli::print("\n  Top Actions:\n");
    for (const auto& [a, n] : byCount(s.actions)) cli::print("    {} {} times\n", text::padRight(esc(a), 30), n);
}

void auditExportRun(const cli::Context& ctx) {
    const std::string& out = ctx.str("output");
    if (out.empty()) throw Error("--output is required");
    audit::Filter f;
    f.user = ctx.str("user");
    f.action = ctx.str("action");
    f.since = timeFlag(ctx.str("since"), "since");
    Value filters = Value::object()
                        .append("action", ctx.str("action"))
                        .append("since", ctx.str("since"))
                        .append("user", ctx.str("user"));
    // A failure to read the log is reported as it stands, one to write the
    // report as "write report: ..."; either leaves no report behind.
    int64_t total = 0;
    bool reading = false;
    try {
        // Made beside the name given and renamed in: a link planted there is refused.
        fs::OutputFile report(out, 0600);
        reading = true;
        total = audit::exportReport("", f, filters, [&](std::string_view data) {
            reading = false;
            report.write(data);
            reading = true;
        });
        reading = false;
        report.commit();
    } catch (const Error& e) {
        if (reading) throw;
        throw Error::wrap("write report", e);
    }
    cli::print("{} Exported {} audit entries to {}\n", cli::Green("✓"), total, out);
}

}  // namespace

void addAuditCommands(cli::Command& root) {
    auto& group = root.add({.use = "audit", .shortText = "Operational audit logging"});
    auto& search = group.add({.use = "search", .shortText = "Search audit log entries", .run = searchRun});
    search.flags().String("user", 0, "", "Filter by username");
    search.flags().String("action", 0, "", "Filter by action (e.g., deploy, container.create)");
    search.flags().String("resource", 0, "", "Filter by resource name");
    search.flags().String("result", 0, "", "Filter by result (success, failure)");
    search.flags().String("since", 0, "", "Show entries since (e.g., 24h, 7d, 30d)");
    search.flags().String("until", 0, "", "Show entries until");
    search.flags().Int("limit", 0, 100, "Maximum entries to return", cli::kNonNegative);

    auto& tail = group.add({.use = "tail", .shortText = "Show recent audit entries (or follow)", .run = tailRun});
    tail.flags().Bool("follow", 'f', false, "Follow audit log in real-time");
    tail.flags().Int("lines", 'n', 20, "Number of recent entries to show", cli::kNonNegative);

    auto& verify = group.add({.use = "verify", .shortText = "Verify audit log integrity", .run = auditVerifyRun});
    verify.flags().String("key", 0, "", "Path to HMAC key file");

    group.add({.use = "stats", .shortText = "Show audit log statistics", .run = [](cli::Context&) { statsRun(); }});

    auto& exp = group.add({.use = "export", .shortText = "Export audit data for compliance", .run = auditExportRun});
    exp.flags().String("output", 'O', "", "Output file (required)");
    exp.flags().String("since", 0, "", "Export entries since");
    exp.flags().String("user", 0, "", "Filter by username");
    exp.flags().String("action", 0, "", "Filter by action");
}

}  // namespace zaro::cmd
