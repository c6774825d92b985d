#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "validate/limits.h"
#include "validate/name.h"

namespace zaro {
namespace {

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
    for (const auto& c : cases) EXPECT_EQ(nameError(c.name), c.want) << c.name;
}

TEST(WorkloadName, LengthCountsBytes) {
    std::string name;
    for (int i = 0; i < 40; ++i) name += "\xc3\xa9";  // é, two bytes each
    EXPECT_EQ(nameError(name), "name too long (80 chars, max 64)");
}

TEST(Limits, MemorySize) {
    for (const char* ok : {"512M", "2G", "1048576", "1T"}) EXPECT_NO_THROW(validate::MemorySize(ok)) << ok;
    for (const char* bad : {"", "M", "2G\n[Service]", "1.5G", "-1", "2 G", "2GB", "infinity"}) {
        EXPECT_THROW(validate::MemorySize(bad), Error) << bad;
    }
}

TEST(Limits, CPUPercent) {
    for (const char* ok : {"50", "200"}) EXPECT_NO_THROW(validate::CPUPercent(ok)) << ok;
    for (const char* bad : {"", "0", "50%", "1\nx", "-5", "9999999999"}) {
        EXPECT_THROW(validate::CPUPercent(bad), Error) << bad;
    }
}

}  // namespace
}  // namespace zaro
