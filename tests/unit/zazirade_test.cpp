/*
 * Exercises the volume code in storage/zazirade.h: name checks, mount detection, size counting,
 * and the life of a volume from create to destroy. Apart from the name table, the tests build a
 * throwaway tree under a TempDir and call the code on it, most of them through a manager rooted
 * there. They then compare returned values, exact error text and what is left on disk. Failures
 * are mostly turned into strings by errorOfCall, so one table can hold both refused and accepted
 * inputs. Mount and unmount are called only where a link must make them fail.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>

#include "base/error.h"
#include "base/fs.h"
#include "storage/zazirade.h"
#include "files.h"

namespace zaro::storage {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;

// Owns one fresh directory for the life of a test. remove_all deletes symbolic links themselves
// and does not descend through them, so links planted by a test do not endanger their targets at
// cleanup.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char t[] = "/tmp/zazirade-test-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { sfs::remove_all(path); }
};

// Runs f and returns the message of what it threw, or an empty string if it returned normally.
// Only exceptions derived from std::exception are caught; others reach the test framework.
std::string errorOfCall(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::string errorOf(const std::string& name) {
    return errorOfCall([&] { validateZazirAdeName(name); });
}

TEST(ZazirAdeName, Table) {
    // Messages are compared whole. The name in them is quoted and escaped, so the single backslash
    // in a\b shows up as two. A name with both a comma and a slash expects the separator message,
    // which pins the order of the checks.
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
    // The mount table writes a space as the octal escape \040, so "real dir" has to match
    // "real\040dir". The temporary stream closes at the end of the statement, which flushes the
    // line before it is read back.
    std::ofstream(mounts) << "overlay " << t.path << "/real\\040dir/m overlay rw 0 0\n";
    EXPECT_TRUE(isMountpoint(real + "/m", mounts));
    // The path goes through a link, so it matches only if it is resolved before the comparison.
    EXPECT_TRUE(isMountpoint(t.path + "/link/m", mounts));
    EXPECT_FALSE(isMountpoint(real, mounts));
    // A table that can't be opened means "not mounted", not an error.
    EXPECT_FALSE(isMountpoint(real + "/m", t.path + "/missing"));
}

TEST(ZazirAdeTreeSize, CountsFilesAndLinksNotDirectories) {
    TempDir t;
    sfs::create_directories(t.path + "/d/e");
    std::ofstream(t.path + "/d/e/f") << "12345";
    ::symlink("abc", (t.path + "/d/l").c_str());
    // 5 bytes of file content plus 3 for the link's own target text "abc" make 8. The target
    // doesn't exist, so the link can't have been followed, and the directories d and e add
    // nothing.
    EXPECT_EQ(treeSize(t.path + "/d"), 8);
    EXPECT_EQ(treeSize(t.path + "/none"), 0);
}

TEST(ZazirAdeManager, CreateLoadListAndDestroyWithoutMounting) {
    TempDir t;
    auto m = NewZazirAdeManager(t.path + "/root");
    EXPECT_FALSE(m.Exists("v"));
    auto meta = m.Create("v", "", true, false);
    EXPECT_EQ(meta.Backend, "overlay");
    // The match stops at the created_at key because its value changes from run to run. Key order
    // and indentation are pinned too.
    EXPECT_THAT(test::fileText(t.path + "/root/v/manifest.json"), ::testing::StartsWith("{\n  \"name\": \"v\",\n  \"backend\": \"overlay\",\n  \"persistent\": true,\n  \"created_at\""));
    EXPECT_THROW(m.Create("v", "", false, false), Error);
    // Without a manifest this directory must stay out of the list, yet a forced destroy further
    // down can still remove it.
    sfs::create_directories(t.path + "/root/notavolume");
    auto list = m.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].Meta.Name, "v");
    try {
        m.Destroy("v", false);
        // Reached only if Destroy wrongly succeeds; a persistent volume needs the force argument.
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

// A volume "real" with a file in its delta, and a directory outside the root
// that looks like a volume.
struct LinkFixture {
    // Members are initialised in this order and destroyed in reverse: root and outside need
    // t.path, m needs root, and the directory outlives the manager.
    TempDir t;
    std::string root = t.path + "/root";
    std::string outside = t.path + "/other";
    ZazirAdeManager m = NewZazirAdeManager(root);
    LinkFixture() {
        m.Create("real", "", false, false);
        std::ofstream(root + "/real/upper/data") << "keep";
        sfs::create_directories(outside);
        // With a manifest here, the directory would pass for a volume if the link to it were
        // followed.
        std::ofstream(outside + "/manifest.json") << "{\"name\": \"x\"}";
        std::ofstream(outside + "/data") << "keep";
        // A relative target is resolved from the link's own directory, so this one stays inside
        // the root while the next leads out of it.
        sfs::create_directory_symlink("real", root + "/alias");
        sfs::create_directory_symlink(outside, root + "/x");
    }
    void expectTargetsKept() const {
        EXPECT_EQ(test::fileText(root + "/real/upper/data"), "keep");
        EXPECT_TRUE(sfs::exists(root + "/real/manifest.json"));
        EXPECT_EQ(test::fileText(outside + "/data"), "keep");
        EXPECT_TRUE(sfs::exists(outside + "/manifest.json"));
    }
};

TEST(ZazirAdeDestroy, ALinkAtTheNameIsRemovedNeverFollowed) {
    struct Case {
        std::string name;
        bool force;
        std::string err;  // empty: the link goes
    } cases[] = {
        {"alias", false, "zazirade \"alias\" not found"},
        {"x", false, "zazirade \"x\" not found"},
        {"alias", true, ""},
        {"x", true, ""},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case, since a forced destroy changes the tree.
        LinkFixture f;
        EXPECT_FALSE(f.m.Exists(c.name)) << c.name;
        EXPECT_EQ(errorOfCall([&] { f.m.Destroy(c.name, c.force); }), c.err) << c.name;
        // is_symlink looks at the link itself, so the link must remain exactly when an error was
        // expected.
        EXPECT_EQ(sfs::is_symlink(f.root + "/" + c.name), !c.err.empty()) << c.name;
        f.expectTargetsKept();
        // Only "real" counts: neither link is listed as a volume, whether or not it still exists.
        ASSERT_EQ(f.m.List().size(), 1u);
    }
}

TEST(ZazirAdeLinks, LinksInsideTheVolumeOrStoreAreRefused) {
    struct Case {
        std::string entry;  // replaced by a link to an empty directory outside
        std::string op;
    } cases[] = {
        {"root/v/snapshots", "snapshot"},
        {"root/v/upper", "snapshot"},
        {"store/objects", "snapshot"},
        {"store/refs", "snapshot"},
        {"root/v/snapshots", "snapshots"},
        {"root/v/merged", "mount"},
        {"root/v/upper", "mount"},
        {"root/v/merged", "umount"},
        {"root/v/snapshots", "restore"},
        {"store/objects", "restore"},
    };
    for (const auto& c : cases) {
        TempDir t;
        auto m = NewZazirAdeManager(t.path + "/root");
        auto store = NewCASStore(t.path + "/store");
        m.Create("v", "", false, false);
        std::ofstream(t.path + "/root/v/upper/f") << "data";
        // Taken while the tree is still intact, so the restore cases have a snapshot to name.
        m.Snapshot(store, "v", "s1");
        std::string elsewhere = t.path + "/elsewhere";
        sfs::create_directories(elsewhere);
        // The real entry has to go first, or the link could not be created under its name.
        sfs::remove_all(t.path + "/" + c.entry);
        sfs::create_directory_symlink(elsewhere, t.path + "/" + c.entry);
        // One branch runs per case. A misspelled op would call nothing, leave err empty and fail
        // the match below.
        std::string err = errorOfCall([&] {
            if (c.op == "snapshot") m.Snapshot(store, "v", "s2");
            if (c.op == "snapshots") m.ListSnapshots("v");
            if (c.op == "mount") m.Attach("v");
            if (c.op == "umount") m.Detach("v");
            if (c.op == "restore") m.Restore(store, "v", "s1");
        });
        EXPECT_THAT(err, HasSubstr(t.path + "/" + c.entry + " is a symbolic link; refusing to go through it"))
            << c.op << " " << c.entry;
        // Shows that the refusal came before anything was written through the link.
        EXPECT_TRUE(sfs::is_empty(elsewhere)) << c.op << " " << c.entry;
    }
}

TEST(ZazirAdeCreate, LeftoversAtOrBesideTheNameAreNeverTakenUp) {
    TempDir t;
    std::string root = t.path + "/root";
    auto m = NewZazirAdeManager(root);
    // A directory without a manifest at the name, a killed create's staging
    // directory and a killed destroy's moved-aside tree.
    for (const auto* d : {"/v/upper", "/.v.create/base", "/.destroyed-0123456789abcdef/upper"}) {
        sfs::create_directories(root + d);
        std::ofstream(root + d + "/old") << "old";
    }
    // Hidden names are the root's own: no volume may take the staging name.
    EXPECT_THAT(errorOfCall([&] { m.Create(".v.create", "", false, false); }), HasSubstr("must not begin with"));
    // The refused name matches the staging directory of "v", whose contents must be untouched.
    EXPECT_EQ(test::fileText(root + "/.v.create/base/old"), "old");
    EXPECT_THAT(errorOfCall([&] { m.Create("v", "", false, false); }),
                HasSubstr(root + "/v is there and holds no volume"));
    EXPECT_EQ(test::fileText(root + "/v/upper/old"), "old");
    // With the last argument true, the create that was just refused goes ahead. Both upper and
    // base must come out empty, so neither the old tree at the name nor the staged base is reused.
    m.Create("v", "", false, true);
    EXPECT_TRUE(sfs::is_empty(root + "/v/upper"));
    EXPECT_TRUE(sfs::is_empty(root + "/v/base"));
    EXPECT_FALSE(sfs::exists(root + "/.v.create"));
    EXPECT_FALSE(sfs::exists(root + "/.destroyed-0123456789abcdef"));
    // A destroy leaves no name behind it, moved aside or not.
    m.Destroy("v", false);
    std::vector<std::string> left;
    // The iterator also returns names starting with a dot, so a leftover hidden directory would be
    // caught here.
    for (const auto& e : sfs::directory_iterator(root)) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::IsEmpty());
}

TEST(ZazirAdeCreate, ASeedHoldingTheRootIsRefused) {
    TempDir t;
    std::string root = t.path + "/a/b/root";
    sfs::create_directories(root);
    sfs::create_directory_symlink(t.path + "/a", t.path + "/link");
    auto m = NewZazirAdeManager(root);
    // Covers the root itself, a parent, a parent with a trailing slash and a link to a parent. The
    // link is refused only if the seed is resolved first, while the message still quotes the seed
    // as it was given.
    for (const std::string& seed : {root, t.path + "/a", t.path + "/a/b/", t.path + "/link"}) {
        EXPECT_THAT(errorOfCall([&] { m.Create("v", seed, false, false); }),
                    HasSubstr("zazirade create: base seed \"" + seed + "\" holds the volume root " + root))
            << seed;
        EXPECT_TRUE(sfs::is_empty(root)) << seed;
    }
    // A seed beside the root is copied.
    sfs::create_directories(t.path + "/a/seed");
    std::ofstream(t.path + "/a/seed/f") << "x";
    m.Create("v", t.path + "/a/seed", false, false);
    // The seed's contents land directly in base, without a "seed" directory in between.
    EXPECT_EQ(test::fileText(root + "/v/base/f"), "x");
}

}  // namespace
}  // namespace zaro::storage
