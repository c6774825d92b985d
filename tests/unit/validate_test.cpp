/*
 * Pins the rules for workload names, machine names, memory sizes and CPU percentages with tables
 * of accepted and refused values. Workload names are compared by their full error text, so a
 * change of wording fails here too. Machine names are held to a stricter rule than workload names,
 * and the tests show that both rules stand side by side.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "validate/limits.h"
#include "validate/name.h"

namespace zaro {
namespace {

// Turns the constructor's outcome into a string, empty for an accepted name, so one table can
// cover both outcomes. An exception other than Error is not caught and fails the test.
std::string nameError(const std::string& name) {
    try {
        validate::WorkloadName(name);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(WorkloadName, Table) {
    const std::string pattern = ": must be alphanumeric with hyphens, underscores, or dots, starting with a letter or digit";
    struct Case {
        // These are std::string, not const char*, because several rows are built from temporaries
        // that would otherwise be destroyed before the loop reads them.
        std::string name;
        std::string want;
    } cases[] = {
        {"a", ""},
        {"web-1_a.b", ""},
        {std::string(64, 'x'), ""},
        {"", "name cannot be empty"},
        {std::string(65, 'x'), "name too long (65 chars, max 64)"},
        {".hidden", "invalid name \".hidden\"" + pattern},
        {"-rf", "invalid name \"-rf\"" + pattern},
        {"a/b", "invalid name \"a/b\"" + pattern},
        {"a\\b", "invalid name \"a\\\\b\"" + pattern},
        {"web\n", "invalid name \"web\\n\"" + pattern},
        {"a b", "invalid name \"a b\"" + pattern},
        {"a..b", "invalid name \"a..b\": path separators and '..' not allowed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nameError(c.name), c.want) << c.name;
        // The yes-or-no form must agree with the throwing one: true exactly where no error text is
        // expected.
        EXPECT_EQ(validate::isWorkloadName(c.name), c.want.empty()) << c.name;
    }
}

TEST(WorkloadName, LengthCountsBytes) {
    std::string name;
    // 40 characters make 80 bytes. Counted as characters the name would pass the length limit and
    // fail on the pattern instead, so the message also shows that length is checked first.
    for (int i = 0; i < 40; ++i) name += "\xc3\xa9";  // é, two bytes each
    EXPECT_EQ(nameError(name), "name too long (80 chars, max 64)");
}

TEST(MachineName, SystemdRefusesWhatTheNameRulePasses) {
    for (const char* ok : {"a", "web", "web-1", "web.local", "a.b-c.d", "0"}) {
        EXPECT_NO_THROW(validate::checkMachineName(ok)) << ok;
    }
    // Beyond the workload rule, underscores are refused, and each part between dots must be
    // non-empty and must neither start nor end with a hyphen.
    for (const char* bad : {"my_app", "web.", "web-", "a-.b", "a.-b", "a..b", "-a", ".a", ""}) {
        EXPECT_THROW(validate::checkMachineName(bad), Error) << bad;
    }
    EXPECT_NO_THROW(validate::checkMachineName(std::string(64, 'x')));
    EXPECT_THROW(validate::checkMachineName(std::string(65, 'x')), Error);
    // The name rule itself stays as it is.
    EXPECT_EQ(nameError("my_app"), "");
    EXPECT_EQ(nameError("web."), "");
}

TEST(Limits, MemorySize) {
    // 15E is 15 times 2^60 and fits in 64 bits; the last value is 2^64-1, the largest that does.
    for (const char* ok : {"512M", "2G", "1048576", "1T", "1", "15E", "18446744073709551615"}) {
        EXPECT_NO_THROW(validate::checkMemorySize(ok)) << ok;
    }
    for (const char* bad : {"", "M", "2G\n[Service]", "1.5G", "-1", "2 G", "2GB", "infinity"}) {
        EXPECT_THROW(validate::checkMemorySize(bad), Error) << bad;
    }
    // The overflow rows meet the limit in different ways: 16E and 17179869184G (2^34 times 2^30)
    // are both exactly 2^64, while the long row of nines is too large before its suffix is even
    // applied.
    struct Case {
        const char* value;
        const char* want;
    } refused[] = {
        {"0", "invalid memory limit \"0\": must be more than zero"},
        {"0G", "invalid memory limit \"0G\": must be more than zero"},
        {"000", "invalid memory limit \"000\": must be more than zero"},
        {"18446744073709551616", "invalid memory limit \"18446744073709551616\": larger than 64 bits"},
        {"16E", "invalid memory limit \"16E\": larger than 64 bits"},
        {"99999999999999999999999G", "invalid memory limit \"99999999999999999999999G\": larger than 64 bits"},
        {"17179869184G", "invalid memory limit \"17179869184G\": larger than 64 bits"},
    };
    for (const auto& c : refused) {
        try {
            validate::checkMemorySize(c.value);
            // Without this line a value that is wrongly accepted would slip through, since the
            // comparison sits in the catch block.
            ADD_FAILURE() << c.value;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
}

TEST(Limits, CPUPercent) {
    for (const char* ok : {"50", "200"}) EXPECT_NO_THROW(validate::checkCpuPercent(ok)) << ok;
    // The value is a bare whole number: the percent sign itself is refused, as are zero and a
    // number that is too large.
    for (const char* bad : {"", "0", "50%", "1\nx", "-5", "9999999999"}) {
        EXPECT_THROW(validate::checkCpuPercent(bad), Error) << bad;
    }
}

}  // namespace
}  // namespace zaro
