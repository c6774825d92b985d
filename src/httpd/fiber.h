#pragma once
// The server's threads: each runs one event loop (an Asio io_context) and
// any number of fibers on it. A fiber is a handler's call stack that can
// wait for a socket without holding its thread: blocking-style code
// (Request::readBody, a backend exchange) runs unchanged inside it, and the
// thread serves other connections meanwhile. A fiber stays on the loop that
// started it; loops share nothing, so connections need no locks.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/detail/reactor_fwd.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/context/stack_context.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace zaro::httpd::detail {

class Fiber;

// Reuses fiber stacks, so a request does not cost an mmap and munmap.
class StackPool {
public:
    // Enough for the requests a loop serves at once: unmapping a stack
    // stops every thread of the process to flush its address cache, so
    // churning stacks under load costs more than the pages they keep.
    static constexpr std::size_t kKept = 512;
    // Room for every kept stack is made here, so giving one back never
    // allocates (it runs where memory may have run out).
    explicit StackPool(std::size_t stackSize) : size_(stackSize) { free_.reserve(kKept); }
    ~StackPool();
    boost::context::stack_context take();
    void give(boost::context::stack_context sc) noexcept;
    // Gives every kept stack back to the system (once the loop is quiet).
    void dropKept() noexcept;

private:
    std::size_t size_;
    std::vector<boost::context::stack_context> free_;
};

struct Loop {
    // Before ioc, so it outlives the fibers ioc's queue still holds unstarted.
    StackPool stacks{256 << 10};
    boost::asio::io_context ioc{1};
    // The loop's readiness service, once looked up (see awaitRead).
    boost::asio::detail::reactor* reactor = nullptr;
    // The loop of the calling thread; nullptr off the server's threads.
    static Loop* current();
    // Runs the loop on this thread until it has nothing left to do; then
    // fibers still waiting (for a wake nothing will send any more) are
    // unwound, newest first, so their stacks free what they hold. An
    // exception out of a handler is reported and the loop goes on: none
    // leaves the thread.
    void run();
    // From the loop: waits of waitFd end now, as if timed out, and later
    // ones at once (connections are ended by their owner).
    void stop();

    // Fibers kept by kept-alive connections between their requests.
    static constexpr std::size_t kParkedFibers = 256;
    std::size_t parkedFibers = 0;
    // Where lingering connections of the loop drop what they read, made by
    // the first of them. A member, not a thread_local: glibc ends the
    // process when it has no memory to register a thread_local's destructor.
    std::unique_ptr<char[]> lingerBuf;

    using Wait = std::function<void()>;
    bool stopping = false;
    // A wait in progress that stop() ends, linked in by its owner for the
    // time it waits (no allocation per wait).
    struct WaitNode {
        Wait* fn = nullptr;
        WaitNode* prev = nullptr;
        WaitNode* next = nullptr;
    };
    Loop() {
        waits_.prev = waits_.next = &waits_;
        live_.prev = live_.next = &live_;
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;
    void addWait(WaitNode& n, Wait* fn) {
        n.fn = fn;
        n.prev = &waits_;
        n.next = waits_.next;
        waits_.next->prev = &n;
        waits_.next = &n;
    }
    static void removeWait(WaitNode& n) {
        if (!n.prev) return;
        n.prev->next = n.next;
        n.next->prev = n.prev;
        n.prev = n.next = nullptr;
    }
    // State other modules keep per loop (a backend pool's sockets, which
    // stay registered with this loop), by the owner's id. Declared after
    // ioc, so it goes first.
    std::unordered_map<std::uint64_t, std::shared_ptr<void>> locals;

    // A started fiber in the ring of live ones, oldest first. Linked in
    // place, so starting a fiber allocates nothing.
    struct LiveNode {
        Fiber* fiber = nullptr;
        LiveNode* prev = nullptr;
        LiveNode* next = nullptr;
    };

private:
    friend class Fiber;
    WaitNode waits_;  // the ring's head
    bool unwinding_ = false;
    LiveNode live_;  // the ring's head: started and not finished
};

class Fiber {
public:
    // Starts fn on a new fiber of loop (soon, from the loop itself); called
    // on the loop's own thread. False, with fn dropped, when the fiber's
    // stack or state cannot be allocated: the caller refuses the work. Even
    // fn's own holder is made in here, so nothing is thrown at the caller
    // (an HTTP/2 callback, which must not throw through nghttp2).
    template <typename Fn>
    [[nodiscard]] static bool spawn(Loop& loop, Fn&& fn) noexcept {
        std::function<void()> held;
        try {
            held = std::forward<Fn>(fn);
        } catch (...) {
            return false;
        }
        return spawnFunction(loop, std::move(held));
    }
    // The fiber running now, or nullptr.
    static Fiber* current();
    // Inside this fiber: gives the thread back to the loop until resume().
    // Once its loop unwinds, throws Unwound (outside a destructor).
    void suspend();
    // From the loop (a completion handler or a posted function).
    void resume();
    // From any thread: resumes the fiber soon on its own loop.
    void wakeLater();
    Loop& loop() { return *loop_; }

    // Thrown out of suspend() when the loop unwinds its waiting fibers;
    // not a std::exception, so handlers' error paths let it pass.
    struct Unwound {};
    struct Impl;
    // A counted reference: a fiber goes when it has finished and no posted
    // wake or start refers to it any more.
    class Ref;
    Impl* impl() { return impl_; }

private:
    static bool spawnFunction(Loop& loop, std::function<void()> fn) noexcept;
    Fiber() = default;
    ~Fiber();
    void start();
    void finish();
    Loop* loop_ = nullptr;
    Impl* impl_ = nullptr;
};

// Starts an asynchronous operation through init(handler) and waits in the
// current fiber for its completion; returns its error and byte count.
template <typename Init>
std::pair<boost::system::error_code, std::size_t> await(Init&& init) {
    struct Result {
        boost::system::error_code ec;
        std::size_t n = 0;
    } r;
    struct Handler {
        Fiber* f;
        Result* r;
        void operator()(boost::system::error_code ec) {
            r->ec = ec;
            f->resume();
        }
        void operator()(boost::system::error_code ec, std::size_t n) {
            r->ec = ec;
            r->n = n;
            f->resume();
        }
    };
    Fiber* f = Fiber::current();
    init(Handler{f, &r});
    f->suspend();
    return {r.ec, r.n};
}

// The throwing read_some and write_some of a Beast/Asio sync stream, from
// the derived stream's error-code forms.
template <typename Derived>
struct SyncStreamBase {
    template <typename Buffers>
    std::size_t read_some(const Buffers& b) {
        boost::system::error_code ec;
        std::size_t n = static_cast<Derived*>(this)->read_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <typename Buffers>
    std::size_t write_some(const Buffers& b) {
        boost::system::error_code ec;
        std::size_t n = static_cast<Derived*>(this)->write_some(b, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
};

// Work refused because memory for it ran out (a fiber's stack, a
// connection's state or buffers) or a connection limit was reached:
// counted, and reported on stderr at most once per interval with the count
// since the last report and the last cause.
void noteRefused(const char* cause) noexcept;
// Reports refusals and loop failures still unreported once their interval
// has passed; the server calls it every few seconds.
void reportFailures() noexcept;
// Copies text into out (cap bytes, NUL included) without allocating, with
// control bytes and bytes beyond ASCII written as \xHH; an escape is never
// cut. For reports that may quote what a client sent.
void copyEscaped(char* out, std::size_t cap, const char* text) noexcept;

// Waits until fd is ready for events (POLLIN, POLLOUT) or the steady-clock
// deadline in milliseconds passes (0: none); false on timeout. Inside a
// fiber the loop waits; elsewhere poll() blocks the thread.
bool waitFd(int fd, short events, int64_t deadlineMs);

}  // namespace zaro::httpd::detail
