#include "base/terminal.h"

#include <cstdint>
#include <cstring>

#include "base/text.h"

namespace zaro::terminal {

namespace {

// The colour codes the output layer writes.
constexpr std::string_view kOwnCodes[] = {"\x1b[0m",  "\x1b[1m",  "\x1b[2m",  "\x1b[31m",
                                          "\x1b[32m", "\x1b[33m", "\x1b[34m", "\x1b[36m"};

size_t ownCodeAt(std::string_view s) {
    for (auto code : kOwnCodes)
        if (s.substr(0, code.size()) == code) return code.size();
    return 0;
}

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

bool colourAlwaysOn() { return true; }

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

bool isPlain(std::string_view s, bool colour, size_t& width) {
    size_t i = plainTextPrefix(s);
    width = i;
    while (i < s.size()) {
        if (s[i] != '\x1b' || !colour) return false;
        size_t own = ownCodeAt(s.substr(i));
        if (own == 0) return false;
        i += own;
        size_t plain = plainTextPrefix(s.substr(i));
        width += plain;
        i += plain;
    }
    return true;
}

std::string escape(std::string_view s, bool colour) {
    size_t width = 0;
    if (isPlain(s, colour, width)) return std::string(s);
    if (!colour) return text::escapeControls(s);
    std::string out;
    while (!s.empty()) {
        size_t esc = s.find('\x1b');
        out += text::escapeControls(s.substr(0, esc));
        if (esc == std::string_view::npos) break;
        s.remove_prefix(esc);
        size_t own = ownCodeAt(s);
        if (own > 0) {
            out += s.substr(0, own);
            s.remove_prefix(own);
        } else {
            out += text::escapeControls(s.substr(0, 1));
            s.remove_prefix(1);
        }
    }
    return out;
}

std::string escapeLines(std::string_view s, bool colour) {
    std::string out;
    while (!s.empty()) {
        size_t brk = s.find_first_of("\n\t");
        out += escape(s.substr(0, brk), colour);
        if (brk == std::string_view::npos) break;
        out += s[brk];
        s.remove_prefix(brk + 1);
    }
    return out;
}

void write(std::FILE* to, std::string_view s) { std::fwrite(s.data(), 1, s.size(), to); }

bool EscapingBuf::emit(std::string_view s) {
    std::string joined;
    if (!pending_.empty()) {
        joined = std::move(pending_);
        pending_.clear();
        joined.append(s);
        s = joined;
    }
    size_t cut = cutCharacter(s);
    std::string shown = escapeLines(s.substr(0, s.size() - cut), colour_());
    pending_.assign(s.substr(s.size() - cut));
    return std::fwrite(shown.data(), 1, shown.size(), to_) == shown.size();
}

EscapingBuf::int_type EscapingBuf::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    return emit(std::string_view(&ch, 1)) ? c : traits_type::eof();
}

std::streamsize EscapingBuf::xsputn(const char* s, std::streamsize n) {
    return emit(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
}

int EscapingBuf::sync() {
    bool ok = true;
    if (!pending_.empty()) {
        std::string shown = escapeLines(pending_, colour_());
        pending_.clear();
        ok = std::fwrite(shown.data(), 1, shown.size(), to_) == shown.size();
    }
    return ok && std::fflush(to_) == 0 ? 0 : -1;
}

std::ostream& out() {
    static EscapingBuf buf(stdout, colourAlwaysOn);
    static std::ostream stream(&buf);
    return stream;
}

std::ostream& err() {
    static EscapingBuf buf(stderr, colourAlwaysOn);
    static std::ostream stream(&buf);
    return stream;
}

}  // namespace zaro::terminal
