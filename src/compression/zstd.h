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

// A frame that declares no content size may give at most this many times
// its input, or kRatioFloor bytes where that is more.
inline constexpr uint64_t kMaxRatio = 1024;
inline constexpr uint64_t kRatioFloor = uint64_t(16) << 20;

// Decompresses a stream of frames in pieces through the process's decoder.
// Each frame's output is bounded before it reaches the sink: by the content
// size its header declares, else by kMaxRatio; all of it by maxOutput.
class StreamDecompressor {
public:
    // outBuffer: bytes decoded per call; 0 takes the codec's recommended size.
    explicit StreamDecompressor(uint64_t maxOutput, size_t outBuffer = 0);
    void update(std::string_view data, const Sink& out);
    // Throws when the input ended inside a frame.
    void finish();
    uint64_t written() const { return written_; }

private:
    // Decodes from the current frame; returns the bytes of data it took,
    // fewer than all when the frame ended inside data.
    size_t decode(std::string_view data, const Sink& out);

    uint64_t max_;
    uint64_t written_ = 0;
    bool inFrame_ = false;
    std::string head_;  // the start of a frame whose header is not whole yet
    uint64_t frameLimit_ = 0;  // UINT64_MAX: no declared size
    uint64_t frameIn_ = 0;
    uint64_t frameOut_ = 0;
    std::string buf_;
};

}  // namespace zaro::compression
