#include "base/terminal.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "base/text.h"

namespace zaro::terminal {

namespace {

// Bytes at the end of s that start a UTF-8 character the next write may
// finish: a lead byte and fewer continuation bytes than it announces.
size_t cutCharacter(std::string_view s) {
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
        auto b = static_cast<unsigned char>(s[s.size() - back]);
        if ((b & 0xC0) == 0x80) continue;
        size_t need = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

size_t plainTextPrefix(std::string_view s) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    size_t i = 0;
    for (; s.size() - i >= 8; i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // A byte below 0x20, DEL, or one of 0x80 and above.
        uint64_t del = w ^ (kOnes * 0x7F);
        if (((w - kOnes * 0x20) & ~w & kHigh) | ((del - kOnes) & ~del & kHigh) | (w & kHigh)) break;
    }
    while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 && static_cast<unsigned char>(s[i]) < 0x7F) i++;
    return i;
}

bool isPlain(std::string_view s, size_t& width) {
    width = plainTextPrefix(s);
    return width == s.size();
}

std::string escape(std::string_view s) {
    size_t width = 0;
    if (isPlain(s, width)) return std::string(s);
    return text::escapeControls(s);
}

std::string escapeLines(std::string_view s) {
    std::string out;
    while (!s.empty()) {
        size_t brk = s.find_first_of("\n\t");
        out += escape(s.substr(0, brk));
        if (brk == std::string_view::npos) break;
        out += s[brk];
        s.remove_prefix(brk + 1);
    }
    return out;
}

Styled::Styled(std::string_view s) : shown_(escape(s)), text_(s) {}

Styled Styled::lines(std::string_view s) {
    Styled out;
    out.shown_ = escapeLines(s);
    out.text_ = s;
    return out;
}

Styled Styled::wrap(Style style, const Styled& s, bool colour) {
    if (!colour) return s;
    Styled out;
    out.shown_ = fmt::format("\x1b[{}m{}\x1b[0m", static_cast<int>(style), s.shown_);
    out.text_ = s.text_;
    return out;
}

Styled& Styled::operator+=(const Styled& s) {
    shown_ += s.shown_;
    text_ += s.text_;
    return *this;
}

std::ostream& operator<<(std::ostream& os, const Styled& s) {
    if (auto* buf = dynamic_cast<EscapingBuf*>(os.rdbuf())) {
        if (!buf->writeStyled(s)) os.setstate(std::ios::badbit);
        return os;
    }
    return os << s.text();
}

namespace {
// Why standard output first failed: every write is flushed at once, so the
// failure is met long before finish() and its errno is gone by then.
std::atomic<int> stdoutFailure{0};
// out() once it is made.
std::atomic<std::ostream*> madeOut{nullptr};
}  // namespace

void write(std::FILE* to, std::string_view s) {
    const bool ok = std::fwrite(s.data(), 1, s.size(), to) == s.size() && std::fflush(to) == 0;
    if (!ok && to == stdout) {
        int expected = 0;
        stdoutFailure.compare_exchange_strong(expected, errno);
    }
}

void Batch::flush() {
    if (text_.empty()) return;
    write(stdout, text_);
    text_.clear();
}

bool finish() {
    std::ostream* made = madeOut.load();
    if (made) made->flush();
    const bool ok = std::fflush(stdout) == 0 && !std::ferror(stdout) && (!made || *made);
    if (!ok && errno == 0) errno = stdoutFailure.load();
    return ok;
}

bool EscapingBuf::writeStyled(const Styled& s) {
    std::lock_guard hold(lock_);
    return emit(s.shown(), true);
}

// Called with lock_ held. A styled piece is written as it is, after what is
// pending (a cut character, which then stays cut and is escaped).
bool EscapingBuf::emit(std::string_view s, bool styled) {
    if (styled) {
        std::string shown = escapeLines(pending_);
        pending_.clear();
        shown.append(s);
        write(to_, shown);
        return !std::ferror(to_);
    }
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        pending_.clear();
        joined.append(s);
        s = joined;
    }
    size_t cut = cutCharacter(s);
    std::string shown = escapeLines(s.substr(0, s.size() - cut));
    pending_.assign(s.substr(s.size() - cut));
    if (shown.empty()) return true;
    write(to_, shown);
    return !std::ferror(to_);
}

EscapingBuf::int_type EscapingBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    std::lock_guard hold(lock_);
    return emit(std::string_view(&ch, 1), false) ? c : traits_type::eof();
}

std::streamsize EscapingBuf::xsputn(const char* s, std::streamsize n) {
    std::lock_guard hold(lock_);
    return emit(std::string_view(s, static_cast<size_t>(n)), false) ? n : 0;
}

int EscapingBuf::sync() {
    std::lock_guard hold(lock_);
    if (!pending_.empty()) {
        std::string shown = escapeLines(pending_);
        pending_.clear();
        std::fwrite(shown.data(), 1, shown.size(), to_);
    }
    return std::fflush(to_) == 0 && !std::ferror(to_) ? 0 : -1;
}

std::ostream& out() {
    static EscapingBuf buf(stdout);
    static std::ostream stream(&buf);
    [[maybe_unused]] static const bool kNoted = (madeOut.store(&stream), true);
    return stream;
}

void writeOut(std::string_view s) {
    // Once made, the stream may hold the start of a character cut between
    // two writes, so what follows goes after it, through the stream.
    if (std::ostream* made = madeOut.load()) {
        *made << s;
        return;
    }
    write(stdout, escapeLines(s));
}

void flushOut() {
    if (std::ostream* made = madeOut.load()) made->flush();
}

std::ostream& err() {
    static EscapingBuf buf(stderr);
    static std::ostream stream(&buf);
    return stream;
}

}  // namespace zaro::terminal
