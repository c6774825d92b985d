// Fibers on Boost.Context, one event loop per server thread.
#include "httpd/fiber.h"
#include "httpd/httpd.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/detail/fcontext.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARO_ASAN_FIBERS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(ZARO_ASAN_FIBERS)
#define ZARO_ASAN_FIBERS 1
#endif
#ifdef ZARO_ASAN_FIBERS
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace zaro::httpd::detail {

namespace ctx = boost::context;
namespace asio = boost::asio;
namespace fc = boost::context::detail;

namespace {

thread_local Loop* tlsLoop = nullptr;
thread_local Fiber* tlsFiber = nullptr;

// AddressSanitizer keeps its own idea of the current stack: every switch
// between stacks, the first into a fiber and its last out included, is
// announced before it and confirmed after it, or ASan takes the other
// stack's frames for overflows. The switches are the raw fcontext jumps
// below, so none happens unannounced. No-ops in other builds.
struct StackSpan {
    const void* bottom = nullptr;
    std::size_t size = 0;
};

inline void startSwitch([[maybe_unused]] void** fake, [[maybe_unused]] const StackSpan& to) {
#ifdef ZARO_ASAN_FIBERS
    __sanitizer_start_switch_fiber(fake, to.bottom, to.size);
#endif
}

inline void finishSwitch([[maybe_unused]] void* fake, [[maybe_unused]] StackSpan* from) {
#ifdef ZARO_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(fake, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
#endif
}

// A stack taken again may still carry the poisoned red zones of frames
// that a finished fiber left by jumping away.
inline void unpoison([[maybe_unused]] const ctx::stack_context& sc) {
#ifdef ZARO_ASAN_FIBERS
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
}

}  // namespace

StackPool::~StackPool() {
    ctx::protected_fixedsize_stack alloc(size_);
    for (auto& sc : free_) alloc.deallocate(sc);
}

ctx::stack_context StackPool::take() {
    if (!free_.empty()) {
        auto sc = free_.back();
        free_.pop_back();
        unpoison(sc);
        return sc;
    }
    return ctx::protected_fixedsize_stack(size_).allocate();
}

void StackPool::give(ctx::stack_context sc) noexcept {
    if (free_.size() < kKept) {
        free_.push_back(sc);
        return;
    }
    unpoison(sc);
    ctx::protected_fixedsize_stack(size_).deallocate(sc);
}

void StackPool::dropKept() noexcept {
    ctx::protected_fixedsize_stack alloc(size_);
    for (auto& sc : free_) {
        unpoison(sc);
        alloc.deallocate(sc);
    }
    free_.clear();
}

Loop* Loop::current() { return tlsLoop; }

struct Fiber::Impl {
    std::function<void()> fn;
    std::atomic<int> refs{0};
    bool started = false;
    bool done = false;
    Loop::LiveNode live;
    ctx::stack_context sc{};  // taken at spawn, given back when finished
    fc::fcontext_t self = nullptr;  // where the fiber goes on, while it waits
    fc::fcontext_t back = nullptr;  // where suspend() returns to, while it runs
    StackSpan stack;                // this fiber's stack
    StackSpan from;                 // the stack that resumed it, while it runs
};

class Fiber::Ref {
public:
    explicit Ref(Fiber* f) : f_(f) { f_->impl_->refs.fetch_add(1); }
    Ref(Ref&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref& operator=(Ref&&) = delete;
    ~Ref() {
        if (f_ && f_->impl_->refs.fetch_sub(1) == 1) delete f_;
    }
    Fiber* get() const { return f_; }

private:
    Fiber* f_;
};

Fiber::~Fiber() {
    // Never started (the loop ended first, or the start could not be
    // posted): its stack goes back unused.
    if (impl_ && impl_->sc.sp) loop_->stacks.give(impl_->sc);
    delete impl_;
}

namespace {

// The bottom of every fiber's stack. It never returns: the last jump goes
// back to whoever resumed the fiber, which then frees the stack.
void fiberMain(fc::transfer_t t) {
    Fiber* f = static_cast<Fiber*>(t.data);
    Fiber::Impl* im = f->impl();
    finishSwitch(nullptr, &im->from);
    im->back = t.fctx;
    try {
        im->fn();
    } catch (...) {
        // Nothing may unwind past a fiber's first frame; what a fiber's work
        // has to report it reports itself before it ends.
    }
    im->fn = nullptr;  // its captures end on this stack
    im->done = true;
    // The last switch away: this stack's fake frames go with it.
    startSwitch(nullptr, im->from);
    fc::jump_fcontext(im->back, nullptr);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace

bool Fiber::spawnFunction(Loop& loop, std::function<void()> fn) noexcept {
    // Everything the fiber needs is allocated here, where a failure can be
    // told to the caller; start() allocates nothing.
    Fiber* f = nullptr;
    try {
        f = new Fiber();
        f->loop_ = &loop;
        f->impl_ = new Impl();
        f->impl_->sc = loop.stacks.take();
    } catch (...) {
        delete f;
        return false;  // fn goes with its captures
    }
    f->impl_->fn = std::move(fn);
    try {
        // Never started (the loop ended first): the reference drops with the
        // posted function, and so does fn with whatever it holds.
        asio::post(loop.ioc, [ref = Ref(f)] { ref.get()->start(); });
    } catch (...) {
        return false;  // the reference dropped with the function: all freed
    }
    return true;
}

void Fiber::start() {
    Impl* im = impl_;
    im->started = true;
    im->refs.fetch_add(1);  // the fiber's own, dropped when it finishes
    Loop::LiveNode& head = loop_->live_;
    im->live = {this, head.prev, &head};
    head.prev->next = &im->live;
    head.prev = &im->live;
    im->stack.bottom = static_cast<char*>(im->sc.sp) - im->sc.size;
    im->stack.size = im->sc.size;
    im->self = fc::make_fcontext(im->sc.sp, im->sc.size, fiberMain);
    resume();
}

void Fiber::finish() {
    Impl* im = impl_;
    im->live.prev->next = im->live.next;
    im->live.next->prev = im->live.prev;
    im->live = {};
    loop_->stacks.give(im->sc);
    im->sc = {};
    Ref drop(this);  // with the fiber's own reference below, the last may go
    im->refs.fetch_sub(1);
}

Fiber* Fiber::current() { return tlsFiber; }

void Fiber::suspend() {
    Impl* im = impl_;
    void* fake = nullptr;
    startSwitch(&fake, im->from);
    fc::transfer_t t = fc::jump_fcontext(im->back, nullptr);
    finishSwitch(fake, &im->from);
    im->back = t.fctx;
    tlsFiber = this;
    if (loop_->unwinding_ && std::uncaught_exceptions() == 0) throw Unwound{};
}

void Fiber::resume() {
    Impl* im = impl_;
    if (!im->started || im->done) return;
    Fiber* prev = tlsFiber;
    tlsFiber = this;
    void* fake = nullptr;
    startSwitch(&fake, im->stack);
    fc::transfer_t t = fc::jump_fcontext(im->self, this);
    finishSwitch(fake, nullptr);
    tlsFiber = prev;
    im->self = t.fctx;
    if (im->done) finish();
}

void Fiber::wakeLater() {
    asio::post(loop_->ioc, [ref = Ref(this)] { ref.get()->resume(); });
}

namespace {

// A kind of failure reported on stderr at most once per interval, with the
// number of them since the last report.
class ThrottledReport {
public:
    explicit ThrottledReport(const char* what) : what_(what) {}
    // Copies cause into a fixed buffer (no allocation here). A handler's
    // failure may quote what a client sent: control bytes and bytes beyond
    // ASCII are written as \xHH, so the report never carries them raw.
    void note(const char* cause) noexcept {
        {
            std::lock_guard<std::mutex> l(mu_);
            ++pending_;
            copyEscaped(cause_, sizeof cause_, cause);
        }
        report();
    }
    // Reports what is pending once the interval has passed.
    void report() noexcept {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        std::lock_guard<std::mutex> l(mu_);
        if (pending_ == 0 || (last_ != 0 && now - last_ < kIntervalMs)) return;
        last_ = now;
        // Written without allocating: refusals are reported most when memory
        // has run out. what_ is a constant; cause_ was escaped by note().
        std::fprintf(stderr, "zaro: %s: %llu since the last report (last: %s)\n", what_,
                     static_cast<unsigned long long>(pending_), cause_);
        pending_ = 0;
    }

private:
    static constexpr int64_t kIntervalMs = 10000;
    const char* what_;
    std::mutex mu_;
    char cause_[160] = "";
    std::uint64_t pending_ = 0;
    int64_t last_ = 0;
};

ThrottledReport& refusals() {
    static ThrottledReport r("server: connections and streams refused");
    return r;
}

ThrottledReport& loopFailures() {
    static ThrottledReport r("server event loop: handler failures");
    return r;
}

}  // namespace

void copyEscaped(char* out, std::size_t cap, const char* text) noexcept {
    if (cap == 0) return;
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t n = 0;
    for (const char* p = text; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        const bool plain = c >= 0x20 && c < 0x7f;
        if (n + (plain ? 1 : 4) >= cap) break;
        if (plain) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '\\';
            out[n++] = 'x';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 15];
        }
    }
    out[n] = '\0';
}

void noteRefused(const char* cause) noexcept { refusals().note(cause); }
void reportFailures() noexcept {
    refusals().report();
    loopFailures().report();
}

void Loop::run() {
    Loop* prev = tlsLoop;
    tlsLoop = this;
    // A handler's exception ends run() with the handler; the loop is
    // simply run again.
    auto guarded = [](auto&& step) {
        for (;;) {
            try {
                step();
                return;
            } catch (const std::exception& e) {
                loopFailures().note(e.what());
            } catch (...) {
                loopFailures().note("unknown exception");
            }
        }
    };
    guarded([this] { ioc.run(); });
    unwinding_ = true;
    for (;;) {
        ioc.restart();
        guarded([this] { ioc.poll(); });
        if (live_.prev == &live_) break;
        live_.prev->fiber->resume();
    }
    unwinding_ = false;
    tlsLoop = prev;
}

bool waitFd(int fd, short events, int64_t deadlineMs) {
    using Clock = std::chrono::steady_clock;
    auto nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    };
    Fiber* f = Fiber::current();
    if (!f) {
        for (;;) {
            int wait = -1;
            if (deadlineMs > 0) {
                int64_t left = deadlineMs - nowMs();
                if (left <= 0) return false;
                wait = static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
            }
            struct pollfd p = {fd, events, 0};
            int n = ::poll(&p, 1, wait);
            if (n < 0 && errno == EINTR) continue;
            return n != 0;
        }
    }
    if (deadlineMs > 0 && deadlineMs <= nowMs()) return false;
    Loop& loop = f->loop();
    if (loop.stopping) return false;
    // Both completions are awaited before the stack objects they use go.
    asio::posix::stream_descriptor sd(loop.ioc, fd);
    asio::steady_timer timer(loop.ioc);
    int pending = 0;
    bool ready = false, timedOut = false;
    Loop::Wait cancel = [&] {
        timedOut = true;
        sd.cancel();
        timer.cancel();
    };
    struct Registered {
        asio::posix::stream_descriptor& sd;
        Loop::WaitNode node;
        ~Registered() {
            Loop::removeWait(node);
            sd.release();  // the caller keeps the descriptor
        }
    } registered{sd, {}};
    loop.addWait(registered.node, &cancel);
    auto finish = [&] {
        if (--pending == 0) f->resume();
    };
    ++pending;
    sd.async_wait(events & POLLOUT ? asio::posix::descriptor_base::wait_write
                                   : asio::posix::descriptor_base::wait_read,
                  [&](boost::system::error_code ec) {
                      if (!ec) {
                          ready = true;
                          timer.cancel();
                      }
                      finish();
                  });
    if (deadlineMs > 0) {
        ++pending;
        timer.expires_at(Clock::time_point(std::chrono::milliseconds(deadlineMs)));
        timer.async_wait([&](boost::system::error_code ec) {
            if (!ec && !ready) {
                timedOut = true;
                sd.cancel();
            }
            finish();
        });
    }
    f->suspend();
    return ready || !timedOut;
}

void Loop::stop() {
    stopping = true;
    locals.clear();
    std::vector<Wait*> all;
    for (WaitNode* n = waits_.next; n != &waits_; n = n->next) all.push_back(n->fn);
    for (Wait* w : all) (*w)();
}

}  // namespace zaro::httpd::detail

namespace zaro::httpd {

namespace {

// The threads of runBlocking: made as jobs find none idle, up to a few,
// and kept for the life of the process (never joined: one may be waiting
// for another process's lock when the program exits).
class BlockingPool {
public:
    // False when no thread can take the job (none could be made).
    bool submit(std::function<void()> job) {
        std::lock_guard<std::mutex> l(mu_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < kThreads) {
            try {
                threads_.emplace_back([this] { work(); });
                ++idle_;
            } catch (const std::exception&) {
                if (threads_.empty()) {
                    jobs_.pop_back();
                    return false;
                }
            }
        }
        cv_.notify_one();
        return true;
    }

private:
    static constexpr std::size_t kThreads = 4;
    void work() {
        std::unique_lock<std::mutex> l(mu_);
        for (;;) {
            cv_.wait(l, [this] { return !jobs_.empty(); });
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            --idle_;
            l.unlock();
            job();  // catches its own
            job = nullptr;
            l.lock();
            ++idle_;
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
};

BlockingPool& blockingPool() {
    static BlockingPool* pool = new BlockingPool;  // outlives exit, with its threads
    return *pool;
}

}  // namespace

}  // namespace zaro::httpd

namespace zaro::httpd::detail {

// Here for Fiber::Ref: the job keeps the fiber it wakes.
void runOnPool(const std::function<void()>& fn) {
    Fiber* f = Fiber::current();
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        bool released = false;  // the job is through with the loop (its wake posted)
        std::exception_ptr error;
    };
    auto st = std::make_shared<State>();
    // Outstanding work of the loop: it neither runs out of work nor unwinds
    // this fiber while fn may still use the fiber's stack.
    auto work = asio::make_work_guard(f->loop().ioc);
    bool queued = blockingPool().submit([st, &fn, ref = std::make_shared<Fiber::Ref>(f), work]() mutable {
        try {
            fn();
        } catch (...) {
            st->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> l(st->m);
            st->done = true;
        }
        st->cv.notify_all();
        for (;;) {
            try {
                ref->get()->wakeLater();
                break;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // no memory to post the wake yet
            }
        }
        work.reset();
        {
            std::lock_guard<std::mutex> l(st->m);
            st->released = true;
        }
        st->cv.notify_all();
    });
    work.reset();
    if (!queued) {
        fn();
        return;
    }
    auto finished = [&] {
        std::lock_guard<std::mutex> l(st->m);
        return st->done;
    };
    try {
        // The job's one wake is always awaited, even when fn was quicker
        // than this: a wake left pending would resume a later wait.
        do {
            f->suspend();
        } while (!finished());
    } catch (...) {
        // Unwound while fn runs: its references into this stack must stay
        // good until it ends, and the loop until the job has posted its
        // wake (the loop may end, and go, right after this fiber).
        std::unique_lock<std::mutex> l(st->m);
        st->cv.wait(l, [&] { return st->released; });
        throw;
    }
    if (st->error) std::rethrow_exception(st->error);
}

}  // namespace zaro::httpd::detail

namespace zaro::httpd {

void runBlocking(const std::function<void()>& fn) {
    if (!detail::Fiber::current()) {
        fn();
        return;
    }
    detail::runOnPool(fn);
}

void Mutex::lock() {
    std::unique_lock<std::mutex> l(m_);
    if (!locked_) {
        locked_ = true;
        return;
    }
    if (detail::Fiber* f = detail::Fiber::current()) {
        fibers_.push_back(f);
        l.unlock();
        try {
            f->suspend();  // resumed as the owner
        } catch (...) {
            // Unwound while waiting: leave the queue, or pass on the lock
            // that was handed over meanwhile.
            l.lock();
            auto it = std::find(fibers_.begin(), fibers_.end(), f);
            bool owner = it == fibers_.end();
            if (!owner) fibers_.erase(it);
            l.unlock();
            if (owner) unlock();
            throw;
        }
        return;
    }
    cv_.wait(l, [this] { return !locked_; });
    locked_ = true;
}

bool Mutex::try_lock() {
    std::lock_guard<std::mutex> l(m_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void Mutex::unlock() {
    std::lock_guard<std::mutex> l(m_);
    if (!fibers_.empty()) {
        detail::Fiber* next = fibers_.front();
        fibers_.pop_front();
        next->wakeLater();
        return;
    }
    locked_ = false;
    cv_.notify_one();
}

}  // namespace zaro::httpd
