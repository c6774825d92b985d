#include "compression/pgzip.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/host.h"

namespace zaro::compression {

namespace {

constexpr std::size_t kWindow = 32 * 1024;
// More threads than this gain little on one stream and crowd the host.
constexpr unsigned kMaxThreads = 16;

struct Job {
    std::string in;
    std::string dict;  // up to 32 KiB of input just before this block
    bool last = false;
    std::string out;
    uLong crc = 0;
    bool done = false;
};

// One raw deflate stream per thread, reset for every block.
class Deflater {
public:
    explicit Deflater(int level) {
        if (deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw Error("gzip: cannot start the compressor");
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // A block that ends on a byte boundary (sync flush), or the stream's end.
    void run(Job& j) {
        if (deflateReset(&z_) != Z_OK) throw Error("gzip: compressor reset failed");
        if (!j.dict.empty() &&
            deflateSetDictionary(&z_, reinterpret_cast<const Bytef*>(j.dict.data()), uInt(j.dict.size())) != Z_OK)
            throw Error("gzip: dictionary refused");
        j.crc = crc32_z(0, reinterpret_cast<const Bytef*>(j.in.data()), j.in.size());
        z_.next_in = reinterpret_cast<Bytef*>(j.in.data());
        z_.avail_in = uInt(j.in.size());
        const int flush = j.last ? Z_FINISH : Z_SYNC_FLUSH;
        std::size_t chunk = j.in.size() + j.in.size() / 8 + 1024;
        j.out.clear();
        for (;;) {
            std::size_t have = j.out.size();
            j.out.resize(have + chunk);
            z_.next_out = reinterpret_cast<Bytef*>(j.out.data() + have);
            z_.avail_out = uInt(chunk);
            int rc = deflate(&z_, flush);
            j.out.resize(j.out.size() - z_.avail_out);
            if (rc == Z_STREAM_ERROR) throw Error("gzip: compressor failed");
            if (j.last ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
        }
        j.in.clear();
        j.in.shrink_to_fit();
        j.dict.clear();
    }

private:
    z_stream z_{};
};

void putLE32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xff));
}

}  // namespace

struct ParallelGzip::Impl {
    Sink out;
    int level;
    std::size_t block;
    unsigned threads;

    std::string cur;       // the block being filled
    std::string tail;      // the last 32 KiB handed on, the next block's dictionary
    uint32_t crc = 0;
    uint64_t total = 0;
    bool headerDone = false;
    bool finished = false;

    std::unique_ptr<Deflater> inline_;  // one thread: the caller's own
    std::mutex mu;
    std::condition_variable work, doneCv;
    std::deque<std::shared_ptr<Job>> queue;  // waiting for a thread
    std::deque<std::shared_ptr<Job>> order;  // handed on, not yet written
    std::vector<std::thread> pool;
    bool stopping = false;
    std::string failure;

    void worker() {
        std::unique_ptr<Deflater> d;
        std::unique_lock lk(mu);
        for (;;) {
            work.wait(lk, [&] { return stopping || !queue.empty(); });
            if (queue.empty()) return;
            std::shared_ptr<Job> j = queue.front();
            queue.pop_front();
            lk.unlock();
            std::string err;
            try {
                if (!d) d = std::make_unique<Deflater>(level);
                d->run(*j);
            } catch (const std::exception& e) {
                err = e.what();
            }
            lk.lock();
            if (!err.empty() && failure.empty()) failure = err;
            j->done = true;
            doneCv.notify_all();
        }
    }

    void stop() {
        {
            std::lock_guard lk(mu);
            stopping = true;
            queue.clear();
        }
        work.notify_all();
        for (auto& t : pool) t.join();
        pool.clear();
    }

    void submit(bool last) {
        if (!headerDone) {
            // No name, no time stamp, "unix" as the system, as gzip -n writes.
            static const char header[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, 3};
            out(std::string_view(header, sizeof header));
            headerDone = true;
        }
        auto j = std::make_shared<Job>();
        j->dict = tail;
        j->last = last;
        const uint64_t len = cur.size();
        // The next block's dictionary: this block's end, topped up from the one before.
        if (cur.size() >= kWindow) {
            tail.assign(cur, cur.size() - kWindow, kWindow);
        } else {
            tail += cur;
            if (tail.size() > kWindow) tail.erase(0, tail.size() - kWindow);
        }
        j->in = std::move(cur);
        cur.clear();
        cur.reserve(block);
        if (!inline_ && pool.empty()) {
            if (threads > 1) {
                try {
                    for (unsigned t = 0; t < threads; t++) pool.emplace_back([this] { worker(); });
                } catch (const std::system_error&) {
                    // Fewer threads still do the work.
                }
            }
            if (pool.empty()) inline_ = std::make_unique<Deflater>(level);
        }
        if (inline_) {
            inline_->run(*j);
            j->done = true;
        }
        {
            std::lock_guard lk(mu);
            order.push_back(j);
            if (!inline_) queue.push_back(j);
        }
        work.notify_one();
        blockLens.push_back(len);
        // A bounded number of blocks in flight: the reader waits for the writer.
        drain(order.size() >= 4 * std::max(1u, threads));
    }

    std::deque<uint64_t> blockLens;  // input length of each block not yet written

    // Writes, in order, every finished block at the front, folding its CRC
    // into the whole; with `waitFront`, waits for the front one first.
    void drain(bool waitFront) {
        for (;;) {
            std::shared_ptr<Job> j;
            {
                std::unique_lock lk(mu);
                if (order.empty()) return;
                if (waitFront) doneCv.wait(lk, [&] { return order.front()->done || !failure.empty(); });
                if (!failure.empty()) throw Error(failure);
                if (!order.front()->done) return;
                j = order.front();
                order.pop_front();
            }
            waitFront = false;
            crc = uint32_t(crc32_combine(crc, j->crc, z_off_t(blockLens.front())));
            blockLens.pop_front();
            out(j->out);
        }
    }
};

ParallelGzip::ParallelGzip(Sink out, int level, std::size_t block, unsigned threads) : impl_(std::make_unique<Impl>()) {
    impl_->out = std::move(out);
    impl_->level = level;
    impl_->block = std::max<std::size_t>(block, 1);
    impl_->threads = std::min(threads ? threads : static_cast<unsigned>(host::usableCores()), kMaxThreads);
    impl_->cur.reserve(impl_->block);
}

ParallelGzip::~ParallelGzip() { impl_->stop(); }

void ParallelGzip::write(std::string_view data) {
    Impl& m = *impl_;
    if (m.finished) throw Error("gzip: write after the end");
    m.total += data.size();
    while (!data.empty()) {
        // A full block is handed on only once more input shows it is not the last.
        if (m.cur.size() == m.block) m.submit(false);
        std::size_t n = std::min(data.size(), m.block - m.cur.size());
        m.cur.append(data.data(), n);
        data.remove_prefix(n);
    }
}

void ParallelGzip::finish() {
    Impl& m = *impl_;
    if (m.finished) return;
    m.finished = true;
    m.submit(true);
    while (true) {
        {
            std::lock_guard lk(m.mu);
            if (m.order.empty()) break;
        }
        m.drain(true);
    }
    m.stop();
    std::string trailer;
    putLE32(trailer, m.crc);
    putLE32(trailer, uint32_t(m.total));
    m.out(trailer);
}

uint64_t ParallelGzip::size() const { return impl_->total; }

}  // namespace zaro::compression
