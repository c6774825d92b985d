/*
 * Compresses and decompresses Zstandard data through one encoder and one decoder shared by the
 * whole process. The whole-buffer calls are thin wrappers over the stream classes, which pass each
 * output piece to a sink. Building a stream object resets the shared context and drops whatever
 * frame was open in it, so a stream must be finished before the next of its kind is built. On the
 * way in, bytes are gathered until a frame's header can be read, then decoded under limits taken
 * from that header.
 */
#include "compression/zstd.h"

// Frame headers are read before decoding, to bound each frame's output.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "base/error.h"
#include "base/size.h"

namespace zaro::compression {
namespace {

struct Codec {
    ZSTD_CCtx* enc;
    ZSTD_DCtx* dec;
};

// Made once, on first use, and kept for the life of the process.
Codec& codec() {
    static Codec c = [] {
        Codec made{ZSTD_createCCtx(), ZSTD_createDCtx()};
        // A throw here leaves the static unset, so the next call tries again.
        if (!made.enc) throw Error("zstd: failed to create encoder: out of memory");
        if (!made.dec) throw Error("zstd: failed to create decoder: out of memory");
        return made;
    }();
    return c;
}

void check(size_t rc, const char* what) {
    if (ZSTD_isError(rc)) throw Error(std::string(what) + ": " + ZSTD_getErrorName(rc));
}

ZSTD_CCtx* encoder(int64_t size) {
    ZSTD_CCtx* c = codec().enc;
    // The reset clears parameters as well as any half-written frame, so the level and the size
    // must be set after it, for each stream.
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT), "zstd");
    if (size >= 0) check(ZSTD_CCtx_setPledgedSrcSize(c, static_cast<unsigned long long>(size)), "zstd");
    return c;
}

ZSTD_DCtx* decoder() {
    ZSTD_DCtx* d = codec().dec;
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    check(ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kMaxWindowLog), "zstd");
    return d;
}

}  // namespace

// A stream that opens with a skippable frame has a different magic and gives false here, though
// StreamDecompressor accepts it.
bool IsZstd(std::string_view data) {
    static const unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
    return data.size() >= 4 && std::string_view(data.data(), 4) == std::string_view(reinterpret_cast<const char*>(kMagic), 4);
}

std::string Compress(std::string_view data) {
    std::string out;
    if (data.empty()) return out;
    out.reserve(data.size());
    StreamCompressor c(static_cast<int64_t>(data.size()));
    Sink sink = [&](std::string_view piece) { out.append(piece); };
    c.update(data, sink);
    c.finish(sink);
    return out;
}

std::string Decompress(std::string_view data, uint64_t maxOutput) {
    std::string out;
    StreamDecompressor d(maxOutput);
    d.update(data, [&](std::string_view piece) { out.append(piece); });
    d.finish();
    return out;
}

StreamCompressor::StreamCompressor(int64_t size) {
    encoder(size);
    buf_.resize(ZSTD_CStreamOutSize());
}

void StreamCompressor::update(std::string_view data, const Sink& out) {
    if (data.empty()) return;
    // Set only by real input, so that finish can tell an empty stream and write no frame.
    any_ = true;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    while (in.pos < in.size) {
        ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
        check(ZSTD_compressStream2(codec().enc, &o, &in, ZSTD_e_continue), "zstd compress");
        if (o.pos > 0) out(std::string_view(buf_.data(), o.pos));
    }
}

void StreamCompressor::finish(const Sink& out) {
    if (!any_) return;
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
        ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
        // Returns how many bytes are still to be flushed; the frame is complete only at 0, which
        // may take several rounds of the buffer.
        size_t left = ZSTD_compressStream2(codec().enc, &o, &in, ZSTD_e_end);
        check(left, "zstd compress");
        if (o.pos > 0) out(std::string_view(buf_.data(), o.pos));
        if (left == 0) break;
    }
}

StreamDecompressor::StreamDecompressor(uint64_t maxOutput, size_t outBuffer) : max_(maxOutput) {
    decoder();
    buf_.resize(outBuffer > 0 ? outBuffer : ZSTD_DStreamOutSize());
}

void StreamDecompressor::update(std::string_view data, const Sink& out) {
    while (!data.empty()) {
        if (inFrame_) {
            data.remove_prefix(decode(data, out));
            continue;
        }
        // Takes no more than the longest header can need: with a maximum of 18 and 5 bytes held,
        // at most 13 are added.
        size_t take = std::min(data.size(), size_t(ZSTD_FRAMEHEADERSIZE_MAX) - head_.size());
        head_.append(data.substr(0, take));
        data.remove_prefix(take);
        ZSTD_frameHeader h{};
        size_t rc = ZSTD_getFrameHeader(&h, head_.data(), head_.size());
        if (ZSTD_isError(rc)) throw Error(ZSTD_getErrorName(rc));
        if (rc > 0) continue;  // the header goes on in the next piece
        inFrame_ = true;
        frameIn_ = frameOut_ = 0;
        // A skippable frame's content size is the length to skip, not output, so its limit is 0.
        frameLimit_ = h.frameType == ZSTD_skippableFrame                 ? 0
                      : h.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN ? UINT64_MAX
                                                                       : h.frameContentSize;
        // Moved out first, because head_ must be empty both for the nested update below and for
        // finish.
        std::string head = std::move(head_);
        head_.clear();
        size_t used = decode(head, out);
        // A frame shorter than the bytes gathered: the rest starts the next.
        if (used < head.size()) update(std::string_view(head).substr(used), out);
    }
}

size_t StreamDecompressor::decode(std::string_view data, const Sink& out) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    ZSTD_DCtx* d = codec().dec;
    for (;;) {
        ZSTD_outBuffer o{buf_.data(), buf_.size(), 0};
        size_t before = in.pos;
        size_t rc = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(rc)) throw Error(ZSTD_getErrorName(rc));
        frameIn_ += in.pos - before;
        frameOut_ += o.pos;
        if (frameLimit_ != UINT64_MAX && frameOut_ > frameLimit_)
            throw Error("output exceeds the frame's declared size of " + std::to_string(frameLimit_) + " bytes");
        // The floor governs up to 16 KiB of input, since 16 KiB times 1024 is 16 MiB; past that
        // the ratio does.
        if (frameLimit_ == UINT64_MAX && frameOut_ > std::max(kRatioFloor, frameIn_ * kMaxRatio))
            throw Error("output exceeds " + std::to_string(kMaxRatio) + " times its input in a frame of no declared size");
        // Compares with what remains, as adding to written_ could wrap under a huge ceiling: with
        // max_ 100 and written_ 90, 11 more bytes throw before reaching the sink.
        if (o.pos > max_ - std::min(max_, written_))
            throw Error("output exceeds " + formatBytes(static_cast<int64_t>(max_)));
        written_ += o.pos;
        if (o.pos > 0) out(std::string_view(buf_.data(), o.pos));
        // Decoded and flushed whole; what follows is another frame. No call
        // is made past this point, whose hint would be the next frame's.
        if (rc == 0) {
            inFrame_ = false;
            return in.pos;
        }
        // A full output buffer may leave decoded bytes behind: go again.
        if (in.pos == in.size && o.pos < o.size) return in.pos;
    }
}

void StreamDecompressor::finish() {
    // Bytes in head_ mean a header was begun but never completed; wholly empty input passes.
    if (inFrame_ || !head_.empty()) throw Error("unexpected end of input");
}

}  // namespace zaro::compression
