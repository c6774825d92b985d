#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/treecopy.h"
#include "files.h"

namespace zaro::fs {
namespace {

// A tree directory stands in for a container's root; copies keep their
// records beside it, and what they report is collected.
class TreeCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-treecopy-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        root_ = base_ + "/root";
        src_ = base_ + "/src";
        std::filesystem::create_directories(root_);
        std::filesystem::create_directories(src_);
        options_.recordDir = base_ + "/records";
        options_.report = [this](const std::string& line) { told_.push_back(line); };
        tree_ = openTree(root_);
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    struct stat lstatOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    void copyOut(const std::string& inTree, const std::string& host) {
        UniqueFd node = openInTree(tree_.get(), inTree, O_PATH, false);
        ASSERT_TRUE(node) << inTree;
        copyOutOfTree(node.get(), fs::baseName(inTree), host, options_);
    }
    // Hidden entries anywhere beneath dir: what a copy must not leave.
    static std::vector<std::string> hidden(const std::string& dir) {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
            if (e.path().filename().string()[0] == '.') found.push_back(e.path().string());
        }
        return found;
    }
    std::string base_, root_, src_;
    UniqueFd tree_;
    CopyOptions options_;
    std::vector<std::string> told_;
};

// What a guest made arrives on the host as none of what could give a host
// user more than the guest had; each thing left out or dropped is told.
// Into the guest, the admin's own files keep all of it.
TEST_F(TreeCopyTest, OutOfATreeNoNodeSetIdBitOrCapabilityArrives) {
    std::string g = root_ + "/g";
    std::filesystem::create_directories(g);
    ASSERT_EQ(::mknod((g + "/disk").c_str(), S_IFBLK | 0666, ::makedev(7, 0)), 0);
    ASSERT_EQ(::mknod((g + "/tty").c_str(), S_IFCHR | 0666, ::makedev(5, 0)), 0);
    ASSERT_EQ(::mkfifo((g + "/pipe").c_str(), 0666), 0);
    fs::writeFile(g + "/sh", "#!", 0755);
    ASSERT_EQ(::chmod((g + "/sh").c_str(), 06755), 0);
    fs::writeFile(g + "/ping", "elf", 0755);
    // cap_net_raw+ep, as setcap writes it (VFS_CAP_REVISION_2).
    const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
    ASSERT_EQ(::setxattr((g + "/ping").c_str(), "security.capability", cap, sizeof cap, 0), 0);

    std::string out = base_ + "/out";
    copyOut("/g", out);
    for (const char* gone : {"disk", "tty", "pipe"}) {
        EXPECT_FALSE(fs::lexists(out + "/" + gone)) << gone;
    }
    EXPECT_EQ(lstatOf(out + "/sh").st_mode & 07777, 0755u);
    EXPECT_EQ(test::fileText(out + "/sh"), "#!");
    EXPECT_EQ(::getxattr((out + "/ping").c_str(), "security.capability", nullptr, 0), -1);
    std::set<std::string> told(told_.begin(), told_.end());
    EXPECT_EQ(told, (std::set<std::string>{
                        out + "/disk: block device not copied out of the container",
                        out + "/tty: character device not copied out of the container",
                        out + "/pipe: FIFO not copied out of the container",
                        out + "/sh: set-uid and set-gid bits dropped",
                        out + "/ping: file capabilities dropped",
                    }));
    // A node named on its own is refused: there is nothing to copy.
    UniqueFd disk = openInTree(tree_.get(), "/g/disk", O_PATH, false);
    EXPECT_THROW(copyOutOfTree(disk.get(), "disk", base_ + "/disk", options_), Error);
    EXPECT_FALSE(fs::lexists(base_ + "/disk"));

    // Into the tree: the admin's node and set-uid file arrive as they are.
    ASSERT_EQ(::mknod((src_ + "/disk").c_str(), S_IFBLK | 0660, ::makedev(7, 0)), 0);
    fs::writeFile(src_ + "/su", "x", 0755);
    ASSERT_EQ(::chmod((src_ + "/su").c_str(), 04755), 0);
    ASSERT_EQ(::setxattr((src_ + "/su").c_str(), "security.capability", cap, sizeof cap, 0), 0);
    copyIntoTree(tree_.get(), src_, "/in", options_);
    struct stat st = lstatOf(root_ + "/in/disk");
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, ::makedev(7, 0));
    EXPECT_EQ(lstatOf(root_ + "/in/su").st_mode & 07777, 04755u);
    EXPECT_EQ(::getxattr((root_ + "/in/su").c_str(), "security.capability", nullptr, 0), ssize_t(sizeof cap));
}

// A copy whose nodes are the caller's gives each what the caller's own
// write would: a new node is the caller's with the source's mode less
// set-id bits and the umask, and nothing else of the guest's (attributes,
// times); a file it replaces keeps its owner, mode (set-id bits aside) and
// attributes, a capability aside; a directory it goes into keeps its own.
// Another user's file in a shared sticky directory is not taken over.
TEST_F(TreeCopyTest, ACallersCopyIsItsOwnAndWhatItReplacesKeepsItsOwnerAndMode) {
    options_.owner = CopyOwner::Caller;
    mode_t before = ::umask(027);
    const unsigned char cap[20] = {0x01, 0x00, 0x00, 0x02, 0x00, 0x20};
    std::string g = root_ + "/g";
    std::filesystem::create_directories(g + "/dir");
    fs::writeFile(g + "/tool", "guest's", 0755);
    ASSERT_EQ(::chown((g + "/tool").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod((g + "/tool").c_str(), 04775), 0);
    ASSERT_EQ(::setxattr((g + "/tool").c_str(), "user.guest", "x", 1, 0), 0);
    ASSERT_EQ(::setxattr((g + "/tool").c_str(), "security.capability", cap, sizeof cap, 0), 0);
    fs::writeFile(g + "/dir/f", "in dir", 0666);
    ASSERT_EQ(::chown((g + "/dir").c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chown((g + "/dir/f").c_str(), 1234, 1234), 0);

    std::string out = base_ + "/out";
    std::filesystem::create_directories(out + "/dir");
    ASSERT_EQ(::chown((out + "/dir").c_str(), 1000, 1001), 0);
    ASSERT_EQ(::chmod((out + "/dir").c_str(), 0710), 0);
    fs::writeFile(out + "/old", "host's", 0644);
    ASSERT_EQ(::chown((out + "/old").c_str(), 1000, 1001), 0);
    ASSERT_EQ(::chmod((out + "/old").c_str(), 02664), 0);
    ASSERT_EQ(::setxattr((out + "/old").c_str(), "user.host", "y", 1, 0), 0);
    ASSERT_EQ(::setxattr((out + "/old").c_str(), "security.capability", cap, sizeof cap, 0), 0);

    copyOut("/g/tool", out + "/new");
    copyOut("/g/tool", out + "/old");
    copyOut("/g/dir", out + "/newdir");
    copyOut("/g/dir", out);
    ::umask(before);

    auto owned = [&](const std::string& path) {
        struct stat st = lstatOf(path);
        return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               fmt::format("{:o}", st.st_mode & 07777);
    };
    std::string self = std::to_string(::geteuid()) + ":" + std::to_string(::getegid());
    EXPECT_EQ(owned(out + "/new"), self + " 750");
    EXPECT_EQ(test::fileText(out + "/new"), "guest's");
    EXPECT_EQ(::getxattr((out + "/new").c_str(), "user.guest", nullptr, 0), -1);
    EXPECT_EQ(::getxattr((out + "/new").c_str(), "security.capability", nullptr, 0), -1);
    EXPECT_EQ(owned(out + "/old"), "1000:1001 664");
    EXPECT_EQ(test::fileText(out + "/old"), "guest's");
    EXPECT_EQ(::getxattr((out + "/old").c_str(), "user.host", nullptr, 0), 1);
    EXPECT_EQ(::getxattr((out + "/old").c_str(), "user.guest", nullptr, 0), -1);
    EXPECT_EQ(::getxattr((out + "/old").c_str(), "security.capability", nullptr, 0), -1);
    EXPECT_EQ(owned(out + "/newdir"), self + " 750");
    EXPECT_EQ(owned(out + "/newdir/f"), self + " 640");
    EXPECT_EQ(owned(out + "/dir"), "1000:1001 710");
    EXPECT_EQ(owned(out + "/dir/f"), self + " 640");
    std::set<std::string> told(told_.begin(), told_.end());
    EXPECT_EQ(told, (std::set<std::string>{
                        out + "/new: set-uid bit dropped",
                        out + "/new: file capabilities dropped",
                        out + "/old: set-gid bit dropped",
                        out + "/old: file capabilities dropped",
                    }));

    std::string shared = base_ + "/shared";
    std::filesystem::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::writeFile(shared + "/theirs", "theirs", 0666);
    ASSERT_EQ(::chown((shared + "/theirs").c_str(), 1000, 1000), 0);
    EXPECT_THROW(copyOut("/g/tool", shared + "/theirs"), Error);
    EXPECT_EQ(test::fileText(shared + "/theirs"), "theirs");
    fs::writeFile(shared + "/mine", "mine", 0600);
    copyOut("/g/tool", shared + "/mine");
    EXPECT_EQ(owned(shared + "/mine"), self + " 600");
    EXPECT_EQ(test::fileText(shared + "/mine"), "guest's");
    EXPECT_TRUE(hidden(base_).empty());
}

// A sparse file keeps its holes both ways; names of one file stay names of
// one file within the copied tree, both ways, into a new tree and a merge.
TEST_F(TreeCopyTest, HolesAndHardLinksAreKept) {
    constexpr off_t kSize = off_t{1} << 30;
    auto makeSparse = [&](const std::string& path) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::pwrite(fd.get(), "head", 4, 0), 4);
        ASSERT_EQ(::pwrite(fd.get(), "middle", 6, kSize / 2), 6);
        ASSERT_EQ(::ftruncate(fd.get(), kSize), 0);
    };
    auto expectSparse = [&](const std::string& path) {
        struct stat st = lstatOf(path);
        EXPECT_EQ(st.st_size, kSize) << path;
        EXPECT_LT(st.st_blocks * 512, off_t{1} << 20) << path << " was written at full length";
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        char buf[6] = {};
        EXPECT_EQ(::pread(fd.get(), buf, 4, 0), 4);
        EXPECT_EQ(std::string(buf, 4), "head");
        EXPECT_EQ(::pread(fd.get(), buf, 6, kSize / 2), 6);
        EXPECT_EQ(std::string(buf, 6), "middle");
    };
    std::filesystem::create_directories(src_ + "/a");
    std::filesystem::create_directories(src_ + "/b");
    makeSparse(src_ + "/a/disk.img");
    fs::writeFile(src_ + "/a/x", "linked", 0644);
    ASSERT_EQ(::link((src_ + "/a/x").c_str(), (src_ + "/b/y").c_str()), 0);
    ASSERT_EQ(::link((src_ + "/a/x").c_str(), (src_ + "/z").c_str()), 0);

    auto expectLinked = [&](const std::string& dir) {
        struct stat x = lstatOf(dir + "/a/x"), y = lstatOf(dir + "/b/y"), z = lstatOf(dir + "/z");
        EXPECT_EQ(x.st_ino, y.st_ino) << dir;
        EXPECT_EQ(x.st_ino, z.st_ino) << dir;
        EXPECT_EQ(x.st_nlink, 3u) << dir;
        EXPECT_EQ(test::fileText(dir + "/b/y"), "linked");
    };
    copyIntoTree(tree_.get(), src_, "/new", options_);  // a new tree
    expectSparse(root_ + "/new/a/disk.img");
    expectLinked(root_ + "/new");
    std::filesystem::create_directories(root_ + "/merge/src/b");
    fs::writeFile(root_ + "/merge/src/b/y", "old", 0644);
    copyIntoTree(tree_.get(), src_, "/merge", options_);  // into what is there
    expectSparse(root_ + "/merge/src/a/disk.img");
    expectLinked(root_ + "/merge/src");

    copyOut("/new", base_ + "/out");
    expectSparse(base_ + "/out/a/disk.img");
    expectLinked(base_ + "/out");
    EXPECT_TRUE(told_.empty());
    EXPECT_TRUE(hidden(root_).empty());
}

// Many copies into one directory at once, each replacing and adding the
// same names: every one succeeds, each name holds one copy's whole file,
// and nothing hidden stays.
TEST_F(TreeCopyTest, ParallelCopiesIntoOneDirectoryAllSucceedAndLeaveNothing) {
    constexpr int kCopies = 30;
    std::filesystem::create_directories(root_ + "/data/conf");
    for (int f = 0; f < 40; f += 2) fs::writeFile(root_ + "/data/conf/e" + std::to_string(f), "old", 0644);
    for (int c = 0; c < kCopies; ++c) {
        std::string conf = src_ + "/t" + std::to_string(c) + "/conf";
        std::filesystem::create_directories(conf + "/sub");
        for (int f = 0; f < 40; ++f) fs::writeFile(conf + "/e" + std::to_string(f), "copy" + std::to_string(c), 0644);
        fs::writeFile(conf + "/sub/s", "copy" + std::to_string(c), 0644);
    }
    std::vector<pid_t> children;
    for (int c = 0; c < kCopies; ++c) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                UniqueFd tree = openTree(root_);
                copyIntoTree(tree.get(), src_ + "/t" + std::to_string(c) + "/conf", "/data", options_);
                ::_exit(0);
            } catch (const std::exception& e) {
                if (::write(2, e.what(), std::strlen(e.what())) < 0) ::_exit(2);
                ::_exit(1);
            }
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(hidden(root_), std::vector<std::string>{});
    for (int f = 0; f < 40; ++f) {
        std::string text = test::fileText(root_ + "/data/conf/e" + std::to_string(f));
        EXPECT_EQ(text.rfind("copy", 0), 0u) << "e" << f << " holds " << text;
    }
    EXPECT_EQ(test::fileText(root_ + "/data/conf/sub/s").rfind("copy", 0), 0u);
    // Every record went with its copy.
    EXPECT_TRUE(std::filesystem::is_empty(options_.recordDir));
}

// A name that looks like a copy's temporary but that no record holds is the
// guest's own: no copy removes it.
// A name the guest chose reaches the admin's terminal as one line, in the
// error of a copy that fails on it as in the warnings of one that does not.
TEST_F(TreeCopyTest, AGuestNameCannotPrintALineOfItsOwn) {
    std::filesystem::create_directories(root_ + "/g");
    fs::writeFile(root_ + "/g/a\nError: forged", "x", 0644);
    std::string out = base_ + "/out";
    // A file of the guest's cannot replace a directory of the host's.
    std::filesystem::create_directories(out + "/g/a\nError: forged/kept");
    try {
        copyOut("g", out);
        ADD_FAILURE() << "the copy went through";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("a\\nError: forged"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::isDir(out + "/g/a\nError: forged/kept"));
}

TEST_F(TreeCopyTest, HiddenNamesNoRecordHoldsStay) {
    std::filesystem::create_directories(root_ + "/data/conf");
    fs::writeFile(root_ + "/data/conf/.a.tmp-0123456789ab", "guest's", 0644);
    std::filesystem::create_directories(root_ + "/data/.conf.tmp-0123456789ab");
    std::filesystem::create_directories(src_ + "/conf");
    fs::writeFile(src_ + "/conf/a", "new", 0644);
    copyIntoTree(tree_.get(), src_ + "/conf", "/data", options_);
    copyIntoTree(tree_.get(), src_ + "/conf", "/data", options_);
    EXPECT_EQ(test::fileText(root_ + "/data/conf/.a.tmp-0123456789ab"), "guest's");
    EXPECT_TRUE(fs::isDir(root_ + "/data/.conf.tmp-0123456789ab"));
    EXPECT_EQ(test::fileText(root_ + "/data/conf/a"), "new");
}

// Records of killed copies go with the tree their directories are in,
// at any depth; those of directories elsewhere stay.
TEST_F(TreeCopyTest, RecordsGoWithTheirTree) {
    // A copy that dies once a file passes 120 bytes (SIGXFSZ): its
    // record stays, as a killed copy's does.
    auto killedCopy = [&](const std::string& into) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit small = {120, 120};
            ::setrlimit(RLIMIT_FSIZE, &small);
            try {
                UniqueFd tree = openTree(root_);
                copyIntoTree(tree.get(), src_ + "/conf", into, options_);
            } catch (const std::exception&) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    };
    std::filesystem::create_directories(src_ + "/conf");
    fs::writeFile(src_ + "/conf/a", std::string(200, 'x'), 0644);
    std::filesystem::create_directories(root_ + "/vol/deep/er");
    std::filesystem::create_directories(root_ + "/other");
    killedCopy("/vol/deep/er");
    killedCopy("/vol");
    killedCopy("/other");
    auto records = [&] {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(options_.recordDir)) out.push_back(e.path().string());
        return out;
    };
    ASSERT_EQ(records().size(), 3u);
    removeCopyRecordsNamed(copyRecordsOf(root_ + "/vol", options_.recordDir), options_.recordDir);
    ASSERT_EQ(records().size(), 1u);
    // The one left is the other directory's: the next copy there undoes it.
    EXPECT_FALSE(hidden(root_ + "/other").empty());
    copyIntoTree(tree_.get(), src_ + "/conf/a", "/other/x", options_);
    EXPECT_EQ(hidden(root_ + "/other"), std::vector<std::string>{});
    EXPECT_TRUE(records().empty());
}

}  // namespace
}  // namespace zaro::fs
