/*
 * Checks the parallel gzip writer against the gzip program itself. Seeded pseudo-random data is
 * fed to ParallelGzip in pieces, the sink collects the output in a string, and gzip then tests and
 * unpacks that string from a temporary file. Sizes sit around multiples of the block size, where
 * joins between blocks could go wrong. Two more tests compare the compressed size with gzip's own
 * and make the sink throw.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "compression/pgzip.h"

namespace zaro::compression {
namespace {

// Text that deflate shrinks, runs it cannot, and repeats that reach back
// across block boundaries (where a missing dictionary would show).
std::string sample(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    s.reserve(n);
    while (s.size() < n) {
        switch (rng() % 3) {
            case 0:
                s += "line " + std::to_string(rng() % 1000) + " of a text file\n";
                break;
            case 1:
                for (int i = 0; i < 200; i++) s.push_back(char(rng()));
                break;
            default:
                // A repeat needs earlier text to copy from. With 100 bytes or fewer this round
                // adds nothing and the loop draws again; otherwise from is below the size, so at
                // least one byte is copied.
                if (s.size() > 100) {
                    std::size_t from = rng() % s.size(), len = std::min<std::size_t>(300, s.size() - from);
                    s += s.substr(from, len);
                }
        }
    }
    // The last chunk may run past n, so the surplus is cut off to hit the exact size a case asks
    // for.
    s.resize(n);
    return s;
}

std::string gzipped(const std::string& data, std::size_t block, unsigned threads, std::size_t piece) {
    std::string out;
    ParallelGzip gz([&](std::string_view b) { out.append(b); }, ParallelGzip::kLevel, block, threads);
    // For empty data the loop never calls write, so finish alone has to produce a stream that gzip
    // accepts.
    for (std::size_t at = 0; at < data.size(); at += piece) gz.write(std::string_view(data).substr(at, piece));
    gz.finish();
    EXPECT_EQ(gz.size(), data.size());
    return out;
}

// What gzip itself makes of the file: its test verdict and the bytes.
std::pair<bool, std::string> gunzip(const std::string& gz) {
    char tmpl[] = "/tmp/pgzip-XXXXXX";
    int fd = ::mkstemp(tmpl);
    EXPECT_GE(fd, 0);
    ::close(fd);
    fs::writeFile(tmpl, gz, 0600);
    bool ok = exec::RunCommand("gzip", {"-t", tmpl}).ok();
    exec::StreamIO io;
    std::string plain;
    io.output = [&](std::string_view b) { plain.append(b); };
    if (!exec::RunCommandStreams("gzip", {"-dc", tmpl}, io).ok()) ok = false;
    ::unlink(tmpl);
    return {ok, plain};
}

TEST(ParallelGzip, GzipReadsEveryBoundarySize) {
    constexpr std::size_t B = 4096;  // small blocks: many boundaries in little data
    struct Case {
        std::size_t size, block;
        unsigned threads;
    };
    // Sizes one below, at and one above a block boundary leave the last block short, full, or
    // followed by a single byte. 33 * 1024 is eight blocks of 4096 plus 1024 bytes, just past
    // deflate's 32 KiB window.
    const Case cases[] = {
        {0, B, 4},          {1, B, 4},          {B - 1, B, 4},     {B, B, 4},       {B + 1, B, 4},
        {2 * B, B, 4},      {2 * B + 1, B, 4},  {40 * B, B, 4},    {40 * B - 1, B, 3},
        {33 * 1024, B, 2},  {100 * B + 7, B, 1}, {0, B, 1},        {B, B, 1},
        {ParallelGzip::kBlock - 1, ParallelGzip::kBlock, 0}, {ParallelGzip::kBlock, ParallelGzip::kBlock, 0},
        {ParallelGzip::kBlock + 1, ParallelGzip::kBlock, 0}, {5 * ParallelGzip::kBlock, ParallelGzip::kBlock, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " block " + std::to_string(c.block) + " threads " +
                     std::to_string(c.threads));
        std::string data = sample(c.size, uint32_t(c.size + c.block));
        // Fed whole, in odd pieces, and a byte at a time around the first boundary.
        for (std::size_t piece : {std::max<std::size_t>(c.size, 1), std::size_t(1000), std::size_t(1)}) {
            if (piece == 1 && c.size > 3 * B) continue;
            auto [ok, plain] = gunzip(gzipped(data, c.block, c.threads, piece));
            EXPECT_TRUE(ok);
            EXPECT_TRUE(plain == data) << "decompressed " << plain.size() << " bytes";
        }
    }
}

TEST(ParallelGzip, CompressesLikeGzipAtTheSameLevel) {
    // Priming each block with the data before it keeps the ratio near one stream's.
    std::string data = sample(2 << 20, 7);
    std::string ours = gzipped(data, ParallelGzip::kBlock, 4, 65536);
    exec::StreamIO io;
    std::string theirs;
    // The first call hands over all the data and the next returns an empty view, which ends the
    // input. The flag lives in the closure, hence mutable.
    io.input = [&, sent = false]() mutable -> std::string_view {
        if (sent) return {};
        sent = true;
        return data;
    };
    io.output = [&](std::string_view b) { theirs.append(b); };
    ASSERT_TRUE(exec::RunCommandStreams("gzip", {"-6", "-n", "-c"}, io).ok());
    // Ours may be up to 2 percent larger: against 1,000,000 bytes from gzip it has to stay below
    // 1,020,000.
    EXPECT_LT(double(ours.size()), double(theirs.size()) * 1.02);
}

TEST(ParallelGzip, ASinkErrorComesOutOfWriteOrFinish) {
    std::string data = sample(10 * 4096, 3);
    // Blocks are compressed on two threads, so the error may surface in either call; both
    // therefore stand inside the expectation.
    ParallelGzip gz([](std::string_view) { throw Error("disk full"); }, ParallelGzip::kLevel, 4096, 2);
    EXPECT_THROW(
        {
            gz.write(data);
            gz.finish();
        },
        Error);
}

}  // namespace
}  // namespace zaro::compression
