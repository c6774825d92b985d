// Unpacking archives from outside: names, links, caps, and how files appear.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/error.h"
#include "base/fs.h"

namespace {

using zaro::archive::Member;
using zaro::archive::MemberType;

struct Entry {
    std::string name;
    char type = 'f';  // f file, d dir, l symlink, h hard link, c char device
    std::string data;
    std::string link;
    mode_t mode = 0644;
};

// A gzip tar of the entries, written by libarchive itself.
void writeTarGz(const std::string& path, const std::vector<Entry>& entries) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        struct archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_perm(ae, e.mode);
        archive_entry_set_mtime(ae, 1700000000, 0);
        switch (e.type) {
            case 'd': archive_entry_set_filetype(ae, AE_IFDIR); break;
            case 'l':
                archive_entry_set_filetype(ae, AE_IFLNK);
                archive_entry_set_symlink(ae, e.link.c_str());
                break;
            case 'h':
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_hardlink(ae, e.link.c_str());
                break;
            case 'c':
                archive_entry_set_filetype(ae, AE_IFCHR);
                archive_entry_set_rdevmajor(ae, 1);
                archive_entry_set_rdevminor(ae, 3);
                break;
            default:
                archive_entry_set_filetype(ae, AE_IFREG);
                archive_entry_set_size(ae, static_cast<la_int64_t>(e.data.size()));
        }
        ASSERT_EQ(archive_write_header(a, ae), ARCHIVE_OK) << e.name;
        if (e.type == 'f' && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(ae);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class Archive : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-archive-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        dest_ = dir_ + "/dest";
        outside_ = dir_ + "/outside";
        zaro::fs::mkdirAll(dest_, 0755);
        zaro::fs::mkdirAll(outside_, 0755);
        tar_ = dir_ + "/a.tar.gz";
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Names under dest, recursively, as the walk reports them.
    std::vector<std::string> tree(const std::string& root) {
        std::vector<std::string> names;
        zaro::fs::walk(root, [&](const std::string& rel, const struct stat&) {
            names.push_back(rel);
            return true;
        });
        return names;
    }

    std::string dir_, dest_, outside_, tar_;
};

TEST_F(Archive, UnpacksFilesDirectoriesAndLinksWithModesAndNoTemporaries) {
    std::string big(65537, 'x');  // more than one read block
    writeTarGz(tar_, {{"./etc/", 'd', "", "", 0750},
                      {"./etc/secret", 'f', "key", "", 0600},
                      {"./etc/empty", 'f', "", "", 0640},
                      {"./etc/big", 'f', big},
                      {"./etc/link", 'l', "", "secret", 0777},
                      {"./etc/hard", 'h', "", "etc/secret"},
                      {"deep/a/b/c", 'f', "c"}});
    auto r = zaro::archive::extract(tar_, dest_);
    EXPECT_EQ(r.files, 4);
    EXPECT_EQ(r.directories, 1);
    EXPECT_EQ(r.links, 2);
    EXPECT_EQ(zaro::fs::readFile(dest_ + "/etc/secret"), "key");
    EXPECT_EQ(zaro::fs::readFile(dest_ + "/etc/big"), big);
    EXPECT_EQ(zaro::fs::readFile(dest_ + "/etc/empty"), "");
    EXPECT_EQ(zaro::fs::readFile(dest_ + "/deep/a/b/c"), "c");
    struct stat st {};
    ASSERT_EQ(::stat((dest_ + "/etc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((dest_ + "/etc/secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_mtime, 1700000000);
    EXPECT_EQ(st.st_nlink, 2u);  // the hard link shares it
    char buf[64] = {};
    ASSERT_GT(::readlink((dest_ + "/etc/link").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "secret");
    for (const auto& n : tree(dest_)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(Archive, RefusesMembersThatLeaveTheDestinationAndWritesNothingOutside) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
    };
    const std::vector<Case> cases = {
        {"absolute name", {{"/etc/cron.d/x", 'f', "evil"}}},
        {"dot-dot", {{"../outside/x", 'f', "evil"}}},
        {"dot-dot inside", {{"a/../../outside/x", 'f', "evil"}}},
        {"hard link out", {{"x", 'h', "", "../outside/victim"}}},
        {"device node", {{"null", 'c'}}},
        // A link planted first, then written through.
        {"through a member link", {{"esc", 'l', "", "../outside"}, {"esc/x", 'f', "evil"}}},
    };
    zaro::fs::writeFile(outside_ + "/victim", "safe", 0644);
    for (const auto& c : cases) {
        writeTarGz(tar_, c.entries);
        EXPECT_THROW(zaro::archive::extract(tar_, dest_), zaro::Error) << c.what;
        EXPECT_EQ(tree(outside_), std::vector<std::string>{"victim"}) << c.what;
        EXPECT_EQ(zaro::fs::readFile(outside_ + "/victim"), "safe") << c.what;
        std::system(("rm -rf '" + dest_ + "' && mkdir '" + dest_ + "'").c_str());
    }
}

TEST_F(Archive, NeverFollowsALinkAlreadyInTheDestination) {
    ASSERT_EQ(::symlink(outside_.c_str(), (dest_ + "/d").c_str()), 0);
    writeTarGz(tar_, {{"d/x", 'f', "evil"}});
    EXPECT_THROW(zaro::archive::extract(tar_, dest_), zaro::Error);
    EXPECT_TRUE(tree(outside_).empty());
}

TEST_F(Archive, FilterRunsBeforeAMemberIsWritten) {
    writeTarGz(tar_, {{"ok", 'f', "1"}, {"bad", 'f', "2"}, {"later", 'f', "3"}});
    std::vector<std::string> seen;
    zaro::archive::ExtractOptions opts;
    opts.filter = [&](const Member& m) -> std::string {
        seen.push_back(m.path);
        return m.path == "bad" ? "not wanted" : "";
    };
    try {
        zaro::archive::extract(tar_, dest_, opts);
        FAIL() << "no error";
    } catch (const zaro::Error& e) {
        EXPECT_STREQ(e.what(), "\"bad\": not wanted");
    }
    EXPECT_EQ(tree(dest_), std::vector<std::string>{"ok"});
    EXPECT_EQ(seen, (std::vector<std::string>{"ok", "bad"}));
    // The listing pass applies the same filter and reports the same member.
    EXPECT_THROW(zaro::archive::list(tar_, opts.filter), zaro::Error);
}

TEST_F(Archive, CapsAreCheckedBeforeTheDataIsWritten) {
    struct Case {
        const char* what;
        zaro::archive::Limits limits;
    };
    std::vector<Case> cases(3);
    cases[0] = {"member size", {}};
    cases[0].limits.maxMemberBytes = 99;
    cases[1] = {"total size", {}};
    cases[1].limits.maxTotalBytes = 150;
    cases[2] = {"entries", {}};
    cases[2].limits.maxEntries = 1;
    writeTarGz(tar_, {{"a", 'f', std::string(100, 'a')}, {"b", 'f', std::string(100, 'b')}});
    for (const auto& c : cases) {
        zaro::archive::ExtractOptions opts;
        opts.limits = c.limits;
        EXPECT_THROW(zaro::archive::extract(tar_, dest_, opts), zaro::Error) << c.what;
        EXPECT_THROW(zaro::archive::list(tar_, {}, c.limits), zaro::Error) << c.what;
        EXPECT_FALSE(zaro::fs::exists(dest_ + "/b")) << c.what;
        std::system(("rm -rf '" + dest_ + "' && mkdir '" + dest_ + "'").c_str());
    }
    // At the cap exactly, everything is taken.
    zaro::archive::ExtractOptions exact;
    exact.limits.maxMemberBytes = 100;
    exact.limits.maxTotalBytes = 200;
    exact.limits.maxEntries = 2;
    EXPECT_EQ(zaro::archive::extract(tar_, dest_, exact).bytes, 200);
}

TEST_F(Archive, ReplacesFilesByRenameSoOtherLinksKeepTheirContent) {
    // A file hard-linked elsewhere (a store object, say) is never rewritten in place.
    zaro::fs::writeFile(outside_ + "/object", "original", 0644);
    ASSERT_EQ(::link((outside_ + "/object").c_str(), (dest_ + "/f").c_str()), 0);
    writeTarGz(tar_, {{"f", 'f', "new"}});
    zaro::archive::extract(tar_, dest_);
    EXPECT_EQ(zaro::fs::readFile(dest_ + "/f"), "new");
    EXPECT_EQ(zaro::fs::readFile(outside_ + "/object"), "original");
}

TEST_F(Archive, ModesHoldWhateverTheUmaskAndALaterDuplicateReplacesTheFirst) {
    // Files are created with their bits where they can be: the umask must not
    // strip them and set-id bits still need their own chmod. "fresh/" is made
    // by the extraction, so its files go straight under their names; the
    // second "fresh/dup" finds the first there and replaces it.
    writeTarGz(tar_, {{"fresh/open", 'f', "o", "", 0666},
                      {"fresh/setuid", 'f', "s", "", 04755},
                      {"fresh/dup", 'f', "first", "", 0644},
                      {"fresh/dup", 'f', "second", "", 0640},
                      {"top", 'f', "t", "", 0664}});
    mode_t old = ::umask(027);
    zaro::archive::extract(tar_, dest_);
    ::umask(old);
    struct Want {
        const char* name;
        mode_t mode;
        const char* data;
    };
    for (const Want& w : {Want{"fresh/open", 0666, "o"}, Want{"fresh/setuid", 04755, "s"},
                          Want{"fresh/dup", 0640, "second"}, Want{"top", 0664, "t"}}) {
        struct stat st {};
        ASSERT_EQ(::stat((dest_ + "/" + w.name).c_str(), &st), 0) << w.name;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
        EXPECT_EQ(st.st_nlink, 1u) << w.name;
        EXPECT_EQ(zaro::fs::readFile(dest_ + "/" + w.name), w.data) << w.name;
    }
    for (const auto& n : tree(dest_)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(Archive, ATruncatedArchiveLeavesNoHalfFileUnderItsName) {
    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    writeTarGz(tar_, {{"whole", 'f', "w"}, {"cut", 'f', data}});
    std::string bytes = zaro::fs::readFile(tar_);
    zaro::fs::writeFile(tar_, bytes.substr(0, bytes.size() / 2), 0644);
    EXPECT_THROW(zaro::archive::extract(tar_, dest_), zaro::Error);
    EXPECT_EQ(tree(dest_), std::vector<std::string>{"whole"});
}

TEST_F(Archive, ASpoolIsInflatedOnceAndHoldsWhatWasChecked) {
    writeTarGz(tar_, {{"a", 'f', std::string(1000, 'a')}});
    zaro::archive::Spool spool(tar_, 1 << 20);
    ASSERT_NE(spool.path(), tar_);
    // The file changing after the check does not change what is extracted.
    writeTarGz(tar_, {{"evil", 'f', "x"}});
    EXPECT_EQ(zaro::archive::list(spool.path(), {}).at(0).path, "a");
    zaro::archive::extract(spool.path(), dest_);
    EXPECT_EQ(tree(dest_), std::vector<std::string>{"a"});
    // Over the cap, or not compressed at all: the archive itself is read.
    EXPECT_EQ(zaro::archive::Spool(tar_, 100).path(), tar_);
    zaro::fs::writeFile(dir_ + "/plain.tar", zaro::fs::readFile(spool.path()), 0644);
    EXPECT_EQ(zaro::archive::Spool(dir_ + "/plain.tar", 1 << 20).path(), dir_ + "/plain.tar");
    EXPECT_EQ(zaro::archive::Spool(dir_ + "/missing", 1 << 20).path(), dir_ + "/missing");
}

TEST_F(Archive, ASpoolHoldsThePlainBytesWhateverTheGzipTrailerSays) {
    // The whole-file inflation trusts the trailer's size only as far as it
    // checks out; two gzip members, a trailer that lies, and a plain size at
    // the cap and one byte over it.
    writeTarGz(tar_, {{"a", 'f', std::string(3000, 'a')}});
    writeTarGz(dir_ + "/b.tar.gz", {{"b", 'f', std::string(5000, 'b')}});
    const std::string a = zaro::fs::readFile(tar_), b = zaro::fs::readFile(dir_ + "/b.tar.gz");
    const std::string plainA = zaro::fs::readFile(zaro::archive::Spool(tar_, 1 << 20).path());
    const std::string plainB = zaro::fs::readFile(zaro::archive::Spool(dir_ + "/b.tar.gz", 1 << 20).path());
    ASSERT_GT(plainA.size(), 3000u);
    std::string lying = a;
    lying[lying.size() - 4] = static_cast<char>(lying[lying.size() - 4] - 1);
    struct Case {
        const char* what;
        std::string bytes;
        uint64_t cap;
        std::string plain;  // empty: not spooled, the archive itself is read
        bool spooled = true;  // false: either way, but never other bytes
    };
    for (const Case& c : {Case{"two members", a + b, 1 << 20, plainA + plainB},
                          Case{"trailer one byte short", lying, 1 << 20, plainA, false},
                          Case{"at the cap", a, plainA.size(), plainA},
                          Case{"one byte over the cap", a, plainA.size() - 1, ""}}) {
        const std::string path = dir_ + "/case.tar.gz";
        zaro::fs::writeFile(path, c.bytes, 0644);
        zaro::archive::Spool spool(path, c.cap);
        if (c.plain.empty()) {
            EXPECT_EQ(spool.path(), path) << c.what;
        } else if (c.spooled || spool.path() != path) {
            ASSERT_NE(spool.path(), path) << c.what;
            EXPECT_EQ(zaro::fs::readFile(spool.path()), c.plain) << c.what;
        }
    }
}

TEST(ArchiveNames, NormaliseOrRefuse) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    };
    const Case cases[] = {
        {"etc/zaro/", "etc/zaro"}, {"./etc//zaro/./x", "etc/zaro/x"}, {"./", ""},
        {"/etc/passwd", nullptr},  {"..", nullptr},                    {"a/../b", nullptr},
        {"", nullptr},
        // Each part judged whole: a name ending in "..", one that only starts with it.
        {"etc/zaro/..", nullptr},  {"../x", nullptr},                  {"etc/..x/y..", "etc/..x/y.."},
        {"a//", "a"},              {".", ""},
    };
    for (const auto& c : cases) {
        if (c.out) {
            EXPECT_EQ(zaro::archive::normalizeName(c.in), c.out) << c.in;
        } else {
            EXPECT_THROW(zaro::archive::normalizeName(c.in), zaro::Error) << c.in;
        }
    }
}

}  // namespace
