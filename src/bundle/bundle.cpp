/*
 * Packs and reads ZIP bundles through libzip and turns the manifest to and from JSON. Writer only
 * queues entries: libzip reads the added buffers, paths and descriptors in close, so they must
 * last until then, and the output file is committed after that. One callback source takes the
 * archive's bytes into an open descriptor; another serves data already compressed by a
 * DeflateSink, which must be finished before addDeflated. Reader indexes the names once, and read,
 * copyTo and sha256Hex share one capped loop, stream. Failures are thrown as Error.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_record.h"

namespace zaro::bundle {
namespace {

std::string zipError(zip_t* za) { return zip_strerror(za); }

}  // namespace

namespace {

// constinit sets this up before any code runs, so kManifest can refer to it without depending on
// initialisation order.
constinit const json::Record<Service> kService("service", [] {
    return json::Record<Service>::table({
        {"image", &Service::image},
        {"image_tar", &Service::imageTar},
        {"sha256", &Service::sha256},
        {"size", &Service::size},
    });
});

constinit const json::Record<Signature> kSignature("signature", [] {
    return json::Record<Signature>::table({
        {"signer", &Signature::signer},
        {"algorithm", &Signature::algorithm},
        {"value", &Signature::value},
    });
});

// bundle.json: empty lists of config files and signatures are left out.
constinit const json::Record<Manifest> kManifest("bundle.json", [] {
    return json::Record<Manifest>::table({
        {"format_version", &Manifest::formatVersion},
        {"name", &Manifest::name},
        {"created", &Manifest::created},
        {"architecture", &Manifest::architecture},
        {"zaro_version", &Manifest::zaroVersion},
        {"services", &Manifest::services, kService},
        {"config_files", &Manifest::configFiles, json::Empty::Omit},
        {"signatures", &Manifest::signatures, kSignature, json::Empty::Omit},
    });
});

// The YAML view: the lower-cased field names, every key written.
constinit const json::Record<Service> kServiceView([] {
    return json::Record<Service>::table({
        {"image", &Service::image},
        {"imagetar", &Service::imageTar},
        {"sha256", &Service::sha256},
        {"size", &Service::size},
    });
});

// Used for encoding only: parseManifest goes through kManifest and its underscored keys. Without
// json::Empty::Omit, an empty signature list still gets its key here.
constinit const json::Record<Manifest> kManifestView([] {
    return json::Record<Manifest>::table({
        {"formatversion", &Manifest::formatVersion},
        {"name", &Manifest::name},
        {"created", &Manifest::created},
        {"architecture", &Manifest::architecture},
        {"zaroversion", &Manifest::zaroVersion},
        {"services", &Manifest::services, kServiceView},
        {"configfiles", &Manifest::configFiles},
        {"signatures", &Manifest::signatures, kSignature},
    });
});

// zip_open reports a bare number, so a temporary zip_error_t turns it into text. That text may
// belong to ze, hence the copy before zip_error_fini.
std::string openError(int code) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return msg;
}

}  // namespace

Value manifestJson(const Manifest& m) { return kManifest.encode(m); }
Value manifestYaml(const Manifest& m) { return kManifestView.encode(m); }

Manifest parseManifest(const std::string& text) { return kManifest.parse(text); }

std::string outputName(const std::string& path) {
    static const std::string kExt = ".zbundle";
    // The length test comes first because the subtraction would wrap for a shorter name. "app" (3
    // characters) goes on to the append; "app.zbundle" (11) is compared from position 3 and
    // returned as it is.
    if (path.size() >= kExt.size() && path.compare(path.size() - kExt.size(), kExt.size(), kExt) == 0) return path;
    return path + kExt;
}

namespace {

// The archive as libzip writes it, into a descriptor of ours: libzip never
// opens (or makes "<path>.XXXXXX" beside) the name the user chose.
struct ArchiveSink {
    // Borrowed from the Writer's OutputFile; the sink does not close it.
    int fd;
    int zipErr = 0;
    int err = 0;
    // Keeps the cause for the ZIP_SOURCE_ERROR command and returns the -1 that tells libzip to ask
    // for it.
    zip_int64_t failed(int e) {
        zipErr = ZIP_ER_WRITE;
        err = e;
        return -1;
    }
};

zip_int64_t sinkSource(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<ArchiveSink*>(userdata);
    switch (cmd) {
        case ZIP_SOURCE_STAT:
            // Nothing there yet: libzip makes a new archive.
            s->zipErr = ZIP_ER_READ;
            // libzip takes a read error with ENOENT as a missing archive, which ZIP_CREATE allows;
            // other codes would make the open fail.
            s->err = ENOENT;
            return -1;
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
        // Nothing to do here: Writer::close commits the OutputFile itself, once zip_close has
        // succeeded.
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:  // the output file is dropped uncommitted
        case ZIP_SOURCE_REMOVE:
            return 0;
        case ZIP_SOURCE_BEGIN_WRITE:
            if (::ftruncate(s->fd, 0) != 0 || ::lseek(s->fd, 0, SEEK_SET) != 0) return s->failed(errno);
            return 0;
        case ZIP_SOURCE_WRITE: {
            auto* p = static_cast<const char*>(data);
            for (zip_uint64_t off = 0; off < len;) {
                // A write may take fewer bytes than asked: with len 100 and 60 taken, the next one
                // starts at 60 for the other 40.
                ssize_t n = ::write(s->fd, p + off, len - off);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    return s->failed(errno);
                }
                off += zip_uint64_t(n);
            }
            return zip_int64_t(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            if (len < sizeof(zip_source_args_seek_t)) return s->failed(EINVAL);
            auto* a = static_cast<const zip_source_args_seek_t*>(data);
            if (::lseek(s->fd, a->offset, a->whence) < 0) return s->failed(errno);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE: {
            off_t at = ::lseek(s->fd, 0, SEEK_CUR);
            return at < 0 ? s->failed(errno) : zip_int64_t(at);
        }
        case ZIP_SOURCE_ERROR: {
            if (len < 2 * sizeof(int)) return -1;
            int* out = static_cast<int*>(data);
            // The answer is libzip's code, then errno. If no cause was recorded, ZIP_ER_INTERNAL
            // keeps the failure from reading as success.
            out[0] = s->zipErr == 0 ? ZIP_ER_INTERNAL : s->zipErr;
            out[1] = s->err;
            return 2 * sizeof(int);
        }
        case ZIP_SOURCE_FREE:
            // The source owns the sink, so freeing the source ends here. The constructor deletes
            // the sink by hand only when no source was made.
            delete s;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_WRITABLE;
        default:
            s->zipErr = ZIP_ER_OPNOTSUPP;
            s->err = 0;
            return -1;
    }
}

}  // namespace

// Ownership moves in steps: the sink is ours until the source exists, and the source is ours until
// the archive is open. Each failure frees just what is still ours. mtime_ is taken once, so the
// entries share one time.
Writer::Writer(const std::string& path)
    : out_(std::make_unique<fs::OutputFile>(path, 0600)), mtime_(std::time(nullptr)) {
    zip_error_t ze;
    zip_error_init(&ze);
    auto* sink = new ArchiveSink{out_->fd()};
    zip_source_t* src = zip_source_function_create(sinkSource, sink, &ze);
    if (src == nullptr) {
        delete sink;
    } else {
        za_ = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &ze);
        if (za_ == nullptr) zip_source_free(src);
    }
    if (za_ == nullptr) {
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw Error("failed to create output file: " + msg);
    }
    zip_error_fini(&ze);
}

Writer::~Writer() {
    // Runs before the members are destroyed, so libzip lets go of its sources while buffers_ and
    // the descriptor still exist. A failed close leaves za_ set and is cleaned up here; a
    // successful one leaves it null.
    if (za_ != nullptr) zip_discard(za_);
}

// Shared end of addBuffer and addFile, called even when the add failed: idx is then negative and
// za_ still holds the reason. The 0 after ZIP_CM_DEFLATE asks for the default level, not for
// stored data.
void Writer::added(int64_t idx, const std::string& name) {
    if (idx < 0) throw Error(name + ": " + zipError(za_));
    if (zip_set_file_compression(za_, idx, ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(za_, idx, mtime_, 0) != 0) {
        throw Error(name + ": " + zipError(za_));
    }
}

int64_t Writer::addBuffer(const std::string& name, std::string data) {
    // A deque does not move its elements when it grows at the end, so the pointer given to libzip
    // stays good. A vector could move short strings together with their bytes.
    buffers_.push_back(std::move(data));
    const std::string& b = buffers_.back();
    zip_source_t* src = zip_source_buffer(za_, b.data(), b.size(), 0);
    if (src == nullptr) throw Error(name + ": " + zipError(za_));
    int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // A source that zip_file_add did not take is still ours to free.
    if (idx < 0) zip_source_free(src);
    added(idx, name);
    return idx;
}

void Writer::addBytes(const std::string& name, std::string data) { addBuffer(name, std::move(data)); }

void Writer::addBytes(const std::string& name, std::string data, mode_t mode) {
    const int64_t idx = addBuffer(name, std::move(data));
    // The mode goes in the upper 16 bits: 0644 is stored as 0100644 << 16, which unixMode shifts
    // back and masks. S_IFREG keeps the value nonzero even for mode 0.
    if (zip_file_set_external_attributes(za_, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                         zip_uint32_t(S_IFREG | (mode & 0777)) << 16) != 0)
        throw Error(name + ": " + zipError(za_));
}

void Writer::addFile(const std::string& name, const std::string& path) {
    // 0 and -1 select the whole file, from its start to its end. The path must still lead to it at
    // close.
    zip_source_t* src = zip_source_file(za_, path.c_str(), 0, -1);
    if (src == nullptr) throw Error(name + ": " + zipError(za_));
    int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) zip_source_free(src);
    added(idx, name);
}

namespace {

// A zip source serving an already deflated file: libzip sees the method,
// sizes and CRC in its stat and copies the bytes without recompressing.
struct RawEntry {
    UniqueFd fd;  // a duplicate of the caller's, read from its start
    uint64_t size = 0, compSize = 0;
    uint32_t crc = 0;
    time_t mtime = 0;
    int err = 0;
};

zip_int64_t rawSource(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<RawEntry*>(userdata);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            // A duplicated descriptor shares its offset with the caller's, which stands at the end
            // after a DeflateSink wrote through it, so reading has to begin with a rewind.
            if (::lseek(e->fd.get(), 0, SEEK_SET) != 0) {
                e->err = errno;
                return -1;
            }
            return 0;
        case ZIP_SOURCE_READ: {
            ssize_t n;
            do n = ::read(e->fd.get(), data, len);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                e->err = errno;
                return -1;
            }
            return n;
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (len < sizeof(zip_stat_t)) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            // size and crc describe the data before compression, compSize the bytes served by
            // ZIP_SOURCE_READ. libzip uses only fields named in valid.
            st->size = e->size;
            st->comp_size = e->compSize;
            st->comp_method = ZIP_CM_DEFLATE;
            st->encryption_method = ZIP_EM_NONE;
            st->crc = e->crc;
            st->mtime = e->mtime;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD |
                         ZIP_STAT_CRC | ZIP_STAT_MTIME;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: {
            if (len < 2 * sizeof(int)) return -1;
            int* out = static_cast<int*>(data);
            out[0] = e->err == 0 ? ZIP_ER_INTERNAL : ZIP_ER_READ;
            out[1] = e->err;
            return 2 * sizeof(int);
        }
        case ZIP_SOURCE_FREE:
            delete e;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_OPEN) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_READ) |
                   ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_CLOSE) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_STAT) |
                   ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_ERROR) | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_FREE) |
                   ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
        default:
            e->err = 0;
            return -1;
    }
}

}  // namespace

// Call it after DeflateSink::finish, with that sink's size() and crc(). The file's whole length is
// taken as the compressed size, so the stream must be complete and alone in the file.
void Writer::addDeflated(const std::string& name, int fd, uint64_t size, uint32_t crc) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw Error(name + ": " + std::strerror(errno));
    UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!dup) throw Error(name + ": " + std::strerror(errno));
    auto* e = new RawEntry{std::move(dup), size, uint64_t(st.st_size), crc, time_t(mtime_)};
    zip_source_t* src = zip_source_function(za_, rawSource, e);
    if (src == nullptr) {
        // No source took e over. Once one has, zip_source_free deletes it through rawSource.
        delete e;
        throw Error(name + ": " + zipError(za_));
    }
    int64_t idx = zip_file_add(za_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(src);
        throw Error(name + ": " + zipError(za_));
    }
    // The method stays libzip's default, which takes the source's Deflate as it is.
    if (zip_file_set_mtime(za_, idx, mtime_, 0) != 0) throw Error(name + ": " + zipError(za_));
}

struct DeflateSink::Stream {
    z_stream z{};
};

DeflateSink::DeflateSink(int fd, int level) : zs_(std::make_unique<Stream>()), fd_(fd) {
    // Raw Deflate (no zlib header), as ZIP entries hold it.
    if (deflateInit2(&zs_->z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Error("deflate: cannot start");
    crc_ = uint32_t(::crc32(0, nullptr, 0));
}

DeflateSink::~DeflateSink() { deflateEnd(&zs_->z); }

// Writes out up to 64 KiB of output per round. A full buffer may mean more is waiting, so another
// round follows: 70000 pending bytes go out as 65536 and 4464. A round with nothing left to do
// returns Z_BUF_ERROR, which is harmless, so only Z_STREAM_ERROR throws.
void DeflateSink::pump(int flush) {
    unsigned char out[1 << 16];
    do {
        zs_->z.next_out = out;
        zs_->z.avail_out = sizeof out;
        int rc = deflate(&zs_->z, flush);
        if (rc == Z_STREAM_ERROR) throw Error("deflate failed");
        size_t n = sizeof out - zs_->z.avail_out;
        for (size_t off = 0; off < n;) {
            ssize_t w = ::write(fd_, out + off, n - off);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw Error(std::string("write: ") + std::strerror(errno));
            }
            off += size_t(w);
        }
    } while (zs_->z.avail_out == 0 || (flush == Z_FINISH && zs_->z.avail_in > 0));
}

void DeflateSink::write(std::string_view data) {
    size_ += data.size();
    // The sum carries on from the earlier value, so it does not depend on how the data is split
    // over calls.
    crc_ = uint32_t(::crc32_z(crc_, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    zs_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_->z.avail_in = uInt(data.size());
    // zlib may hold output back here, so the file can lag behind size() until finish.
    pump(Z_NO_FLUSH);
}

// Call it once, after the last write: it puts out what zlib still holds and ends the stream.
// next_in is cleared because it still points into the last write's data.
void DeflateSink::finish() {
    zs_->z.next_in = nullptr;
    zs_->z.avail_in = 0;
    pump(Z_FINISH);
}

// The order matters. zip_close reads the queued data and, on success, frees the handle, so za_ is
// cleared at once to keep the destructor off it. Only then can the buffers go and the finished
// file be committed. No entry may be added afterwards.
void Writer::close() {
    if (zip_close(za_) != 0) throw Error(zipError(za_));
    za_ = nullptr;
    buffers_.clear();
    out_->commit();
}

Reader::Reader(const std::string& path) {
    int err = 0;
    za_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (za_ == nullptr) throw Error(openError(err));
    const int64_t n = entries();
    names_.reserve(size_t(std::max<int64_t>(n, 0)));
    for (int64_t i = 0; i < n; ++i) {
        // Raw names are the stored bytes without character set conversion, so find matches byte
        // for byte.
        const char* got = zip_get_name(za_, i, ZIP_FL_ENC_RAW);
        if (got != nullptr) names_.emplace(got, i);  // a later namesake keeps the first
    }
}

Reader::~Reader() {
    if (za_ != nullptr) zip_discard(za_);
}

int64_t Reader::entries() const { return zip_get_num_entries(za_, 0); }

int64_t Reader::find(const std::string& name) const {
    auto it = names_.find(name);
    return it == names_.end() ? -1 : it->second;
}

// 0 means an empty entry or a size that could not be had. This is the recorded figure; stream
// counts the real bytes.
uint64_t Reader::uncompressedSize(int64_t idx) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return 0;
    return st.size;
}

uint64_t Reader::compressedSize(int64_t idx) const {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za_, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) return 0;
    return st.comp_size;
}

std::optional<mode_t> Reader::unixMode(int64_t idx) const {
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za_, zip_uint64_t(idx), 0, &opsys, &attrs) != 0 || opsys != ZIP_OPSYS_UNIX)
        return std::nullopt;
    const mode_t mode = mode_t(attrs >> 16);
    // Tested before the mask: 0100000, a regular file with no permissions, gives 0 and not
    // nullopt.
    if (mode == 0) return std::nullopt;
    return mode & 0777;
}

// Counts each chunk before handing it on, so sink gets at most maxBytes, and an entry of exactly
// that size passes. With a cap of 100000 and full chunks, 65536 bytes are delivered and the next
// chunk (131072 in all) throws, so copyTo may leave part of an entry in fd.
template <typename Sink>
void Reader::stream(int64_t idx, uint64_t maxBytes, Sink&& sink) const {
    zip_file_t* f = zip_fopen_index(za_, idx, 0);
    if (f == nullptr) throw Error(zipError(za_));
    std::string buf(1 << 16, '\0');
    uint64_t total = 0;
    try {
        for (;;) {
            zip_int64_t n = zip_fread(f, buf.data(), buf.size());
            if (n < 0) throw Error(zip_file_strerror(f));
            if (n == 0) break;
            total += uint64_t(n);
            // The recorded size is outside input: the cap counts what inflates.
            if (total > maxBytes) throw Error("entry larger than " + std::to_string(maxBytes) + " bytes");
            sink(std::string_view(buf.data(), size_t(n)));
        }
    } catch (...) {
        // Also reached when sink throws, as copyTo's does on a failed write.
        zip_fclose(f);
        throw;
    }
    zip_fclose(f);
}

std::string Reader::read(int64_t idx, uint64_t maxBytes) const {
    std::string out;
    stream(idx, maxBytes, [&](std::string_view d) { out.append(d); });
    return out;
}

void Reader::copyTo(int64_t idx, int fd, uint64_t maxBytes) const {
    stream(idx, maxBytes, [&](std::string_view d) {
        while (!d.empty()) {
            ssize_t w = ::write(fd, d.data(), d.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                throw Error(std::string("write: ") + std::strerror(errno));
            }
            d.remove_prefix(size_t(w));
        }
    });
}

std::string Reader::sha256Hex(int64_t idx, uint64_t maxBytes) const {
    crypto::Hasher h;
    stream(idx, maxBytes, [&](std::string_view d) { h.update(d); });
    return h.finishHex();
}

Manifest readManifest(const Reader& r) {
    int64_t idx = r.find("bundle.json");
    if (idx < 0) throw Error("bundle.json not found in archive");
    // The cap is 16777216 bytes (16 MiB). Separate contexts tell an unreadable entry from text
    // that does not parse.
    std::string text = withContext("failed to read bundle.json", [&] { return r.read(idx, 16 << 20); });
    return withContext("failed to parse bundle.json", [&] { return parseManifest(text); });
}

}  // namespace zaro::bundle
