// Fibers on Boost.Context, one event loop per server thread.
#include "httpd/fiber.h"
#include "httpd/httpd.h"

#include <poll.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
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
#include <sanitizer/common_interface_defs.h>
#endif

namespace zaro::httpd::detail {

namespace ctx = boost::context;
namespace asio = boost::asio;

namespace {

thread_local Loop* tlsLoop = nullptr;
thread_local Fiber* tlsFiber = nullptr;

// AddressSanitizer keeps its own idea of the current stack: each switch
// between fibers is announced before it and confirmed after it, or ASan
// reports the other stack's frames as overflows. No-ops in other builds.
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

}  // namespace

StackPool::~StackPool() {
    ctx::protected_fixedsize_stack alloc(size_);
    for (auto& sc : free_) alloc.deallocate(sc);
}

ctx::stack_context StackPool::take() {
    if (!free_.empty()) {
        auto sc = free_.back();
        free_.pop_back();
        return sc;
    }
    return ctx::protected_fixedsize_stack(size_).allocate();
}

void StackPool::give(ctx::stack_context sc) {
    if (free_.size() < 16) {
        free_.push_back(sc);
        return;
    }
    ctx::protected_fixedsize_stack(size_).deallocate(sc);
}

Loop* Loop::current() { return tlsLoop; }

void Loop::run() {
    Loop* prev = tlsLoop;
    tlsLoop = this;
    ioc.run();
    tlsLoop = prev;
}

struct Fiber::Impl {
    ctx::fiber self;  // the fiber while it waits
    ctx::fiber back;  // whoever resumed it, while it runs
    std::function<void()> fn;
    bool done = false;
    StackSpan stack;  // this fiber's stack
    StackSpan from;   // the stack that resumed it, while it runs
};

namespace {

// Hands out stacks from the loop's pool and returns them there, noting
// the fiber's stack for the sanitizer.
struct PooledAllocator {
    StackPool* pool;
    StackSpan* span;
    ctx::stack_context allocate() {
        ctx::stack_context sc = pool->take();
        span->bottom = static_cast<char*>(sc.sp) - sc.size;
        span->size = sc.size;
        return sc;
    }
    void deallocate(ctx::stack_context& sc) { pool->give(sc); }
};

}  // namespace

void Fiber::spawn(Loop& loop, std::function<void()> fn) {
    Fiber* f = new Fiber();
    f->loop_ = &loop;
    f->impl_ = new Impl();
    f->impl_->fn = std::move(fn);
    f->impl_->self =
        ctx::fiber(std::allocator_arg, PooledAllocator{&loop.stacks, &f->impl_->stack}, [f](ctx::fiber&& back) {
            finishSwitch(nullptr, &f->impl_->from);
            f->impl_->back = std::move(back);
            try {
                f->impl_->fn();
            } catch (const std::exception&) {
            }
            f->impl_->fn = nullptr;  // its captures end on this stack
            f->impl_->done = true;
            // The last switch away: this stack's fake frames go with it.
            startSwitch(nullptr, f->impl_->from);
            return std::move(f->impl_->back);
        });
    asio::post(loop.ioc, [f] { f->resume(); });
}

Fiber* Fiber::current() { return tlsFiber; }

void Fiber::suspend() {
    Fiber* self = this;
    void* fake = nullptr;
    startSwitch(&fake, impl_->from);
    impl_->back = std::move(impl_->back).resume();
    finishSwitch(fake, &self->impl_->from);
    tlsFiber = self;
}

void Fiber::resume() {
    Fiber* prev = tlsFiber;
    tlsFiber = this;
    void* fake = nullptr;
    startSwitch(&fake, impl_->stack);
    impl_->self = std::move(impl_->self).resume();
    finishSwitch(fake, nullptr);
    tlsFiber = prev;
    if (impl_->done) {
        delete impl_;
        delete this;
    }
}

void Fiber::wakeLater() {
    asio::post(loop_->ioc, [this] { resume(); });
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
    // Both completions are awaited before the stack objects they use go.
    asio::posix::stream_descriptor sd(f->loop().ioc, fd);
    asio::steady_timer timer(f->loop().ioc);
    int pending = 0;
    bool ready = false, timedOut = false;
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
    sd.release();
    return ready || !timedOut;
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
        f->suspend();  // resumed as the owner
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
