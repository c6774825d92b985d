// The one classifier of addresses: each class, and each form of IPv6
// address that carries an IPv4 one, judged as the IPv4 it carries.
#include <gtest/gtest.h>

#include <string>

#include "base/netaddr.h"

namespace zaro::netaddr {
namespace {

TEST(NetAddr, ClassifiesEveryForm) {
    struct Case {
        const char* address;
        Kind kind;
        const char* carried;  // the IPv4 address it carries, or its own text
    } cases[] = {
        {"0.0.0.0", Kind::Unspecified, "0.0.0.0"},
        {"0.1.2.3", Kind::Unspecified, "0.1.2.3"},
        {"::", Kind::Unspecified, "::"},
        {"127.0.0.1", Kind::Loopback, "127.0.0.1"},
        {"127.255.0.9", Kind::Loopback, "127.255.0.9"},
        {"::1", Kind::Loopback, "::1"},
        {"169.254.169.254", Kind::LinkLocal, "169.254.169.254"},
        {"fe80::1", Kind::LinkLocal, "fe80::1"},
        {"febf:ffff::1", Kind::LinkLocal, "febf:ffff::1"},
        {"10.1.2.3", Kind::Private, "10.1.2.3"},
        {"172.16.0.0", Kind::Private, "172.16.0.0"},
        {"172.31.255.255", Kind::Private, "172.31.255.255"},
        {"192.168.0.1", Kind::Private, "192.168.0.1"},
        {"100.64.0.0", Kind::Private, "100.64.0.0"},
        {"100.127.255.255", Kind::Private, "100.127.255.255"},
        {"fc00::1", Kind::UniqueLocal, "fc00::1"},
        {"fd00:ec2::254", Kind::UniqueLocal, "fd00:ec2::254"},
        {"172.15.255.255", Kind::Public, "172.15.255.255"},
        {"172.32.0.0", Kind::Public, "172.32.0.0"},
        {"100.63.255.255", Kind::Public, "100.63.255.255"},
        {"100.128.0.0", Kind::Public, "100.128.0.0"},
        {"169.253.0.1", Kind::Public, "169.253.0.1"},
        {"fec0::1", Kind::Public, "fec0::1"},
        {"2001:db8::1", Kind::Public, "2001:db8::1"},
        // IPv4-mapped, IPv4-compatible, NAT64 and 6to4.
        {"::ffff:169.254.169.254", Kind::LinkLocal, "169.254.169.254"},
        {"::ffff:127.0.0.1", Kind::Loopback, "127.0.0.1"},
        {"::169.254.169.254", Kind::LinkLocal, "169.254.169.254"},
        {"::0.0.0.2", Kind::Unspecified, "0.0.0.2"},
        {"::10.0.0.1", Kind::Private, "10.0.0.1"},
        {"64:ff9b::a9fe:a9fe", Kind::LinkLocal, "169.254.169.254"},
        {"64:ff9b::7f00:1", Kind::Loopback, "127.0.0.1"},
        {"64:ff9b::c000:207", Kind::Public, "192.0.2.7"},
        {"64:ff9b:1::a9fe:a9fe", Kind::Public, "64:ff9b:1::a9fe:a9fe"},
        {"2002:a9fe:a9fe::1", Kind::LinkLocal, "169.254.169.254"},
        {"2002:c0a8:101::", Kind::Private, "192.168.1.1"},
        {"2002:c000:207::1", Kind::Public, "192.0.2.7"},
    };
    for (const auto& c : cases) {
        auto b = parse(c.address);
        // An ASSERT, because the next lines dereference the result.
        ASSERT_TRUE(b) << c.address;
        EXPECT_EQ(classify(*b), c.kind) << c.address;
        // The carried address comes from the hex groups: in 2002:c0a8:101:: the groups c0a8 and
        // 0101 are the bytes 192, 168, 1 and 1, hence Private. 64:ff9b:1:: is not unpacked and
        // stays Public.
        EXPECT_EQ(text(embedded(*b)), c.carried) << c.address;
    }
    // parse takes a bare address only: no host name, no prefix length, no brackets, and no IPv4
    // address with fewer than four parts.
    for (const char* bad : {"", "1.2.3", "localhost", "::g", "1.2.3.4/8", "[::1]"}) EXPECT_FALSE(parse(bad)) << bad;
    // A mapped address prints as IPv4 straight from parse, without a call to embedded.
    EXPECT_EQ(text(*parse("::ffff:10.0.0.1")), "10.0.0.1");
    EXPECT_EQ(std::string(kindName(Kind::UniqueLocal)), "unique-local");
}

}  // namespace
}  // namespace zaro::netaddr
