#include "audit/audit.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::audit {
namespace {

template <typename E>
bool auditMatches(const E& e, const Filter& f);

// Calls fn for each non-blank line of the file, read in large pieces, and
// onLong for each line longer than kMaxLineBytes, which is skipped unread:
// memory stays bounded whatever the file holds.
// Lines are read from byte `from` on, which starts a line; fn may also take
// each line's offset in the file as its second argument. skipTo(text), given
// whole lines, names the first place in them a line worth reading may hold
// (npos: none): the lines before the line of that place are passed over
// unread.
// A file read in pieces of kPieceBytes, each small enough to stay in the
// processor's cache while it is scanned. From a large file, where the process
// may run on more than one processor, a second thread reads the next pieces
// while the caller scans one, so the kernel's copy overlaps the scan; a few
// pieces are in flight, whatever the file's size. Each side sleeps only when
// the other is far behind, and is woken only when it sleeps.
class LogPieces {
public:
    static constexpr size_t kPieceBytes = 1 << 17;

    LogPieces(int fd, const std::string& path, uint64_t from) : fd_(fd), path_(path), at_(from) {
        struct stat st {};
        bool large = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > from + kAheadFrom;
        cpu_set_t cpus;
        bool several = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
        pieces_[0].data.resize(kPieceBytes);
        if (!large || !several) return;
        for (size_t i = 1; i < kPieces; ++i) pieces_[i].data.resize(kPieceBytes);
        try {
            reader_ = std::thread([this] { readAhead(); });
        } catch (const std::system_error&) {
            // No thread to be had: the caller reads each piece itself.
        }
    }
    ~LogPieces() {
        if (!reader_.joinable()) return;
        {
            std::lock_guard hold(lock_);
            stop_ = true;
        }
        changed_.notify_all();
        reader_.join();
    }
    LogPieces(const LogPieces&) = delete;
    LogPieces& operator=(const LogPieces&) = delete;

    // The next piece; empty at the end of the file. The piece before it is
    // handed back to be filled again.
    std::string_view next() {
        if (!reader_.joinable()) {
            Piece& p = pieces_[0];
            fill(p);
            if (p.errnum != 0) throw Error::wrap("audit: read log", pathError("read", path_, p.errnum));
            return {p.data.data(), p.size};
        }
        std::unique_lock hold(lock_);
        if (held_) {
            // Scanned: the reader may fill it again, and is woken once half the pieces are free.
            ++taken_;
            held_ = false;
            if (readerAsleep_ && filled_ - taken_ <= kPieces / 2) changed_.notify_all();
        }
        if (filled_ == taken_) {
            scannerAsleep_ = true;
            changed_.wait(hold, [&] { return filled_ > taken_; });
            scannerAsleep_ = false;
        }
        Piece& p = pieces_[taken_ % kPieces];
        held_ = true;
        if (p.errnum != 0) throw Error::wrap("audit: read log", pathError("read", path_, p.errnum));
        return {p.data.data(), p.size};
    }

private:
    static constexpr size_t kPieces = 8;
    static constexpr uint64_t kAheadFrom = 8 << 20;
    struct Piece {
        std::vector<char> data;
        size_t size = 0;
        int errnum = 0;  // the errno of a failed read
    };
    int fd_;
    const std::string& path_;
    uint64_t at_;  // where the next piece starts in the file: read by offset, so a descriptor read before reads again
    std::array<Piece, kPieces> pieces_;
    std::mutex lock_;
    std::condition_variable changed_;
    uint64_t filled_ = 0, taken_ = 0;  // pieces filled by the reader, and given back scanned
    bool held_ = false, stop_ = false, readerAsleep_ = false, scannerAsleep_ = false;
    std::thread reader_;

    void fill(Piece& p) {
        for (;;) {
            ssize_t n = ::pread(fd_, p.data.data(), p.data.size(), static_cast<off_t>(at_));
            if (n < 0 && errno == EINTR) continue;
            p.errnum = n < 0 ? errno : 0;
            p.size = n < 0 ? 0 : static_cast<size_t>(n);
            at_ += p.size;
            return;
        }
    }
    void readAhead() {
        for (uint64_t i = 0;; ++i) {
            {
                std::unique_lock hold(lock_);
                if (!stop_ && i - taken_ >= kPieces - 1) {
                    readerAsleep_ = true;
                    changed_.wait(hold, [&] { return stop_ || i - taken_ <= kPieces / 2; });
                    readerAsleep_ = false;
                }
                if (stop_) return;
            }
            // Piece i is neither held nor waiting to be scanned.
            Piece& p = pieces_[i % kPieces];
            fill(p);
            {
                std::lock_guard hold(lock_);
                filled_ = i + 1;
                if (scannerAsleep_) changed_.notify_all();
            }
            if (p.size == 0) return;  // the end, or an error, handed on as the last piece
        }
    }
};

constexpr auto kReadEveryLine = [](std::string_view) -> size_t { return 0; };
template <typename Fn, typename Long, typename Skip = const decltype(kReadEveryLine)&>
void eachLine(const Log& log, Fn&& fn, Long&& onLong, uint64_t from = 0, Skip&& skipTo = kReadEveryLine) {
    std::string buf;        // the start of a line that continues in the next piece
    uint64_t bufAt = 0;     // the offset of buf's line
    bool skipping = false;  // inside a line already found too long
    LogPieces pieces(log.fd(), log.path(), from);
    auto emit = [&](std::string_view line, uint64_t at) {
        if (line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return;
        if constexpr (std::is_invocable_v<Fn&, std::string_view, uint64_t>) fn(line, at);
        else fn(line);
    };
    uint64_t pos = from;  // the offset of chunk's first byte
    for (;;) {
        std::string_view chunk = pieces.next();
        if (chunk.empty()) break;
        std::string_view data = chunk;
        while (!data.empty()) {
            if (buf.empty() && !skipping) {
                // data starts a line: on to the line of the first place worth reading.
                size_t to = skipTo(data);
                if (to != 0) {
                    size_t nl = to == std::string_view::npos ? data.rfind('\n') : data.rfind('\n', to - 1);
                    if (nl != std::string_view::npos) data.remove_prefix(nl + 1);
                    if (data.empty()) break;
                }
            }
            size_t nl = data.find('\n');
            std::string_view piece = data.substr(0, nl);
            uint64_t at = pos + static_cast<uint64_t>(piece.data() - chunk.data());
            data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
            if (skipping) {
                skipping = nl == std::string_view::npos;
                continue;
            }
            if (buf.size() + piece.size() > kMaxLineBytes) {
                onLong();
                buf.clear();
                skipping = nl == std::string_view::npos;
                continue;
            }
            if (nl == std::string_view::npos) {
                if (buf.empty()) bufAt = at;
                buf.append(piece);
            } else if (buf.empty()) {
                emit(piece, at);
            } else {
                buf.append(piece);
                emit(buf, bufAt);
                buf.clear();
            }
        }
        pos += chunk.size();
    }
    if (!buf.empty()) emit(buf, bufAt);
}

// Bytes a JSON string may hold as they are and the direct reader takes:
// printable ASCII and DEL, but not the quote or the backslash.
constexpr std::array<bool, 256> kAuditPlainByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

// The text fields of an entry, the ones the search table shows first.
constexpr std::array<std::string Entry::*, 14> kLineFields = {
    &Entry::timestamp, &Entry::user,   &Entry::action,     &Entry::resource,   &Entry::result,
    &Entry::command,   &Entry::id,     &Entry::source,     &Entry::error,      &Entry::hostname,
    &Entry::source_ip, &Entry::session_id, &Entry::duration, &Entry::signature};

// A line read for the search table: views of the fields it shows, into the
// line, or into `decoded` when the line writes them with escapes, or into
// `whole` when the full JSON reader read the line.
struct LineView {
    static constexpr int kShown = 6;
    std::array<std::string_view, kShown> text;
    std::array<std::string, kShown> decoded;
    Entry whole;

    EntryView view() const { return {text[0], text[1], text[2], text[3], text[4], text[5]}; }
};

// The writer's lines are flat objects of plain text, one integer and one
// list of text: read those directly, and hand anything else (escapes beyond
// the simple ones, bytes outside ASCII, other kinds of value) to the full
// JSON reader, which decides as before.
class FastLine {
public:
    explicit FastLine(std::string_view s) : p_(s.data()), end_(s.data() + s.size()) { mapQuotes(s); }

    // true: parsed into e (an Entry or a LineView, whose fields start
    // empty); false: not decided here.
    template <typename Target>
    bool parse(Target& e) {
        ws();
        if (!eat('{')) return false;
        ws();
        if (eat('}')) return finish();
        for (;;) {
            ws();
            std::string_view key;
            if (!keyText(key)) return false;
            ws();
            if (!eat(':')) return false;
            ws();
            if (!value(key, e)) return false;
            ws();
            if (eat(',')) continue;
            if (eat('}')) return finish();
            return false;
        }
    }

private:
    // In a line of printable ASCII (DEL included) without a backslash, the
    // writer's usual line, every quote starts or ends a string and no string
    // holds a byte that stops plainRun but its closing quote: the quotes'
    // places, one bit per byte, are found for the whole line at once and a
    // string runs to the next one. Longer lines, and lines with other bytes,
    // are read byte by byte.
    static constexpr size_t kMappedBytes = 4096;
    const char* p_;
    const char* end_;
    const char* begin_ = nullptr;  // set when quotes_ maps the line
    uint64_t quotes_[kMappedBytes / 64];
    size_t words_ = 0;
    std::string scratch_;  // a key written with escapes, or a value no field keeps

    // The quotes of the 64 bytes at p; stop gets the places of a backslash, a
    // control character or a byte outside ASCII.
    static uint64_t quoteBlock(const char* p, uint64_t& stop) {
#if defined(__SSE2__)
        uint64_t q = 0, bad = 0;
        for (int k = 0; k < 4; ++k) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
            // Signed, the bytes of 0x80 and above are below 0x20 too.
            __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            q |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(quote))} << (16 * k);
            bad |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(other))} << (16 * k);
        }
        stop |= bad;
        return q;
#else
        uint64_t q = 0;
        for (int k = 0; k < 64; ++k) {
            auto c = static_cast<unsigned char>(p[k]);
            if (c == '"') q |= uint64_t{1} << k;
            if (c == '\\' || c < 0x20 || c >= 0x80) stop |= uint64_t{1} << k;
        }
        return q;
#endif
    }
    void mapQuotes(std::string_view s) {
        if (s.size() > kMappedBytes) return;
        uint64_t stop = 0;
        size_t i = 0, w = 0;
        for (; i + 64 <= s.size(); i += 64) quotes_[w++] = quoteBlock(s.data() + i, stop);
        if (i < s.size()) {
            // The line's end padded with blanks, which are neither quotes nor stops.
            char tail[64];
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, s.data() + i, s.size() - i);
            quotes_[w++] = quoteBlock(tail, stop);
        }
        if (stop != 0) return;
        begin_ = s.data();
        words_ = w;
    }
    // The next quote at or after p_, or the line's end.
    [[gnu::always_inline]] const char* nextQuote() const {
        size_t at = static_cast<size_t>(p_ - begin_), w = at / 64;
        if (w >= words_) return end_;
        uint64_t bits = quotes_[w] & (~uint64_t{0} << (at % 64));
        while (bits == 0) {
            if (++w == words_) return end_;
            bits = quotes_[w];
        }
        return begin_ + w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
    }

    bool finish() {
        ws();
        return p_ == end_;
    }
    [[gnu::always_inline]] void ws() {
        // The writer puts no white space between tokens: one test settles it.
        if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ') return;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) p_++;
    }
    [[gnu::always_inline]] bool eat(char c) {
        if (p_ < end_ && *p_ == c) {
            p_++;
            return true;
        }
        return false;
    }
    // Past the plain bytes at p_, eight at a time while none of them ends the run.
    void plainRun() {
        if (begin_ != nullptr) {
            p_ = nextQuote();
            return;
        }
        using Bytes = unsigned char __attribute__((vector_size(16)));
        while (end_ - p_ >= 16) {
            Bytes v;
            std::memcpy(&v, p_, 16);
            // A quote, a backslash, or a byte outside 0x20 to 0x7F.
            auto stop = (v == (Bytes{} + '"')) | (v == (Bytes{} + '\\')) | ((v - 0x20) >= (Bytes{} + 0x60));
            uint64_t half[2];
            std::memcpy(half, &stop, 16);
            if (half[0] != 0) {
                p_ += __builtin_ctzll(half[0]) / 8;
                return;
            }
            if (half[1] != 0) {
                p_ += 8 + __builtin_ctzll(half[1]) / 8;
                return;
            }
            p_ += 16;
        }
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        while (end_ - p_ >= 8) {
            uint64_t w;
            std::memcpy(&w, p_, 8);
            // A quote, a backslash, a byte below 0x20 or one of 0x80 and above.
            if (hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
                (w & kHigh))
                break;
            p_ += 8;
        }
        while (p_ < end_ && kAuditPlainByte[static_cast<unsigned char>(*p_)]) p_++;
    }
    bool str(std::string& out) {
        if (!eat('"')) return false;
        const char* start = p_;
        plainRun();
        out.assign(start, p_);
        for (;;) {
            if (p_ >= end_) return false;
            char c = *p_++;
            if (c == '"') return true;
            if (c != '\\' || p_ >= end_) return false;
            switch (*p_++) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: return false;
            }
            start = p_;
            plainRun();
            out.append(start, p_);
        }
    }
    // A text as it stands in the line when it has no escapes, else decoded
    // into buf.
    [[gnu::always_inline]] bool strView(std::string_view& out, std::string& buf) {
        if (begin_ != nullptr) {
            // A mapped line: the text runs to the next quote and holds no escape.
            if (p_ >= end_ || *p_ != '"') return false;
            const char* start = ++p_;
            p_ = nextQuote();
            if (p_ == end_) return false;
            out = std::string_view(start, static_cast<size_t>(p_ - start));
            p_++;
            return true;
        }
        return escapedView(out, buf);
    }
    bool escapedView(std::string_view& out, std::string& buf) {
        const char* quote = p_;
        if (!eat('"')) return false;
        const char* start = p_;
        plainRun();
        if (p_ < end_ && *p_ == '"') {
            out = std::string_view(start, static_cast<size_t>(p_ - start));
            p_++;
            return true;
        }
        p_ = quote;
        if (!str(buf)) return false;
        out = buf;
        return true;
    }
    bool keyText(std::string_view& key) { return strView(key, scratch_); }
    [[gnu::always_inline]] bool nullWord() {
        if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
            p_ += 4;
            return true;
        }
        return false;
    }
    template <size_t N>
    static bool keyIs(std::string_view key, const char (&name)[N]) {
        return std::memcmp(key.data(), name, N - 1) == 0;
    }
    // The text field a key names (its index in kLineFields), kUid, kArgs,
    // or -1; the switch has settled its length.
    static constexpr int kUid = -2, kArgs = -3;
    [[gnu::always_inline]] static int field(std::string_view key) {
        switch (key.size()) {
            case 2: return keyIs(key, "id") ? 6 : -1;
            case 3: return keyIs(key, "uid") ? kUid : -1;
            case 4: return keyIs(key, "user") ? 1 : keyIs(key, "args") ? kArgs : -1;
            case 5: return keyIs(key, "error") ? 8 : -1;
            case 6: return keyIs(key, "source") ? 7 : keyIs(key, "action") ? 2 : keyIs(key, "result") ? 4 : -1;
            case 7: return keyIs(key, "command") ? 5 : -1;
            case 8: return keyIs(key, "resource") ? 3 : keyIs(key, "hostname") ? 9 : keyIs(key, "duration") ? 12 : -1;
            case 9: return keyIs(key, "timestamp") ? 0 : keyIs(key, "source_ip") ? 10 : keyIs(key, "signature") ? 13 : -1;
            case 10: return keyIs(key, "session_id") ? 11 : -1;
            default: return -1;
        }
    }
    bool uidValue(int64_t& uid) {
        if (nullWord()) {
            uid = 0;
            return true;
        }
        bool negative = eat('-');
        const char* digits = p_;
        uint64_t v = 0;  // wraps harmlessly on a run too long to be taken
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + static_cast<uint64_t>(*p_++ - '0');
        size_t n = static_cast<size_t>(p_ - digits);
        if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
        if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
        uid = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        return true;
    }
    // A list of texts or null; each item is handed to item (false: not a text).
    template <typename Item>
    bool listValue(Item&& item) {
        if (nullWord()) return true;
        if (!eat('[')) return false;
        ws();
        if (eat(']')) return true;
        for (;;) {
            ws();
            if (!item()) return false;
            ws();
            if (eat(',')) continue;
            return eat(']');
        }
    }
    bool value(std::string_view key, Entry& e) {
        int i = field(key);
        if (i >= 0) {
            std::string& f = e.*kLineFields[i];
            if (nullWord()) {
                f.clear();
                return true;
            }
            return str(f);
        }
        if (i == kUid) return uidValue(e.uid);
        if (i == kArgs) {
            e.args.clear();
            return listValue([&] {
                std::string& item = e.args.emplace_back();
                return nullWord() || str(item);
            });
        }
        // Plain text or null under a key the entry does not have; else undecided.
        return nullWord() || str(scratch_);
    }
    // The same read, keeping views of the fields the search table shows and
    // copying only text written with escapes.
    bool value(std::string_view key, LineView& v) {
        std::string_view ignored;
        int i = field(key);
        if (i >= 0 && i < LineView::kShown) {
            if (nullWord()) {
                v.text[i] = {};
                return true;
            }
            return strView(v.text[i], v.decoded[i]);
        }
        if (i >= 0) return nullWord() || strView(ignored, scratch_);
        if (i == kUid) {
            int64_t uid = 0;
            return uidValue(uid);
        }
        if (i == kArgs) return listValue([&] { return nullWord() || strView(ignored, scratch_); });
        return nullWord() || strView(ignored, scratch_);
    }
};

// One line into e, whose buffers are reused from line to line.
bool auditParseInto(std::string_view line, Entry& e) {
    for (std::string* f : {&e.timestamp, &e.id, &e.user, &e.source, &e.action, &e.resource, &e.command, &e.result,
                           &e.error, &e.hostname, &e.source_ip, &e.session_id, &e.duration, &e.signature})
        f->clear();
    e.uid = 0;
    e.args.clear();
    if (FastLine(line).parse(e)) return true;
    auto j = parseEntryJson(line);
    if (!j) return false;
    e = std::move(*j);
    return true;
}

// One line into v: what the search table shows, nothing copied that the
// line writes plainly.
bool auditParseInto(std::string_view line, LineView& v) {
    v.text.fill({});
    if (FastLine(line).parse(v)) return true;
    auto j = parseEntryJson(line);
    if (!j) return false;
    v.whole = std::move(*j);
    for (int i = 0; i < LineView::kShown; ++i) v.text[static_cast<size_t>(i)] = v.whole.*kLineFields[static_cast<size_t>(i)];
    return true;
}

// Texts a line must hold for its entry to pass the filter's text tests. In
// a line without a backslash every string stands as written between its
// quotes, so such a line lacking one is skipped unparsed: it could not have
// matched. A line with escapes is always read.
class AuditNeedles {
public:
    explicit AuditNeedles(const Filter& f) {
        for (const std::string* exact : {&f.user, &f.resource, &f.result})
            if (!exact->empty()) needles_.push_back('"' + *exact + '"');
        // The action equals the filter or continues it with a dot.
        if (!f.action.empty()) needles_.push_back('"' + f.action);
    }

    // The first place in hay where the first text or a backslash stands,
    // before which no line can match; 0 without texts, npos when none stands.
    size_t firstPlace(std::string_view hay) const {
        if (needles_.empty()) return 0;
        const std::string& needle = needles_.front();
        using Bytes = unsigned char __attribute__((vector_size(16)));
        const size_t k = needle.size();
        const Bytes second = Bytes{} + static_cast<unsigned char>(needle[1]);
        const Bytes last = Bytes{} + static_cast<unsigned char>(needle.back());
        const Bytes backslash = Bytes{} + static_cast<unsigned char>('\\');
        size_t i = 0;
        for (; i + k - 1 + 16 <= hay.size(); i += 16) {
            Bytes a, b, c;
            std::memcpy(&a, hay.data() + i + 1, 16);
            std::memcpy(&b, hay.data() + i + k - 1, 16);
            std::memcpy(&c, hay.data() + i, 16);
            auto slash = c == backslash;
            auto both = ((a == second) & (b == last)) | slash;
            uint64_t half[2], slashHalf[2];
            std::memcpy(half, &both, 16);
            if ((half[0] | half[1]) == 0) continue;
            std::memcpy(slashHalf, &slash, 16);
            for (size_t h = 0; h < 2; ++h) {
                for (uint64_t m = half[h]; m != 0;) {
                    int bit = __builtin_ctzll(m);  // lanes are all ones or all zeros
                    size_t at = i + h * 8 + static_cast<size_t>(bit / 8);
                    if ((slashHalf[h] >> bit & 1) || std::memcmp(hay.data() + at, needle.data(), k) == 0) return at;
                    m &= ~(uint64_t{0xFF} << bit);
                }
            }
        }
        size_t found = hay.find(needle, i), slash = hay.find('\\', i);
        return std::min(found, slash);
    }

    bool mayMatch(std::string_view line) const {
        for (const std::string& n : needles_)
            if (!contains(line, n)) return line.find('\\') != std::string_view::npos;
        return true;
    }

private:
    std::vector<std::string> needles_;  // each two bytes or more

    // Sixteen places at a time: those where the needle's second and last
    // bytes both stand (its first, a quote, is everywhere) are compared whole.
    static bool contains(std::string_view hay, std::string_view needle) {
        using Bytes = unsigned char __attribute__((vector_size(16)));
        const size_t k = needle.size();
        const Bytes second = Bytes{} + static_cast<unsigned char>(needle[1]);
        const Bytes last = Bytes{} + static_cast<unsigned char>(needle.back());
        size_t i = 0;
        for (; i + k - 1 + 16 <= hay.size(); i += 16) {
            Bytes a, b;
            std::memcpy(&a, hay.data() + i + 1, 16);
            std::memcpy(&b, hay.data() + i + k - 1, 16);
            auto both = (a == second) & (b == last);
            uint64_t half[2];
            std::memcpy(half, &both, 16);
            if ((half[0] | half[1]) == 0) continue;
            for (size_t h = 0; h < 2; ++h) {
                for (uint64_t m = half[h]; m != 0;) {
                    int bit = __builtin_ctzll(m);  // lanes are all ones or all zeros
                    size_t at = i + h * 8 + static_cast<size_t>(bit / 8);
                    if (std::memcmp(hay.data() + at, needle.data(), k) == 0) return true;
                    m &= ~(uint64_t{0xFF} << bit);
                }
            }
        }
        return hay.substr(i).find(needle) != std::string_view::npos;
    }
};

// Every entry of the log from byte `from` on that passes the filter, in
// file order, up to its limit; fn gets the entry read as a Read (an Entry
// it may move from, or a LineView) and its line's offset. A missing log
// has none.
template <typename Read, typename Fn>
void eachEntryAs(const Log& log, const Filter& f, uint64_t from, Fn&& fn) {
    if (log.missing()) return;
    AuditNeedles needles(f);
    Read e;
    int64_t found = 0;
    struct Stop {};
    try {
        eachLine(
            log,
            [&](std::string_view line, uint64_t at) {
                if (!needles.mayMatch(line) || !auditParseInto(line, e)) return;
                if constexpr (std::is_same_v<Read, LineView>) {
                    EntryView v = e.view();
                    if (!auditMatches(v, f)) return;
                    fn(v, at);
                } else {
                    if (!auditMatches(e, f)) return;
                    fn(e);
                }
                if (f.limit > 0 && ++found >= f.limit) throw Stop{};
            },
            [] {}, from, [&](std::string_view data) { return needles.firstPlace(data); });
    } catch (const Stop&) {
        // The limit is reached: Stop only ends the walk early.
    }
}

template <typename Fn>
void eachEntry(const std::string& path, const Filter& f, Fn&& fn) {
    eachEntryAs<Entry>(Log(path, true), f, 0, std::forward<Fn>(fn));
}

}  // namespace

Log::Log(const std::string& path, bool missingIsEmpty) : path_(path.empty() ? kDefaultLogPath : path) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_) return;
    int err = errno;
    // Missing means no name at all: a link that leads nowhere is a read failure.
    if (missingIsEmpty && err == ENOENT && !fs::lexists(path_)) return;
    throw Error::wrap("audit: read log", pathError("open", path_, err));
}

std::optional<Entry> parseEntry(std::string_view line) {
    Entry e;
    if (!auditParseInto(line, e)) return std::nullopt;
    return e;
}

namespace {

// An entry's line: a null argument reads as an empty one.
struct EntryReader : json::Reader {
    using json::Reader::read;
    static void read(const Doc& o, const char* key, std::vector<std::string>& out) {
        auto it = o.find(key);
        if (it == o.end() || it->is_null()) return;
        if (!it->is_array()) throw Error(std::string(key) + ": expected a list");
        for (const auto& a : *it) {
            if (!a.is_null() && !a.is_string()) throw Error(std::string(key) + ": expected a list of strings");
            out.push_back(a.is_null() ? std::string() : a.get<std::string>());
        }
    }
};

constinit const json::Record<Entry, EntryReader> kEntry("entry", [] {
    return json::Record<Entry, EntryReader>::table({
        {"timestamp", &Entry::timestamp},
        {"id", &Entry::id},
        {"user", &Entry::user},
        {"uid", &Entry::uid},
        {"source", &Entry::source},
        {"action", &Entry::action},
        {"resource", &Entry::resource, json::Empty::Omit},
        {"command", &Entry::command},
        {"args", &Entry::args, json::Empty::Omit},
        {"result", &Entry::result},
        {"error", &Entry::error, json::Empty::Omit},
        {"hostname", &Entry::hostname},
        {"source_ip", &Entry::source_ip, json::Empty::Omit},
        {"session_id", &Entry::session_id, json::Empty::Omit},
        {"duration", &Entry::duration, json::Empty::Omit},
        {"signature", &Entry::signature, json::Empty::Omit},
    });
});

}  // namespace

std::optional<Entry> parseEntryJson(std::string_view line) {
    nlohmann::json j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    try {
        return kEntry.decode(j);
    } catch (const Error&) {
        // A member of the wrong kind: the line is not an entry.
        return std::nullopt;
    }
}

Value Entry::toValue() const { return kEntry.encode(*this); }

namespace {

// The signed text: timestamp|id|user|uid|source|action|resource|command|result.
void signedText(const Entry& e, std::string& out) {
    out.clear();
    for (const std::string* f : {&e.timestamp, &e.id, &e.user}) out.append(*f).push_back('|');
    out.append(std::to_string(e.uid)).push_back('|');
    for (const std::string* f : {&e.source, &e.action, &e.resource, &e.command}) out.append(*f).push_back('|');
    out.append(e.result);
}

}  // namespace

std::string Logger::signEntry(const Entry& e) const {
    std::string text;
    signedText(e, text);
    return crypto::hexEncode(crypto::hmacSha256(key, text));
}

// A time counted back from now ("24h", "7d") or a date (midnight UTC).
time::Time parseDuration(const std::string& s, const time::Time& now) {
    if (text::endsWith(s, "d")) {
        std::string_view num(s.data(), s.size() - 1);
        size_t i = 0;
        if (i < num.size() && (num[i] == '+' || num[i] == '-')) i++;
        size_t digits = i;
        while (digits < num.size() && num[digits] >= '0' && num[digits] <= '9') digits++;
        if (digits > i && digits - i <= 9) {
            long days = std::strtol(std::string(num.substr(0, digits)).c_str(), nullptr, 10);
            return time::add(now, -std::chrono::hours(24) * days);
        }
    }
    try {
        return time::add(now, -time::parseDuration(s));
    } catch (const Error&) {
        // Not a duration: the date forms below are tried next.
    }
    if (s.size() == 10 && s[4] == '-' && s[7] == '-') {
        try {
            return time::parseRFC3339(s + "T00:00:00Z");
        } catch (const Error&) {
            // Not a plain date: the full RFC 3339 form is tried next.
        }
    }
    throw Error("cannot parse " + text::quote(s) + " as duration or date");
}

std::string formatTimestamp(const std::string& ts) {
    if (!time::tryParseRFC3339(ts)) return ts;
    // A valid stamp shown in its own offset is the wall clock it spells out.
    std::string out = ts.substr(0, 19);
    out[10] = ' ';
    return out;
}

bool matchAction(std::string_view action, std::string_view filter) {
    return action.size() > filter.size() ? action[filter.size()] == '.' && text::startsWith(action, filter)
                                         : action == filter;
}

namespace {

template <typename E>
bool auditMatches(const E& e, const Filter& f) {
    if (!f.user.empty() && e.user != f.user) return false;
    if (!f.action.empty() && !matchAction(e.action, f.action)) return false;
    if (!f.resource.empty() && e.resource != f.resource) return false;
    if (!f.result.empty() && e.result != f.result) return false;
    if (f.since || f.until) {
        // An entry whose stamp does not read lies in no time range.
        auto t = time::tryParseRFC3339(e.timestamp);
        if (!t) return false;
        if (f.since && *t < *f.since) return false;
        if (f.until && *t > *f.until) return false;
    }
    return true;
}

}  // namespace

void eachMatch(const std::string& path, const Filter& f, const std::function<void(const Entry&)>& fn) {
    eachEntry(path, f, [&](Entry& e) { fn(e); });
}

void eachMatchView(const Log& log, const Filter& f, uint64_t from,
                   const std::function<void(const EntryView&, uint64_t)>& fn) {
    eachEntryAs<LineView>(log, f, from, [&](const EntryView& v, uint64_t at) { fn(v, at); });
}

std::vector<Entry> Search(const std::string& path, const Filter& f) {
    std::vector<Entry> out;
    eachEntry(path, f, [&](Entry& e) { out.push_back(std::move(e)); });
    return out;
}

int64_t exportReport(const std::string& path, const Filter& f, const Value& filters,
                     const std::function<void(std::string_view)>& put) {
    std::string buf;
    json::BlockWriter report(buf, 2, 0, '{');
    report.key("entries");
    std::optional<json::BlockWriter> list;
    int64_t total = 0;
    eachEntry(path, f, [&](const Entry& e) {
        if (!list) list.emplace(buf, 2, 1, '[');
        list->item();
        json::appendDump(buf, e.toValue(), 2, 2);
        ++total;
        if (buf.size() >= (1 << 20)) {
            put(buf);
            buf.clear();
        }
    });
    if (list) list->close();
    else buf += "null";
    report.key("filters");
    json::appendDump(buf, filters, 2, 1);
    report.key("generated_at");
    json::appendDump(buf, Value(time::format(time::nowUTC(), time::Layout::RFC3339)), 2, 1);
    report.key("total_entries");
    json::appendDump(buf, Value(total), 2, 1);
    report.close();
    put(buf);
    return total;
}

std::vector<Entry> Tail(const std::string& path, int64_t n) {
    std::vector<Entry> ring;  // the last n entries, the oldest at `next` once full
    size_t next = 0;
    if (n <= 0) return {};
    eachEntry(path, {}, [&](Entry& e) {
        if (static_cast<int64_t>(ring.size()) < n) {
            ring.push_back(std::move(e));
            return;
        }
        std::swap(ring[next], e);  // the oldest entry's buffers take the next line
        next = (next + 1) % ring.size();
    });
    std::rotate(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(next), ring.end());
    return ring;
}

Stats collectStats(const std::string& path) {
    Stats s;
    eachEntry(path, {}, [&](const Entry& e) {
        if (s.total == 0 || e.timestamp < s.first) s.first = e.timestamp;
        if (s.total == 0 || e.timestamp > s.last) s.last = e.timestamp;
        s.total++;
        if (e.result == "success") s.successes++;
        if (e.result == "failure") s.failures++;
        s.users[e.user]++;
        s.actions[e.action]++;
    });
    return s;
}

VerifyCounts Verify(const std::string& path, std::string_view key) {
    crypto::HmacSha256 hmac(key);
    std::string text;
    VerifyCounts c;
    Entry e;
    eachLine(
        Log(path, false),
        [&](std::string_view line) {
            if (!auditParseInto(line, e)) {
                c.unreadable++;
                return;
            }
            c.total++;
            if (e.signature.empty()) {
                c.unsigned_++;
                return;
            }
            signedText(e, text);
            if (crypto::constantTimeEqual(crypto::hexEncode(hmac.mac(text)), e.signature)) c.valid++;
            else c.tampered++;
        },
        [&] { c.unreadable++; });
    return c;
}

exec::RunResult followLog(int64_t lines) {
    return exec::RunCommandWithOutput("tail", {"-f", "-n", std::to_string(lines), kDefaultLogPath});
}

}  // namespace zaro::audit
