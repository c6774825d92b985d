// Tuning: the line reader, the parameter checks, the parsers of /proc and
// /sys texts, the CPU tree writes and the workload-unit resolution.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/text.h"
#include "tune/tune.h"
#include "files.h"

namespace {

using zaro::tune::lineScanner;

// Gives the scanner a real descriptor without a file on disk. The write leaves the offset at the
// end, so it has to be moved back to the start or the reader would see an empty file.
zaro::UniqueFd memFile(const std::string& data) {
    zaro::UniqueFd fd(::memfd_create("scan", MFD_CLOEXEC));
    EXPECT_EQ(::write(fd.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// The descriptor is held in a local for the whole loop, because the scanner is handed only its
// number.
std::vector<std::string> scanAll(const std::string& data) {
    auto fd = memFile(data);
    std::vector<std::string> out;
    lineScanner sc = zaro::tune::newLineScanner(fd.get());
    while (sc.Scan()) out.push_back(sc.text());
    return out;
}

TEST(LineScanner, LinesPiecesAndTheLastLine) {
    const std::string k(8192, 'k');
    struct Case {
        const char* what;
        std::string in;
        std::vector<std::string> want;
    };
    // A line longer than the 8192-byte buffer comes out in pieces, not as an error. When exactly
    // 8192 bytes are followed by a newline, the full buffer is returned first and the newline then
    // ends an empty piece, hence k and "". With 8191 bytes the newline still fits in the buffer,
    // so the line comes out whole.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"no final newline", "a\nb", {"a", "b"}},
        {"carriage return kept", "a\r\nb\n", {"a\r", "b"}},
        {"empty lines", "\n\nx\n", {"", "", "x"}},
        {"exactly one buffer, no newline", k, {k}},
        {"exactly one buffer, then newline", k + "\n", {k, ""}},
        {"one byte over", k + "x\nnext\n", {k, "x", "next"}},
        {"two buffers and a tail", k + k + "yz", {k, k, "yz"}},
        {"a line that ends the first buffer", std::string(8191, 'a') + "\nb", {std::string(8191, 'a'), "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(scanAll(c.in), c.want) << c.what;
}

TEST(SysctlChecks, NamesAndValues) {
    // Slashes are accepted both as the separator throughout and inside a dotted name, where
    // eth0/100 stands for an interface name that itself contains a dot.
    for (const char* good : {"net.core.somaxconn", "fs.file-max", "kernel.yama.ptrace_scope",
                             "net.ipv4.conf.eth0/100.rp_filter", "net/ipv4/ip_forward", "vm.nr_hugepages"}) {
        EXPECT_NO_THROW(zaro::tune::checkSysctlKey(good)) << good;
    }
    // A leading dash would be read as an option and an equals sign as an assignment. Empty parts,
    // parent steps and white space are refused too, even a single tab at the end.
    for (const char* bad : {"", "-a", "--system", "net..core", ".net", "net.", "net.core.x=1", "a b", "a\nb",
                            "a/../b", "../etc/passwd", "kernel.core_pattern\t"}) {
        EXPECT_THROW(zaro::tune::checkSysctlKey(bad), zaro::Error) << zaro::text::quote(bad);
    }
    for (const char* good : {"1", "4096\t87380\t6291456", "4096 87380 6291456", "", "|/bin/x %p"}) {
        EXPECT_NO_THROW(zaro::tune::checkSysctlValue("k", good)) << good;
    }
    // Settings are stored one to a line, so a newline inside a value would start a second setting.
    // Other control characters are refused as well, though the tab between numbers passes above.
    for (const char* bad : {"1\nkernel.core_pattern=|/tmp/x", "1\r", "\x7f", "a\x01"}) {
        EXPECT_THROW(zaro::tune::checkSysctlValue("k", bad), zaro::Error) << zaro::text::quote(bad);
    }
}

// The decision rests on the output text. A line that starts with "sysctl: " counts as a refusal
// even after a successful one, while the same word further along a line is just part of a value.
TEST(SysctlChecks, ARefusalReportedWithStatusZeroIsAFailure) {
    EXPECT_TRUE(zaro::tune::writeRefused("sysctl: setting key \"net.core.rmem_max\": Invalid argument"));
    EXPECT_TRUE(zaro::tune::writeRefused("a.b = 1\nsysctl: cannot stat /proc/sys/x: No such file or directory"));
    EXPECT_FALSE(zaro::tune::writeRefused("net.core.somaxconn = 1024"));
    EXPECT_FALSE(zaro::tune::writeRefused("kernel.core_pattern = |/usr/bin/sysctl: x"));
}

// Gives each test a new directory of its own and removes it afterwards, so the tests share no
// files.
class TuneDir : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, because mkdtemp puts the final name into it.
        char tmpl[] = "/tmp/zaro-tune-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(TuneDir, ParallelPersistsLoseNoLine) {
    std::string file = dir_ + "/99-zaro.conf";
    std::vector<std::thread> threads;
    for (int i = 0; i < 30; ++i) {
        // The counter is captured by value, since the loop changes it while threads run. The file
        // name is captured by reference, which holds because all threads are joined before it goes
        // away.
        threads.emplace_back([&, i] { zaro::tune::persistSysctl(file, "net.core.somaxconn", std::to_string(1000 + i)); });
    }
    for (auto& t : threads) t.join();
    auto lines = zaro::text::lines(zaro::test::fileText(file));
    // Thirty writes of one key leave thirty lines: persisting appends and does not replace the
    // earlier setting. The values run from 1000 to 1029, so each line must begin with the same
    // text up to "10", and a line broken into by another would fail.
    ASSERT_EQ(lines.size(), 30u);
    for (const auto& l : lines) EXPECT_TRUE(zaro::text::startsWith(l, "net.core.somaxconn = 10")) << l;
    // The parent directory is not created on demand.
    EXPECT_THROW(zaro::tune::persistSysctl(dir_ + "/missing/99-zaro.conf", "a.b", "1"), zaro::Error);
}

TEST_F(TuneDir, GovernorGoesOnlyToCpuNumberDirectoriesThatHaveTheFile) {
    // The names cover numbered CPUs with one and two digits, two names that merely start with
    // "cpu", and cpu2, which has no cpufreq directory.
    for (const char* d : {"cpu0/cpufreq", "cpu1/cpufreq", "cpu12/cpufreq", "cpufreq", "cpuidle", "cpu2"}) {
        zaro::fs::mkdirAll(dir_ + "/" + d, 0755);
    }
    for (const char* f : {"cpu0/cpufreq/scaling_governor", "cpu1/cpufreq/scaling_governor",
                          "cpu12/cpufreq/scaling_governor", "cpufreq/scaling_governor"}) {
        zaro::fs::writeFile(dir_ + "/" + f, "powersave\n", 0644);
    }
    // The result is the number of files written: cpu0, cpu1 and cpu12.
    EXPECT_EQ(zaro::tune::setGovernor(dir_, "performance"), 3);
    EXPECT_EQ(zaro::test::fileText(dir_ + "/cpu12/cpufreq/scaling_governor"), "performance");
    // Neither a prefix match nor a CPU without frequency scaling gets a file.
    EXPECT_EQ(zaro::test::fileText(dir_ + "/cpufreq/scaling_governor"), "powersave\n");
    EXPECT_FALSE(zaro::fs::lexists(dir_ + "/cpu2/cpufreq"));
    // A missing CPU tree is an error, not a count of zero.
    EXPECT_THROW(zaro::tune::setGovernor(dir_ + "/none", "performance"), zaro::Error);
}

TEST_F(TuneDir, MeminfoFieldsSurviveAnOverlongLine) {
    std::string file = dir_ + "/meminfo";
    zaro::fs::writeFile(file,
                        "MemTotal:       16318748 kB\n" + std::string(9000, 'z') +
                            ": long\nHugepagesize:       2048 kB\nMemFree: 1 kB\nMemFree: 2 kB",
                        0644);
    // The 9000 letters exceed the 8192-byte buffer, so the scanner splits them and 9000 - 8192 =
    // 808 remain in front of the colon. The fields after that line must still be found, including
    // the last one, which has no newline.
    auto f = zaro::tune::readMeminfoFields(file);
    EXPECT_EQ(f["MemTotal"], "16318748 kB");
    EXPECT_EQ(f["MemFree"], "2 kB");  // a later line replaces an earlier one
    EXPECT_EQ(zaro::tune::defaultHugepageKB(f), 2048);
    // The tail of the long line is a line of its own.
    EXPECT_EQ(f.count(std::string(808, 'z')), 1u);
}

TEST(SchedulerWords, ActiveAndAvailable) {
    struct Case {
        const char* in;
        const char* active;
        std::vector<std::string> available;
    };
    // Brackets mark the active scheduler and are stripped from the list, which keeps its order.
    // Empty text yields "none" as active but nothing available.
    const Case cases[] = {
        {"[mq-deadline] bfq none\n", "mq-deadline", {"mq-deadline", "bfq", "none"}},
        {"none\n", "none", {"none"}},
        {"mq-deadline kyber [bfq] none", "bfq", {"mq-deadline", "kyber", "bfq", "none"}},
        {"", "none", {}},
        {"[none]", "none", {"none"}},
    };
    for (const auto& c : cases) {
        auto s = zaro::tune::parseScheduler(c.in);
        EXPECT_EQ(s.active, c.active) << c.in;
        EXPECT_EQ(s.available, c.available) << c.in;
    }
}

TEST(Hugepages, SizesInKibibytes) {
    struct Case {
        const char* in;
        long long kb;  // 0: unreadable
    };
    // Units are powers of 1024, so 1G is 1024 * 1024 = 1048576. Case does not matter and a B after
    // the k is accepted, but a number without a unit, a zero or negative size and the MiB spelling
    // are not.
    const Case cases[] = {{"2M", 2048},  {"1G", 1048576}, {"1g", 1048576}, {"2048k", 2048}, {"2048kB", 2048},
                          {"", 0},       {"M", 0},        {"0M", 0},       {"2X", 0},       {"-2M", 0},
                          {"2", 0},      {"2MiB", 0}};
    for (const auto& c : cases) {
        auto got = zaro::tune::hugepageSizeKB(c.in);
        if (c.kb) {
            EXPECT_EQ(got, c.kb) << c.in;
        } else {
            EXPECT_FALSE(got) << c.in;
        }
    }
    EXPECT_EQ(zaro::tune::hugepageCountFile("/sys/kernel/mm/hugepages", 1048576),
              "/sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages");
}

TEST(WorkloadUnit, ResolvedWithoutLettingANameReachATool) {
    struct Case {
        const char* name;
        bool machine;
        const char* unit;  // nullptr: refused
        bool probed;
    };
    // A name that already ends in a unit suffix is used unchanged and needs no probe. Otherwise
    // the probe's answer chooses between the nspawn unit and a plain service of that name. A
    // suffix does not excuse a bad name: "-x.service" and "a b.service" are refused.
    const Case cases[] = {
        {"web.scope", true, "web.scope", false},
        {"app.service", true, "app.service", false},
        {"zaro.slice", true, "zaro.slice", false},
        {"c-web-1", true, "systemd-nspawn@c-web-1.service", true},
        {"web", false, "web.service", true},
        {"-H", true, nullptr, false},
        {"-x.service", true, nullptr, false},
        {"../etc", true, nullptr, false},
        {"a/b", true, nullptr, false},
        {"a b.service", true, nullptr, false},
        {"", true, nullptr, false},
    };
    for (const auto& c : cases) {
        bool probed = false;
        auto probe = [&](const std::string&) {
            probed = true;
            return c.machine;
        };
        if (c.unit) {
            EXPECT_EQ(zaro::tune::resolveWorkloadUnitWith(c.name, probe), c.unit) << c.name;
        } else {
            EXPECT_THROW(zaro::tune::resolveWorkloadUnitWith(c.name, probe), zaro::Error) << c.name;
        }
        // Checked for refused names too, which shows that the refusal comes before the probe could
        // receive the name.
        EXPECT_EQ(probed, c.probed) << c.name;
    }
}

TEST(Profiles, LookupAndCgroupProperties) {
    try {
        // Lookup is case-sensitive, so the capital letter is enough to miss "database".
        zaro::tune::findProfile("Database");
        FAIL() << "no error";
    } catch (const zaro::Error& e) {
        EXPECT_STREQ(e.what(),
                     "unknown profile: Database (available: web-server, database, compute, latency-sensitive, balanced)");
    }
    using P = std::vector<std::pair<std::string, std::string>>;
    // The properties are compared as a list, so their order counts as well as their values.
    EXPECT_EQ(zaro::tune::profileCgroupProperties("database"), (P{{"MemoryMax", "90%"}, {"IOWeight", "500"}}));
    EXPECT_EQ(zaro::tune::profileCgroupProperties("latency-sensitive"), (P{{"CPUWeight", "800"}, {"MemoryMax", "90%"}}));
    EXPECT_TRUE(zaro::tune::profileCgroupProperties("balanced").empty());
    // Every key of every profile passes the check that guards sysctl.
    for (const auto& [name, p] : zaro::tune::tuneProfiles()) {
        for (const auto& [k, v] : p.Sysctls) EXPECT_NO_THROW(zaro::tune::checkSysctlKey(k)) << name;
    }
}

}  // namespace
