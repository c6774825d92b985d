#pragma once
// A small client of the system message bus: method calls whose arguments are
// texts, and replies decoded into a tree of values. It saves the start of a
// systemd tool (machinectl, busctl) where a command only reads what a
// manager answers. Blocking, one call at a time, no file descriptors passed.
#include <chrono>
#include <cstdint>
#include <functional>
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
    // calls go to it directly, no bus passing them on.
    static Bus peer(const std::string& path, std::chrono::milliseconds limit = std::chrono::milliseconds(25000));

    // Calls a method whose arguments are all texts; the reply's values.
    // Throws CallError when the call is answered with an error, Error when
    // the bus fails.
    std::vector<Value> call(const std::string& destination, const std::string& path, const std::string& interface,
                            const std::string& member, const std::vector<std::string>& args = {});

    // Many calls in order, at most `window` of them waiting for an answer
    // at a time: the answers of a long list then come without a round trip
    // each. The replies are in the order of the calls; an error answer is
    // kept in its place. Throws Error when the bus fails.
    // `meanwhile`, when given, is called whenever no answer has come yet,
    // before waiting for one: work of the caller's that then costs no time
    // of its own. It returns false once it has nothing left to do.
    std::vector<Reply> callAll(const std::vector<Call>& calls, std::size_t window = 32,
                               const std::function<bool()>& meanwhile = {});

    // Whether this is a service's own socket (peer), not the bus.
    bool direct() const { return direct_; }

private:
    static Bus open(const std::string& path, std::chrono::milliseconds limit, bool greet);
    explicit Bus(UniqueFd fd, std::chrono::milliseconds limit) : fd_(std::move(fd)), limit_(limit) {}
    // Reads the answer to the authentication: "OK" and what came after it.
    void finishAuth(std::chrono::steady_clock::time_point deadline);
    void send(const std::string& message);
    std::string readMessage();
    // The next reply to any call of this connection and the serial it answers;
    // signals are passed over.
    std::pair<uint32_t, Reply> nextReply();

    UniqueFd fd_;
    std::chrono::milliseconds limit_;
    uint32_t serial_ = 0;
    std::string buffer_;  // bytes read and not yet taken, from consumed_ on
    std::size_t consumed_ = 0;
    std::string pending_; // the first call goes out with the greeting
    const std::function<bool()>* meanwhile_ = nullptr;  // callAll's, while it runs
    bool direct_ = false;
    bool authPending_ = false;
};

}  // namespace zaro::dbus
