// Fibers on Boost.Context, one event loop per server thread.
#include "httpd/fiber.h"
#include "httpd/httpd.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>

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

void StackPool::give(ctx::stack_context sc) {
    // Enough for the requests a loop serves at once: unmapping a stack
    // stops every thread of the process to flush its address cache, so
    // churning stacks under load costs more than the pages they keep.
    if (free_.size() < 512) {
        free_.push_back(sc);
        return;
    }
    unpoison(sc);
    ctx::protected_fixedsize_stack(size_).deallocate(sc);
}

Loop* Loop::current() { return tlsLoop; }

struct Fiber::Impl {
    std::function<void()> fn;
    std::atomic<int> refs{0};
    bool started = false;
    bool done = false;
    std::uint64_t seq = 0;
    ctx::stack_context sc{};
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

Fiber::~Fiber() { delete impl_; }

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
    }
    im->fn = nullptr;  // its captures end on this stack
    im->done = true;
    // The last switch away: this stack's fake frames go with it.
    startSwitch(nullptr, im->from);
    fc::jump_fcontext(im->back, nullptr);
    std::abort();  // a finished fiber is never resumed
}

}  // namespace

void Fiber::spawn(Loop& loop, std::function<void()> fn) {
    Fiber* f = new Fiber();
    f->loop_ = &loop;
    f->impl_ = new Impl();
    f->impl_->fn = std::move(fn);
    // Never started (the loop ended first): the reference drops with the
    // posted function, and so does fn with whatever it holds.
    asio::post(loop.ioc, [ref = Ref(f)] { ref.get()->start(); });
}

void Fiber::start() {
    Impl* im = impl_;
    im->started = true;
    im->refs.fetch_add(1);  // the fiber's own, dropped when it finishes
    im->seq = ++loop_->seq_;
    loop_->live_.emplace(im->seq, this);
    im->sc = loop_->stacks.take();
    im->stack.bottom = static_cast<char*>(im->sc.sp) - im->sc.size;
    im->stack.size = im->sc.size;
    im->self = fc::make_fcontext(im->sc.sp, im->sc.size, fiberMain);
    resume();
}

void Fiber::finish() {
    Impl* im = impl_;
    loop_->live_.erase(im->seq);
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

void Loop::run() {
    Loop* prev = tlsLoop;
    tlsLoop = this;
    ioc.run();
    unwinding_ = true;
    for (;;) {
        ioc.restart();
        ioc.poll();
        if (live_.empty()) break;
        live_.rbegin()->second->resume();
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
