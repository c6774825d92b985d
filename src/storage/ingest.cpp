// The ingest behind BuildFromDir, SnapshotWritableLayer and `cas build`.
// One thread lists the tree; a pool reads, hashes and stores its files,
// several at a time, so the disk serves many requests at once and every core
// hashes; the listing thread reports the entries in walk order as they are
// done and builds the manifest. Equal content met by two threads at once is
// written by one of them (a claim per digest); which entry counts as stored
// is decided in walk order, so counts and report lines are those of a
// sequential run.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "storage/cas.h"
#include "storage/objects.h"
#include "storage/walk.h"

namespace zaro::storage {
namespace {

// A file that fits one read of the buffer is read once: hashed, then written
// from memory when its object is new. Larger files are hashed first and read
// again only when their object is new.
constexpr size_t kIngestBufSize = kObjectBufSize;

ssize_t ingestRead(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0 || errno != EINTR) return r;
    }
}

using Digest = std::array<unsigned char, 32>;

bool ingestDecode(std::string_view hex, Digest& out) {
    if (!isDigest(hex)) return false;
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return true;
}

// One digest as this run met it. The first entry to meet a digest claims it
// and finds out whether its object exists, writing it when not; entries
// with the same content wait for that answer instead of writing it again.
struct IngestClaim {
    enum class State : unsigned char { Checking, Existing, Placed, Failed };
    State state = State::Checking;
    bool reported = false;  // a stored line was given for it (listing thread only)
};

// What became of one entry.
struct IngestJob {
    enum class Outcome : unsigned char { Skip, Unreadable, NotStored, Existing, New };
    explicit IngestJob(IngestItem&& i) : item(std::move(i)) {}
    IngestItem item;
    Outcome outcome = Outcome::Skip;
    bool badName = false;  // relPath is not UTF-8: shown quoted
    std::string cause;     // Unreadable, NotStored: the cause alone
    std::string asError;   // the same as the ingest's own error
    std::string digest;
    int64_t bytes = 0;
    IngestClaim* claim = nullptr;
    std::atomic<bool> done{false};
};

class IngestRun {
public:
    IngestRun(const CASStore& store, const IngestTree& tree, const ObjectsDir& objects)
        : store_(store), tree_(tree), objects_(objects) {
        // Twice the cores: a thread waiting for the disk leaves its core
        // to one that hashes.
        maxWorkers_ = std::clamp<size_t>(2 * host::usableCores(), 2, 32);
    }

    ~IngestRun() {
        stop_.store(true);
        {
            std::lock_guard<std::mutex> l(mu_);
            walkDone_ = true;
        }
        work_.notify_all();
        {
            // Taken so the flusher is either before its test of stop_ or
            // waiting: it cannot miss the wake-up.
            std::lock_guard<std::mutex> l(flushMu_);
        }
        flushCv_.notify_all();
        for (auto& t : threads_) t.join();
        if (scanner_.joinable()) scanner_.join();
        if (flusher_.joinable()) flusher_.join();
    }

    // Lists the tree, hands the entries to the pool and passes each to
    // handle in walk order once it is done.
    template <typename Handle>
    void run(Handle&& handle, const IngestTree::SkippedFn& skipped) {
        try {
            scanner_ = std::thread([this] { scanObjects(); });
            flusher_ = std::thread([this] { flushObjects(); });
        } catch (const std::system_error&) {
            // Without the listing every entry asks the file system; without
            // the flusher the final sync writes everything.
        }
        std::vector<IngestItem> batch;
        auto publish = [&] {
            if (!batch.empty()) {
                size_t pending;
                {
                    std::lock_guard<std::mutex> l(mu_);
                    for (auto& it : batch) jobs_.emplace_back(std::move(it));
                    published_ += batch.size();
                    pending = published_ - next_;
                }
                batch.clear();
                startWorkers(pending);
                work_.notify_all();
            }
            // The listing runs ahead of the readers by a bounded number of
            // entries, so a large tree is never held twice in memory.
            drain(handle, kMaxAhead);
        };
        tree_.walk(
            [&](IngestItem&& item) {
                batch.push_back(std::move(item));
                if (batch.size() >= 256) publish();
                return true;
            },
            publish, skipped);
        publish();
        {
            std::lock_guard<std::mutex> l(mu_);
            walkDone_ = true;
            total_.store(published_);
        }
        work_.notify_all();
        drain(handle, 0);
    }

private:
    IngestJob& job(size_t i) { return jobs_[i - base_]; }

    // Enough threads for the entries waiting, up to twice the cores; more
    // when reads wait for the disk (a cold cache): then the threads mostly
    // sleep, and the more requests the disk has at once, the sooner it is
    // done.
    void startWorkers(size_t pending) {
        size_t reads = reads_.load(std::memory_order_relaxed);
        size_t limit = reads >= 64 && 4 * slowReads_.load(std::memory_order_relaxed) >= reads
                           ? std::max(maxWorkers_, kIoWorkers)
                           : maxWorkers_;
        while (threads_.size() < limit && threads_.size() < pending) {
            try {
                threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;  // fewer threads still serve every entry; none: the caller does
            }
        }
    }

    // Reports finished entries in walk order until no more than `ahead`
    // listed entries wait for their report (0 once the listing is done: all).
    template <typename Handle>
    void drain(Handle& handle, size_t ahead) {
        for (;;) {
            size_t avail;
            {
                std::lock_guard<std::mutex> l(mu_);
                avail = published_;
            }
            while (reported_ < avail && job(reported_).done.load(std::memory_order_acquire)) {
                handle(job(reported_));
                ++reported_;
                if (reported_ - base_ >= 1024) {
                    std::lock_guard<std::mutex> l(mu_);
                    while (base_ < reported_) {
                        jobs_.pop_front();
                        ++base_;
                    }
                }
            }
            if (avail - reported_ <= ahead) return;
            if (threads_.empty()) {
                // No thread could be started: the listing thread does the work.
                if (IngestJob* j = claimJob(false)) finish(*j);
                continue;
            }
            {
                std::lock_guard<std::mutex> l(mu_);
                avail = published_ - next_;
            }
            startWorkers(avail);
            // Workers wake this thread only when everything is done; until
            // then it looks every few milliseconds, so finishing an entry
            // costs no wake-up.
            std::unique_lock<std::mutex> l(mu_);
            doneCv_.wait_for(l, std::chrono::milliseconds(20), [&] {
                return reported_ < published_ && job(reported_).done.load(std::memory_order_acquire);
            });
        }
    }

    // The next entry to work on, or null when there is none (yet, with block false).
    IngestJob* claimJob(bool block) {
        std::unique_lock<std::mutex> l(mu_);
        while (next_ == published_ && !walkDone_ && block) work_.wait(l);
        if (next_ == published_ || stop_.load()) return nullptr;
        return &job(next_++);
    }

    void serve() {
        while (IngestJob* j = claimJob(true)) finish(*j);
    }

    void finish(IngestJob& j) {
        try {
            process(j);
        } catch (const std::exception& e) {
            j.outcome = IngestJob::Outcome::NotStored;
            j.cause = j.asError = e.what();
        }
        j.done.store(true, std::memory_order_release);
        if (completed_.fetch_add(1) + 1 == total_.load()) {
            std::lock_guard<std::mutex> l(mu_);
            doneCv_.notify_all();
        }
    }

    void process(IngestJob& j) {
        using Outcome = IngestJob::Outcome;
        const std::string& rel = j.item.relPath;
        if (!text::validUtf8(rel)) {
            j.outcome = Outcome::NotStored;
            j.badName = true;
            j.cause = j.asError = "file name is not valid UTF-8";
            return;
        }
        IngestEntry e = tree_.open(j.item);
        if (e.skip) return;
        if (!e.fd) {
            j.outcome = e.unresolved ? Outcome::NotStored : Outcome::Unreadable;
            j.cause = e.error;
            j.asError = std::string("cas put file") + (e.readFailed ? ": hash: " : ": ") + e.error;
            return;
        }
        const std::string shown = tree_.shown(rel);
        auto readFailed = [&](int err) {
            j.outcome = Outcome::Unreadable;
            j.cause = pathError("read", shown, err).message();
            j.asError = "cas put file: hash: " + j.cause;
        };
        char* buf = objectBuffer();
        auto t0 = std::chrono::steady_clock::now();
        ssize_t n = ingestRead(e.fd.get(), buf, kIngestBufSize);
        // A first read that waited for the disk (no page cached).
        if (std::chrono::steady_clock::now() - t0 > std::chrono::microseconds(100))
            slowReads_.fetch_add(1, std::memory_order_relaxed);
        reads_.fetch_add(1, std::memory_order_relaxed);
        if (n < 0) return readFailed(errno);
        // A short first read is the whole file.
        const bool small = static_cast<size_t>(n) < kIngestBufSize;
        if (small) {
            j.digest = crypto::sha256Hex(std::string_view(buf, static_cast<size_t>(n)));
            j.bytes = n;
        } else {
            ::posix_fadvise(e.fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
            crypto::Hasher h;
            h.update(std::string_view(buf, kIngestBufSize));
            int64_t total = n;
            while ((n = ingestRead(e.fd.get(), buf, kIngestBufSize)) > 0) {
                if (stop_.load(std::memory_order_relaxed)) return;
                h.update(std::string_view(buf, static_cast<size_t>(n)));
                total += n;
            }
            if (n < 0) return readFailed(errno);
            j.digest = h.finishHex();
            j.bytes = total;
        }
        auto [claim, mine] = claimDigest(j.digest);
        j.claim = claim;
        if (!mine) {
            j.outcome = claim->state == IngestClaim::State::Existing ? Outcome::Existing : Outcome::New;
            return;
        }
        // Settled on every way out, so that entries waiting for this digest
        // never wait for ever.
        ClaimSettler settler{*this, j.digest, *claim};
        try {
            if (objectExists(j.digest)) {
                settler.state = IngestClaim::State::Existing;
            } else {
                NewObject obj(objects_, !small);
                if (small) {
                    obj.write(std::string_view(buf, static_cast<size_t>(n)));
                } else {
                    if (::lseek(e.fd.get(), 0, SEEK_SET) < 0)
                        throw Error::wrap("cas put file: seek", sysError("seek", errno));
                    obj.copyFrom(e.fd.get());
                    // Changed between the two reads: the object would hold
                    // other bytes than the digest the manifest records.
                    if (obj.digest() != j.digest) throw Error("file changed while it was stored");
                }
                // Placed by another writer meanwhile: it holds the same bytes,
                // and this entry found it there like any other existing object.
                if (obj.place(j.digest)) {
                    written_.fetch_add(obj.size(), std::memory_order_relaxed);
                    settler.state = IngestClaim::State::Placed;
                } else {
                    settler.state = IngestClaim::State::Existing;
                }
            }
            j.outcome = settler.state == IngestClaim::State::Existing ? Outcome::Existing : Outcome::New;
        } catch (const std::exception& ex) {
            // The object was not written: the entry stays out of the
            // manifest, which must never name an absent object.
            j.outcome = Outcome::NotStored;
            j.cause = j.asError = ex.what();
        }
    }

    struct ClaimSettler {
        IngestRun& run;
        const std::string& digest;
        IngestClaim& claim;
        IngestClaim::State state = IngestClaim::State::Failed;
        ~ClaimSettler() { run.settle(digest, claim, state); }
    };

    struct Shard {
        std::mutex mu;
        std::condition_variable cv;
        std::unordered_map<std::string, IngestClaim> claims;  // nodes stay put: claims are held by address
    };
    Shard& shard(const std::string& digest) {
        return shards_[(static_cast<unsigned char>(digest[0]) * 31u + static_cast<unsigned char>(digest[1])) % 64u];
    }

    // The claim on a digest, and whether the caller must settle it (find
    // out whether the object exists, write it when not). A digest another
    // entry is settling is waited for; one whose writer failed is taken over.
    std::pair<IngestClaim*, bool> claimDigest(const std::string& digest) {
        Shard& s = shard(digest);
        std::unique_lock<std::mutex> l(s.mu);
        auto [it, fresh] = s.claims.try_emplace(digest);
        IngestClaim& c = it->second;
        if (fresh) return {&c, true};
        s.cv.wait(l, [&] { return c.state != IngestClaim::State::Checking; });
        if (c.state != IngestClaim::State::Failed) return {&c, false};
        c.state = IngestClaim::State::Checking;
        return {&c, true};
    }

    void settle(const std::string& digest, IngestClaim& c, IngestClaim::State state) {
        Shard& s = shard(digest);
        {
            std::lock_guard<std::mutex> l(s.mu);
            c.state = state;
        }
        s.cv.notify_all();
    }

    // Whether the object was in the store before this run wrote it: from
    // the listing of the objects directory once it is read, else by a stat.
    bool objectExists(const std::string& digest) {
        if (scanReady_.load(std::memory_order_acquire)) {
            Digest d;
            return ingestDecode(digest, d) && std::binary_search(known_.begin(), known_.end(), d);
        }
        struct stat st;
        return objects_.fd() >= 0 ? ::fstatat(objects_.fd(), digest.c_str(), &st, 0) == 0
                                  : ::stat(store_.GetPath(digest).c_str(), &st) == 0;
    }

    // Starts writing new objects to the disk while the ingest goes on, so
    // the sync before the manifest is saved has little left to wait for.
    // It looks every few milliseconds: placing an object costs no wake-up.
    void flushObjects() {
        int64_t flushed = 0;
        std::unique_lock<std::mutex> l(flushMu_);
        while (!flushCv_.wait_for(l, std::chrono::milliseconds(20), [&] { return stop_.load(); })) {
            int64_t now = written_.load(std::memory_order_relaxed);
            if (now - flushed < kFlushStep || objects_.fd() < 0) continue;
            flushed = now;
            l.unlock();
            ::syncfs(objects_.fd());
            l.lock();
        }
    }
    static constexpr int64_t kFlushStep = 64 << 20;
    static constexpr size_t kMaxAhead = 1 << 16;
    static constexpr size_t kIoWorkers = 64;

    // Reads the names in the objects directory once, beside the ingest, so
    // that a file needs no stat to learn whether its object exists. Given up
    // when the ingest ends first (a large store and a small tree).
    void scanObjects() {
        UniqueFd fd(::open(store_.objectsDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return;
        std::vector<Digest> found;
        std::unique_ptr<char[]> buf(new char[kIngestBufSize]);
        for (;;) {
            if (stop_.load(std::memory_order_relaxed)) return;
            long n = ::syscall(SYS_getdents64, fd.get(), buf.get(), kIngestBufSize);
            if (n < 0) return;
            if (n == 0) break;
            for (long at = 0; at < n;) {
                struct Dirent64 {
                    uint64_t ino;
                    int64_t off;
                    unsigned short reclen;
                    unsigned char type;
                    char name[1];
                };
                auto* de = reinterpret_cast<const Dirent64*>(buf.get() + at);
                Digest d;
                if (ingestDecode(std::string_view(de->name, ::strnlen(de->name, 65)), d)) found.push_back(d);
                at += de->reclen;
            }
        }
        std::sort(found.begin(), found.end());
        known_ = std::move(found);
        scanReady_.store(true, std::memory_order_release);
    }

    const CASStore& store_;
    const IngestTree& tree_;
    const ObjectsDir& objects_;
    size_t maxWorkers_;
    std::atomic<size_t> reads_{0};
    std::atomic<size_t> slowReads_{0};

    std::mutex mu_;  // guards jobs_ (its shape), published_, next_, base_, walkDone_
    std::condition_variable work_;    // workers wait for entries
    std::condition_variable doneCv_;  // the listing thread waits for the last entry
    std::deque<IngestJob> jobs_;      // entries from index base_ on
    size_t base_ = 0;
    size_t published_ = 0;
    size_t next_ = 0;
    size_t reported_ = 0;  // listing thread only
    bool walkDone_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> total_{SIZE_MAX};
    std::atomic<size_t> completed_{0};
    std::vector<std::thread> threads_;

    std::array<Shard, 64> shards_;

    std::thread flusher_;
    std::mutex flushMu_;
    std::condition_variable flushCv_;
    std::atomic<int64_t> written_{0};

    std::thread scanner_;
    std::atomic<bool> scanReady_{false};
    std::vector<Digest> known_;
};

}  // namespace

IngestResult CASStore::ingest(const std::string& dir, const IngestOptions& opts) const {
    auto start = std::chrono::steady_clock::now();
    IngestResult r;
    BlobManifest m;
    m.Name = opts.name;
    m.CreatedAt = opts.createdAt.empty() ? time::format(time::now(), time::Layout::RFC3339) : opts.createdAt;
    withContext(opts.savePrefix, [&] { checkManifestName(m.Name); });
    // Shared lock from the first object to the saved manifest: a collection
    // in another process waits instead of sweeping our new objects.
    StoreLock guard = lockShared();
    if (opts.started) opts.started();
    IngestTree tree(dir);
    ObjectsDir objects(objectsDir_);

    // A failed entry: reported and left out, or the end of the ingest.
    auto fail = [&](IngestEvent::Kind kind, const IngestJob& j) {
        // A name that is not UTF-8 is shown quoted: the raw bytes would
        // garble a terminal or a log.
        std::string shown = j.badName ? text::quote(j.item.relPath) : j.item.relPath;
        if (!opts.report) throw Error(opts.entryPrefix + " " + shown + ": " + j.asError);
        ++(kind == IngestEvent::Kind::Unreadable ? r.unreadable : r.notStored);
        opts.report({kind, shown, "", j.cause, j.item.link});
    };
    {
        IngestRun run(*this, tree, objects);
        run.run([&](IngestJob& j) {
            using Outcome = IngestJob::Outcome;
            if (j.outcome == Outcome::Skip) return;
            ++r.totalFiles;
            if (j.outcome == Outcome::Unreadable || j.outcome == Outcome::NotStored) {
                fail(j.outcome == Outcome::Unreadable ? IngestEvent::Kind::Unreadable : IngestEvent::Kind::NotStored, j);
                return;
            }
            // The first entry in walk order with new content is the one that
            // stored it, whichever thread wrote it.
            auto kind = IngestEvent::Kind::Deduplicated;
            if (j.outcome == Outcome::New && !j.claim->reported) {
                j.claim->reported = true;
                kind = IngestEvent::Kind::Stored;
            }
            ++(kind == IngestEvent::Kind::Stored ? r.stored : r.deduplicated);
            r.bytes += j.bytes;
            if (opts.report) opts.report({kind, j.item.relPath, j.digest, ""});
            // The walk visits names in byte order, so entries mostly arrive
            // sorted and go in at the end.
            m.Objects.emplace_hint(m.Objects.end(), std::move(j.item.relPath), std::move(j.digest));
        }, opts.skipped);
    }
    r.manifestPath = withContext(opts.savePrefix, [&] {
        // Also when every object was there already: an earlier ingest that
        // was killed may have left them linked into place but not on disk.
        if (!m.Objects.empty()) syncObjects();
        return SaveManifest(m);
    });
    r.entries = m.Objects.size();
    r.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return r;
}

}  // namespace zaro::storage
