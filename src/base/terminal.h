#pragma once
// Text on its way to a terminal. Names, paths and values from files,
// records, remotes and the kernel may hold control characters that move the
// cursor or retitle the window, or bytes that are not UTF-8: they are
// escaped (text::escapeControls) before they are written. The program's own
// colour codes (the eight SGR codes the output layer writes) pass when colour
// is on. Commands print through cli (src/cli/output.h), which knows the
// --no-color flag; these are its parts, and what a module below cmd uses for
// the little it prints itself.
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace zaro::terminal {

// Length of the run of printable ASCII (0x20 to 0x7E) that s starts with.
size_t plainTextPrefix(std::string_view s);

// s as the terminal gets it: every control character escaped, line breaks
// and tabs too, except (with colour on) the program's own colour codes.
std::string escape(std::string_view s, bool colour);
// The same, keeping line feeds and tabs: a multi-line value keeps its lines.
std::string escapeLines(std::string_view s, bool colour);
// Whether escape(s, colour) is s itself; then width is the room it takes.
bool isPlain(std::string_view s, bool colour, size_t& width);

// A multi-line value to print: its line breaks kept, otherwise escaped.
struct Lines {
    std::string_view text;
};

namespace detail {
template <typename T>
decltype(auto) shown(const T& arg, bool colour) {
    if constexpr (std::is_same_v<T, Lines>) {
        return escapeLines(arg.text, colour);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return escape(arg, colour);
    } else {
        return (arg);
    }
}
}  // namespace detail

// The type an argument is formatted as once it is made safe.
template <typename T>
using Shown = decltype(detail::shown(std::declval<const std::remove_cvref_t<T>&>(), true));

// Writes s to `to` whole. A failed write throws nothing: it leaves the C
// stream's error mark, which the program checks before it ends.
void write(std::FILE* to, std::string_view s);

// fmt::print to `to` with every text argument escaped; the format string is
// the program's own and goes out as written.
template <typename... Args>
void printTo(std::FILE* to, [[maybe_unused]] bool colour, fmt::format_string<Shown<Args>...> format, Args&&... args) {
    write(to, fmt::format(format, detail::shown(args, colour)...));
}

// For modules below cmd: standard output and error, own colour codes kept.
template <typename... Args>
void print(fmt::format_string<Shown<Args>...> format, Args&&... args) {
    printTo(stdout, true, format, std::forward<Args>(args)...);
}
template <typename... Args>
void printErr(fmt::format_string<Shown<Args>...> format, Args&&... args) {
    printTo(stderr, true, format, std::forward<Args>(args)...);
}

// A stream buffer that writes to a C stream, every piece escaped as
// escapeLines does: for text written with << and for the reporters modules
// take as a std::ostream. Nothing is held back but the start of a UTF-8
// character cut between two writes, so it keeps its place among prints to
// the same C stream.
class EscapingBuf : public std::streambuf {
public:
    EscapingBuf(std::FILE* to, bool (*colour)()) : to_(to), colour_(colour) {}

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool emit(std::string_view s);
    std::FILE* to_;
    bool (*colour_)();
    std::string pending_;
};

// Standard output and error through an EscapingBuf, own colour codes kept.
std::ostream& out();
std::ostream& err();

}  // namespace zaro::terminal
