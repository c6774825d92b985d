#include "base/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/outfile.h"
#include "base/text.h"
#include "files.h"

namespace zaro {
namespace {

TEST(FsClean, GoPathClean) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},
        {"abc", "abc"},
        {"abc/def/", "abc/def"},
        {"a/b/c/", "a/b/c"},
        {".", "."},
        {"..", ".."},
        {"../..", "../.."},
        {"../../abc", "../../abc"},
        {"/abc", "/abc"},
        {"/", "/"},
        {"//abc", "/abc"},
        {"abc//def//ghi", "abc/def/ghi"},
        {"abc/./def", "abc/def"},
        {"/./abc/def", "/abc/def"},
        {"abc/.", "abc"},
        {"abc/def/ghi/../jkl", "abc/def/jkl"},
        {"abc/def/../ghi/../jkl", "abc/jkl"},
        {"abc/def/..", "abc"},
        {"abc/def/../..", "."},
        {"/abc/def/../..", "/"},
        {"abc/def/../../..", ".."},
        {"/abc/def/../../..", "/"},
        {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
        {"/../abc", "/abc"},
        {"abc/./../def", "def"},
        {"abc//./../def", "def"},
        {"abc/../../././../def", "../../def"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(fs::clean(in), want) << in;
}

TEST(FsJoin, GoPathJoin) {
    EXPECT_EQ(fs::join("a", "b"), "a/b");
    EXPECT_EQ(fs::join("a", ""), "a");
    EXPECT_EQ(fs::join("", "b"), "b");
    EXPECT_EQ(fs::join("", ""), "");
    EXPECT_EQ(fs::join("/var/lib", "../etc"), "/var/etc");
    EXPECT_EQ(fs::join("/base", "/abs"), "/base/abs");  // unlike std::filesystem, the left side stays
    EXPECT_EQ(fs::join(std::string("/a/"), "b/", std::string_view("c")), "/a/b/c");
}

TEST(FsBeneath, Tables) {
    struct Case {
        const char* base;
        const char* path;
        bool want;
    };
    const Case cases[] = {
        {"/var/lib/zaro", "/var/lib/zaro", true},
        {"/var/lib/zaro", "/var/lib/zaro/x", true},
        {"/var/lib/zaro/", "/var/lib/zaro/x/../y", true},
        {"/var/lib/zaro", "/var/lib/zaro/../zaro2", false},
        {"/var/lib/zaro", "/var/lib/zaroX", false},
        {"/var/lib/zaro", "/var/lib", false},
        {"/var/lib/zaro", "x/y", true},
        {"/var/lib/zaro", "../x", false},
        {"/var/lib/zaro", "x/../../x", false},
        {"/", "/anything", true},
        {"rel", "rel/a", true},
        {"rel", "other", true},  // relative path is taken under base
        {"rel", "../rel2", false},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::isBeneath(c.base, c.path), c.want) << c.base << " " << c.path;
    EXPECT_EQ(fs::joinBeneath("/srv", "a/../b"), "/srv/b");
    EXPECT_EQ(fs::joinBeneath("/srv", "/etc/passwd"), "/srv/etc/passwd");
    EXPECT_THROW(fs::joinBeneath("/srv", "../etc"), Error);
    EXPECT_THROW(fs::joinBeneath("/srv", std::string("a\0b", 3)), Error);
}

TEST(FsComponent, Tables) {
    for (const char* ok : {"web", "a.b", "...", "x y", "\u00e9"}) EXPECT_TRUE(fs::safeComponent(ok)) << ok;
    for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                            std::string("/"), std::string("a\nb"), std::string("a\0b", 3), std::string("\x7f")})
        EXPECT_FALSE(fs::safeComponent(bad)) << bad;
}

TEST(FsBaseName, GoFilepathBase) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},         {".", "."},       {"/", "/"},           {"////", "/"},        {"a", "a"},
        {"/a/b", "b"},     {"a/b/", "b"},    {"a/b//", "b"},       {"/srv/tree/", "tree"}, {"x/..", ".."},
        {"/a/b.json", "b.json"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(fs::baseName(in), want) << in;
}

class FsDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-fs-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_F(FsDir, AtomicWriteSetsExactModeAndLeavesNoTemp) {
    mode_t old = ::umask(077);
    std::string path = dir_ + "/state.json";
    fs::writeFileAtomic(path, "one", 0644);
    fs::writeFileAtomic(path, "two", 0640);
    ::umask(old);
    EXPECT_EQ(test::fileText(path), "two");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    int entries = 0;
    fs::walk(dir_, [&](const std::string&, const struct stat&) { return ++entries, true; });
    EXPECT_EQ(entries, 1);
    EXPECT_THROW(fs::writeFileAtomic(dir_ + "/missing/x", "", 0644), Error);
}

// A writer killed between linking its temporary in and the rename leaves
// ".<name>.tmp-00000N" behind, unlocked; the next writer of that path
// removes it, while a temporary a live writer still locks, and those of
// other names, stay. With every name held by a live writer, a write waits
// for one of them rather than fail or take a held name.
TEST_F(FsDir, AtomicWriteRemovesTemporariesOfKilledWriters) {
    std::string path = dir_ + "/state.json";
    auto make = [&](const std::string& name) {
        UniqueFd fd(::open((dir_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        EXPECT_GE(fd.get(), 0) << name;
        return fd;
    };
    make(".state.json.tmp-000001");
    UniqueFd live = make(".state.json.tmp-000002");
    ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
    make(".state.json.tmp-000004");
    make(".other.json.tmp-000001");
    make(".state.json.tmp-a1b2c3");
    fs::writeFileAtomic(path, "new", 0644);
    EXPECT_EQ(test::fileText(path), "new");
    for (const char* gone : {".state.json.tmp-000001", ".state.json.tmp-000003", ".state.json.tmp-000004"})
        EXPECT_FALSE(fs::lexists(dir_ + "/" + gone)) << gone;
    for (const char* kept : {".state.json.tmp-000002", ".other.json.tmp-000001", ".state.json.tmp-a1b2c3"})
        EXPECT_TRUE(fs::lexists(dir_ + "/" + kept)) << kept;
    // Once its writer is gone, the last one goes too.
    live = UniqueFd();
    fs::writeFileAtomic(path, "newer", 0644);
    EXPECT_FALSE(fs::lexists(dir_ + "/.state.json.tmp-000002"));

    // All four names held by live writers: the write takes a random name
    // rather than wait, and leaves theirs alone.
    std::vector<UniqueFd> held;
    for (int n = 1; n <= 4; ++n) {
        held.push_back(make(".state.json.tmp-00000" + std::to_string(n)));
        ASSERT_EQ(::flock(held.back().get(), LOCK_EX), 0);
    }
    fs::writeFileAtomic(path, "unblocked", 0644);
    EXPECT_EQ(test::fileText(path), "unblocked");
    for (int n = 1; n <= 4; ++n) EXPECT_TRUE(fs::lexists(dir_ + "/.state.json.tmp-00000" + std::to_string(n)));
}

// In a directory others may write, the temporary's name is random: what is
// planted or locked at the slot names is neither waited on, written
// through nor removed. A temporary fits NAME_MAX whatever the target's
// length; a target name over it is refused before anything is made.
TEST_F(FsDir, AtomicWriteBesideOthersAndLongNames) {
    ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
    fs::writeFile(dir_ + "/victim", "precious", 0644);
    const std::string base = "out.json";
    std::vector<UniqueFd> held;
    for (int n = 1; n <= 2; ++n) {
        UniqueFd fd(::open((dir_ + "/." + base + ".tmp-00000" + std::to_string(n)).c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::flock(fd.get(), LOCK_EX), 0);
        held.push_back(std::move(fd));
    }
    ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), (dir_ + "/." + base + ".tmp-000003").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/." + base + ".tmp-000004").c_str(), 0600), 0);
    for (int round = 0; round < 2; ++round) fs::writeFileAtomic(dir_ + "/" + base, "report", 0600);
    EXPECT_EQ(test::fileText(dir_ + "/" + base), "report");
    EXPECT_EQ(test::fileText(dir_ + "/victim"), "precious");
    std::set<std::string> names;
    fs::walk(dir_, [&](const std::string& rel, const struct stat&) { return names.insert(rel), true; });
    EXPECT_EQ(names, (std::set<std::string>{"victim", base, "." + base + ".tmp-000001", "." + base + ".tmp-000002",
                                            "." + base + ".tmp-000003", "." + base + ".tmp-000004"}));

    for (std::size_t len : {std::size_t(237), std::size_t(238), std::size_t(250), std::size_t(NAME_MAX)}) {
        const std::string name(len, 'n');
        fs::writeFileAtomic(dir_ + "/" + name, "long", 0600);
        EXPECT_EQ(test::fileText(dir_ + "/" + name), "long") << len;
        EXPECT_LE(fs::temporaryName(name).size(), std::size_t(NAME_MAX)) << len;
    }
    // Cut between characters, never inside one.
    std::string wide;
    while (wide.size() < 250) wide += "\xc3\xa9";
    EXPECT_TRUE(text::validUtf8(fs::temporaryName(wide)));
    EXPECT_NE(fs::temporaryName(std::string(250, 'n')), fs::temporaryName(std::string(250, 'n')));
    try {
        fs::OutputFile out(dir_ + "/" + std::string(NAME_MAX + 1, 'n'), 0600);
        ADD_FAILURE() << "a name over NAME_MAX was taken";
    } catch (const Error& e) {
        EXPECT_TRUE(text::contains(e.what(), "file name too long")) << e.what();
    }
}

// Sees every open of the nodes it watches (inotify), by the name each was added with.
class OpenWatch {
public:
    OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    bool add(const std::string& path, const std::string& name) {
        int wd = ::inotify_add_watch(fd_.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW);
        if (wd < 0) return false;
        names_[wd] = name;
        return true;
    }
    // The names opened since the last call.
    std::set<std::string> opened() {
        std::set<std::string> out;
        alignas(struct inotify_event) char buf[4096];
        for (ssize_t n; (n = ::read(fd_.get(), buf, sizeof buf)) > 0;) {
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                if (ev->mask & IN_OPEN) out.insert(names_[ev->wd]);
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
        return out;
    }

private:
    UniqueFd fd_;
    std::map<int, std::string> names_;
};

// A writer that clears a killed writer's temporaries never opens a node
// planted at their names (a device's driver acts on open, a watchdog's
// arms): each is examined first and left in place. inotify sees every
// open of them; a regular file there is opened, locked and removed.
TEST_F(FsDir, StaleTemporarySweepOpensNoPlantedNode) {
    const std::string slot = dir_ + "/.state.json.tmp-00000";
    ASSERT_EQ(::mkfifo((slot + "1").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((slot + "2").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << "mknod needs root";
    ASSERT_EQ(::symlink("/dev/null", (slot + "3").c_str()), 0);
    fs::writeFile(slot + "4", "left by a killed writer", 0600);
    OpenWatch watch;
    for (const char* n : {"1", "2", "4"}) ASSERT_TRUE(watch.add(slot + n, n)) << n;
    for (int round = 0; round < 2; ++round) {
        fs::writeFileAtomic(dir_ + "/state.json", "state", 0644);
        fs::removeKilledWrites(dir_ + "/state.json");
    }
    EXPECT_EQ(watch.opened(), std::set<std::string>{"4"});
    EXPECT_EQ(test::fileText(dir_ + "/state.json"), "state");
    for (const char* kept : {"1", "2", "3"}) EXPECT_TRUE(fs::lexists(slot + kept)) << kept;
    EXPECT_FALSE(fs::lexists(slot + "4"));

    // The helper itself: only the regular file opens, a node says what it is.
    struct Case {
        std::string name;
        int flags, err;
    };
    fs::writeFile(dir_ + "/plain", "x", 0600);
    const Case cases[] = {
        {"plain", O_RDONLY | O_NOFOLLOW, 0},
        {".state.json.tmp-000001", O_RDONLY, ENXIO},
        {".state.json.tmp-000002", O_RDWR, ENXIO},
        {".state.json.tmp-000003", O_RDONLY | O_NOFOLLOW, ELOOP},
        {".state.json.tmp-000003", O_RDONLY, ENXIO},  // followed to /dev/null, still not opened
        {"missing", O_RDONLY, ENOENT},
        {".", O_RDONLY, EISDIR},
    };
    UniqueFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& c : cases) {
        errno = 0;
        UniqueFd fd = fs::openRegularAt(dirFd.get(), c.name, c.flags);
        EXPECT_EQ(bool(fd), c.err == 0) << c.name;
        if (c.err != 0) {
            EXPECT_EQ(errno, c.err) << c.name;
        }
    }
    EXPECT_EQ(watch.opened(), std::set<std::string>{});
}

// The one reader of whole files, by every entry point, refuses a FIFO, a
// device node and a link to one without opening the node (a driver acts on
// open); a link where links are refused is refused as one.
TEST_F(FsDir, CappedReadersOpenNoPlantedNode) {
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((dir_ + "/node").c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << "mknod needs root";
    ASSERT_EQ(::symlink((dir_ + "/node").c_str(), (dir_ + "/to-node").c_str()), 0);
    fs::writeFile(dir_ + "/plain", "x", 0600);
    ASSERT_EQ(::symlink((dir_ + "/plain").c_str(), (dir_ + "/to-plain").c_str()), 0);
    OpenWatch watch;
    for (const char* n : {"fifo", "node", "plain"}) ASSERT_TRUE(watch.add(dir_ + "/" + n, n)) << n;
    UniqueFd dirFd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    using Reader = std::function<std::optional<std::string>(const std::string& name)>;
    const std::pair<const char*, Reader> readers[] = {
        {"readFileCapped", [&](const std::string& n) { return fs::readFileCapped(dir_ + "/" + n, 64); }},
        {"readFileCappedIfExists", [&](const std::string& n) { return fs::readFileCappedIfExists(dir_ + "/" + n, 64); }},
        {"readFileCappedAtIfExists",
         [&](const std::string& n) { return fs::readFileCappedAtIfExists(dirFd.get(), n, dir_ + "/" + n, 64); }},
    };
    struct Case {
        const char* name;
        std::string want;  // content, or the error's tail
        bool ok;
        bool at;  // as readFileCappedAtIfExists answers, which follows no link
    } cases[] = {
        {"fifo", ": not a regular file", false, false},
        {"node", ": not a regular file", false, false},
        {"to-node", ": not a regular file", false, false},
        {"to-node", ": too many levels of symbolic links", false, true},
        {"plain", "x", true, false},
        {"to-plain", "x", true, false},
        {"to-plain", ": too many levels of symbolic links", false, true},
    };
    for (const auto& [readerName, read] : readers) {
        const bool at = std::string(readerName) == "readFileCappedAtIfExists";
        for (const auto& c : cases) {
            if (std::string(c.name).starts_with("to-") && c.at != at) continue;
            SCOPED_TRACE(std::string(readerName) + " of " + c.name);
            try {
                EXPECT_EQ(read(c.name).value_or("(missing)"), c.want);
                EXPECT_TRUE(c.ok);
            } catch (const Error& e) {
                EXPECT_FALSE(c.ok) << e.what();
                EXPECT_EQ(std::string(e.what()), (c.want == ": not a regular file" ? "read " : "open ") + dir_ + "/" +
                                                     c.name + c.want);
            }
        }
    }
    EXPECT_EQ(watch.opened(), std::set<std::string>{"plain"});
}

// A write that fails names the file being written, never its temporary:
// the file size limit fails the write itself at a fixed point.
TEST_F(FsDir, AtomicWriteErrorsNameTheFile) {
    const std::string path = dir_ + "/config.yaml";
    pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small {16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        try {
            fs::writeFileAtomic(path, std::string(64, 'x'), 0644);
        } catch (const Error& e) {
            _exit(std::string(e.what()) == "write " + path + ": file too large" ? 0 : 1);
        }
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(fs::lexists(path));
    try {
        fs::writeFileAtomic(dir_ + "/missing/x", "", 0644);
        ADD_FAILURE() << "wrote below a missing directory";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "open " + dir_ + "/missing/x: no such file or directory");
    }
}

// Outside input is refused by kind and size before it is read: a FIFO
// without a writer must not hang, /dev/zero must not grow without end. A
// file of exactly the cap is read, at the read buffer's size too.
TEST_F(FsDir, CappedReadTakesRegularFilesUpToTheCapOnly) {
    fs::writeFile(dir_ + "/four", "abcd", 0644);
    const std::string block(65536, 'b');
    fs::writeFile(dir_ + "/block", block, 0644);
    fs::writeFile(dir_ + "/block1", block + "c", 0644);
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir_ + "/four").c_str(), (dir_ + "/link").c_str()), 0);
    struct Case {
        std::string path;
        std::size_t cap;
        std::string want;  // content, or the error's tail
        bool ok;
    };
    const Case cases[] = {
        {dir_ + "/four", 4, "abcd", true},
        {dir_ + "/four", 3, ": larger than 3 bytes", false},
        {dir_ + "/link", 4, "abcd", true},
        {dir_ + "/fifo", 1 << 20, ": not a regular file", false},
        {"/dev/zero", 1 << 20, ": not a regular file", false},
        {dir_, 1 << 20, ": not a regular file", false},
        {dir_ + "/block", 65536, block, true},
        {dir_ + "/block1", 65536, ": larger than 65536 bytes", false},
        {dir_ + "/block1", 65537, block + "c", true},
        {dir_ + "/nope", 4, "open " + dir_ + "/nope: no such file or directory", false},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(fs::readFileCapped(c.path, c.cap), c.want) << c.path;
            EXPECT_TRUE(c.ok) << c.path;
        } catch (const Error& e) {
            EXPECT_FALSE(c.ok) << c.path << ": " << e.what();
            EXPECT_TRUE(std::string(e.what()).ends_with(c.want)) << e.what();
        }
    }
    EXPECT_FALSE(fs::readFileCappedIfExists(dir_ + "/nope", 4).has_value());
    EXPECT_EQ(fs::readFileCappedIfExists(dir_ + "/four", 4).value(), "abcd");
    EXPECT_THROW(fs::readFileCappedIfExists(dir_ + "/fifo", 4), Error);

    // The kernel's files say size 0: read to their end, and still capped.
    EXPECT_TRUE(fs::readFileCapped("/proc/self/status", fs::kMaxKernelFile).starts_with("Name:"));
    try {
        fs::readFileCapped("/proc/self/status", 16);
        ADD_FAILURE() << "a kernel file past the cap was read";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "read /proc/self/status: larger than 16 bytes");
    }
}

TEST_F(FsDir, MkdirAll) {
    fs::mkdirAll(dir_ + "/a/b/c", 0750);
    EXPECT_TRUE(fs::isDir(dir_ + "/a/b/c"));
    fs::mkdirAll(dir_ + "/a/b/c/", 0750);  // existing is fine
    fs::writeFile(dir_ + "/file", "", 0644);
    EXPECT_THROW(fs::mkdirAll(dir_ + "/file/sub", 0755), Error);
    EXPECT_THROW(fs::mkdirAll(dir_ + "/file", 0755), Error);
}

TEST_F(FsDir, WalkIsSortedAndNeverFollowsLinks) {
    fs::mkdirAll(dir_ + "/b/sub", 0755);
    fs::mkdirAll(dir_ + "/skip", 0755);
    fs::writeFile(dir_ + "/skip/hidden", "", 0644);
    fs::writeFile(dir_ + "/a", "", 0644);
    fs::writeFile(dir_ + "/b/sub/f", "", 0644);
    ASSERT_EQ(::symlink("/etc", (dir_ + "/link").c_str()), 0);
    std::vector<std::string> seen;
    fs::walk(dir_, [&](const std::string& rel, const struct stat& st) {
        seen.push_back(rel + (S_ISLNK(st.st_mode) ? "@" : S_ISDIR(st.st_mode) ? "/" : ""));
        return rel != "skip";
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b/", "b/sub/", "b/sub/f", "link@", "skip/"}));
}

// A path longer than one lookup allows is opened a directory at a time,
// still beneath the directory and still without links; a lookup that
// needs the whole path (in a root) says it is too long.
TEST_F(FsDir, Openat2BeyondPathMax) {
    UniqueFd top(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top);
    const std::string part(200, 'd');
    std::string rel;
    UniqueFd cur(::dup(top.get()));
    for (int level = 0; level < 25; ++level) {
        ASSERT_EQ(::mkdirat(cur.get(), part.c_str(), 0755), 0);
        cur.reset(::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(cur);
        rel += part + "/";
    }
    UniqueFd leaf(::openat(cur.get(), "leaf", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(leaf);
    ASSERT_EQ(::write(leaf.get(), "deep", 4), 4);
    ASSERT_EQ(::symlinkat(dir_.c_str(), cur.get(), "up"), 0);
    ASSERT_GT(rel.size(), std::size_t(PATH_MAX));
    constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    UniqueFd got = fs::openat2(top.get(), rel + "leaf", O_RDONLY, kBeneath);
    ASSERT_TRUE(got) << std::strerror(errno);
    char buf[8] = {};
    EXPECT_EQ(::read(got.get(), buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "deep");
    EXPECT_FALSE(fs::openat2(top.get(), rel + "up/x", O_RDONLY, kBeneath));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_FALSE(fs::openat2(top.get(), rel + "leaf", O_RDONLY, RESOLVE_IN_ROOT));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(FsDir, ResolveBeneathRefusesLinks) {
    fs::mkdirAll(dir_ + "/real/d", 0755);
    ASSERT_EQ(::symlink("/etc", (dir_ + "/real/esc").c_str()), 0);
    EXPECT_EQ(fs::resolveBeneath(dir_, "real/d/new"), dir_ + "/real/d/new");
    EXPECT_THROW(fs::resolveBeneath(dir_, "real/esc/passwd"), Error);
    EXPECT_THROW(fs::resolveBeneath(dir_, "real/esc"), Error);
    EXPECT_THROW(fs::resolveBeneath(dir_, "../x"), Error);
}

std::vector<std::string> dirNames(const std::string& dir) {
    std::vector<std::string> out;
    fs::walk(dir, [&](const std::string& rel, const struct stat&) { return out.push_back(rel), true; });
    return out;
}

// The copy replaces dst by rename: a file that dst was hard-linked to (a
// store object) keeps its bytes, and the mode rule decides the new mode.
TEST_F(FsDir, CopyFileReplacingNeverWritesThroughDestination) {
    struct Case {
        const char* name;
        bool existing;
        mode_t mode;
        fs::CopyMode how;
        mode_t want;
    };
    const Case cases[] = {
        {"new-exact", false, 0644, fs::CopyMode::Exact, 0644},
        {"new-umask", false, 0666, fs::CopyMode::LessUmask, 0644},
        {"over-exact", true, 0600, fs::CopyMode::Exact, 0600},
        {"over-umask", true, 0666, fs::CopyMode::LessUmask, 0644},
        {"exec-bits", false, 0755, fs::CopyMode::Exact, 0755},
        {"setuid", false, 04755, fs::CopyMode::Exact, 04755},
        {"setuid-umask", true, 04777, fs::CopyMode::LessUmask, 04755},
    };
    mode_t old = ::umask(022);
    fs::writeFile(dir_ + "/src", "new content", 0644);
    for (const auto& c : cases) {
        std::string dst = dir_ + "/" + c.name, alias = dst + ".alias";
        if (c.existing) {
            fs::writeFile(dst, "a much longer old content", 0600);
            ASSERT_EQ(::link(dst.c_str(), alias.c_str()), 0);
        }
        fs::copyFileReplacing(dir_ + "/src", dst, c.mode, {.how = c.how});
        EXPECT_EQ(test::fileText(dst), "new content") << c.name;
        if (c.existing) {
            EXPECT_EQ(test::fileText(alias), "a much longer old content") << c.name;
        }
        struct stat st {};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.want) << c.name;
    }
    ::umask(old);
    // From an open file: the rest from its current offset.
    int fd = ::open((dir_ + "/src").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 4, SEEK_SET), 4);
    fs::copyFileReplacing(fd, dir_ + "/tail", 0600);
    ::close(fd);
    EXPECT_EQ(test::fileText(dir_ + "/tail"), "content");
    // A symbolic link at dst is replaced, not followed.
    fs::writeFile(dir_ + "/victim", "victim", 0644);
    ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), (dir_ + "/link").c_str()), 0);
    fs::copyFileReplacing(dir_ + "/src", dir_ + "/link", 0644);
    EXPECT_EQ(test::fileText(dir_ + "/victim"), "victim");
    struct stat lst {};
    ASSERT_EQ(::lstat((dir_ + "/link").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISREG(lst.st_mode));
}

TEST_F(FsDir, CopyFileReplacingFailuresLeaveNoTemporary) {
    fs::writeFile(dir_ + "/src", "x", 0644);
    fs::mkdirAll(dir_ + "/sub/dst-is-dir", 0755);
    struct Case {
        std::string src, dst, want;
    };
    const Case cases[] = {
        {dir_ + "/missing", dir_ + "/sub/out", "open " + dir_ + "/missing: no such file or directory"},
        {dir_ + "/src", dir_ + "/nodir/out", "open " + dir_ + "/nodir/out: no such file or directory"},
        {dir_ + "/src", dir_ + "/sub/dst-is-dir", "rename " + dir_ + "/sub/dst-is-dir: is a directory"},
    };
    for (const auto& c : cases) {
        try {
            fs::copyFileReplacing(c.src, c.dst, 0644);
            ADD_FAILURE() << c.dst;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
    EXPECT_EQ(dirNames(dir_ + "/sub"), (std::vector<std::string>{"dst-is-dir"}));
    // A source that cannot be read: the read error names it.
    try {
        fs::copyFileReplacing(dir_, dir_ + "/sub/out", 0644);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "read " + dir_ + ": is a directory");
    }
    EXPECT_EQ(dirNames(dir_ + "/sub"), (std::vector<std::string>{"dst-is-dir"}));

    // A source that fails part-way: a page of memory read through
    // /proc/self/mem, then an unmapped one (an I/O error). The old target
    // stays byte for byte.
    const std::string keep = dir_ + "/sub/keep";
    fs::writeFile(keep, "old bytes", 0644);
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* mem = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mem, MAP_FAILED);
    std::memset(mem, 'x', page);
    ASSERT_EQ(::munmap(mem + page, page), 0);
    UniqueFd src(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(src);
    ASSERT_EQ(::lseek(src.get(), off_t(reinterpret_cast<uintptr_t>(mem)), SEEK_SET), off_t(reinterpret_cast<uintptr_t>(mem)));
    try {
        fs::copyFileReplacing(src.get(), keep, 0644, {.srcName = "mem"});
        ADD_FAILURE() << "a copy that failed part-way succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "read mem: input/output error");
    }
    EXPECT_EQ(::lseek(src.get(), 0, SEEK_CUR), off_t(reinterpret_cast<uintptr_t>(mem) + page));
    ::munmap(mem, page);
    EXPECT_EQ(test::fileText(keep), "old bytes");
    EXPECT_EQ(dirNames(dir_ + "/sub"), (std::vector<std::string>{"dst-is-dir", "keep"}));
}

// A copy killed half-way, while it waits for data, leaves the target as it
// was and no file of its own: the new file has no name until it is whole;
// while it runs, it has no set-id bit.
TEST_F(FsDir, KilledCopyLeavesTheTargetAndNoSetIdHalfFile) {
    fs::mkdirAll(dir_ + "/bin", 0755);
    const std::string dst = dir_ + "/bin/tool";
    fs::writeFile(dst, "old tool", 0755);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[1]);
        try {
            fs::copyFileReplacing(pipeFds[0], dst, 04755);
        } catch (...) {
        }
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ::close(pipeFds[0]);
    UniqueFd feed(pipeFds[1]);
    // Once the child has drained the pipe it waits for more: its new file
    // is open and not yet renamed in.
    ASSERT_EQ(::write(feed.get(), "new tool", 8), 8);
    int queued = 1;
    for (int i = 0; i < 30000 && queued > 0; ++i) {
        ASSERT_EQ(::ioctl(feed.get(), FIONREAD, &queued), 0);
        if (queued > 0) ::usleep(1000);
    }
    ASSERT_EQ(queued, 0);
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    int seen = 0;
    fs::walk(fds, [&](const std::string& rel, const struct stat&) {
        char to[PATH_MAX];
        ssize_t n = ::readlink((fds + "/" + rel).c_str(), to, sizeof to);
        struct stat st {};
        if (n > 0 && std::string_view(to, n).starts_with(dir_ + "/bin/") && ::stat((fds + "/" + rel).c_str(), &st) == 0) {
            ++seen;
            EXPECT_EQ(st.st_mode & 07777, 0755u) << std::string_view(to, n);
        }
        return true;
    });
    EXPECT_EQ(seen, 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(test::fileText(dst), "old tool");
    EXPECT_EQ(dirNames(dir_ + "/bin"), (std::vector<std::string>{"tool"}));

    fs::writeFile(dir_ + "/src", "new tool", 0644);
    fs::copyFileReplacing(dir_ + "/src", dst, 0755);
    EXPECT_EQ(test::fileText(dst), "new tool");
    EXPECT_EQ(dirNames(dir_ + "/bin"), (std::vector<std::string>{"tool"}));
}

}  // namespace
}  // namespace zaro
