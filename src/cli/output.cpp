#include "cli/output.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"
#include "cli/globals.h"

namespace zaro::cli {

namespace {

Styled wrap(terminal::Style style, const Styled& s) { return Styled::wrap(style, s, colourOn()); }

// A cell ready to print and the room it takes on the terminal.
struct OutputCell {
    std::string_view text;
    size_t width;
};

// The lines of a table, their cells laid out one after another: line i
// holds cells [starts[i], starts[i + 1]).
struct OutputGrid {
    std::vector<OutputCell> cells;
    std::vector<size_t> starts{0};

    size_t lineCount() const { return starts.size() - 1; }
    size_t cellCount(size_t line) const { return starts[line + 1] - starts[line]; }
    void endLine() { starts.push_back(cells.size()); }
};

// Where the aligned text goes: handed to sink in pieces when there is one,
// else kept whole in buf.
struct OutputWriter {
    std::string buf;
    std::FILE* sink = nullptr;

    void lineDone() {
        if (sink && buf.size() >= (1 << 16)) {
            terminal::write(sink, buf);
            buf.clear();
        }
    }
    void finish() {
        if (sink) {
            terminal::write(sink, buf);
            buf.clear();
        }
    }
};

// Column alignment as a tab-stop writer does it: a column's width holds for
// a block of consecutive lines that all have a cell in that column, and the
// last cell of a line is never padded. Widths are what the terminal shows:
// colour escape codes take no room.
void formatBlock(const OutputGrid& grid, std::vector<size_t>& widths, size_t line0, size_t line1, size_t column,
                 size_t padding, OutputWriter& out) {
    auto writeLines = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const OutputCell* line = grid.cells.data() + grid.starts[i];
            size_t n = grid.cellCount(i);
            for (size_t j = 0; j < n; ++j) {
                out.buf += line[j].text;
                if (j < widths.size() && widths[j] > line[j].width) out.buf.append(widths[j] - line[j].width, ' ');
            }
            out.buf += '\n';
            out.lineDone();
        }
    };
    for (size_t cur = line0; cur < line1; ++cur) {
        if (column + 1 >= grid.cellCount(cur)) continue;
        writeLines(line0, cur);
        line0 = cur;
        size_t width = 0;
        for (; cur < line1; ++cur) {
            if (column + 1 >= grid.cellCount(cur)) break;
            width = std::max(width, grid.cells[grid.starts[cur] + column].width + padding);
        }
        widths.push_back(width);
        formatBlock(grid, widths, line0, cur, column + 1, padding, out);
        widths.pop_back();
        line0 = cur;  // the line that ended the block has no cell here: skipping it is right
    }
    writeLines(line0, line1);
}

// Tab-separated lines (a "\r" before a line's end dropped) into grid; the
// cells are views of texts kept in `store`.
void outputSplitLines(std::string_view tabbed, std::deque<std::string>& store, OutputGrid& grid) {
    for (const std::string& line : text::lines(tabbed)) {
        for (auto& cell : text::split(line, "\t")) {
            store.push_back(std::move(cell));
            grid.cells.push_back({store.back(), text::visibleWidth(store.back())});
        }
        grid.endLine();
    }
}

// The room a cell takes on the terminal: its escaped text, colour codes
// taking none.
size_t cellWidth(const Styled& cell) {
    size_t width = 0;
    if (terminal::isPlain(cell.shown(), width)) return width;
    return text::visibleWidth(cell.shown());
}

std::map<std::string, std::string> rowObject(const std::vector<std::string>& headers, const Row& row) {
    std::map<std::string, std::string> m;
    // Colour is for the terminal: structured output takes the text as given.
    for (size_t j = 0; j < headers.size() && j < row.size(); ++j) m[text::toLower(headers[j])] = row[j].text();
    return m;
}

// rows after what grid holds, aligned, to standard output.
void printRows(OutputGrid& grid, const std::vector<Row>& rows, size_t padding) {
    for (const Row& row : rows) {
        if (row.empty()) grid.cells.push_back({std::string_view(), 0});
        for (const Styled& cell : row) grid.cells.push_back({cell.shown(), cellWidth(cell)});
        grid.endLine();
    }
    OutputWriter out;
    out.sink = stdout;
    std::vector<size_t> widths;
    formatBlock(grid, widths, 0, grid.lineCount(), 0, padding, out);
    out.finish();
}

}  // namespace

Styled Bold(const Styled& s) { return wrap(terminal::Style::Bold, s); }
Styled Dim(const Styled& s) { return wrap(terminal::Style::Dim, s); }
Styled Red(const Styled& s) { return wrap(terminal::Style::Red, s); }
Styled Green(const Styled& s) { return wrap(terminal::Style::Green, s); }
Styled Yellow(const Styled& s) { return wrap(terminal::Style::Yellow, s); }
Styled Blue(const Styled& s) { return wrap(terminal::Style::Blue, s); }
Styled Cyan(const Styled& s) { return wrap(terminal::Style::Cyan, s); }

size_t plainTextPrefix(std::string_view s) { return terminal::plainTextPrefix(s); }

bool colourOn() { return !globals().noColor; }

std::string terminalText(std::string_view s) { return terminal::escape(s); }

void writeData(std::string_view bytes) { terminal::write(stdout, bytes); }

Styled checkMark() { return Green("✓"); }

Styled padRight(const Styled& s, size_t width) {
    size_t padding = text::padRight(s.shown(), width).size() - s.shown().size();
    return s + std::string(padding, ' ');
}

std::string ruleLine(int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "─";
    return r;
}

Styled ColorStatus(const std::string& status) {
    std::string s = text::toLower(status);
    if (s == "up" || s == "active" || s == "running" || s == "enabled" || s == "healthy") return Green(status);
    if (s == "down" || s == "exited" || s == "stopped" || s == "disabled" || s == "inactive") return Yellow(status);
    if (s == "dead" || s == "error" || s == "failed" || s == "unhealthy") return Red(status);
    return status;
}

std::string alignColumns(std::string_view tabbed, size_t padding) {
    std::deque<std::string> store;
    OutputGrid grid;
    outputSplitLines(tabbed, store, grid);
    OutputWriter out;
    std::vector<size_t> widths;
    formatBlock(grid, widths, 0, grid.lineCount(), 0, padding, out);
    return std::move(out.buf);
}

void PrintTable(const std::vector<std::string>& headers, const std::vector<Row>& rows) {
    const std::string& format = globals().outputFormat;
    if (format == "json" || format == "yaml") {
        Value list;  // null when there are no rows
        for (const Row& row : rows) list.push_back(Value::sortedObject(rowObject(headers, row)));
        if (format == "json") {
            PrintJSON(list);
        } else {
            PrintYAML(list.isNull() ? Value::array() : list);
        }
        return;
    }
    const bool colour = !globals().noColor;
    // The heading goes through the same split as tab-separated text; the
    // rows' cells are escaped, so no tab or line feed is left in them.
    std::string heading = text::join(headers, "\t");
    if (colour) heading = "\x1b[1m" + heading + "\x1b[0m";
    heading += "\n";
    std::deque<std::string> store;
    OutputGrid grid;
    grid.cells.reserve(rows.size() * (headers.size() + 1) + headers.size() + 1);
    grid.starts.reserve(rows.size() + 2);
    outputSplitLines(heading, store, grid);
    printRows(grid, rows, 2);
}

void printColumns(const std::vector<Row>& rows, size_t padding) {
    OutputGrid grid;
    printRows(grid, rows, padding);
}

TableStream::TableStream(const std::vector<std::string>& headers) : colour_(!globals().noColor) {
    // The heading is split as PrintTable splits it, bold codes and all.
    std::string heading = text::join(headers, "\t");
    if (colour_) heading = "\x1b[1m" + heading + "\x1b[0m";
    for (std::string& cell : text::split(heading, "\t")) {
        headingWidths_.push_back(text::visibleWidth(cell));
        heading_.push_back(std::move(cell));
    }
    widths_ = headingWidths_;
}

void TableStream::measure(const Row& row) {
    for (size_t j = 0; j < row.size() && j < widths_.size(); ++j) widths_[j] = std::max(widths_[j], cellWidth(row[j]));
}

void TableStream::print(const Row& row) {
    auto line = [&](size_t n, auto&& cellAt) {
        for (size_t j = 0; j < n; ++j) {
            size_t width = 0;
            std::string_view text = cellAt(j, width);
            buf_ += text;
            // The last cell is never padded; the others to the widest plus two.
            if (j + 1 < n && j < widths_.size() && widths_[j] + 2 > width) buf_.append(widths_[j] + 2 - width, ' ');
        }
        buf_ += '\n';
        if (buf_.size() >= (1 << 16)) {
            terminal::write(stdout, buf_);
            buf_.clear();
        }
    };
    if (!started_) {
        started_ = true;
        line(heading_.size(), [&](size_t j, size_t& width) {
            width = headingWidths_[j];
            return std::string_view(heading_[j]);
        });
    }
    line(row.size(), [&](size_t j, size_t& width) {
        width = cellWidth(row[j]);
        return std::string_view(row[j].shown());
    });
}

void TableStream::finish() {
    terminal::write(stdout, buf_);
    buf_.clear();
}

void PrintJSON(const Value& v) { terminal::write(stdout, json::dump(v, 2, true)); }

void PrintYAML(const Value& v) { terminal::write(stdout, yaml::emit(v, 2)); }

}  // namespace zaro::cli
