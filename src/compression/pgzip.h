#pragma once
// gzip over every core: the input is cut into blocks that worker threads
// deflate at once, each primed with the 32 KiB before it as its dictionary
// and ended on a byte boundary, and the pieces go out in order as one
// ordinary single-member gzip file (what gzip and tar xzf read). The level
// is gzip's; the output differs from gzip's byte for byte, not in kind.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace zaro::compression {

class ParallelGzip {
public:
    using Sink = std::function<void(std::string_view)>;
    static constexpr std::size_t kBlock = 128 * 1024;
    static constexpr int kLevel = 6;  // gzip's default

    // threads 0: as many as the CPUs this process may run on. `out` is
    // called on the caller's thread only, in order; what it throws comes
    // out of write or finish.
    explicit ParallelGzip(Sink out, int level = kLevel, std::size_t block = kBlock, unsigned threads = 0);
    ~ParallelGzip();
    ParallelGzip(const ParallelGzip&) = delete;
    ParallelGzip& operator=(const ParallelGzip&) = delete;

    void write(std::string_view data);
    // The last block and the trailer (CRC-32 and length); nothing may follow.
    void finish();
    uint64_t size() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zaro::compression
