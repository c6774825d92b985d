#include "cli/output.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>

#include "base/json.h"
#include "base/text.h"
#include "base/yaml.h"
#include "cli/globals.h"

namespace zaro::cli {

namespace {

std::string wrap(const char* code, const std::string& s) {
    if (globals().noColor) return s;
    return std::string("\x1b[") + code + "m" + s + "\x1b[0m";
}

using Cells = std::vector<std::string>;

// Column alignment as a tab-stop writer does it: a column's width holds for
// a block of consecutive lines that all have a cell in that column, and the
// last cell of a line is never padded. Widths are what the terminal shows:
// colour escape codes take no room.
void formatBlock(const std::vector<Cells>& lines, std::vector<size_t>& widths, size_t line0, size_t line1,
                 size_t column, size_t padding, std::string& out) {
    auto writeLines = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const Cells& line = lines[i];
            for (size_t j = 0; j < line.size(); ++j) {
                out += line[j];
                if (j < widths.size()) {
                    size_t w = text::visibleWidth(line[j]);
                    if (widths[j] > w) out.append(widths[j] - w, ' ');
                }
            }
            out += '\n';
        }
    };
    for (size_t cur = line0; cur < line1; ++cur) {
        if (column + 1 >= lines[cur].size()) continue;
        writeLines(line0, cur);
        line0 = cur;
        size_t width = 0;
        for (; cur < line1; ++cur) {
            if (column + 1 >= lines[cur].size()) break;
            width = std::max(width, text::visibleWidth(lines[cur][column]) + padding);
        }
        widths.push_back(width);
        formatBlock(lines, widths, line0, cur, column + 1, padding, out);
        widths.pop_back();
        line0 = cur;  // the line that ended the block has no cell here: skipping it is right
    }
    writeLines(line0, line1);
}

// A table cell as the terminal gets it. Cells carry text from images,
// remotes and records: every control character is escaped, except the colour
// sequences the wrappers above write when colour is on (views escape outside
// text themselves before they colour it, so none of those come from outside).
std::string outputTerminalCell(std::string_view cell, bool colour) {
    if (!colour) return text::escapeControls(cell);
    static const std::string_view kOwn[] = {"\x1b[0m",  "\x1b[1m",  "\x1b[2m",  "\x1b[31m",
                                            "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[36m"};
    std::string out;
    while (!cell.empty()) {
        size_t esc = cell.find('\x1b');
        out += text::escapeControls(cell.substr(0, esc));
        if (esc == std::string_view::npos) break;
        cell.remove_prefix(esc);
        size_t own = 0;
        for (auto code : kOwn)
            if (cell.substr(0, code.size()) == code) own = code.size();
        if (own > 0) {
            out += cell.substr(0, own);
            cell.remove_prefix(own);
        } else {
            out += text::escapeControls(cell.substr(0, 1));
            cell.remove_prefix(1);
        }
    }
    return out;
}

std::map<std::string, std::string> rowObject(const std::vector<std::string>& headers, const Row& row) {
    std::map<std::string, std::string> m;
    // Colour is for the terminal: structured output never carries its codes.
    for (size_t j = 0; j < headers.size() && j < row.size(); ++j)
        m[text::toLower(headers[j])] = text::stripEscapes(row[j]);
    return m;
}

}  // namespace

std::string Bold(const std::string& s) { return wrap("1", s); }
std::string Dim(const std::string& s) { return wrap("2", s); }
std::string Red(const std::string& s) { return wrap("31", s); }
std::string Green(const std::string& s) { return wrap("32", s); }
std::string Yellow(const std::string& s) { return wrap("33", s); }
std::string Blue(const std::string& s) { return wrap("34", s); }
std::string Cyan(const std::string& s) { return wrap("36", s); }

std::string checkMark() { return Green("✓"); }

std::string ruleLine(int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += "─";
    return r;
}

std::string ColorStatus(const std::string& status) {
    std::string s = text::toLower(status);
    if (s == "up" || s == "active" || s == "running" || s == "enabled" || s == "healthy") return Green(status);
    if (s == "down" || s == "exited" || s == "stopped" || s == "disabled" || s == "inactive") return Yellow(status);
    if (s == "dead" || s == "error" || s == "failed" || s == "unhealthy") return Red(status);
    return status;
}

std::string alignColumns(std::string_view tabbed, size_t padding) {
    std::vector<Cells> lines;
    for (auto& l : text::lines(tabbed)) lines.push_back(text::split(l, "\t"));
    std::string out;
    std::vector<size_t> widths;
    formatBlock(lines, widths, 0, lines.size(), 0, padding, out);
    return out;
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
    std::string tabbed = text::join(headers, "\t");
    if (!globals().noColor) tabbed = "\x1b[1m" + tabbed + "\x1b[0m";
    tabbed += "\n";
    for (const Row& row : rows) {
        for (size_t j = 0; j < row.size(); ++j) {
            if (j > 0) tabbed += '\t';
            tabbed += outputTerminalCell(row[j], !globals().noColor);
        }
        tabbed += '\n';
    }
    std::cout << alignColumns(tabbed, 2) << std::flush;
}

void PrintJSON(const Value& v) { std::cout << json::dump(v, 2, true) << std::flush; }

void PrintYAML(const Value& v) { std::cout << yaml::emit(v, 2) << std::flush; }

}  // namespace zaro::cli
