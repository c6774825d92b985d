#pragma once
// Socket reads and file sends on the loop. A read trusts a short read. Asio tries every read
// at once before it waits; after a read that took less than it could, the
// socket is empty, and the next try (the next request of a kept-alive
// client, a backend's reply just asked for) would almost always find nothing
// and cost a system call. This read marks the socket drained after a short
// read, so the next one waits for the socket's next readiness (which the
// loop's edge-triggered registration reports for any byte arriving since)
// without a try and without re-arming the registration.
#include <sys/sendfile.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "httpd/fiber.h"

namespace zaro::httpd::detail {

namespace sockread {

// The socket's registration with its loop (a protected member of the socket,
// reached through a pointer to member formed in a derived class).
struct Access : boost::asio::ip::tcp::socket {
    static auto& impl(boost::asio::ip::tcp::socket& s) {
        constexpr auto member = &Access::impl_;
        return (s.*member).get_implementation();
    }
};

struct Result {
    boost::system::error_code ec;
    std::size_t n = 0;
};

// Ends an operation of the fibers' kind (Op holds the waiting fiber and
// where its result goes): the result handed over, the fiber resumed.
template <typename Op>
void completeOp(void* owner, boost::asio::detail::scheduler_operation* base, const boost::system::error_code&,
                std::size_t) {
    auto* o = static_cast<Op*>(base);
    Fiber* f = o->fiber;
    Result* r = o->result;
    boost::system::error_code ec = o->ec_;
    std::size_t n = o->bytes_transferred_;
    delete o;
    // Without an owner the loop is being destroyed: the waiting fiber's
    // stack is not touched.
    if (!owner) return;
    r->ec = ec;
    r->n = n;
    f->resume();
}

class ReadOp : public boost::asio::detail::reactor_op {
public:
    ReadOp(Fiber* f, Result* r, int fd)
        : reactor_op(boost::system::error_code(), &perform, &completeOp<ReadOp>), fiber(f), result(r), fd_(fd) {}

    template <typename Buffers>
    void setBuffers(const Buffers& bufs) {
        for (auto it = boost::asio::buffer_sequence_begin(bufs);
             it != boost::asio::buffer_sequence_end(bufs) && cnt_ < static_cast<int>(iov_.size()); ++it) {
            boost::asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            iov_[static_cast<std::size_t>(cnt_)] = {b.data(), b.size()};
            want_ += b.size();
            ++cnt_;
        }
    }

    Fiber* fiber;
    Result* result;

private:
    static status perform(reactor_op* base) {
        auto* o = static_cast<ReadOp*>(base);
        for (;;) {
            ssize_t n = ::readv(o->fd_, o->iov_.data(), o->cnt_);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
            if (n < 0) {
                o->ec_ = boost::system::error_code(errno, boost::system::system_category());
                return done;
            }
            o->bytes_transferred_ = static_cast<std::size_t>(n);
            if (n == 0) o->ec_ = boost::asio::error::eof;
            // Less than asked for: nothing is left until the next readiness.
            return static_cast<std::size_t>(n) < o->want_ ? done_and_exhausted : done;
        }
    }

    int fd_;
    int cnt_ = 0;
    std::size_t want_ = 0;
    std::array<struct iovec, 16> iov_{};
};

// A file range sent with sendfile(2) as the socket's write operation: the
// loop calls it again on each writability of the socket until the range
// is out, with no re-arming between (a readiness wait per short send costs
// an epoll_ctl each time).
class SendfileOp : public boost::asio::detail::reactor_op {
public:
    SendfileOp(Fiber* f, Result* r, int sock, int file, int64_t off, int64_t len)
        : reactor_op(boost::system::error_code(), &perform, &completeOp<SendfileOp>), fiber(f), result(r),
          sock_(sock), file_(file), off_(off), left_(len) {}

    Fiber* fiber;
    Result* result;

private:
    static status perform(reactor_op* base) {
        auto* o = static_cast<SendfileOp*>(base);
        while (o->left_ > 0) {
            off_t at = o->off_;
            ssize_t n = ::sendfile(o->sock_, o->file_, &at, static_cast<std::size_t>(std::min<int64_t>(o->left_, 1 << 30)));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return not_done;
            if (n <= 0) {
                o->ec_ = n < 0 ? boost::system::error_code(errno, boost::system::system_category())
                               : boost::asio::error::make_error_code(boost::asio::error::misc_errors::eof);
                return done;
            }
            o->off_ += n;
            o->left_ -= n;
            o->bytes_transferred_ += static_cast<std::size_t>(n);
        }
        return done;
    }

    int sock_, file_;
    int64_t off_, left_;
};

// Runs the operation make(fiber, result, socket descriptor) builds as the
// socket's opType operation on the current fiber's loop and waits for it;
// speculative tries it at once first.
template <typename Make>
std::pair<boost::system::error_code, std::size_t> runOp(boost::asio::ip::tcp::socket& s, int opType, bool speculative,
                                                        Make make) {
    auto& impl = Access::impl(s);
    Fiber* f = Fiber::current();
    Result r;
    auto* op = make(f, &r, impl.socket_);
    Loop& loop = f->loop();
    if (!loop.reactor) loop.reactor = &boost::asio::use_service<boost::asio::detail::reactor>(loop.ioc);
    loop.reactor->start_op(opType, impl.socket_, impl.reactor_data_, op, false, speculative);
    f->suspend();
    return {r.ec, r.n};
}

}  // namespace sockread

// Reads into bufs from a socket of the current fiber's loop, waiting in the
// fiber when nothing is there. Cancelling or closing the socket ends it
// with operation_aborted, as for the socket's own reads. tryFirst false
// waits for the next readiness without a try (the caller just found the
// socket empty).
template <typename Buffers>
std::pair<boost::system::error_code, std::size_t> awaitRead(boost::asio::ip::tcp::socket& s, const Buffers& bufs,
                                                            bool tryFirst = true) {
    if (boost::asio::buffer_size(bufs) == 0) return {{}, 0};
    return sockread::runOp(s, boost::asio::detail::reactor::read_op, tryFirst, [&](Fiber* f, sockread::Result* r, int fd) {
        auto* op = new sockread::ReadOp(f, r, fd);
        op->setBuffers(bufs);
        return op;
    });
}

// Sends len bytes of file from off to a socket of the current fiber's
// loop, waiting in the fiber while the socket is full; the bytes sent and
// an error (eof: the file ended early; operation_aborted: cancelled).
inline std::pair<boost::system::error_code, std::size_t> awaitSendfile(boost::asio::ip::tcp::socket& s, int file,
                                                                       int64_t off, int64_t len) {
    if (len <= 0) return {{}, 0};
    return sockread::runOp(s, boost::asio::detail::reactor::write_op, true, [&](Fiber* f, sockread::Result* r, int fd) {
        return new sockread::SendfileOp(f, r, fd, file, off, len);
    });
}

}  // namespace zaro::httpd::detail
