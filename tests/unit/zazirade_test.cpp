#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "storage/zazirade.h"
#include "files.h"

namespace zaro::storage {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/zazirade-test-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { sfs::remove_all(path); }
};

std::string errorOf(const std::string& name) {
    try {
        validateZazirAdeName(name);
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

TEST(ZazirAdeName, Table) {
    struct Case {
        std::string name, err;
    } cases[] = {
        {"app-data", ""},
        {"my vol", ""},
        {"", "zazirade name required"},
        {".", "invalid zazirade name \".\": must be a single path segment with no separators"},
        {"..", "invalid zazirade name \"..\": must be a single path segment with no separators"},
        {"a..b", "invalid zazirade name \"a..b\": must be a single path segment with no separators"},
        {"a/", "invalid zazirade name \"a/\": must be a single path segment with no separators"},
        {"a\\b", "invalid zazirade name \"a\\\\b\": must be a single path segment with no separators"},
        // Spliced into "lowerdir=...,upperdir=..." these would add options or layers.
        {"a,upperdir=/", "invalid zazirade name \"a,upperdir=/\": must be a single path segment with no separators"},
        {"a,b", "invalid zazirade name \"a,b\": ',' and ':' are not allowed"},
        {"a:b", "invalid zazirade name \"a:b\": ',' and ':' are not allowed"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.name), c.err) << c.name;
}

TEST(ZazirAdeMount, ComparesTheResolvedEscapedPath) {
    TempDir t;
    std::string real = t.path + "/real dir";
    sfs::create_directories(real + "/m");
    sfs::create_directory_symlink(real, t.path + "/link");
    std::string mounts = t.path + "/mounts";
    std::ofstream(mounts) << "overlay " << t.path << "/real\\040dir/m overlay rw 0 0\n";
    EXPECT_TRUE(isMountpoint(real + "/m", mounts));
    EXPECT_TRUE(isMountpoint(t.path + "/link/m", mounts));
    EXPECT_FALSE(isMountpoint(real, mounts));
    EXPECT_FALSE(isMountpoint(real + "/m", t.path + "/missing"));
}

TEST(ZazirAdeTreeSize, CountsFilesAndLinksNotDirectories) {
    TempDir t;
    sfs::create_directories(t.path + "/d/e");
    std::ofstream(t.path + "/d/e/f") << "12345";
    ::symlink("abc", (t.path + "/d/l").c_str());
    EXPECT_EQ(treeSize(t.path + "/d"), 8);
    EXPECT_EQ(treeSize(t.path + "/none"), 0);
}

TEST(ZazirAdeManager, CreateLoadListAndDestroyWithoutMounting) {
    TempDir t;
    auto m = NewZazirAdeManager(t.path + "/root");
    EXPECT_FALSE(m.Exists("v"));
    auto meta = m.Create("v", "", true, false);
    EXPECT_EQ(meta.Backend, "overlay");
    EXPECT_THAT(test::fileText(t.path + "/root/v/manifest.json"), ::testing::StartsWith("{\n  \"name\": \"v\",\n  \"backend\": \"overlay\",\n  \"persistent\": true,\n  \"created_at\""));
    EXPECT_THROW(m.Create("v", "", false, false), Error);
    sfs::create_directories(t.path + "/root/notavolume");
    auto list = m.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Meta.Name, "v");
    try {
        m.Destroy("v", false);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "zazirade \"v\" is persistent; use --force to destroy");
    }
    m.Destroy("v", true);
    EXPECT_FALSE(sfs::exists(t.path + "/root/v"));
    m.Destroy("notavolume", true);
    EXPECT_FALSE(sfs::exists(t.path + "/root/notavolume"));
    EXPECT_THROW(m.Destroy("gone", false), Error);
    EXPECT_TRUE(m.List().empty());
}

}  // namespace
}  // namespace zaro::storage
