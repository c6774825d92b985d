#pragma once
// Portable bundles: a ZIP of compose.json, one gzip tarball per packed
// container under images/, config overlay files under config/ and the
// manifest bundle.json, written last. The writer makes the archive as a new
// file beside its target (never opening the target's name: a link planted
// there is refused) and renames it in at close, so a failed run leaves no
// half-written bundle; the reader finds entries by exact name, first in the
// central directory, and caps what it reads whole.
#include <sys/types.h>
#include <zip.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/outfile.h"
#include "base/value.h"

namespace zaro::bundle {

struct Service {
    std::string image;
    std::string imageTar;
    std::string sha256;
    int64_t size = 0;
};
struct Signature {
    std::string signer, algorithm, value;
};
struct Manifest {
    int64_t formatVersion = 0;
    std::string name;
    std::string created;
    std::vector<std::string> architecture;
    std::string zaroVersion;
    std::map<std::string, Service> services;  // byte order
    std::vector<std::string> configFiles;
    std::vector<Signature> signatures;
};

// bundle.json's text (two-space indent, empty lists left out).
Value manifestJson(const Manifest& m);
// The lower-cased field names, every key written.
Value manifestYaml(const Manifest& m);
Manifest parseManifest(const std::string& text);

// "app" → "app.zbundle"; a name already ending in ".zbundle" stays.
std::string outputName(const std::string& path);

class Writer {
public:
    explicit Writer(const std::string& path);  // throws "failed to create output file: ..."
    ~Writer();                                 // discards an unfinished archive
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void addBytes(const std::string& name, std::string data);
    // As addBytes, the entry recording the file's permission bits (mode &
    // 0777) as a Unix archiver does, in its external attributes.
    void addBytes(const std::string& name, std::string data, mode_t mode);
    // Adds a file by path; it is read when the archive is closed.
    void addFile(const std::string& name, const std::string& path);
    // Adds the file open at fd (from its start; a duplicate is kept), which
    // already holds the entry's raw Deflate stream (made by a DeflateSink),
    // copied as it stands when the archive is closed. The file may be
    // nameless.
    void addDeflated(const std::string& name, int fd, uint64_t size, uint32_t crc);
    void close();  // writes the archive and renames it into place

private:
    void added(int64_t idx, const std::string& name);
    int64_t addBuffer(const std::string& name, std::string data);
    std::unique_ptr<fs::OutputFile> out_;  // the archive's new file, renamed over the path at close
    zip_t* za_ = nullptr;
    std::deque<std::string> buffers_;  // live until close: libzip reads them then
    int64_t mtime_;
};

// Compresses data as it arrives into a raw Deflate stream on fd, counting
// the length and CRC-32 of what went in, so an entry is written while the
// process producing it still runs rather than in a second pass at close.
// level is zlib's: -1 its default, 0 stored blocks only.
class DeflateSink {
public:
    DeflateSink(int fd, int level);
    ~DeflateSink();
    DeflateSink(const DeflateSink&) = delete;
    DeflateSink& operator=(const DeflateSink&) = delete;
    void write(std::string_view data);
    void finish();
    uint64_t size() const { return size_; }
    uint32_t crc() const { return crc_; }

private:
    void pump(int flush);
    struct Stream;
    std::unique_ptr<Stream> zs_;
    int fd_;
    uint64_t size_ = 0;
    uint32_t crc_ = 0;
};

class Reader {
public:
    explicit Reader(const std::string& path);  // throws the libzip error text
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // Index of the first entry named exactly name, or -1: one lookup in an
    // index of the names made when the archive is opened.
    int64_t find(const std::string& name) const;
    int64_t entries() const;
    uint64_t uncompressedSize(int64_t idx) const;
    uint64_t compressedSize(int64_t idx) const;
    // The permission bits (0777 at most) a Unix archiver recorded for the
    // entry; nullopt when it recorded none.
    std::optional<mode_t> unixMode(int64_t idx) const;
    // The whole entry; throws when it passes maxBytes.
    std::string read(int64_t idx, uint64_t maxBytes) const;
    // Streams the entry to fd; throws when it passes maxBytes.
    void copyTo(int64_t idx, int fd, uint64_t maxBytes) const;
    // The SHA-256 of the entry's content; throws when it passes maxBytes.
    std::string sha256Hex(int64_t idx, uint64_t maxBytes) const;

private:
    template <typename Sink>
    void stream(int64_t idx, uint64_t maxBytes, Sink&& sink) const;
    zip_t* za_ = nullptr;
    std::unordered_map<std::string, int64_t> names_;  // the first entry of each name
};

Manifest readManifest(const Reader& r);

}  // namespace zaro::bundle
