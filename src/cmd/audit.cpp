// audit search|tail|verify|stats|export: reading the audit log.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "audit/audit.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/outfile.h"
#include "base/json.h"
#include "base/text.h"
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
// rows, with no string made per cell: a cell goes into the table's buffer
// as it is when it is printable ASCII, the usual case, and through
// searchRow's escaping otherwise. The columns are as wide as their widest
// cell, so the rows are held, rendered, until every match has been seen; past
// kHeldBytes the rest are read again from the first match not held.
class SearchTable {
public:
    static constexpr size_t kHeldBytes = 32 << 20;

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

    // A match of the first pass: measured, and held while there is room.
    void add(const audit::EntryView& e, uint64_t at) {
        row_.clear();
        render(e, row_, [&](size_t j, size_t width) { widths_[j] = std::max(widths_[j], width); });
        if (!full_ && heldBytes_ + row_.size() <= kHeldBytes) {
            // In blocks, each reserved once: memory grows with the rows, never copied.
            if (held_.empty() || held_.back().size() + row_.size() > held_.back().capacity())
                held_.emplace_back().reserve(std::max<size_t>(row_.size(), 1 << 20));
            held_.back() += row_;
            heldBytes_ += row_.size();
            ++heldRows_;
        } else if (!full_) {
            full_ = true;
            resumeAt_ = at;
        }
        ++rows_;
    }
    int64_t rows() const { return rows_; }

    // Prints the heading and the rows held; the rows not held are handed
    // to print by the caller, read again from resumeAt on.
    void printHeld() {
        for (size_t j = 0; j < heading_.size(); ++j) cell(heading_[j], j, heading_.size(), headingWidths_[j]);
        out_ += '\n';
        for (const std::string& block : held_) {
            std::string_view rest = block;
            while (!rest.empty()) {
                for (size_t j = 0; j < searchHeaders().size(); ++j) {
                    size_t end = rest.find(j + 1 < searchHeaders().size() ? '\t' : '\n');
                    std::string_view text = rest.substr(0, end);
                    rest.remove_prefix(end + 1);
                    cell(text, j, searchHeaders().size(), shownWidth(text));
                }
                lineDone();
            }
        }
    }
    int64_t rowsLeft() const { return rows_ - heldRows_; }
    uint64_t resumeAt() const { return resumeAt_; }
    void print(const audit::EntryView& e) {
        row_.clear();
        std::array<size_t, 6> widths{};
        render(e, row_, [&](size_t j, size_t width) { widths[j] = width; });
        std::string_view rest = row_;
        for (size_t j = 0; j < searchHeaders().size(); ++j) {
            size_t end = rest.find(j + 1 < searchHeaders().size() ? '\t' : '\n');
            cell(rest.substr(0, end), j, searchHeaders().size(), widths[j]);
            rest.remove_prefix(end + 1);
        }
        lineDone();
    }
    void finish() {
        cli::writeData(out_);
        out_.clear();
    }

private:
    bool colour_;
    std::vector<std::string> heading_;
    std::vector<size_t> headingWidths_, widths_;
    std::vector<std::string> held_;
    size_t heldBytes_ = 0;
    std::string row_, out_, scratch_;
    bool full_ = false;
    int64_t rows_ = 0, heldRows_ = 0;
    uint64_t resumeAt_ = 0;

    // A held cell's room on the terminal.
    static size_t shownWidth(std::string_view t) {
        return cli::plainTextPrefix(t) == t.size() ? t.size() : text::visibleWidth(t);
    }
    // Cell j of n, padded to its column's width plus two unless it is the last.
    void cell(std::string_view t, size_t j, size_t n, size_t width) {
        out_ += t;
        if (j + 1 < n && widths_[j] + 2 > width) out_.append(widths_[j] + 2 - width, ' ');
    }
    void lineDone() {
        out_ += '\n';
        if (out_.size() >= (1 << 16)) finish();
    }
    // A cell as the terminal gets it, after `to`; returns the room it takes.
    size_t shown(std::string& to, std::string_view t, bool logText) {
        if (cli::plainTextPrefix(t) == t.size()) {
            to += t;
            return t.size();
        }
        scratch_ = cli::terminalText(logText ? auditEscape(std::string(t)) : std::string(t));
        to += scratch_;
        return text::visibleWidth(scratch_);
    }
    // searchRow's cells of e, separated by tabs and ended by a line feed
    // (the cells hold neither); width(j, w) gets each cell's room.
    template <typename Width>
    void render(const audit::EntryView& e, std::string& to, Width&& width) {
        width(0, shown(to, audit::formatTimestamp(std::string(e.timestamp)), true));
        to += '\t';
        width(1, shown(to, e.user, true));
        to += '\t';
        width(2, shown(to, e.action, true));
        to += '\t';
        width(3, e.resource.empty() ? shown(to, "-", false) : shown(to, e.resource, true));
        to += '\t';
        if (e.result == "success" || e.result == "failure") {
            if (colour_) to += e.result == "success" ? "\x1b[32m" : "\x1b[31m";
            to += e.result;
            if (colour_) to += "\x1b[0m";
            width(4, e.result.size());
        } else {
            width(4, shown(to, cli::ColorStatus(auditEscape(std::string(e.result))).shown(), false));
        }
        to += '\t';
        std::string_view command = e.command;
        if (command.size() <= 50) {
            width(5, shown(to, command, true));
        } else if (cli::plainTextPrefix(command.substr(0, 47)) == 47) {
            to.append(command.substr(0, 47)).append("...");
            width(5, 50);
        } else {
            width(5, shown(to, std::string(command.substr(0, 47)) + "...", true));
        }
        to += '\n';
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
    // measures and holds what it can, a second prints the matches not held
    // (the log only grows, so the matches from the first not held on are
    // the ones measured).
    SearchTable table(cli::colourOn());
    audit::eachMatchView("", f, 0, [&](const audit::EntryView& e, uint64_t at) { table.add(e, at); });
    if (table.rows() == 0) {
        cli::print("No matching audit entries found.\n");
        return;
    }
    table.printHeld();
    if (table.rowsLeft() > 0) {
        audit::Filter again = f;
        again.limit = table.rowsLeft();
        audit::eachMatchView("", again, table.resumeAt(), [&](const audit::EntryView& e, uint64_t) { table.print(e); });
    }
    table.finish();
    cli::print("\n  {} entries shown (limit: {})\n", table.rows(), f.limit);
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
