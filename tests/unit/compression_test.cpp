#include "compression/zstd.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstring>

#include "base/error.h"

namespace zaro::compression {
namespace {

TEST(Compression, IsZstd) {
    const struct {
        std::string data;
        bool want;
    } cases[] = {
        {"", false},
        {std::string("\x28\xB5\x2F", 3), false},
        {std::string("\x28\xB5\x2F\xFD", 4), true},
        {std::string("\x28\xB5\x2F\xFDrest", 8), true},
        {std::string("\x50\x2A\x4D\x18\0\0\0\0", 8), false},  // a skippable frame counts as plain
        {"plain text", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsZstd(c.data), c.want) << c.data.size();
}

TEST(Compression, RoundTrips) {
    std::string big;
    for (int i = 0; i < 200000; i++) big += std::to_string(i) + ",";
    for (const std::string& in : {std::string(), std::string("a"), big}) {
        std::string z = Compress(in);
        EXPECT_EQ(z.empty(), in.empty());
        if (!in.empty()) {
            EXPECT_TRUE(IsZstd(z));
        }
        EXPECT_EQ(Decompress(z), in);
        // Frames written by the reference decoder's rules: it reads ours too.
        if (!in.empty()) {
            std::string back(in.size(), '\0');
            EXPECT_EQ(ZSTD_decompress(back.data(), back.size(), z.data(), z.size()), in.size());
        }
    }
}

TEST(Compression, SeveralFramesDecodeInOrder) {
    std::string z = Compress("first,") + Compress("second");
    EXPECT_EQ(Decompress(z), "first,second");
}

TEST(Compression, DamagedAndTruncatedInputFails) {
    std::string z = Compress(std::string(100000, 'q') + "tail");
    EXPECT_THROW(Decompress(z.substr(0, z.size() - 3)), Error);
    std::string bad = z;
    bad[4] = char(0xFF);  // a frame header with reserved bits set
    EXPECT_THROW(Decompress(bad), Error);
}

// 64 MiB of zeros compress to a few KiB; a small ceiling stops the output.
TEST(Compression, BombStopsAtTheCeiling) {
    std::string bomb = Compress(std::string(64 << 20, '\0'));
    ASSERT_LT(bomb.size(), 64u << 10);
    try {
        Decompress(bomb, 1 << 20);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "output exceeds 1.0 MiB");
    }
    StreamDecompressor d(1 << 20);
    uint64_t seen = 0;
    EXPECT_THROW(d.update(bomb, [&](std::string_view p) { seen += p.size(); }), Error);
    EXPECT_LE(seen, 1u << 20);
}

// A frame that asks for a window beyond the limit is refused before any
// large buffer is made.
TEST(Compression, LargeWindowIsRefused) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 30);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    std::string in(1 << 20, 'a');
    std::string out(ZSTD_compressBound(in.size()) + 1024, '\0');
    // Fed in two calls, so the size is unknown when the window is chosen.
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue)));
    ASSERT_EQ(ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    EXPECT_THROW(Decompress(out), Error);
}

TEST(Compression, StreamingMatchesWholeBuffer) {
    std::string in;
    for (int i = 0; i < 100000; i++) in += char('a' + i % 7);
    std::string z;
    StreamCompressor c(static_cast<int64_t>(in.size()));
    for (size_t i = 0; i < in.size(); i += 7777) c.update(std::string_view(in).substr(i, 7777), [&](std::string_view p) { z += p; });
    c.finish([&](std::string_view p) { z += p; });
    std::string back;
    StreamDecompressor d(1 << 30);
    for (size_t i = 0; i < z.size(); i += 100) d.update(std::string_view(z).substr(i, 100), [&](std::string_view p) { back += p; });
    d.finish();
    EXPECT_EQ(back, in);
}

// Every size around the codec's 128 KiB block, in content that compresses to
// almost nothing, to little and not at all, through output buffers smaller
// than, equal to and larger than a block, fed in whole and in small pieces.
TEST(Compression, StreamRoundTripsAtBlockBoundaries) {
    const size_t sizes[] = {0, 1, 131071, 131072, 131073, 262144, 1 << 20, (1 << 20) + 1};
    const size_t outBuffers[] = {0, 4096, 131072, 131075, 1 << 20};
    std::string text, random;
    for (int i = 0; text.size() < (2u << 20); i++) text += "line " + std::to_string(i) + " of some text\n";
    random.resize(2 << 20);
    uint64_t x = 88172645463325252ull;
    for (char& c : random) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    for (const char* kind : {"zeros", "text", "random"}) {
        for (size_t size : sizes) {
            std::string in = kind[0] == 'z' ? std::string(size, '\0') : (kind[0] == 't' ? text : random).substr(0, size);
            for (bool known : {true, false}) {
                std::string z;
                StreamCompressor c(known ? int64_t(size) : -1);
                c.update(in, [&](std::string_view p) { z += p; });
                c.finish([&](std::string_view p) { z += p; });
                for (size_t ob : outBuffers) {
                    for (size_t piece : {z.size() + 1, size_t(1000)}) {
                        std::string back;
                        StreamDecompressor d(uint64_t(1) << 30, ob);
                        for (size_t i = 0; i < z.size(); i += piece)
                            d.update(std::string_view(z).substr(i, piece), [&](std::string_view p) { back += p; });
                        EXPECT_NO_THROW(d.finish()) << kind << " " << size << " known=" << known << " out=" << ob;
                        EXPECT_TRUE(back == in) << kind << " " << size << " known=" << known << " out=" << ob
                                                << " piece=" << piece;
                    }
                }
            }
        }
    }
}

// The frames written here declare their size; a decoder holds a frame to
// what it declares, and one that declares nothing to a ratio of its input.
TEST(Compression, OutputIsBoundPerFrame) {
    std::string zeros(64 << 20, '\0');
    std::string declared = Compress(zeros);
    ZSTD_frameHeader h{};
    ASSERT_EQ(ZSTD_getFrameHeader(&h, declared.data(), declared.size()), 0u);
    ASSERT_EQ(h.frameContentSize, zeros.size());

    // The same frame with its declared size cut to 1 MiB (the 4-byte field
    // after the descriptor and window bytes).
    std::string lying = declared;
    ASSERT_EQ(uint8_t(lying[4]) >> 6, 2);
    uint32_t small = 1 << 20;
    std::memcpy(lying.data() + 6, &small, 4);

    std::string undeclared;
    StreamCompressor c(-1);
    c.update(zeros, [&](std::string_view p) { undeclared += p; });
    c.finish([&](std::string_view p) { undeclared += p; });

    const struct {
        const char* name;
        const std::string& frame;
        uint64_t most;
        const char* error;
    } cases[] = {
        {"declared size is a lie", lying, 1 << 20, "output exceeds the frame's declared size of 1048576 bytes"},
        {"no declared size", undeclared, kRatioFloor, "output exceeds 1024 times its input in a frame of no declared size"},
    };
    for (const auto& k : cases) {
        StreamDecompressor d(uint64_t(1) << 40);
        uint64_t seen = 0;
        try {
            d.update(k.frame, [&](std::string_view p) { seen += p.size(); });
            ADD_FAILURE() << k.name << ": no error";
        } catch (const Error& e) {
            EXPECT_STREQ(e.what(), k.error) << k.name;
        }
        EXPECT_LE(seen, k.most) << k.name;
    }
    EXPECT_EQ(Decompress(declared, uint64_t(1) << 40).size(), zeros.size());
}

}  // namespace
}  // namespace zaro::compression
