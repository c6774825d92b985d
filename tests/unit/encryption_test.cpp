#include "encryption/age.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "files.h"

namespace zaro::encryption {
namespace {

class KeysTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/enc";
        bin_ = root_ + "/bin";
        fs::mkdirAll(bin_, 0755);
        const char* p = ::getenv("PATH");
        oldPath_ = p ? p : "";
    }
    void TearDown() override {
        ::setenv("PATH", oldPath_.c_str(), 1);
        exec::RunCommand("rm", {"-rf", root_});
    }
    // A stand-in for age or age-keygen, found first on the PATH.
    void standIn(const std::string& name, const std::string& script) {
        fs::writeFile(bin_ + "/" + name, "#!/bin/sh\n" + script, 0755);
        ::setenv("PATH", (bin_ + ":/usr/bin:/bin").c_str(), 1);
    }
    void put(const std::string& name, const std::string& content) {
        fs::mkdirAll(dir_, 0700);
        fs::writeFile(dir_ + "/" + name, content, 0644);
    }
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        UniqueDir d = UniqueDir::open(dir_.c_str());
        if (!d) return out;
        while (auto* e = ::readdir(d.get())) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string root_, dir_, bin_, oldPath_;
};

TEST_F(KeysTest, ReadKeyFile) {
    put("a.pub", "  age1abc \n\n");
    put("blank.pub", " \n\t");
    EXPECT_EQ(readKeyFile(dir_ + "/a.pub"), "age1abc");
    try {
        readKeyFile(dir_ + "/blank.pub");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "key file blank.pub is empty");
    }
    try {
        readKeyFile(dir_ + "/none.pub");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("read key none.pub: ", 0), 0u) << e.what();
    }
}

TEST_F(KeysTest, RecipientsKeepTheirOrderAndSkipBlankFiles) {
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<std::string> want;  // empty: not initialized
    } cases[] = {
        {"cdn only", {{"cdn.pub", "age1cdn\n"}}, {"age1cdn"}},
        {"all three",
         {{"cdn.pub", "age1cdn\n"}, {"user.pub", "age1user\n"}, {"master-recovery.pub", "age1rec\n"}},
         {"age1cdn", "age1rec", "age1user"}},
        {"blank recovery", {{"cdn.pub", "age1cdn"}, {"master-recovery.pub", "  \n"}, {"user.pub", "age1user"}},
         {"age1cdn", "age1user"}},
        {"blank cdn", {{"cdn.pub", " \n"}, {"master-recovery.pub", "age1rec"}, {"user.pub", "age1user"}}, {}},
        {"no cdn", {{"user.pub", "age1user"}}, {}},
    };
    for (const auto& c : cases) {
        exec::RunCommand("rm", {"-rf", dir_});
        for (const auto& [n, content] : c.files) put(n, content);
        if (c.want.empty()) {
            try {
                BuildRecipients(dir_);
                ADD_FAILURE() << c.name;
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "CDN encryption key not initialized. Run: zaro security keys init") << c.name;
            }
        } else {
            EXPECT_EQ(BuildRecipients(dir_), c.want) << c.name;
        }
    }
}

TEST_F(KeysTest, ListKeysReadsPublicHalves) {
    auto keys = ListKeys(dir_);
    ASSERT_EQ(keys.size(), 3u);
    for (const auto& k : keys) EXPECT_FALSE(k.Present);
    put("cdn.key", "AGE-SECRET-KEY-1X\n");
    put("user.pub", "age1user\n");
    keys = ListKeys(dir_);
    EXPECT_EQ(keys[0].Name, "cdn");
    EXPECT_TRUE(keys[0].Present);
    EXPECT_EQ(keys[0].PublicKey, "");  // cdn.pub is missing
    EXPECT_FALSE(keys[1].Present);
    EXPECT_EQ(keys[2].Name, "user-byok");
    EXPECT_EQ(keys[2].PublicKey, "age1user");
}

TEST_F(KeysTest, ImportAndRecoveryKeysAreCheckedAndTrimmed) {
    fs::writeFile(root_ + "/id.txt", "# created: 2026\n# public key: age1xyz\nAGE-SECRET-KEY-1ABC\n", 0600);
    try {
        ImportUserKey(root_ + "/id.txt", dir_);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid AGE public key: must start with 'age1' (got \"# created: 2026\\n# pu...\")");
    }
    EXPECT_FALSE(fs::exists(dir_ + "/user.pub"));
    fs::writeFile(root_ + "/bare.key", "AGE-SECRET-KEY-1QQQQSECRET\n", 0600);
    try {
        ImportUserKey(root_ + "/bare.key", dir_);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find("QQQQ"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir_ + "/user.pub"));
    fs::writeFile(root_ + "/k.pub", "\n  age1good  \n\n", 0600);
    ImportUserKey(root_ + "/k.pub", dir_);
    EXPECT_EQ(test::fileText(dir_ + "/user.pub"), "age1good\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir_ + "/user.pub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_THROW(SetMasterRecoveryKey("AGE-SECRET-KEY-1", dir_), Error);
    SetMasterRecoveryKey("\tage1rec\n", dir_);
    EXPECT_EQ(test::fileText(dir_ + "/master-recovery.pub"), "age1rec\n");
}

TEST_F(KeysTest, EncryptPassesTrimmedRecipientsAndReportsFailures) {
    standIn("age", "echo \"$@\" >" + root_ + "/args\necho 'age: error: unknown recipient' >&2\nexit 1\n");
    try {
        Encrypt("data", {});
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "encrypt: at least one recipient required");
    }
    EXPECT_FALSE(fs::exists(root_ + "/args"));  // nothing was run
    try {
        Encrypt("data", {" age1a\n", "  ", "age1b"});
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "age encrypt: age: error: unknown recipient: exit status 1");
    }
    EXPECT_EQ(test::fileText(root_ + "/args"), "-e -r age1a -r age1b\n");
    try {
        Decrypt("x", dir_ + "/cdn.key");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "decrypt: identity file not found: " + dir_ + "/cdn.key");
    }
}

// A failed age-keygen leaves nothing that would block the next init.
TEST_F(KeysTest, GenerateLeavesNothingBehindOnFailure) {
    const struct {
        const char* name;
        std::string script;
        std::string wantError;
    } cases[] = {
        {"keygen fails", "echo 'partial' ; echo 'out of entropy' >&2; exit 1\n",
         "key: age-keygen: out of entropy\n: exit status 1"},
        {"no public key anywhere", "echo AGE-SECRET-KEY-1X\n",
         "key: extract public key: no public key comment found in key file"},
    };
    for (const auto& c : cases) {
        standIn("age-keygen", c.script);
        try {
            GenerateCDNKey(dir_);
            ADD_FAILURE() << c.name;
        } catch (const Error& e) {
            EXPECT_EQ("key: " + std::string(e.what()), c.wantError) << c.name;
        }
        EXPECT_EQ(entries(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(KeysTest, GenerateTakesTheKeyFromTheIdentityWhenStderrHasNone) {
    standIn("age-keygen", "echo '# created: now'; echo '# public key: age1fromfile'; echo AGE-SECRET-KEY-1X\n");
    EXPECT_EQ(GenerateCDNKey(dir_), "age1fromfile");
    EXPECT_EQ(test::fileText(dir_ + "/cdn.pub"), "age1fromfile\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/cdn.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // An identity already there is never replaced.
    EXPECT_THROW(GenerateCDNKey(dir_), Error);
    EXPECT_EQ(entries(), (std::vector<std::string>{"cdn.key", "cdn.pub"}));
    ::unlink((dir_ + "/cdn.pub").c_str());
    EXPECT_EQ(rebuildCDNPublicKey(dir_), "age1fromfile");
    EXPECT_EQ(test::fileText(dir_ + "/cdn.pub"), "age1fromfile\n");
}

// The real age: a key pair, a round trip, and the stream form past a pipe buffer.
TEST_F(KeysTest, RealAgeRoundTrip) {
    std::string pub = GenerateCDNKey(dir_);
    ASSERT_EQ(pub.rfind("age1", 0), 0u);
    std::string data(3 << 20, 'z');
    std::string ct = Encrypt(data, BuildRecipients(dir_));
    EXPECT_EQ(ct.rfind("age-encryption.org/v1\n", 0), 0u);
    EXPECT_EQ(Decrypt(ct, dir_ + "/cdn.key"), data);
    try {
        Decrypt("not age", dir_ + "/cdn.key");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("age decrypt: ", 0), 0u) << e.what();
    }
}

}  // namespace
}  // namespace zaro::encryption
