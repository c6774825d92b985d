#pragma once
// Text on its way to a terminal. Names, paths and values from files,
// records, remotes and the kernel may hold control characters that move the
// cursor, retitle the window or colour what follows, or bytes that are not
// UTF-8: they are escaped (text::escapeControls) before they are written,
// every escape character among them. Only the program's own styling reaches
// the terminal as codes, and it has a type of its own (Styled), which no
// outside string becomes but escaped. Commands print through cli
// (src/cli/output.h), which knows the --no-color flag; these are its parts,
// and what a module below cmd uses for the little it prints itself.
//
// Every write is flushed before the call returns, so standard output and
// error keep the order of the calls that wrote them, a line shows while a
// long step runs, and a program started next finds nothing waiting in a
// buffer: callers never flush.
#include <cstdio>
#include <mutex>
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

// s as the terminal gets it: every control character escaped, line breaks,
// tabs and escape characters too.
std::string escape(std::string_view s);
// The same, keeping line feeds and tabs: a multi-line value keeps its lines.
std::string escapeLines(std::string_view s);
// Whether escape(s) is s itself; then width is the room it takes.
bool isPlain(std::string_view s, size_t& width);

// Text the program styled itself: its own colour codes around text that was
// escaped on the way in, and the same text unstyled as it was given, for
// structured output. Outside text becomes Styled only escaped (alone, or
// inside a colour), so a Styled value never carries a code it did not write.
// The program's own styles: the SGR code of each.
enum class Style { Bold = 1, Dim = 2, Red = 31, Green = 32, Yellow = 33, Blue = 34, Cyan = 36 };

class Styled {
public:
    Styled() = default;
    // Any other text becomes Styled escaped, in no colour.
    Styled(std::string_view s);
    Styled(const std::string& s) : Styled(std::string_view(s)) {}
    Styled(const char* s) : Styled(std::string_view(s)) {}
    // s in `style` and reset after, or s alone when colour is off.
    static Styled wrap(Style style, const Styled& s, bool colour);
    // s escaped but for its line feeds and tabs: the program's own separators
    // in text laid out by lines and columns.
    static Styled lines(std::string_view s);

    // As the terminal gets it, and the text without its styling.
    const std::string& shown() const { return shown_; }
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

    Styled& operator+=(const Styled& s);
    friend Styled operator+(Styled a, const Styled& b) { return a += b; }
    bool operator==(const Styled& o) const { return shown_ == o.shown_ && text_ == o.text_; }

private:
    std::string shown_, text_;
};

// Written to a stream of out() or err() with its codes; to any other
// stream (a buffer, a file) as its text alone.
std::ostream& operator<<(std::ostream& os, const Styled& s);

// A multi-line value to print: its line breaks kept, otherwise escaped.
struct Lines {
    std::string_view text;
};

namespace detail {
template <typename T>
decltype(auto) shown(const T& arg) {
    if constexpr (std::is_same_v<T, Styled>) {
        return std::string_view(arg.shown());
    } else if constexpr (std::is_same_v<T, Lines>) {
        return escapeLines(arg.text);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return escape(arg);
    } else {
        return (arg);
    }
}
}  // namespace detail

// The type an argument is formatted as once it is made safe.
template <typename T>
using Shown = decltype(detail::shown(std::declval<const std::remove_cvref_t<T>&>()));

// Writes s to `to` whole and flushes it. A failed write throws nothing: it
// leaves the C stream's error mark, which finish() reports.
void write(std::FILE* to, std::string_view s);

// Whether everything written to standard output reached it: checked once,
// as the program ends.
bool finish();

// fmt::print to `to` with every text argument escaped and Styled arguments
// as styled; the format string is the program's own and goes out as written.
template <typename... Args>
void printTo(std::FILE* to, fmt::format_string<Shown<Args>...> format, Args&&... args) {
    write(to, fmt::format(format, detail::shown(args)...));
}

// Standard output and error.
template <typename... Args>
void print(fmt::format_string<Shown<Args>...> format, Args&&... args) {
    printTo(stdout, format, std::forward<Args>(args)...);
}
template <typename... Args>
void printErr(fmt::format_string<Shown<Args>...> format, Args&&... args) {
    printTo(stderr, format, std::forward<Args>(args)...);
}

// Lines printed as print does, gathered into one write to standard output
// per block: for a command that reports each of many entries, so the
// report costs a write per block, not per line. What is held is written
// when the block fills, at flush and when the batch ends.
class Batch {
public:
    Batch() = default;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { flush(); }
    template <typename... Args>
    void print(fmt::format_string<Shown<Args>...> format, Args&&... args) {
        text_ += fmt::format(format, detail::shown(args)...);
        if (text_.size() >= kBlock) flush();
    }
    void flush();

private:
    static constexpr std::size_t kBlock = 4096;
    std::string text_;
};

// A stream buffer that writes to a C stream, every piece escaped as
// escapeLines does: for text written with << and for the reporters modules
// take as a std::ostream. Nothing is held back but the start of a UTF-8
// character cut between two writes, so it keeps its place among prints to
// the same C stream. Threads may share one: each write holds its lock.
class EscapingBuf : public std::streambuf {
public:
    explicit EscapingBuf(std::FILE* to) : to_(to) {}
    // The program's own styled text, written as it is.
    bool writeStyled(const Styled& s);

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    bool emit(std::string_view s, bool styled);
    std::FILE* to_;
    std::mutex lock_;
    std::string pending_;
};

// Standard output and error as streams, through an EscapingBuf each: one of
// each for the whole program, made on first use.
std::ostream& out();
std::ostream& err();
// Text for standard output as out() prints it, without making the stream
// (and the C++ locale it carries) when it is not made yet.
void writeOut(std::string_view s);
// Flushes out() if it is made.
void flushOut();

}  // namespace zaro::terminal
