#include "base/dbus.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace zaro
