/*
 * Checks the QEMU profile table, the manifest loader and the file copy. Profiles are compared by
 * position with the list that AllProfiles() returns. The manifest and copy tests share a fixture
 * that gives each test a fresh directory under /tmp and removes it afterwards. Manifest text is
 * written to disk and read back through LoadManifest, so reading and parsing are both exercised,
 * and the two kinds of failure are told apart by the prefix of the Error message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/error.h"
#include "base/fs.h"
#include "qemu/qemu.h"
#include "files.h"

namespace zaro::qemu {
namespace {

TEST(Profile, PropertiesOfTheFourProfiles) {
    struct Case {
        const char* name;
        bool kvm;
        const char* accel;
    };
    const Case cases[]{{"kvm-linux", true, "kvm"},
                       {"kvm-uefi", true, "kvm"},
                       {"emulate-x86", false, "tcg"},
                       {"emulate-foreign", false, "tcg"}};
    // Asserted before the loop, which indexes the list from 0 to 3 and would run past the end of a
    // shorter one.
    ASSERT_EQ(AllProfiles().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const Profile& p = AllProfiles()[i];
        EXPECT_EQ(p.name(), cases[i].name);
        EXPECT_TRUE(p.IsValid());
        EXPECT_EQ(p.NeedsKVM(), cases[i].kvm);
        EXPECT_EQ(p.NeedsTCG(), !cases[i].kvm);
        EXPECT_EQ(p.AccelFlag(), cases[i].accel);
    }
    // A name must match exactly: another case, a trailing space or a path in front makes it
    // invalid.
    for (const char* bad : {"", "KVM-linux", "kvm-linux ", "../kvm-linux"}) EXPECT_FALSE(Profile(bad).IsValid());
    EXPECT_EQ(Profile::DefaultBinaryName(""), "qemu-system-x86_64");
    EXPECT_EQ(Profile::DefaultBinaryName("aarch64"), "qemu-system-aarch64");
    EXPECT_EQ(profileNames(), "kvm-linux, kvm-uefi, emulate-x86, emulate-foreign");
    EXPECT_THROW(Resolve(Profile("nope"), "x86_64"), Error);
}

class ManifestFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the X's in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/qemu-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string write(const std::string& text) {
        std::string path = dir_ + "/m.json";
        fs::writeFile(path, text, 0644);
        return path;
    }
    std::string dir_;
};

TEST_F(ManifestFile, CountsByTopDirectory) {
    auto m = LoadManifest(write(R"({"name": "kvm-linux", "created_at": "2024-05-01T10:00:00Z",
        "objects": {"bin/qemu-system-x86_64": "a", "lib/x.so": "b", "lib/y.so": "c",
                    "firmware/bios.bin": "d", "share/keymap": "e", "binary": "f"},
        "total_bytes": 12, "arch": "x86_64", "unknown": {"kept": false}})"));
    EXPECT_EQ(m.createdAt, "2024-05-01T10:00:00Z");
    EXPECT_EQ(m.objects.size(), 6u);
    // Only what lies under a known directory counts: 1 + 2 + 1 of the six objects. share/keymap
    // fits no group, and "binary" has no slash, so starting with "bin" is not enough.
    auto c = m.CountFiles();
    EXPECT_EQ(c.binaries, 1);
    EXPECT_EQ(c.libraries, 2);
    EXPECT_EQ(c.firmware, 1);
}

TEST_F(ManifestFile, ReadAndParseErrors) {
    struct Case {
        const char* text;
        const char* prefix;
    };
    const Case cases[]{{"{", "parse manifest: "},
                       {R"({"objects": ["bin/x"]})", "parse manifest: "},
                       {R"({"objects": {"bin/x": 1}})", "parse manifest: "},
                       {R"({"created_at": 5})", "parse manifest: "},
                       {R"({"total_bytes": "many"})", "parse manifest: "}};
    for (const auto& c : cases) {
        try {
            LoadManifest(write(c.text));
            ADD_FAILURE() << c.text;
        } catch (const Error& e) {
            // rfind limited to position 0 can match only at the start, so 0 means the prefix is
            // there.
            EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
        }
    }
    try {
        LoadManifest(dir_ + "/missing.json");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("read manifest: ", 0), 0u) << e.what();
    }
}

TEST_F(ManifestFile, CopyReplacesWithoutWritingIntoTheOldInode) {
    std::string src = write("new content");
    std::string dst = dir_ + "/dst", other = dir_ + "/other";
    fs::writeFile(dst, "old", 0600);
    ASSERT_EQ(::link(dst.c_str(), other.c_str()), 0);  // as a store object shares its inode
    copyFile(src, dst);
    EXPECT_EQ(test::fileText(dst), "new content");
    EXPECT_EQ(test::fileText(other), "old");
    struct stat st {};
    ASSERT_EQ(::stat(dst.c_str(), &st), 0);
    // dst was 0600 before the copy, so 0644 shows that the replaced file's mode is not kept.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace zaro::qemu
