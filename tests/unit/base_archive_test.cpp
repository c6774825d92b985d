// Unpacking archives from outside: names, links, caps, and how files appear.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/archive.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "files.h"

namespace {

using zaro::archive::Member;
using zaro::archive::MemberType;

struct Entry {
    std::string name;
    char type = 'f';  // f file, d dir, l symlink, h hard link, c char device
    std::string data;
    std::string link;
    mode_t mode = 0644;
    uid_t uid = 0;
};

// A gzip tar of the entries, written by libarchive itself; level 0 stores
// the data uncompressed (a flipped byte then still inflates, to a wrong byte).
void writeTarGz(const std::string& path, const std::vector<Entry>& entries, const char* level = nullptr) {
    struct archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
    if (level) archive_write_set_filter_option(a, "gzip", "compression-level", level);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        struct archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        archive_entry_set_perm(ae, e.mode);
        archive_entry_set_uid(ae, e.uid);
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

// data as one gzip member, nothing else.
std::string gzipOf(const std::string& data) {
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    archive_write_add_filter_gzip(a);
    std::vector<char> out(data.size() / 100 + 4096);
    size_t used = 0;
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
    archive_write_close(a);
    archive_write_free(a);
    return std::string(out.data(), used);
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
    EXPECT_EQ(zaro::test::fileText(dest_ + "/etc/secret"), "key");
    EXPECT_EQ(zaro::test::fileText(dest_ + "/etc/big"), big);
    EXPECT_EQ(zaro::test::fileText(dest_ + "/etc/empty"), "");
    EXPECT_EQ(zaro::test::fileText(dest_ + "/deep/a/b/c"), "c");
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
        EXPECT_EQ(zaro::test::fileText(outside_ + "/victim"), "safe") << c.what;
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
    EXPECT_EQ(zaro::test::fileText(dest_ + "/f"), "new");
    EXPECT_EQ(zaro::test::fileText(outside_ + "/object"), "original");
}

TEST_F(Archive, ModesHoldWhateverTheUmaskAndALaterDuplicateReplacesTheFirst) {
    // Files are created with their bits where they can be: the umask must not
    // strip them. "fresh/" is made by the extraction, so its files go
    // straight under their names; the second "fresh/dup" finds the first
    // there and replaces it. Without keepOwner no set-id bit is kept.
    writeTarGz(tar_, {{"fresh/open", 'f', "o", "", 0666},
                      {"fresh/setuid", 'f', "s", "", 04755},
                      {"fresh/sticky", 'f', "s", "", 01644},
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
    for (const Want& w : {Want{"fresh/open", 0666, "o"}, Want{"fresh/setuid", 0755, "s"},
                          Want{"fresh/sticky", 01644, "s"}, Want{"fresh/dup", 0640, "second"},
                          Want{"top", 0664, "t"}}) {
        struct stat st {};
        ASSERT_EQ(::stat((dest_ + "/" + w.name).c_str(), &st), 0) << w.name;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
        EXPECT_EQ(st.st_nlink, 1u) << w.name;
        EXPECT_EQ(zaro::test::fileText(dest_ + "/" + w.name), w.data) << w.name;
    }
    for (const auto& n : tree(dest_)) EXPECT_EQ(n.find(".tmp-"), std::string::npos) << n;
}

TEST_F(Archive, SetIdBitsGoWithTheOwnerTheyWereMeantFor) {
    // Members of root with set-id bits, and a directory; unpacked with
    // keepOwner by an account that cannot give files away: the files stay
    // that account's and lose set-uid and set-gid, nothing fails.
    writeTarGz(tar_, {{"d/", 'd', "", "", 02775, 0},
                      {"d/suid", 'f', "x", "", 04755, 0},
                      {"d/sgid", 'f', "x", "", 02711, 0},
                      {"d/plain", 'f', "x", "", 0640, 0}});
    ASSERT_EQ(::chown(dest_.c_str(), 65534, 65534), 0);
    ::chmod(dir_.c_str(), 0755);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        zaro::archive::ExtractOptions opts;
        opts.keepOwner = true;
        try {
            zaro::archive::extract(tar_, dest_, opts);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    struct Want {
        const char* name;
        mode_t mode;
    };
    for (const Want& w : {Want{"d", 0775}, Want{"d/suid", 0755}, Want{"d/sgid", 0711}, Want{"d/plain", 0640}}) {
        struct stat st {};
        ASSERT_EQ(::lstat((dest_ + "/" + w.name).c_str(), &st), 0) << w.name;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name;
        EXPECT_EQ(st.st_uid, 65534u) << w.name;
    }
    // Given away as root, a member keeps its owner and its set-id bits.
    std::system(("rm -rf '" + dest_ + "' && mkdir '" + dest_ + "'").c_str());
    writeTarGz(tar_, {{"suid", 'f', "x", "", 04755, 65534}});
    zaro::archive::ExtractOptions opts;
    opts.keepOwner = true;
    zaro::archive::extract(tar_, dest_, opts);
    struct stat st {};
    ASSERT_EQ(::lstat((dest_ + "/suid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
    EXPECT_EQ(st.st_uid, 65534u);
}

TEST_F(Archive, HostDirectoriesKeepTheirOwnModesAndLinksAndDroppedBitsStayOff) {
    // "conf" is the host's: a member of that name changes nothing of it, and
    // the host's link at "data" leads to where the host keeps it. Other
    // members lose the dropped bits.
    zaro::fs::mkdirAll(dest_ + "/conf", 0700);
    ::chmod((dest_ + "/conf").c_str(), 0700);
    zaro::fs::mkdirAll(outside_ + "/data", 0755);
    ASSERT_EQ(::symlink((outside_ + "/data").c_str(), (dest_ + "/data").c_str()), 0);
    writeTarGz(tar_, {{"conf/", 'd', "", "", 0777, 65534},
                      {"conf/sub/", 'd', "", "", 01777, 65534},
                      {"conf/sub/f", 'f', "x", "", 0666, 65534},
                      {"data/", 'd', "", "", 0777},
                      {"data/x", 'f', "kept"},
                      {"new/", 'd', "", "", 0777}});
    zaro::archive::ExtractOptions opts;
    opts.hostDirs = {"conf", "data", "new"};
    opts.dropBits = S_ISVTX | S_IWGRP | S_IWOTH;
    zaro::archive::extract(tar_, dest_, opts);
    struct Want {
        std::string path;
        mode_t mode;
        uid_t uid;
    };
    for (const Want& w : {Want{dest_ + "/conf", 0700, 0}, Want{dest_ + "/conf/sub", 0755, 0},
                          Want{dest_ + "/conf/sub/f", 0644, 0}, Want{outside_ + "/data", 0755, 0},
                          Want{dest_ + "/new", 0755, 0}}) {
        struct stat st {};
        ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
        EXPECT_EQ(st.st_uid, w.uid) << w.path;
    }
    EXPECT_EQ(zaro::test::fileText(outside_ + "/data/x"), "kept");
    // Nothing but a directory may stand where the host keeps one or above it.
    for (const std::vector<Entry>& bad : {std::vector<Entry>{{"conf", 'l', "", "/tmp"}},
                                         std::vector<Entry>{{"conf", 'f', "x"}},
                                         std::vector<Entry>{{"up/", 'd'}}}) {
        writeTarGz(tar_, bad);
        zaro::archive::ExtractOptions o;
        o.hostDirs = {"up/conf"};
        EXPECT_THROW(zaro::archive::extract(tar_, dest_, o), zaro::Error) << bad[0].name;
    }
}

TEST_F(Archive, ATruncatedArchiveLeavesNoHalfFileUnderItsName) {
    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
    writeTarGz(tar_, {{"whole", 'f', "w"}, {"cut", 'f', data}});
    std::string bytes = zaro::test::fileText(tar_);
    zaro::fs::writeFile(tar_, bytes.substr(0, bytes.size() / 2), 0644);
    EXPECT_THROW(zaro::archive::extract(tar_, dest_), zaro::Error);
    EXPECT_EQ(tree(dest_), std::vector<std::string>{"whole"});
}

// The reading pass over a spool, its members' paths.
std::vector<std::string> listSpool(zaro::archive::Spool& spool) {
    std::vector<std::string> paths;
    zaro::archive::list(spool, {}, {}, [&](const Member& m) { paths.push_back(m.path); });
    return paths;
}

TEST_F(Archive, ASpoolHoldsWhatWasCheckedWhateverTheFileBecomes) {
    writeTarGz(tar_, {{"a", 'f', std::string(1000, 'a')}});
    zaro::archive::Spool spool(tar_, 1 << 20);
    EXPECT_EQ(listSpool(spool), std::vector<std::string>{"a"});
    ASSERT_TRUE(spool.inMemory());
    // What was checked is sealed: no one can change it or cut it short.
    zaro::UniqueFd w(::open(spool.path().c_str(), O_WRONLY));
    EXPECT_TRUE(!w || (::write(w.get(), "x", 1) < 0 && ::ftruncate(w.get(), 1) < 0));
    writeTarGz(tar_, {{"evil", 'f', "x"}});
    zaro::archive::extract(spool.path(), dest_);
    EXPECT_EQ(tree(dest_), std::vector<std::string>{"a"});

    // Compressed or not, over the memory cap or under it: the archive's
    // tail rewritten in place after the check changes nothing unpacked.
    const std::string plain = dir_ + "/plain.tar";
    const std::string spill = dir_ + "/spill";
    ::mkdir(spill.c_str(), 0700);
    for (bool gzip : {true, false}) {
        for (uint64_t cap : {uint64_t(1) << 20, uint64_t(100)}) {
            SCOPED_TRACE(std::string(gzip ? "gzip" : "plain") + " cap " + std::to_string(cap));
            writeTarGz(tar_, {{"big", 'f', std::string(64 * 1024, 'b')}, {"x", 'l', "", "big"}});
            const std::string& file = gzip ? tar_ : plain;
            if (!gzip) {
                // A plain tar of the same members, made from the gzip one.
                zaro::archive::Spool inflate(tar_, 1 << 20);
                listSpool(inflate);
                zaro::fs::writeFile(plain, zaro::test::fileText(inflate.path()), 0644);
            }
            zaro::archive::Spool s(file, cap, spill);
            EXPECT_EQ(listSpool(s), (std::vector<std::string>{"big", "x"}));
            EXPECT_EQ(s.inMemory(), cap > 100);
            // The owner's rewrite: the same size, a link to leave the tree at the end.
            writeTarGz(dir_ + "/evil.tar.gz", {{"big", 'f', std::string(64 * 1024, 'b')}, {"x", 'l', "", "../../etc/shadow"}});
            std::string evil = zaro::test::fileText(dir_ + "/evil.tar.gz");
            if (!gzip) {
                zaro::archive::Spool inflate(dir_ + "/evil.tar.gz", 1 << 20);
                listSpool(inflate);
                evil = zaro::test::fileText(inflate.path());
            }
            zaro::UniqueFd inPlace(::open(file.c_str(), O_WRONLY | O_TRUNC));
            ASSERT_EQ(::write(inPlace.get(), evil.data(), evil.size()), static_cast<ssize_t>(evil.size()));
            const std::string out = dir_ + "/out";
            ASSERT_EQ(std::system(("rm -rf '" + out + "'").c_str()), 0);
            ::mkdir(out.c_str(), 0755);
            zaro::archive::extract(s.path(), out);
            char link[64] = {};
            ASSERT_GT(::readlink((out + "/x").c_str(), link, sizeof link - 1), 0);
            EXPECT_STREQ(link, "big");
            // Nothing of the spilled copy has a name.
            EXPECT_TRUE(tree(spill).empty());
        }
    }
    zaro::archive::Spool missing(dir_ + "/missing", 1 << 20);
    EXPECT_THROW(listSpool(missing), zaro::Error);
    // Over the cap with nowhere to keep it: the pass fails, not the check.
    writeTarGz(tar_, {{"big", 'f', std::string(64 * 1024, 'b')}});
    zaro::archive::Spool nowhere(tar_, 100);
    EXPECT_THROW(listSpool(nowhere), zaro::Error);
}

TEST_F(Archive, ADamagedGzipStreamFailsTheReadingPass) {
    // Stored (level 0) deflate blocks: a flipped data byte still inflates,
    // so only the trailer's CRC can tell. Each damaged form fails list(),
    // is never spooled, and names the damage.
    const std::string data(20000, 'a');
    writeTarGz(tar_, {{"etc/first", 'f', "1"}, {"etc/data", 'f', data}}, "0");
    const std::string good = zaro::test::fileText(tar_);
    writeTarGz(dir_ + "/b.tar.gz", {{"b", 'f', "b"}});
    const std::string second = zaro::test::fileText(dir_ + "/b.tar.gz");
    const std::string zeros = gzipOf(std::string(20 << 20, '\0'));
    const size_t mid = good.find(std::string(64, 'a')) + 32;
    ASSERT_NE(mid, std::string::npos + 32);
    auto flip = [](std::string s, size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;  // nullptr: read whole
    };
    const Case cases[] = {
        {"one data byte flipped", flip(good, mid), "incorrect data check"},
        {"the CRC", flip(good, good.size() - 8), "incorrect data check"},
        {"the length", flip(good, good.size() - 1), "incorrect length check"},
        {"cut short", good.substr(0, good.size() - 4), "unexpected end"},
        {"garbage after it", good + "junk", "data after the compressed stream"},
        {"a second member", good + second, nullptr},
        {"zero padding after it", good + std::string(1024, '\0'), nullptr},
        // A member that inflates to zeros for long after the tar's end.
        {"endless zeros after the end", good + zeros, "more data after the archive's end"},
    };
    for (const Case& c : cases) {
        const std::string path = dir_ + "/case.tar.gz";
        zaro::fs::writeFile(path, c.bytes, 0644);
        // Both readers: on a second thread into a spool, and inline.
        zaro::archive::Spool spool(path, 1 << 20, dir_);
        if (!c.error) {
            EXPECT_NO_THROW(listSpool(spool)) << c.what;
            EXPECT_NE(spool.path(), path) << c.what;
            EXPECT_NO_THROW(zaro::archive::list(path, {})) << c.what;
            continue;
        }
        for (bool inlined : {false, true}) {
            try {
                if (inlined) {
                    zaro::archive::list(path, {});
                } else {
                    listSpool(spool);
                }
                ADD_FAILURE() << c.what << ": no error";
            } catch (const zaro::Error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
            }
        }
        EXPECT_EQ(spool.path(), path) << c.what;
    }
}

TEST_F(Archive, ManySmallFilesWrittenSideBySideKeepTheArchivesOrder) {
    // Small files go to writer threads; a later member of the same name, a
    // hard link to one, a directory after them and a large file must still
    // see the earlier ones in place, and the last word on a name wins.
    std::vector<Entry> entries;
    for (int d = 0; d < 4; ++d) {
        entries.push_back({"d" + std::to_string(d) + "/", 'd'});
        for (int i = 0; i < 150; ++i) {
            entries.push_back({"d" + std::to_string(d) + "/f" + std::to_string(i), 'f', "first " + std::to_string(i)});
        }
    }
    entries.push_back({"d0/f7", 'f', "second", "", 0600});
    entries.push_back({"d1/hard", 'h', "", "d1/f9"});
    entries.push_back({"d1/f9", 'f', "replaced"});
    entries.push_back({"d2/big", 'f', std::string(3 << 20, 'b')});
    entries.push_back({"d3/f0", 'f', "third"});
    writeTarGz(tar_, entries);
    auto r = zaro::archive::extract(tar_, dest_);
    EXPECT_EQ(r.files, 4 * 150 + 4);
    int64_t bytes = 0;
    for (const auto& e : entries) bytes += e.type == 'f' ? static_cast<int64_t>(e.data.size()) : 0;
    EXPECT_EQ(r.bytes, bytes);
    EXPECT_EQ(zaro::test::fileText(dest_ + "/d0/f7"), "second");
    struct stat st {};
    ASSERT_EQ(::stat((dest_ + "/d0/f7").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(zaro::test::fileText(dest_ + "/d1/hard"), "first 9");  // linked before the name was replaced
    EXPECT_EQ(zaro::test::fileText(dest_ + "/d1/f9"), "replaced");
    EXPECT_EQ(zaro::test::fileText(dest_ + "/d3/f0"), "third");
    EXPECT_EQ(zaro::test::fileText(dest_ + "/d3/f149"), "first 149");
    EXPECT_EQ(tree(dest_).size(), 4u + 4 * 150 + 2);

    // A file a writer thread cannot place fails the extraction, naming it.
    std::system(("rm -rf '" + dest_ + "' && mkdir -p '" + dest_ + "/d/x/sub'").c_str());
    std::vector<Entry> clash;
    for (int i = 0; i < 100; ++i) clash.push_back({"d/f" + std::to_string(i), 'f', "x"});
    clash.push_back({"d/x", 'f', "not a directory"});
    for (int i = 100; i < 200; ++i) clash.push_back({"d/f" + std::to_string(i), 'f', "x"});
    writeTarGz(tar_, clash);
    try {
        zaro::archive::extract(tar_, dest_);
        ADD_FAILURE() << "no error";
    } catch (const zaro::Error& e) {
        EXPECT_NE(std::string(e.what()).find("\"d/x\": rename"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(zaro::fs::isDir(dest_ + "/d/x/sub"));
}

TEST_F(Archive, TheWriterMakesWhatTarAndTheReaderTake) {
    // Long names and link targets, a name that is not UTF-8, an owner too
    // large for octal, an empty file and one past a read block.
    const std::string longDir = "etc/" + std::string(120, 'd');
    const std::string odd = "etc/caf\xe9\n";
    const std::string big(300 * 1024 + 7, 'b');
    zaro::fs::writeFile(dir_ + "/big", big, 0600);
    zaro::fs::writeFile(dir_ + "/empty", "", 0640);
    struct stat dirSt {}, bigSt {}, emptySt {};
    ASSERT_EQ(::stat(dir_.c_str(), &dirSt), 0);
    ASSERT_EQ(::stat((dir_ + "/big").c_str(), &bigSt), 0);
    ASSERT_EQ(::stat((dir_ + "/empty").c_str(), &emptySt), 0);
    dirSt.st_mode = S_IFDIR | 0750;
    emptySt.st_mtim = {-315619200, 0};  // 1960-01-01: before 1970 stays before it
    struct stat linkSt = emptySt;
    linkSt.st_uid = 3000000000u;  // over 7 octal digits
    std::string out;
    {
        zaro::archive::TarWriter w([&](std::string_view d) { out.append(d); });
        w.directory("etc", dirSt);
        w.directory(longDir, dirSt);
        zaro::UniqueFd bigFd(::open((dir_ + "/big").c_str(), O_RDONLY));
        w.file(longDir + "/big", bigSt, bigFd.get());
        zaro::UniqueFd emptyFd(::open((dir_ + "/empty").c_str(), O_RDONLY));
        w.file(odd, emptySt, emptyFd.get());
        w.symlink("etc/link", linkSt, "../" + std::string(150, 't'));
        w.finish();
    }
    EXPECT_EQ(out.size() % 10240, 0u);
    zaro::fs::writeFile(tar_, out, 0644);
    auto members = zaro::archive::list(tar_, {});
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[1].path, longDir);
    EXPECT_EQ(members[1].mode, 0750u);
    EXPECT_EQ(members[2].size, static_cast<int64_t>(big.size()));
    EXPECT_EQ(members[3].path, odd);
    EXPECT_EQ(members[3].mtimeSec, -315619200);
    EXPECT_EQ(members[4].linkTarget, "../" + std::string(150, 't'));
    EXPECT_EQ(members[4].uid, 3000000000u);
    zaro::archive::extract(tar_, dest_);
    EXPECT_EQ(zaro::test::fileText(dest_ + "/" + longDir + "/big"), big);
    EXPECT_EQ(zaro::test::fileText(dest_ + "/" + odd), "");
    // GNU tar reads it too, names and all.
    std::string listing = dir_ + "/listing";
    ASSERT_EQ(std::system(("tar -tf '" + tar_ + "' >'" + listing + "'").c_str()), 0);
    EXPECT_NE(zaro::test::fileText(listing).find(longDir + "/big\n"), std::string::npos);
    ASSERT_EQ(std::system(("TZ=UTC tar --full-time -tvf '" + tar_ + "' >'" + listing + "'").c_str()), 0);
    EXPECT_NE(zaro::test::fileText(listing).find("1960-01-01 00:00:00 etc/link"), std::string::npos);
    struct stat back {};
    ASSERT_EQ(::lstat((dest_ + "/" + odd).c_str(), &back), 0);
    EXPECT_EQ(back.st_mtim.tv_sec, -315619200);

    // A file that ends sooner than its size said fails, naming it.
    bigSt.st_size += 10;
    zaro::archive::TarWriter w([](std::string_view) {});
    zaro::UniqueFd fd(::open((dir_ + "/big").c_str(), O_RDONLY));
    try {
        w.file("etc/big", bigSt, fd.get());
        ADD_FAILURE() << "no error";
    } catch (const zaro::Error& e) {
        EXPECT_STREQ(e.what(), "etc/big: changed while it was read (shorter than when it was found)");
    }
}

TEST_F(Archive, LeftoversOfAKilledUnpackingAreRemovedAndNothingElse) {
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone);
    zaro::fs::mkdirAll(dest_ + "/sub", 0755);
    zaro::fs::mkdirAll(outside_ + "/far", 0755);
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"sub/.conf.yaml.tmp-unpack-" + dead + "-3", true},
        {".a.tmp-unpack-" + dead + "-1", true},
        {".a.tmp-unpack-" + std::to_string(::getpid()) + "-1", false},  // a live unpacking
        {".a.tmp-unpack-1-1", false},                                   // so is pid 1
        {".a.tmp-" + dead + "-1", false},                               // not ours
        {"a.tmp-unpack-" + dead + "-1", false},
        {".a.tmp-unpack-" + dead + "-x", false},
        {".a.tmp-unpack-" + dead, false},
        {".a.tmp-XyZ123", false},                                       // an atomic write's
    };
    for (const Case& c : cases) zaro::fs::writeFile(dest_ + "/" + c.name, "x", 0600);
    // Beyond a link nothing is touched.
    zaro::fs::writeFile(outside_ + "/far/.b.tmp-unpack-" + dead + "-1", "x", 0600);
    ASSERT_EQ(::symlink((outside_ + "/far").c_str(), (dest_ + "/far").c_str()), 0);
    EXPECT_EQ(zaro::archive::removeLeftovers(dest_), 2);
    for (const Case& c : cases) EXPECT_EQ(!zaro::fs::lexists(dest_ + "/" + c.name), c.removed) << c.name;
    EXPECT_TRUE(zaro::fs::exists(outside_ + "/far/.b.tmp-unpack-" + dead + "-1"));
}

TEST(ArchiveNames, NormaliseOrRefuse) {
    struct Case {
        std::string in;
        std::optional<std::string> out;  // none: refused
    };
    const std::string part255(255, 'p'), part256(256, 'p');
    std::string deep;
    for (int i = 0; i < 20; ++i) deep += std::string(199, 'd') + "/";  // 4000 bytes
    const std::string name4095 = deep + std::string(95, 'e'), name4096 = deep + std::string(96, 'e');
    const Case cases[] = {
        {"etc/zaro/", "etc/zaro"}, {"./etc//zaro/./x", "etc/zaro/x"}, {"./", ""},
        {"/etc/passwd", {}},       {"..", {}},                        {"a/../b", {}},
        {"", {}},
        // Each part judged whole: a name ending in "..", one that only starts with it.
        {"etc/zaro/..", {}},       {"../x", {}},                      {"etc/..x/y..", "etc/..x/y.."},
        {"a//", "a"},              {".", ""},
        // What no file system takes fails here, not half-way through an
        // unpacking: a part over 255 bytes, a name over 4095.
        {"etc/" + part255, "etc/" + part255}, {"etc/" + part256 + "/x", {}},
        {name4095, name4095},      {name4096, {}},
    };
    for (const auto& c : cases) {
        if (c.out) {
            EXPECT_EQ(zaro::archive::normalizeName(c.in), *c.out) << c.in;
        } else {
            EXPECT_THROW(zaro::archive::normalizeName(c.in), zaro::Error) << c.in.substr(0, 80);
        }
    }
}

}  // namespace
