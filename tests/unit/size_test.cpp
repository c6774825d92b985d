/*
 * Checks tables of inputs and results for two formatters of byte counts and one parser of size
 * strings, each against exact values at the edges where the unit changes or 64 bits run out.
 */
#include "base/size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace zaro {
namespace {

TEST(FormatBytes, UnitChosenBeforeRounding) {
    struct Case {
        int64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},           {1023, "1023 B"},          {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},    {1048575, "1024.0 KiB"},   {1048576, "1.0 MiB"},
        {1073741824, "1.0 GiB"}, {-5, "-5 B"},           {int64_t{5} << 40, "5.0 TiB"},
        {std::numeric_limits<int64_t>::max(), "8.0 EiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatBytes(c.n), c.want) << c.n;
}

// The units stop at GB, so 5 << 40 bytes prints as 5120.0 GB.
TEST(FormatSize, NoUnitBeyondGB) {
    struct Case {
        int64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},        {1023, "1023 B"},        {1024, "1.0 KB"},      {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {-5, "-5 B"},
        {int64_t{5} << 40, "5120.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSize(c.n), c.want) << c.n;
}

// K and KiB mean 1024, while KB means 1000. 7E is 7 << 60 and still fits; 8E would be 2^63, one
// more than int64_t holds.
TEST(ParseSize, AsTruncateReadsIt) {
    struct Case {
        const char* in;
        std::optional<int64_t> want;
    } cases[] = {
        {"0", 0},
        {"512", 512},
        {"1K", 1024},
        {"1KB", 1000},
        {"1KiB", 1024},
        {"20M", 20LL << 20},
        {"2g", 2LL << 30},
        {"7E", 7LL << 60},
        {"8E", std::nullopt},   // past 64 bits
        {"+1G", std::nullopt},  // relative sizes would let the image shrink or grow unseen
        {"-1G", std::nullopt},
        {"<1G", std::nullopt},
        {"1.5G", std::nullopt},
        {"G", std::nullopt},
        {"", std::nullopt},
        {"1X", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseSize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zaro
