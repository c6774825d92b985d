/*
 * Tests the text a VM is started and reached with: its systemd unit, its name, the address scanned
 * from command output, the Strand URL and the Strand configuration. Unit and name checks look for
 * values that must be refused before they get into a unit file. The URL tests take the opposite
 * line: bad guest settings never throw but fall back to a default address. Each test calls free
 * functions with literal input, so none depends on another.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "vm/desktop.h"
#include "vm/vm.h"

namespace zaro::vm {
namespace {

TEST(GenerateSystemDUnit, FillsEveryPlaceholder) {
    std::string unit = generateSystemDUnit("db", "my/img:2", "ml", "1.5G", 4);
    // Line endings are part of each search: every runtime option but the last must end in a
    // backslash to carry the command on, and --cpu=4 must not. Four CPUs become a quota of 4 x 100
    // = 400%.
    for (const char* line : {"Description=Zaro VM db\n", "    --name=db \\\n", "    --image=my/img:2 \\\n",
                             "    --kernel=kernel-ml \\\n", "    --memory=1.5G \\\n", "    --cpu=4\n",
                             "ExecStop=/usr/bin/zaro-runtime --stop --name=db\n", "MemoryMax=1.5G\n",
                             "CPUQuota=400%\n"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    // The searches above cannot notice an extra or lost line; the total count does.
    EXPECT_EQ(std::count(unit.begin(), unit.end(), '\n'), 33);
}

TEST(GenerateSystemDUnit, EscapesSpecifiersAndVariablesInExecLines) {
    // The memory value lands in two places with different rules, so one input must come out as
    // 50%% on the command line and as 50% in MemoryMax=.
    std::string unit = generateSystemDUnit("db", "a%n$X", "server", "50%", 1);
    EXPECT_NE(unit.find("    --image=a%%n$$X \\\n"), std::string::npos);
    EXPECT_NE(unit.find("    --memory=50%% \\\n"), std::string::npos);
    // MemoryMax= expands no specifiers: a percentage stays as given.
    EXPECT_NE(unit.find("MemoryMax=50%\n"), std::string::npos);
}

TEST(GenerateSystemDUnit, RefusesValuesThatWouldChangeTheUnit) {
    struct Case {
        std::string name, image, kernel, memory;
        int64_t cpu;
    };
    // Each row spoils a single field and leaves the others valid, so a refusal can only come from
    // that field.
    const std::vector<Case> cases{
        {"db", "img\nExecStartPre=/bin/sh", "server", "1G", 1},
        {"db", "img x", "server", "1G", 1},
        {"db", "img\"", "server", "1G", 1},
        {"db", "img\\n", "server", "1G", 1},
        {"d b", "img", "server", "1G", 1},
        {"db", "img", "server", "1G\nUser=nobody", 1},
        {"db", "img", "server", "1G;", 1},
        {"db", "img", "server", "", 1},
        {"db", "img", "server", "1.G", 1},
        {"db", "img", "server", "1G", 0},
        {"db", "img", "server", "1G", -3},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(generateSystemDUnit(c.name, c.image, c.kernel, c.memory, c.cpu), Error)
            << c.name << " " << c.image << " " << c.memory << " " << c.cpu;
    }
    for (const char* memory : {"256M", "2G", "1.5G", "1048576", "50%", "infinity"})
        EXPECT_NO_THROW(generateSystemDUnit("db", "img", "server", memory, 1)) << memory;
}

// A percentage must be above zero, at most 100, and have no more than two decimals or a leading
// zero. For sizes, 2^64-1 is refused although it fits in 64 bits, and suffixes are capital
// letters.
TEST(GenerateSystemDUnit, OnlyLimitsThatSystemdKeeps) {
    // systemd ignores, with a warning, a limit it cannot read or hold: the
    // VM would run without it.
    for (const char* memory : {"0", "0K", "0%", "0.00%", "101%", "100.01%", "50.255%", "050%", "0.5", "1.5%x",
                               "18446744073709551615", "18446744073709551616", "99999999999999999999", "16E",
                               "15.99E", "15.5E", "16384P", "1B", "1k", "-1G", "+1G", ".5G"})
        EXPECT_THROW(generateSystemDUnit("db", "img", "server", memory, 1), Error) << memory;
    // A size with a fraction also needs its next whole unit to fit: 14.5E passes because 15E fits,
    // while 15.5E is refused above because 16E is 2^64.
    for (const char* memory : {"1", "1.5", "100%", "0.01%", "50.25%", "99.5%", "18446744073709551614", "15E",
                               "14.5E", "17179869182.5G", "17179869183G", "18446744073709551614.5", "1.0000000001K"})
        EXPECT_NO_THROW(generateSystemDUnit("db", "img", "server", memory, 1)) << memory;
    // In hundredths of a percent, 214748 CPUs are 2147480000, just below 2^31, and 214749 are
    // 2147490000, just above it.
    EXPECT_NO_THROW(generateSystemDUnit("db", "img", "server", "1G", 214748));
    // The largest int64_t cannot be multiplied by 100 without overflow, so the CPU count has to be
    // checked before the quota is worked out.
    for (int64_t cpu : {int64_t{214749}, int64_t{92233720368547758}, std::numeric_limits<int64_t>::max()})
        EXPECT_THROW(generateSystemDUnit("db", "img", "server", "1G", cpu), Error) << cpu;
}

TEST(CheckVMName, OneUnitSafeComponent) {
    // A leading hyphen is allowed here, unlike in workload and machine names; in the unit the name
    // follows --name= and is not read as an option of its own.
    for (const char* good : {"web", "web-1", "a.b", "x_y", "node:1", "-lead"})
        EXPECT_NO_THROW(checkVMName(good)) << good;
    for (const char* bad : {"", ".", "..", "a/b", "/abs", "a b", "a%i", "a$b", "a\nb", "a\\b", "ä"})
        EXPECT_THROW(checkVMName(bad), Error) << bad;
    // zaro-vm@<name>.service and its temporary file must fit in a file name.
    EXPECT_NO_THROW(checkVMName(std::string(227, 'v')));
    // With "zaro-vm@" and ".service" around it, a 227-byte name makes 243 bytes, which leaves 12
    // of the 255 Linux allows for what the temporary file adds.
    EXPECT_THROW(checkVMName(std::string(228, 'v')), Error);
}

TEST(ScanInetAddress, TakesTheFirstInetAddress) {
    struct Case {
        const char* output;
        const char* want;
    };
    // The word inet has to match whole, so inet6 is passed over. The prefix length is cut off at
    // the slash, an address without one is taken as it stands, and an inet with nothing after it
    // gives an empty string.
    const std::vector<Case> cases{
        {"2: eth0    inet 192.0.2.5/24 brd 192.0.2.255 scope global eth0\\       valid_lft forever", "192.0.2.5"},
        {"1: lo inet 10.0.0.1/8 scope global lo\n2: eth0 inet 10.0.0.2/8 scope global eth0\n", "10.0.0.1"},
        {"2: eth0 inet6 fe80::1/64 scope link\n3: eth1 inet 198.51.100.7 scope global\n", "198.51.100.7"},
        {"2: eth0 inet\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(scanInetAddress(c.output), c.want) << c.output;
}

TEST(StrandURL, PortAndTLSFromTheGuestSettings) {
    struct Case {
        const char* json;
        const char* want;
    };
    // The settings count as a whole: a tls_enabled of the wrong type also discards a good port.
    // Without a usable port TLS is dropped too, and the result is plain http on 6900. Port 0 is
    // treated as not set.
    const std::vector<Case> cases{
        {R"({"listen_port": 8443, "tls_enabled": true})", "https://192.0.2.5:8443/strand"},
        {R"({"listen_port": 7000})", "http://192.0.2.5:7000/strand"},
        {R"({"tls_enabled": true})", "http://192.0.2.5:6900/strand"},
        {R"({"listen_port": 0, "tls_enabled": true})", "http://192.0.2.5:6900/strand"},
        {R"({"listen_port": "8443"})", "http://192.0.2.5:6900/strand"},
        {R"({"listen_port": 8443, "tls_enabled": "yes"})", "http://192.0.2.5:6900/strand"},
        {"[1]", "http://192.0.2.5:6900/strand"},
        {"", "http://192.0.2.5:6900/strand"},
    };
    for (const auto& c : cases) EXPECT_EQ(strandURLFor("192.0.2.5", c.json), c.want) << c.json;

    // A guest's number that is no TCP port never reaches the URL, and says so.
    for (const char* port : {"65536", "70000", "9223372036854775807", "18446744073709551615", "-1"}) {
        std::string warning;
        // Doubled braces are fmt's escape for literal ones; the single pair takes the port,
        // unquoted, so that it is a JSON number.
        std::string json = fmt::format(R"({{"listen_port": {}, "tls_enabled": true}})", port);
        EXPECT_EQ(strandURLFor("192.0.2.7", json, &warning), "http://192.0.2.7:6900/strand") << port;
        EXPECT_EQ(warning, fmt::format("the guest's listen_port {} is not a TCP port (1-65535); using 6900", port));
    }
    // Numbers the reader holds as floating point (2^64 and above, a
    // fraction, an exponent) are no port either, and are told the same way.
    for (const char* port : {"18446744073709551616", "1e30", "8443.0", "8443.5", "-1e3"}) {
        std::string warning;
        std::string json = fmt::format(R"({{"listen_port": {}}})", port);
        EXPECT_EQ(strandURLFor("192.0.2.7", json, &warning), "http://192.0.2.7:6900/strand") << port;
        // Only the start and end are compared, because the number in between may be printed
        // differently from how it was written. 8443.0 is refused even though its value is whole.
        EXPECT_TRUE(warning.starts_with("the guest's listen_port ")) << port << ": " << warning;
        EXPECT_TRUE(warning.ends_with(" is not a TCP port (1-65535); using 6900")) << port << ": " << warning;
    }
    // The highest valid port must be used and must leave the warning empty, so callers can take an
    // empty string to mean no complaint.
    std::string none;
    EXPECT_EQ(strandURLFor("192.0.2.7", R"({"listen_port": 65535})", &none), "http://192.0.2.7:65535/strand");
    EXPECT_EQ(none, "");
}

TEST(StrandConf, ProfilesAndUnknownNames) {
    std::string conf = strandConfText("g1", "gaming");
    // One search for the whole block fixes the order of the keys and their place right under
    // [server], not just their presence.
    EXPECT_NE(conf.find("# Profile: gaming\n\n[server]\nencoding = h264_high\nresolution = 2560x1440\n"
                        "framerate = 120\nbitrate = 30000\nlatency_target = 16\n"),
              std::string::npos);
    EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 18);
    EXPECT_EQ(strandProfile("office").Latency, 54);
    try {
        strandConfText("g1", "cinema");
        // Reached only if the unknown profile is accepted; without it the test would pass with no
        // exception thrown.
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "unknown Strand profile: cinema");
    }
}

}  // namespace
}  // namespace zaro::vm
