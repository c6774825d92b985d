#pragma once
// Zstandard for CDN blobs: one encoder and one decoder for the whole process,
// whole-buffer calls and the streaming forms that large blobs go through.
// Decoding is bounded: a window beyond kMaxWindowLog is refused and output
// stops at a ceiling the caller names.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace zaro::compression {

// 128 MiB windows, as the reference tool accepts without --long.
inline constexpr int kMaxWindowLog = 27;
// The output ceiling of Decompress when the caller names none.
inline constexpr uint64_t kDefaultMaxOutput = uint64_t(1) << 30;

// At least four bytes starting with the frame magic 28 B5 2F FD.
bool IsZstd(std::string_view data);
// One frame holding the whole input at the default level; empty for empty input.
std::string Compress(std::string_view data);
// Every frame of the input, decoded; throws zaro::Error on damaged or
// truncated input and beyond maxOutput bytes of output.
std::string Decompress(std::string_view data, uint64_t maxOutput = kDefaultMaxOutput);

using Sink = std::function<void(std::string_view)>;

// Compresses a stream in pieces through the process's encoder. An empty
// stream gives no output at all, as Compress does.
class StreamCompressor {
public:
    // size: the whole input's length when known (written into the frame), or -1.
    explicit StreamCompressor(int64_t size = -1);
    void update(std::string_view data, const Sink& out);
    void finish(const Sink& out);

private:
    bool any_ = false;
    std::string buf_;
};

// Decompresses a stream of frames in pieces through the process's decoder.
class StreamDecompressor {
public:
    explicit StreamDecompressor(uint64_t maxOutput);
    void update(std::string_view data, const Sink& out);
    // Throws when the input ended inside a frame.
    void finish();
    uint64_t written() const { return written_; }

private:
    uint64_t max_;
    uint64_t written_ = 0;
    size_t pendingHint_ = 0;  // non-zero: the current frame is not complete
    std::string buf_;
};

}  // namespace zaro::compression
