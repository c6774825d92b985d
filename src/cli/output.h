#pragma once
// Everything a command prints goes through these: colour wrappers, status
// colours, the aligned table (or its JSON/YAML form under -o), and the JSON
// and YAML writers for a command's own records. They read --output and
// --no-color from the global flags.
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/terminal.h"
#include "base/value.h"

namespace zaro::cli {

std::string Bold(const std::string& s);
std::string Dim(const std::string& s);
std::string Red(const std::string& s);
std::string Green(const std::string& s);
std::string Yellow(const std::string& s);
std::string Blue(const std::string& s);
std::string Cyan(const std::string& s);

// Length of the run of printable ASCII (0x20 to 0x7E) that s starts with:
// text that prints as it is.
size_t plainTextPrefix(std::string_view s);

// A green check mark, and a line of `n` box-drawing dashes for under a heading.
std::string checkMark();
std::string ruleLine(int n);

// Green, yellow or red by the status word; other words unchanged.
std::string ColorStatus(const std::string& status);

using Row = std::vector<std::string>;
// Aligns tab-separated lines into columns padded by `padding` spaces.
std::string alignColumns(std::string_view tabbed, size_t padding = 2);
void PrintTable(const std::vector<std::string>& headers, const std::vector<Row>& rows);

// Text as the terminal gets it: control characters and bytes that are not
// UTF-8 escaped (text::escapeControls), except, with colour on, the colour
// codes of the wrappers above. Table cells and every text argument of print
// go through it.
std::string terminalText(std::string_view s);
bool colourOn();

// A multi-line value (a stored file, a unit's text) as a print argument:
// its line breaks and tabs kept, everything else escaped as terminalText does.
inline terminal::Lines keepLines(std::string_view s) { return {s}; }

// fmt::print to standard output with every text argument made safe for the
// terminal (terminalText): names, paths and values from files, records,
// remotes and the kernel cannot move the cursor or retitle the window. The
// format string is the program's own and goes out as written.
template <typename... Args>
void print(fmt::format_string<terminal::Shown<Args>...> format, Args&&... args) {
    terminal::printTo(stdout, colourOn(), format, std::forward<Args>(args)...);
}
// The same to standard error: warnings and progress beside the product.
template <typename... Args>
void printErr(fmt::format_string<terminal::Shown<Args>...> format, Args&&... args) {
    terminal::printTo(stderr, colourOn(), format, std::forward<Args>(args)...);
}

// Standard output and error as streams for text written with << and for the
// reporters domain modules take: every piece escaped, line breaks kept.
std::ostream& out();
std::ostream& err();

// The command's product written as it is: the bytes of a file the user asked
// for, a secret's value, an export to standard output. Never for messages.
void writeData(std::string_view bytes);

// PrintTable's text form for rows too many to hold, every row as wide as
// the headers: the caller hands each row to measure in a first pass, then
// the same rows in the same order to print, and calls finish. Only the
// column widths are kept; the bytes are PrintTable's.
class TableStream {
public:
    explicit TableStream(const std::vector<std::string>& headers);
    void measure(const Row& row);
    void print(const Row& row);
    void finish();

private:
    std::vector<std::string> heading_;
    std::vector<size_t> headingWidths_, widths_;
    bool colour_;
    bool started_ = false;
    std::string buf_;
};

// JSON indented by two spaces with a trailing newline; YAML with indent 2.
void PrintJSON(const Value& v);
void PrintYAML(const Value& v);

}  // namespace zaro::cli
