#include "base/dbus.h"

#include <poll.h>
#include <time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"
#include "base/syserror.h"

namespace zaro::dbus {

namespace {

constexpr const char* kSystemBusSocket = "/run/dbus/system_bus_socket";
// The system bus's default limit on one message.
constexpr std::size_t kMaxMessage = 32u << 20;
// Pacing of a long batch's answers (napThroughAnswers): only once this many
// have come and while this many are due; at most this many answers' time or
// this long in one nap, so the answers waiting stay few.
constexpr std::size_t kPaceFrom = 16;
constexpr std::size_t kPaceMost = 128;
constexpr std::chrono::microseconds kPaceLongest{2000};
// The send room asked for on a service's own socket: a batch of thousands of calls.
constexpr int kDirectSendRoom = 8 << 20;
constexpr int kMaxDepth = 64;
// What one read of the socket takes at most.
constexpr std::size_t kReadChunk = 256u << 10;

// Message types and header field codes.
constexpr uint8_t kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4;
constexpr uint8_t kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldErrorName = 4, kFieldReplySerial = 5,
                  kFieldDestination = 6, kFieldSignature = 8;

std::size_t alignOf(char t) {
    switch (t) {
        case 'y': case 'g': case 'v': return 1;
        case 'n': case 'q': return 2;
        case 'x': case 't': case 'd': case '(': case '{': return 8;
        default: return 4;
    }
}

// The end of the one complete type that starts at sig[i].
std::size_t typeEnd(std::string_view sig, std::size_t i, int depth = 0) {
    if (i >= sig.size() || depth > kMaxDepth) throw Error("dbus: malformed signature");
    char c = sig[i];
    if (c == 'a') return typeEnd(sig, i + 1, depth + 1);
    if (c == '(' || c == '{') {
        char close = c == '(' ? ')' : '}';
        std::size_t j = i + 1;
        int fields = 0;
        while (j < sig.size() && sig[j] != close) {
            j = typeEnd(sig, j, depth + 1);
            ++fields;
        }
        if (j >= sig.size() || fields == 0 || (c == '{' && fields != 2)) throw Error("dbus: malformed signature");
        return j + 1;
    }
    if (std::string_view("ybnqiuxtdhsogv").find(c) == std::string_view::npos)
        throw Error(fmt::format("dbus: unknown type code {}", static_cast<int>(c)));
    return i + 1;
}

// Writes one message at the end of `out`, aligned from where it starts.
class Encoder {
public:
    explicit Encoder(std::string& out) : out_(out), base_(out.size()) {}
    std::size_t size() const { return out_.size() - base_; }
    void align(std::size_t a) { out_.resize(base_ + (size() + a - 1) / a * a, '\0'); }
    void u32(uint32_t v) {
        align(4);
        char b[4] = {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff), static_cast<char>((v >> 16) & 0xff),
                     static_cast<char>((v >> 24) & 0xff)};
        out_.append(b, 4);
    }
    // Puts v at an offset of the message written earlier.
    void u32At(std::size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) out_[base_ + at + k] = static_cast<char>((v >> (8 * k)) & 0xff);
    }
    void str(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.append(s.data(), s.size());
        out_ += '\0';
    }
    void sig(std::string_view s) {
        out_ += static_cast<char>(s.size());
        out_.append(s.data(), s.size());
        out_ += '\0';
    }
    // One header field: a struct of the code and a variant.
    void field(uint8_t code, char type, std::string_view value) {
        align(8);
        char head[4] = {static_cast<char>(code), 1, type, '\0'};
        out_.append(head, 4);
        if (type == 'g') sig(value);
        else str(value);
    }

private:
    std::string& out_;
    std::size_t base_;
};

void checkText(std::string_view s) {
    if (s.find('\0') != std::string_view::npos) throw Error("dbus: a text holds a NUL byte");
}

// Appends a method call to out.
void appendMethodCall(std::string& out, uint32_t serial, const std::string& destination, const std::string& path,
                      const std::string& interface, const std::string& member, const std::vector<std::string>& args) {
    for (const auto* s : {&destination, &path, &interface, &member}) checkText(*s);
    for (const auto& a : args) checkText(a);
    Encoder m(out);
    out.append({'l', static_cast<char>(kMethodCall), 0, 1});
    m.u32(0);  // the body's length and
    m.u32(serial);
    m.u32(0);  // the fields' length, filled in below
    m.field(kFieldPath, 'o', path);
    if (!interface.empty()) m.field(kFieldInterface, 's', interface);
    m.field(kFieldMember, 's', member);
    if (!destination.empty()) m.field(kFieldDestination, 's', destination);
    if (!args.empty()) m.field(kFieldSignature, 'g', std::string(args.size(), 's'));
    m.u32At(12, static_cast<uint32_t>(m.size() - 16));
    m.align(8);
    std::size_t body = m.size();
    for (const auto& a : args) m.str(a);
    m.u32At(4, static_cast<uint32_t>(m.size() - body));
}

std::string methodCall(uint32_t serial, const std::string& destination, const std::string& path,
                       const std::string& interface, const std::string& member, const std::vector<std::string>& args) {
    std::string out;
    appendMethodCall(out, serial, destination, path, interface, member, args);
    return out;
}

// Waits until fd is ready for one of `events`, up to the deadline; what it is ready for.
short waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw Error("dbus: no answer from the bus in time");
        struct pollfd p {fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
        if (r > 0) return p.revents;
        if (r < 0 && errno != EINTR) throw sysError("dbus: poll", errno);
    }
}

}  // namespace

BodyReader::BodyReader(std::string_view data, bool bigEndian, std::size_t pos) : data_(data), pos_(pos), big_(bigEndian) {}

void BodyReader::align(std::size_t a) {
    std::size_t p = (pos_ + a - 1) / a * a;
    if (p > data_.size()) throw Error("dbus: message too short");
    pos_ = p;
}

uint64_t BodyReader::take(std::size_t n, std::size_t a) {
    align(a);
    if (n > data_.size() - pos_) throw Error("dbus: message too short");
    uint64_t out = 0;
    for (std::size_t k = 0; k < n; ++k) {
        auto byte = static_cast<uint64_t>(static_cast<unsigned char>(data_[pos_ + k]));
        out |= byte << (8 * (big_ ? n - 1 - k : k));
    }
    pos_ += n;
    return out;
}

std::string_view BodyReader::textOf(uint64_t len) {
    if (len >= data_.size() - pos_ || data_[pos_ + len] != '\0') throw Error("dbus: malformed text");
    std::string_view s = data_.substr(pos_, len);
    pos_ += len + 1;
    return s;
}

std::size_t BodyReader::arrayEnd(std::size_t elementAlign) {
    uint64_t len = take(4, 4);
    align(elementAlign);
    if (len > data_.size() - pos_) throw Error("dbus: array past the message's end");
    return pos_ + len;
}

Value BodyReader::read(std::string_view sig, int depth) {
    if (depth > kMaxDepth) throw Error("dbus: values nested too deep");
    Value v;
    v.type = sig[0];
    switch (sig[0]) {
        case 'y': v.num = take(1, 1); break;
        case 'b': v.num = take(4, 4); break;
        case 'n': v.num = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(take(2, 2)))); break;
        case 'q': v.num = take(2, 2); break;
        case 'i': v.num = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(take(4, 4)))); break;
        case 'u': case 'h': v.num = take(4, 4); break;
        case 'x': case 't': v.num = take(8, 8); break;
        case 'd': {
            uint64_t bits = take(8, 8);
            std::memcpy(&v.dbl, &bits, sizeof bits);
            break;
        }
        case 's': case 'o': v.str = text(); break;
        case 'g': v.str = signature(); break;
        case 'v': {
            std::string_view inner = signature();
            if (inner.empty() || typeEnd(inner, 0) != inner.size()) throw Error("dbus: malformed variant");
            v.items.push_back(read(inner, depth + 1));
            break;
        }
        case 'a': {
            std::string_view elem = sig.substr(1, typeEnd(sig, 1) - 1);
            std::size_t end = arrayEnd(alignOf(elem[0]));
            while (pos_ < end) v.items.push_back(read(elem, depth + 1));
            if (pos_ != end) throw Error("dbus: array length does not match its elements");
            break;
        }
        case '(': case '{': {
            align(8);
            std::size_t j = 1;
            while (sig[j] != ')' && sig[j] != '}') {
                std::size_t e = typeEnd(sig, j);
                v.items.push_back(read(sig.substr(j, e - j), depth + 1));
                j = e;
            }
            break;
        }
        default: throw Error("dbus: malformed signature");
    }
    return v;
}

void BodyReader::skip(char type) {
    switch (type) {
        case 's': case 'o': text(); break;
        case 'g': signature(); break;
        default: read(std::string_view(&type, 1));
    }
}

std::vector<Value> decodeBody(std::string_view body, std::string_view signature, bool bigEndian) {
    BodyReader d(body, bigEndian);
    std::vector<Value> out;
    for (std::size_t i = 0; i < signature.size();) {
        std::size_t e = typeEnd(signature, i);
        out.push_back(d.read(signature.substr(i, e - i)));
        i = e;
    }
    if (d.pos() != body.size()) throw Error("dbus: bytes left after the body's values");
    return out;
}

Bus Bus::system(std::chrono::milliseconds limit) {
    std::string path = kSystemBusSocket;
    if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); env && *env) {
        std::string_view a(env);
        constexpr std::string_view kPrefix = "unix:path=";
        if (a.substr(0, kPrefix.size()) != kPrefix || a.find_first_of(",;") != std::string_view::npos)
            throw Error(fmt::format("dbus: unsupported bus address {}", a));
        path = a.substr(kPrefix.size());
    }
    return open(path, limit, true);
}

Bus Bus::peer(const std::string& path, std::chrono::milliseconds limit) { return open(path, limit, false); }

Bus Bus::open(const std::string& path, std::chrono::milliseconds limit, bool greet) {
    struct sockaddr_un addr {};
    if (path.empty() || path.size() >= sizeof addr.sun_path) throw Error("dbus: bad bus socket path");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw sysError("dbus: socket", errno);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        throw pathError("dbus: connect", path, errno);
    if (!greet) {
        // A whole batch goes out in one write on a service's own socket: room
        // for it up front (as sd-bus makes for itself) spares waking for the
        // service's first answers while the rest waits to be written. Only
        // root may pass the system's limit; anyone else keeps the default.
        int room = kDirectSendRoom;
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
            (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    Bus bus(std::move(fd), limit);
    // EXTERNAL authentication: the kernel vouches for our uid, given in hex digits of its decimal text.
    std::string uid = std::to_string(::geteuid()), hex;
    for (char c : uid) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    // BEGIN goes with it, as sd-bus sends it: a server that reads BEGIN in
    // the same read as a call after it (systemd's own socket) would leave
    // that call unanswered until more bytes came.
    bus.send(std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\nBEGIN\r\n");
    bus.authPending_ = true;
    bus.direct_ = !greet;
    if (greet) {
        // The bus takes what follows BEGIN as messages: the greeting every
        // connection owes it goes out with the first call, before the
        // answer to the authentication is read.
        bus.pending_ = methodCall(++bus.serial_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "Hello", {});
    }
    return bus;
}

void Bus::ready() {
    // A service's own socket reads the first call only after the answer to
    // the authentication has been read (see above): the service sets the
    // connection up meanwhile, while the caller does other work.
    if (direct_ && authPending_) finishAuth(std::chrono::steady_clock::now() + limit_);
}

void Bus::finishAuth(std::chrono::steady_clock::time_point deadline) {
    std::string line;
    while (line.find("\r\n") == std::string::npos) {
        if (line.size() > 512) throw Error("dbus: overlong answer to authentication");
        waitFor(fd_.get(), POLLIN, deadline);
        char buf[256];
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw sysError("dbus: read", errno);
        if (n == 0) throw Error("dbus: the bus closed the connection");
        line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("OK ", 0) != 0) throw Error("dbus: authentication refused");
    std::string_view rest = std::string_view(line).substr(line.find("\r\n") + 2);
    if (room_ < rest.size() + kReadChunk) grow(rest.size() + kReadChunk);
    std::memcpy(buffer_.get(), rest.data(), rest.size());
    consumed_ = 0;
    filled_ = rest.size();
    authPending_ = false;
}

void Bus::send(const std::string& message) {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    std::size_t off = 0;
    while (off < message.size()) {
        ssize_t n = ::send(fd_.get(), message.data() + off, message.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A long batch outgrows the socket: the answers to its first
            // calls are taken in meanwhile, so neither side waits on a full
            // buffer of the other's (once authenticated: before that, what
            // comes is not messages yet).
            short ready = waitFor(fd_.get(), authPending_ ? POLLOUT : POLLIN | POLLOUT, deadline);
            if (!authPending_ && !(ready & POLLOUT)) receive();
            continue;
        }
        if (n < 0) throw sysError("dbus: write", errno);
        off += static_cast<std::size_t>(n);
    }
}

void Bus::grow(std::size_t room) {
    // Not cleared: a page of it is touched only when a read fills it.
    std::unique_ptr<char[]> bigger(new char[room]);
    if (filled_ > 0) std::memcpy(bigger.get(), buffer_.get(), filled_);
    buffer_ = std::move(bigger);
    room_ = room;
}

bool Bus::receive() {
    // Messages already taken leave the buffer only when more must come: a
    // batch of replies read at once is not moved once per reply.
    if (consumed_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + consumed_, filled_ - consumed_);
        filled_ -= consumed_;
        consumed_ = 0;
    }
    // Read straight into the buffer, in large pieces: the answers to a long
    // batch that came meanwhile are all taken by one read. The room is
    // made once and kept.
    if (room_ - filled_ < kReadChunk) grow(filled_ + kReadChunk);
    ssize_t r;
    do {
        r = ::recv(fd_.get(), buffer_.get() + filled_, kReadChunk, MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (r < 0) throw sysError("dbus: read", errno);
    if (r == 0) throw Error("dbus: the bus closed the connection");
    filled_ += static_cast<std::size_t>(r);
    // A read that filled its piece likely left more behind.
    moreWaiting_ = static_cast<std::size_t>(r) == kReadChunk;
    return true;
}

bool Bus::napThroughAnswers(std::chrono::steady_clock::time_point deadline) {
    // Part of a message read: the rest is on its way, not worth a nap.
    if (!pace_ || pace_->off || filled_ != consumed_ || pace_->got < kPaceFrom) return false;
    const std::size_t left = pace_->due - pace_->got;
    if (left < kPaceFrom) return false;
    // A nap that brought hardly any answers means they come only as they
    // are read (a peer that writes a little at a time): poll from then on.
    if (pace_->napped && pace_->got - pace_->gotAtNap < kPaceFrom / 4) {
        pace_->off = true;
        return false;
    }
    pace_->napped = true;
    pace_->gotAtNap = pace_->got;
    // A sleeper on the socket is woken by every answer, a cost to both sides
    // for each of them; a nap of about the time half of what is due takes,
    // by the pace so far, takes many answers with one read.
    using std::chrono::nanoseconds;
    auto now = std::chrono::steady_clock::now();
    auto per = std::chrono::duration_cast<nanoseconds>(now - pace_->since) / static_cast<long>(pace_->got);
    nanoseconds nap = per * static_cast<long>(std::min(left / 2, kPaceMost));
    nap = std::min({nap, nanoseconds(kPaceLongest), std::chrono::duration_cast<nanoseconds>(deadline - now)});
    if (nap <= nanoseconds::zero()) return false;
    struct timespec ts {static_cast<time_t>(nap.count() / 1000000000), static_cast<long>(nap.count() % 1000000000)};
    ::nanosleep(&ts, nullptr);  // an interruption only ends the nap early
    return true;
}

std::string_view Bus::readMessage() {
    auto deadline = std::chrono::steady_clock::now() + limit_;
    if (authPending_) finishAuth(deadline);
    auto need = [&](std::size_t n) {
        while (filled_ - consumed_ < n) {
            // Wait first when the last read took all there was: the next
            // answer is seldom there yet, and a read that finds nothing costs
            // a call. Work of the caller's goes before any wait.
            if (!meanwhile_ && !moreWaiting_ && !napThroughAnswers(deadline)) waitFor(fd_.get(), POLLIN, deadline);
            moreWaiting_ = false;
            if (receive()) continue;
            if (meanwhile_ && (*meanwhile_)()) continue;
            meanwhile_ = nullptr;  // nothing left to do: no more asking
        }
    };
    need(16);
    std::string_view head(buffer_.get() + consumed_, 16);
    bool big = head[0] == 'B';
    if (!big && head[0] != 'l') throw Error("dbus: malformed message");
    BodyReader d(head, big, 4);
    uint64_t bodyLen = d.u32();
    d.u32();
    uint64_t fieldsLen = d.u32();
    if (bodyLen > kMaxMessage || fieldsLen > kMaxMessage) throw Error("dbus: message too large");
    std::size_t total = (16 + fieldsLen + 7) / 8 * 8 + bodyLen;
    if (total > kMaxMessage) throw Error("dbus: message too large");
    need(total);
    std::string_view msg(buffer_.get() + consumed_, total);
    consumed_ += total;
    return msg;
}

Bus::Answer Bus::nextAnswer(bool watchedSignals) {
    for (;;) {
        std::string_view msg = readMessage();
        Answer a;
        a.bigEndian = msg[0] == 'B';
        auto type = static_cast<uint8_t>(msg[1]);
        // The header's fields, read one by one: only three are kept.
        BodyReader d(msg, a.bigEndian, 12);
        std::size_t fieldsEnd = 16 + d.u32();
        std::string_view path;
        while (d.pos() < fieldsEnd) {
            d.align(8);
            uint8_t code = d.byte();
            std::string_view sig = d.signature();
            if (sig.empty() || typeEnd(sig, 0) != sig.size()) throw Error("dbus: malformed variant");
            if (sig.size() != 1) {
                d.read(sig);  // no field of this kind is kept
                continue;
            }
            if (code == kFieldPath && sig[0] == 'o') {
                path = d.text();
            } else if (code == kFieldReplySerial && sig[0] == 'u') {
                a.replyTo = d.u32();
            } else if (code == kFieldSignature && sig[0] == 'g') {
                a.signature = d.signature();
            } else if (code == kFieldErrorName && sig[0] == 's') {
                a.errorName = d.text();
            } else {
                d.skip(sig[0]);
            }
        }
        if (d.pos() != fieldsEnd) throw Error("dbus: array length does not match its elements");
        if (type == kSignal) {
            if (!watched_.empty() && path == watched_) signalled_ = true;
            // Any signal ends the read of awaitSignal, which looks at the clock again.
            if (watchedSignals) {
                a.signal = true;
                return a;
            }
        }
        if (type != kMethodReturn && type != kError) continue;
        a.failed = type == kError;
        a.body = msg.substr((fieldsEnd + 7) / 8 * 8);
        return a;
    }
}

bool Bus::awaitSignal(std::chrono::steady_clock::time_point until, std::span<const int> others) {
    std::vector<struct pollfd> p(1 + others.size());
    p[0] = {fd_.get(), POLLIN, 0};
    for (std::size_t i = 0; i < others.size(); ++i) p[i + 1] = {others[i], POLLIN, 0};
    for (;;) {
        if (std::exchange(signalled_, false)) return true;
        // Bytes already read are a message begun: it is read whole (within
        // the connection's limit) before the clock is looked at again.
        if (!authPending_ && filled_ == consumed_) {
            // To the nanosecond: a window that ends on this wait ends when it
            // should, neither spun out nor overrun by a rounded millisecond.
            auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            long long ns = std::min<long long>(left.count(), 1LL << 60);
            struct timespec wait {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            int r = ::ppoll(p.data(), p.size(), &wait, nullptr);
            if (r < 0 && errno != EINTR) throw sysError("dbus: poll", errno);
            if (r <= 0) continue;
            for (std::size_t i = 1; i < p.size(); ++i)
                if (p[i].revents) return false;
            if (!p[0].revents) continue;
        }
        Answer a = nextAnswer(true);
        if (!a.signal) keepPosted(a);
    }
}

Reply Bus::decoded(const Answer& a) {
    Reply r;
    r.values = decodeBody(a.body, a.signature, a.bigEndian);
    if (a.failed) {
        r.failed = true;
        r.errorName = a.errorName;
        r.errorText = !r.values.empty() && r.values[0].type == 's' ? r.values[0].str : "";
        r.values.clear();
    }
    return r;
}

void Bus::keepPosted(const Answer& a) {
    auto it = posted_.find(a.replyTo);
    if (it != posted_.end() && !it->second) it->second = decoded(a);
}

uint32_t Bus::sendCall(const std::string& destination, const std::string& path, const std::string& interface,
                       const std::string& member, const std::vector<std::string>& args) {
    ready();
    uint32_t serial = ++serial_;
    std::string out = std::exchange(pending_, {});
    appendMethodCall(out, serial, destination, path, interface, member, args);
    send(out);
    return serial;
}

Bus::Answer Bus::answerTo(uint32_t serial) {
    for (;;) {
        Answer a = nextAnswer();
        if (a.replyTo == serial) return a;
        keepPosted(a);  // else the greeting's answer, not ours
    }
}

std::vector<Value> Bus::call(const std::string& destination, const std::string& path, const std::string& interface,
                             const std::string& member, const std::vector<std::string>& args) {
    Reply r = decoded(answerTo(sendCall(destination, path, interface, member, args)));
    if (r.failed) throw CallError(r.errorName, r.errorText);
    return std::move(r.values);
}

uint32_t Bus::post(const std::string& destination, const std::string& path, const std::string& interface,
                   const std::string& member, const std::vector<std::string>& args) {
    uint32_t serial = sendCall(destination, path, interface, member, args);
    posted_[serial];
    return serial;
}

std::vector<Value> Bus::await(uint32_t serial) {
    auto it = posted_.find(serial);
    if (it == posted_.end()) throw Error("dbus: await of a call never posted");
    while (!it->second) keepPosted(nextAnswer());
    Reply r = std::move(*it->second);
    posted_.erase(it);
    if (r.failed) throw CallError(r.errorName, r.errorText);
    return std::move(r.values);
}

RawReply Bus::callRaw(const std::string& destination, const std::string& path, const std::string& interface,
                      const std::string& member, const std::vector<std::string>& args) {
    Answer a = answerTo(sendCall(destination, path, interface, member, args));
    if (a.failed) {
        Reply r = decoded(a);
        throw CallError(r.errorName, r.errorText);
    }
    return RawReply{std::string(a.signature), std::string(a.body), a.bigEndian};
}

std::vector<Reply> Bus::callAll(const std::vector<Call>& calls, std::size_t window,
                                const std::function<bool()>& meanwhile) {
    std::vector<Reply> out(calls.size());
    // The caller's work runs only while this batch waits, never in a later call.
    meanwhile_ = meanwhile ? &meanwhile : nullptr;
    struct Forget {
        const std::function<bool()>*& at;
        ~Forget() { at = nullptr; }
    } forget{meanwhile_};
    ready();
    // The calls get consecutive serials from first on, so a reply's serial names its call.
    const uint32_t first = serial_ + 1;
    std::vector<bool> answered(calls.size(), false);
    std::size_t next = 0, waiting = 0;
    window = std::max<std::size_t>(window, 1);
    // The bus refuses a connection more unanswered calls than its limit
    // (128 on a stock system bus), so calls go out a window at a time. A
    // service's own socket has no such limit: all go out in one write.
    if (direct_) window = std::max(window, calls.size());
    auto sendMore = [&] {
        std::string batch = std::exchange(pending_, {});
        for (; next < calls.size() && waiting < window; ++next, ++waiting) {
            const Call& c = calls[next];
            appendMethodCall(batch, ++serial_, c.destination, c.path, c.interface, c.member, c.args);
        }
        if (!batch.empty()) send(batch);
    };
    sendMore();
    // Only a batch that went out whole is answered at systemd's own pace,
    // with no window to refill.
    Pace pace;
    pace.due = calls.size();
    pace.since = std::chrono::steady_clock::now();
    if (next == calls.size()) pace_ = &pace;
    struct Unpace {
        Pace*& at;
        ~Unpace() { at = nullptr; }
    } unpace{pace_};
    while (waiting > 0) {
        Answer a = nextAnswer();
        uint32_t at = a.replyTo - first;
        if (at >= next || answered[at]) {  // the greeting's answer, or one not ours
            keepPosted(a);
            continue;
        }
        out[at] = decoded(a);
        answered[at] = true;
        ++pace.got;
        if (--waiting <= window / 2) sendMore();
    }
    return out;
}

}  // namespace zaro::dbus
