#pragma once
// A chunked body taken apart as it is read, for the server's requests and
// the client's replies alike. Everything held for the framing is bounded
// before it is read: a chunk's size line (extensions included) and the
// trailer, counted over every byte read for it, so a peer that never ends a
// line costs the bound, not what it sends. Sizes and line ends are held
// strictly (CRLF, hex digits that fit 64 bits).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "httpd/httpd.h"

namespace zaro::httpd::detail {

// The most a chunk's size line may hold, extensions and line end included:
// extensions are allowed, and no client sends more than a few bytes of them.
inline constexpr std::size_t kMaxChunkLine = 4096;

class ChunkedBody {
public:
    // Check: a trailer line that is no field, or a field no trailer may
    // carry (Content-Length, Transfer-Encoding), fails the body, as it
    // would in a head (a request's trailer, dropped once checked). Keep:
    // such lines are left out and the other fields kept (a reply's
    // trailer, passed on).
    enum class Trailer { Check, Keep };
    ChunkedBody(Trailer mode, std::size_t trailerLimit) : mode_(mode), trailerLimit_(trailerLimit) {}

    // Io, the connection underneath:
    //   void more(beast::flat_buffer&)  reads more bytes into the buffer,
    //                                   waiting; throws at their end
    //   std::size_t take(char*, std::size_t n)  up to n (> 0) body bytes
    //                                   straight from the connection, waiting
    //   [[noreturn]] void fail(const char* why)
    // buf holds what was read past the head and lines; it is read first.

    // Up to n body bytes into b; 0 at the end of the body.
    template <typename Io>
    std::size_t read(Io& io, boost::beast::flat_buffer& buf, char* b, std::size_t n) {
        if (n == 0 || !next(io, buf)) return 0;
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, left_));
        std::size_t got;
        if (buf.size() > 0) {
            got = boost::asio::buffer_copy(boost::asio::buffer(b, want), buf.data());
            buf.consume(got);
        } else {
            got = io.take(b, want);
        }
        left_ -= got;
        return got;
    }

    // Reads framing until body bytes come next (true) or the body has
    // ended (false).
    template <typename Io>
    bool next(Io& io, boost::beast::flat_buffer& buf) {
        for (;;) {
            bool cr = false;
            switch (at_) {
                case At::Data:
                    if (left_ > 0) return true;
                    at_ = At::DataEnd;
                    continue;
                case At::DataEnd:
                    if (!takeLine(io, buf, 2, cr).empty() || !cr) io.fail("malformed chunk end");
                    at_ = At::Size;
                    continue;
                case At::Size: {
                    const std::string line = takeLine(io, buf, kMaxChunkLine, cr);
                    sizeLine(io, line, cr);
                    continue;
                }
                case At::Trailer: {
                    const std::string line = takeLine(io, buf, trailerLeft_, cr);
                    trailerLine(io, line, cr);
                    continue;
                }
                case At::Done:
                    return false;
            }
        }
    }

    bool done() const { return at_ == At::Done; }
    // Body bytes left of the chunk being read.
    uint64_t chunkLeft() const { return at_ == At::Data ? left_ : 0; }
    // The trailer's fields (Keep), complete once done().
    Headers& fields() { return fields_; }

private:
    enum class At { Size, Data, DataEnd, Trailer, Done };

    // The next line of at most max bytes (its LF included), its LF taken
    // off; cr tells whether a CR came before it (and is taken off too).
    template <typename Io>
    std::string takeLine(Io& io, boost::beast::flat_buffer& buf, std::size_t max, bool& cr) {
        for (std::size_t searched = 0;;) {
            std::string_view data(static_cast<const char*>(buf.data().data()), buf.size());
            auto lf = data.find('\n', searched);
            if (lf != std::string_view::npos) {
                if (lf + 1 > max) break;
                std::string line(data.substr(0, lf));
                buf.consume(lf + 1);
                cr = !line.empty() && line.back() == '\r';
                if (cr) line.pop_back();
                return line;
            }
            if (data.size() >= max) break;
            searched = data.size();
            io.more(buf);
        }
        io.fail(at_ == At::Trailer ? "trailer too large" : "chunk line too long");
    }

    // Bytes a line may hold where a head's field value may: visible
    // characters, blanks and tabs, nothing that ends or styles a line.
    static bool plainText(std::string_view s) {
        for (unsigned char c : s)
            if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
        return true;
    }

    template <typename Io>
    void sizeLine(Io& io, const std::string& line, bool cr) {
        uint64_t size = 0;
        auto [end, err] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (err == std::errc::result_out_of_range) io.fail("chunk size too large");
        const std::size_t digits = err == std::errc() ? static_cast<std::size_t>(end - line.data()) : 0;
        std::string_view ext = std::string_view(line).substr(digits);
        while (!ext.empty() && (ext.front() == ' ' || ext.front() == '\t')) ext.remove_prefix(1);
        if (!cr || digits == 0 || (!ext.empty() && ext.front() != ';') ||
            (mode_ == Trailer::Check && !plainText(ext)))
            io.fail("malformed chunk size");
        left_ = size;
        at_ = size > 0 ? At::Data : At::Trailer;
        trailerLeft_ = trailerLimit_;
    }

    template <typename Io>
    void trailerLine(Io& io, const std::string& line, bool cr) {
        trailerLeft_ -= line.size() + 1 + (cr ? 1 : 0);
        const bool check = mode_ == Trailer::Check;
        if (line.empty()) {
            if (check && !cr) io.fail("malformed trailer");
            at_ = At::Done;
            return;
        }
        auto colon = line.find(':');
        if (!cr || colon == std::string::npos) {
            // A line that is no field, or ends in a bare LF, is left out.
            if (check) io.fail("malformed trailer");
            return;
        }
        std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        if (check) {
            if (!isToken(name) || !plainText(value)) io.fail("malformed trailer");
            if (sameHeaderName(name, "Content-Length") || sameHeaderName(name, "Transfer-Encoding"))
                io.fail("framing field in a trailer");
            return;
        }
        fields_.emplace_back(std::string(name), std::string(value));
    }

    Trailer mode_;
    std::size_t trailerLimit_;
    At at_ = At::Size;
    uint64_t left_ = 0;           // of the chunk being read
    std::size_t trailerLeft_ = 0;  // bytes the trailer may still take
    Headers fields_;
};

}  // namespace zaro::httpd::detail
