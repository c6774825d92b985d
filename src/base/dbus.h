#pragma once
// A small client of the system message bus: method calls whose arguments are
// texts, and replies decoded into a tree of values. It saves the start of a
// systemd tool (machinectl, busctl) where a command only reads what a
// manager answers. Blocking, one thread; calls go one at a time, in batches
// answered in order, or posted and awaited later; no file descriptors passed.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace zaro::dbus {

// One decoded value. `type` is its type code: 'y' 'b' 'n' 'q' 'i' 'u' 'x'
// 't' 'h' (in num, signed ones sign-extended), 'd' (in dbl), 's' 'o' 'g' (in
// str), 'a' (elements in items), '(' and '{' (fields in items), 'v' (the
// contained value as the one item).
struct Value {
    char type = 0;
    uint64_t num = 0;
    double dbl = 0;
    std::string str;
    std::vector<Value> items;

    int64_t signedNum() const { return static_cast<int64_t>(num); }
};

// The error answer of a call ("org.freedesktop.machine1.NoSuchMachine: ..."),
// as opposed to a bus that cannot be reached or speaks nonsense (Error).
class CallError : public Error {
public:
    CallError(std::string name, const std::string& text) : Error("dbus: " + name + ": " + text), name_(std::move(name)) {}
    const std::string& name() const noexcept { return name_; }

private:
    std::string name_;
};

// Decodes the values of a signature from a little- or big-endian body.
// Throws Error on a malformed body or signature. Exposed for tests.
std::vector<Value> decodeBody(std::string_view body, std::string_view signature, bool bigEndian = false);

// Reads the values of a body one at a time, in place: a large answer is
// then taken apart without a Value for each of its parts. Throws Error on
// a value that runs past the end or is malformed.
class BodyReader {
public:
    BodyReader(std::string_view data, bool bigEndian, std::size_t pos = 0);
    std::size_t pos() const { return pos_; }
    std::size_t size() const { return data_.size(); }
    void align(std::size_t a);
    uint32_t u32() { return static_cast<uint32_t>(take(4, 4)); }
    uint8_t byte() { return static_cast<uint8_t>(take(1, 1)); }
    // A text or an object path ('s', 'o'); a signature ('g').
    std::string_view text() { return textOf(take(4, 4)); }
    std::string_view signature() { return textOf(take(1, 1)); }
    // Reads an array's length and aligns to its first element; returns the offset where the elements end.
    std::size_t arrayEnd(std::size_t elementAlign);
    // One value of the complete type `sig`.
    Value read(std::string_view sig, int depth = 0);
    // Passes over one value of the type code without keeping it.
    void skip(char type);

private:
    uint64_t take(std::size_t n, std::size_t align);
    std::string_view textOf(uint64_t len);

    std::string_view data_;
    std::size_t pos_;
    bool big_;
};

// The answer to a call undecoded, for a BodyReader.
struct RawReply {
    std::string signature, body;
    bool bigEndian = false;
};

// One method call of a batch, its arguments all texts.
struct Call {
    std::string destination, path, interface, member;
    std::vector<std::string> args;
};

// The answer to one call of a batch: its values, or the error it was answered with.
struct Reply {
    std::vector<Value> values;
    bool failed = false;
    std::string errorName, errorText;
};

class Bus {
public:
    // The system bus at its standard socket, or the unix path of
    // DBUS_SYSTEM_BUS_ADDRESS when that names one. Throws Error when the
    // bus cannot be reached or refuses the connection.
    static Bus system(std::chrono::milliseconds limit = std::chrono::milliseconds(25000));
    // A service's own socket (systemd's /run/systemd/private, root's alone):
    // calls go to it directly, no bus passing them on. The authentication
    // is sent at once and its answer read before the first call, which
    // throws Error if it was refused.
    static Bus peer(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(25000));

    // Calls a method whose arguments are all texts; the reply's values.
    // Throws CallError when the call is answered with an error, Error when
    // the bus fails.
    std::vector<Value> call(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& member, const std::vector<std::string>& args = {});

    // Sends a call and returns at once: its answer is read by await(serial),
    // and other work (calls on this connection too) can be done meanwhile.
    uint32_t post(const std::string& destination, const std::string& path, const std::string& interface,
                  const std::string& member, const std::vector<std::string>& args = {});
    // The values answering a posted call, as call() returns them.
    std::vector<Value> await(uint32_t serial);

    // As call, the answer left undecoded.
    RawReply callRaw(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& member, const std::vector<std::string>& args = {});

    // Many calls in order, at most `window` of them waiting for an answer
    // at a time (on a service's own socket, all of them): the answers of a
    // long list then come without a round trip each. The replies are in the order of the calls; an error answer is
    // kept in its place. Throws Error when the bus fails.
    // `meanwhile`, when given, is called whenever no answer has come yet,
    // before waiting for one: work of the caller's that then costs no time
    // of its own. It returns false once it has nothing left to do.
    std::vector<Reply> callAll(const std::vector<Call>& calls, std::size_t window = 32,
                               const std::function<bool()>& meanwhile = {});

    // Whether this is a service's own socket (peer), not the bus.
    bool direct() const { return direct_; }

    // Signals about one object path are noted from now on, also those that
    // come while a call is answered (the bus sends only those matched by an
    // AddMatch of the caller's; a service's own socket may send all).
    void watch(std::string path) { watched_ = std::move(path); }
    // Waits until a signal about the watched path has come since the last
    // wait, or until `until`: false when none came by then. What the signal
    // said is not kept: the caller asks again. A wait also ends, false, once
    // one of `others` is readable: the caller's own events (a pidfd) then
    // need no thread of their own.
    bool awaitSignal(std::chrono::steady_clock::time_point until, std::span<const int> others = {});

private:
    static Bus open(const std::string& path, std::chrono::milliseconds limit, bool greet);
    explicit Bus(UniqueFd fd, std::chrono::milliseconds limit) : fd_(std::move(fd)), limit_(limit) {}
    // Reads the answer to the authentication: "OK" and what came after it.
    void finishAuth(std::chrono::steady_clock::time_point deadline);
    // Before a service's own socket is sent its first call: the answer to the authentication.
    void ready();
    void send(const std::string& message);
    // Makes the buffer `room` bytes long, keeping what it holds.
    void grow(std::size_t room);
    // One read of what has come, appended to buffer_: false when nothing had.
    bool receive();
    // The next message whole, in place in buffer_ until the next read.
    std::string_view readMessage();
    // The next answer to any call of this connection (signals are passed
    // over): its kind and the serial it answers, its texts and body in
    // place (good until the next read).
    struct Answer {
        bool failed = false;
        bool signal = false;  // a signal, when asked for
        uint32_t replyTo = 0;
        std::string_view signature, errorName, body;
        bool bigEndian = false;
    };
    Answer nextAnswer(bool watchedSignals = false);
    // Sleeps through the answers of a long batch instead of waking for
    // each; false (the caller polls) when no batch is being answered.
    bool napThroughAnswers(std::chrono::steady_clock::time_point deadline);
    // The answers a batch is still due and when it went out.
    struct Pace {
        std::size_t due = 0, got = 0;
        std::chrono::steady_clock::time_point since;
        bool napped = false, off = false;  // naps taken; given up
        std::size_t gotAtNap = 0;          // answers when the last nap began
    };
    // The answer to one call, keeping those to posted calls read on the way.
    Answer answerTo(uint32_t serial);
    static Reply decoded(const Answer& a);
    // Keeps the answer to a posted call that came while another was awaited.
    void keepPosted(const Answer& a);
    // Sends a call (after the greeting when that is still due); its serial.
    uint32_t sendCall(const std::string& destination, const std::string& path, const std::string& interface,
                      const std::string& member, const std::vector<std::string>& args);

    UniqueFd fd_;
    std::chrono::milliseconds limit_;
    uint32_t serial_ = 0;
    std::unique_ptr<char[]> buffer_;  // bytes read and not yet taken: from consumed_ to filled_
    std::size_t room_ = 0;            // the buffer's size
    std::size_t consumed_ = 0, filled_ = 0;
    bool moreWaiting_ = false;  // the last read filled its piece
    std::string pending_; // the first call goes out with the greeting
    const std::function<bool()>* meanwhile_ = nullptr;  // callAll's, while it runs
    std::map<uint32_t, std::optional<Reply>> posted_;   // posted calls: their answers once read
    bool direct_ = false;
    Pace* pace_ = nullptr;  // callAll's, while its batch is answered
    bool authPending_ = false;
    std::string watched_;    // the path whose signals are noted
    bool signalled_ = false; // one came since the last awaitSignal
};

}  // namespace zaro::dbus
