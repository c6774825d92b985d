#include "base/dbus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zaro {
namespace {

// Little-endian body writer for the fixtures.
struct Body {
    std::string b;
    Body& pad(std::size_t a) {
        b.resize((b.size() + a - 1) / a * a, '\0');
        return *this;
    }
    Body& u32(uint32_t v) {
        pad(4);
        for (int k = 0; k < 4; ++k) b += static_cast<char>((v >> (8 * k)) & 0xff);
        return *this;
    }
    Body& u64(uint64_t v) {
        pad(8);
        for (int k = 0; k < 8; ++k) b += static_cast<char>((v >> (8 * k)) & 0xff);
        return *this;
    }
    Body& str(const std::string& s) {
        u32(static_cast<uint32_t>(s.size()));
        b += s;
        b += '\0';
        return *this;
    }
    Body& sig(const std::string& s) {
        b += static_cast<char>(s.size());
        b += s;
        b += '\0';
        return *this;
    }
    // Writes a placeholder length; fixLength fills it with the bytes after `from`.
    std::size_t length() {
        u32(0);
        return b.size();
    }
    void fixLength(std::size_t at, std::size_t from) {
        auto n = static_cast<uint32_t>(b.size() - from);
        for (int k = 0; k < 4; ++k) b[at - 4 + k] = static_cast<char>((n >> (8 * k)) & 0xff);
    }
};

TEST(DbusDecode, MachineListAndProperties) {
    // ListMachines: a(ssso), two entries; the second's struct needs padding.
    Body list;
    std::size_t at = list.length();
    list.pad(8);
    std::size_t from = list.b.size();
    list.pad(8).str("c-w1-1").str("container").str("systemd-nspawn").str("/org/freedesktop/machine1/machine/c_2dw1_2d1");
    list.pad(8).str(".host").str("host").str("").str("/org/freedesktop/machine1/machine/_2ehost");
    list.fixLength(at, from);
    auto v = dbus::decodeBody(list.b, "a(ssso)");
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(v[0].items.size(), 2u);
    EXPECT_EQ(v[0].items[0].items[0].str, "c-w1-1");
    EXPECT_EQ(v[0].items[1].items[2].str, "");
    EXPECT_EQ(v[0].items[1].items[3].type, 'o');

    // GetAll: a{sv} with a text, a 32-bit and a 64-bit number, a switch and an empty array.
    Body all;
    at = all.length();
    all.pad(8);
    from = all.b.size();
    all.pad(8).str("State").sig("s").str("running");
    all.pad(8).str("Leader").sig("u").u32(40);
    all.pad(8).str("Timestamp").sig("t").u64(1797329148656928ull);
    all.pad(8).str("On").sig("b").u32(1);
    all.pad(8).str("NetworkInterfaces").sig("ai").u32(0);
    all.fixLength(at, from);
    v = dbus::decodeBody(all.b, "a{sv}");
    ASSERT_EQ(v[0].items.size(), 5u);
    EXPECT_EQ(v[0].items[0].items[1].items[0].str, "running");
    EXPECT_EQ(v[0].items[1].items[1].items[0].num, 40u);
    EXPECT_EQ(v[0].items[2].items[1].items[0].num, 1797329148656928ull);
    EXPECT_EQ(v[0].items[3].items[1].items[0].num, 1u);
    EXPECT_TRUE(v[0].items[4].items[1].items[0].items.empty());

    // Big-endian numbers and a signed one.
    std::string be("\x00\x00\x01\x02\xff\xff\xff\xfe", 8);
    v = dbus::decodeBody(be, "ui", true);
    EXPECT_EQ(v[0].num, 0x102u);
    EXPECT_EQ(v[1].signedNum(), -2);
}

TEST(DbusDecode, RefusesMalformedBodies) {
    std::string deep;  // a variant holding a variant holding ... 200 deep
    for (int i = 0; i < 200; ++i) deep += std::string("\x01v\0", 3);
    deep += std::string("\x01y\0\x07", 4);
    const struct {
        const char* what;
        std::string body;
        const char* sig;
    } cases[] = {
        {"array past the end", Body().u32(100).str("x").b, "as"},
        {"array length inside an element", Body().u32(6).str("abc").b, "as"},
        {"text without its NUL", std::string("\x03\0\0\0abcd", 8), "s"},
        {"text longer than the body", Body().u32(0xffffffff).b, "s"},
        {"short number", std::string("\x01\x02", 2), "u"},
        {"variant of no single type", Body().sig("ss").str("a").str("b").b, "v"},
        {"variant of an unknown type", Body().sig("z").u32(0).b, "v"},
        {"variants nested too deep", deep, "v"},
        {"bytes left over", Body().u32(1).u32(2).b, "u"},
        {"array without its element type", Body().u32(0).b, "a"},
        {"dict entry of three", Body().u32(0).b, "a{sss}"},
        {"unclosed struct", Body().u32(0).b, "(u"},
    };
    for (const auto& c : cases) EXPECT_THROW(dbus::decodeBody(c.body, c.sig), Error) << c.what;
}


uint32_t le32(const std::string& b, std::size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(b[at + k]);
    return v;
}

// A message of the bus to the client: a reply to `serial` (type 2), an
// error answer (3) or a signal (4), its body one text.
std::string busMessage(uint8_t type, uint32_t serial, const std::string& text) {
    Body body;
    body.str(text);
    Body m;
    m.b = std::string("l") + static_cast<char>(type) + '\x01' + '\x01';
    m.u32(static_cast<uint32_t>(body.b.size())).u32(1000 + serial);
    std::size_t at = m.length();
    std::size_t from = m.b.size();
    if (type != 4) {
        m.pad(8);
        m.b += '\x05';
        m.sig("u").u32(serial);
    } else {
        m.pad(8);
        m.b += '\x01';
        m.sig("o").str("/noise");
    }
    if (type == 3) {
        m.pad(8);
        m.b += '\x04';
        m.sig("s").str("org.example.Failed");
    }
    m.pad(8);
    m.b += '\x08';
    m.sig("g").sig("s");
    m.fixLength(at, from);
    m.pad(8);
    return m.b + body.b;
}

// A bus on a socket of its own: it waits until no more calls come, then
// answers the calls it holds in reverse order, a signal first, an error for
// an argument "fail", else the argument back. It notes the most calls it held.
// With `piece` set, the answers go out that many bytes at a time, each once
// the client has read the one before: every message then comes split across reads.
struct FakeBus {
    std::string dir, path;
    int listener = -1;
    std::size_t mostHeld = 0;
    std::size_t piece = 0;
    std::thread thread;

    explicit FakeBus(std::size_t piece = 0) : piece(piece) {
        char tmpl[] = "/tmp/dbus-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
        path = dir + "/bus";
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener, 1), 0);
        thread = std::thread([this] { serve(); });
    }
    ~FakeBus() {
        thread.join();
        ::close(listener);
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    bool writeOut(int fd, const std::string& out) {
        if (piece == 0) return ::write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
        for (std::size_t at = 0; at < out.size(); at += piece) {
            std::size_t n = std::min(piece, out.size() - at);
            if (::write(fd, out.data() + at, n) != static_cast<ssize_t>(n)) return false;
            // Bytes not yet read by the client (a fixed point, not a time).
            for (int unread = 1; unread > 0;) {
                if (::ioctl(fd, SIOCOUTQ, &unread) != 0) return false;
                if (unread > 0) std::this_thread::yield();
            }
        }
        return true;
    }
    void serve() {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::string in;
        auto more = [&](int ms) {
            struct pollfd p {fd, POLLIN, 0};
            if (::poll(&p, 1, ms) <= 0) return false;
            char buf[65536];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return false;
            in.append(buf, static_cast<std::size_t>(n));
            return true;
        };
        while (in.find("\r\n") == std::string::npos && more(5000)) {
        }
        in.erase(0, in.find("\r\n") + 2);
        std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
        if (::write(fd, ok.data(), ok.size()) < 0) return;
        bool begun = false;
        for (;;) {
            if (!more(in.empty() ? 5000 : 50)) {
                if (in.empty()) break;
            }
            while (more(50)) {
            }
            if (!begun && in.rfind("BEGIN\r\n", 0) == 0) {
                in.erase(0, 7);
                begun = true;
            }
            std::vector<std::pair<uint32_t, std::string>> held;  // serial, first argument
            while (in.size() >= 16) {
                std::size_t total = (16 + le32(in, 12) + 7) / 8 * 8 + le32(in, 4);
                if (in.size() < total) break;
                std::size_t body = total - le32(in, 4);
                std::string arg = le32(in, 4) ? in.substr(body + 4, le32(in, body)) : "";
                held.emplace_back(le32(in, 8), arg);
                in.erase(0, total);
            }
            mostHeld = std::max(mostHeld, held.size());
            std::string out = busMessage(4, 0, "noise");
            for (auto it = held.rbegin(); it != held.rend(); ++it)
                out += busMessage(it->second == "fail" ? 3 : 2, it->first, it->second.empty() ? ":1.1" : it->second);
            if (!writeOut(fd, out)) break;
        }
        ::close(fd);
    }
};

TEST(DbusBus, CallAllAnswersInOrderAWindowAtATime) {
    FakeBus fake;
    std::string address = "unix:path=" + fake.path;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    std::vector<std::string> expected;
    std::vector<dbus::Call> calls;
    for (int i = 0; i < 100; ++i) {
        expected.push_back(i % 7 == 3 ? "fail" : "m" + std::to_string(i));
        calls.push_back({"org.example", "/", "org.example.I", "Get", {expected.back()}});
    }
    {
        auto bus = dbus::Bus::system(std::chrono::milliseconds(10000));
        auto replies = bus.callAll(calls, 8);
        ASSERT_EQ(replies.size(), calls.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (expected[i] == "fail") {
                EXPECT_TRUE(replies[i].failed) << i;
                EXPECT_EQ(replies[i].errorName, "org.example.Failed");
                EXPECT_EQ(replies[i].errorText, "fail");
            } else {
                EXPECT_FALSE(replies[i].failed) << i;
                ASSERT_EQ(replies[i].values.size(), 1u) << i;
                EXPECT_EQ(replies[i].values[0].str, expected[i]);
            }
        }
        // A single call on the same connection after the batch.
        EXPECT_EQ(bus.call("org.example", "/", "org.example.I", "Get", {"after"}).at(0).str, "after");
        EXPECT_THROW(bus.call("org.example", "/", "org.example.I", "Get", {"fail"}), dbus::CallError);

        // Work done while a batch waits: it runs until it says it is done,
        // and never again once the batch has its answers.
        int steps = 0;
        std::function<bool()> meanwhile = [&] { return ++steps < 4; };
        auto more = bus.callAll({calls[0], calls[1]}, 8, meanwhile);
        EXPECT_EQ(more[1].values.at(0).str, "m1");
        EXPECT_EQ(steps, 4);
        bus.call("org.example", "/", "org.example.I", "Get", {"later"});
        EXPECT_EQ(steps, 4);

        // Posted calls answered out of order (this bus answers the latest
        // first) each reach their own await, whatever is read in between.
        uint32_t a = bus.post("org.example", "/", "org.example.I", "Get", {"a"});
        uint32_t f = bus.post("org.example", "/", "org.example.I", "Get", {"fail"});
        uint32_t b = bus.post("org.example", "/", "org.example.I", "Get", {"b"});
        EXPECT_EQ(bus.await(a).at(0).str, "a");
        EXPECT_EQ(bus.call("org.example", "/", "org.example.I", "Get", {"c"}).at(0).str, "c");
        EXPECT_EQ(bus.await(b).at(0).str, "b");
        EXPECT_THROW(bus.await(f), dbus::CallError);
        EXPECT_THROW(bus.await(b), Error);  // each answer is taken once

        // Signals of a watched path: one that came while a call was
        // answered ends the next wait; with none, the wait ends at its time.
        bus.watch("/noise");
        bus.call("org.example", "/", "org.example.I", "Get", {"d"});
        EXPECT_TRUE(bus.awaitSignal(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
        auto before = std::chrono::steady_clock::now();
        EXPECT_FALSE(bus.awaitSignal(before + std::chrono::milliseconds(100)));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        // A signal of another path, read while waiting, ends no wait and holds none up.
        bus.watch("/elsewhere");
        uint32_t e = bus.post("org.example", "/", "org.example.I", "Get", {"e"});
        before = std::chrono::steady_clock::now();
        EXPECT_FALSE(bus.awaitSignal(before + std::chrono::milliseconds(300)));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        EXPECT_EQ(bus.await(e).at(0).str, "e");
        // A descriptor of the caller's that becomes readable ends a wait at
        // once, as no signal; a signal still comes first when one is there.
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);
        const int readable[] = {pipeFds[0]};
        before = std::chrono::steady_clock::now();
        EXPECT_FALSE(bus.awaitSignal(before + std::chrono::seconds(20), readable));
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
        bus.watch("/noise");
        bus.call("org.example", "/", "org.example.I", "Get", {"d"});
        EXPECT_TRUE(bus.awaitSignal(std::chrono::steady_clock::now() + std::chrono::seconds(5), readable));
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
    }
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The first window went out in one write with the greeting, and no more
    // than that was ever unanswered.
    EXPECT_EQ(fake.mostHeld, 9u);
}

// On a service's own socket the whole batch goes out at once, and answers
// are decoded in order however the reads cut them: many in one read, or
// each message split across several.
TEST(DbusBus, CallAllOnAServiceSocketSendsEveryCallAtOnce) {
    for (std::size_t piece : {std::size_t(0), std::size_t(13)}) {
        SCOPED_TRACE(piece);
        FakeBus fake(piece);
        std::vector<dbus::Call> calls;
        for (int i = 0; i < 600; ++i)
            calls.push_back({"org.example", "/", "org.example.I", "Get", {i % 97 == 5 ? "fail" : "m" + std::to_string(i)}});
        {
            auto bus = dbus::Bus::peer(fake.path, std::chrono::milliseconds(20000));
            auto replies = bus.callAll(calls, 8);
            ASSERT_EQ(replies.size(), calls.size());
            for (std::size_t i = 0; i < calls.size(); ++i) {
                const std::string& arg = calls[i].args[0];
                ASSERT_EQ(replies[i].failed, arg == "fail") << i;
                if (arg != "fail") {
                    ASSERT_EQ(replies[i].values.at(0).str, arg) << i;
                }
            }
            EXPECT_EQ(bus.call("org.example", "/", "org.example.I", "Get", {"after"}).at(0).str, "after");
            // An answer larger than one read, begun behind the fake's signal
            // in the buffer: the buffer grows keeping what it holds.
            if (piece == 0) {
                std::string big(600u << 10, 'x');
                for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
                auto two = bus.callAll({calls[1], {"org.example", "/", "org.example.I", "Get", {big}}}, 8);
                EXPECT_EQ(two.at(0).values.at(0).str, calls[1].args[0]);
                EXPECT_TRUE(two.at(1).values.at(0).str == big);
            }
        }
        EXPECT_EQ(fake.mostHeld, calls.size());
    }
}

}  // namespace
}  // namespace zaro
