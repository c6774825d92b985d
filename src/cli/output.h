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

// The program's own styling (base/terminal.h): text in a colour is escaped
// first, so only these codes reach the terminal.
using terminal::Styled;

Styled Bold(const Styled& s);
Styled Dim(const Styled& s);
Styled Red(const Styled& s);
Styled Green(const Styled& s);
Styled Yellow(const Styled& s);
Styled Blue(const Styled& s);
Styled Cyan(const Styled& s);

// Length of the run of printable ASCII (0x20 to 0x7E) that s starts with:
// text that prints as it is.
size_t plainTextPrefix(std::string_view s);

// A green check mark, and a line of `n` box-drawing dashes for under a heading.
Styled checkMark();
std::string ruleLine(int n);

// text::padRight of styled text: its colour codes count as characters, as
// they always did in the reports that pad with it.
Styled padRight(const Styled& s, size_t width);

// Green, yellow or red by the status word; other words unchanged.
Styled ColorStatus(const std::string& status);

// A row's cells: outside text, escaped as it becomes a cell, or the
// program's own styled text. JSON and YAML take each cell's text unstyled.
using Row = std::vector<Styled>;
// Aligns tab-separated lines into columns padded by `padding` spaces.
std::string alignColumns(std::string_view tabbed, size_t padding = 2);
void PrintTable(const std::vector<std::string>& headers, const std::vector<Row>& rows);
// Rows aligned as alignColumns aligns lines, each cell shown as PrintTable
// shows it; a heading, if any, is the caller's first row.
void printColumns(const std::vector<Row>& rows, size_t padding = 2);

// Text as the terminal gets it: control characters and bytes that are not
// UTF-8 escaped (text::escapeControls), escape characters among them. Table
// cells and every text argument of print go through it.
std::string terminalText(std::string_view s);
bool colourOn();

// A multi-line value (a stored file, a unit's text) as a print argument:
// its line breaks and tabs kept, everything else escaped as terminalText does.
inline terminal::Lines keepLines(std::string_view s) { return {s}; }

// print: fmt::print to standard output with every text argument made safe
// for the terminal (terminalText), Styled ones as styled: names, paths and
// values from files, records, remotes and the kernel cannot move the cursor,
// retitle the window or colour the text. The format string is the program's
// own and goes out as written. printErr: the same to standard error, for
// warnings and progress beside the product.
// out, err: standard output and error as streams for text written with <<
// and for the reporters domain modules take: every piece escaped, line
// breaks kept, Styled pieces styled.
// These are the terminal layer's own (one stream each for the whole program),
// named here for commands.
using terminal::err;
using terminal::out;
using terminal::print;
using terminal::printErr;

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
