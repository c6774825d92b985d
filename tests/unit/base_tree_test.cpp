#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/staging.h"
#include "base/tree.h"
#include "base/treecopy.h"
#include "files.h"

namespace zaro::fs {
namespace {

// The callers' name rule stands in here: no "..", as a container name has none.
void treeTestName(const std::string& name) {
    if (name.find("..") != std::string::npos) throw Error("invalid name " + name);
}

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-tree-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        root_ = base_ + "/root";
        std::filesystem::create_directories(root_ + "/usr/bin");
        std::filesystem::create_directories(base_ + "/outside");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    void link(const std::string& target, const std::string& at) {
        ASSERT_EQ(::symlink(target.c_str(), (root_ + "/" + at).c_str()), 0);
    }
    std::string base_, root_;
};

// The descriptor a lookup gives is the node the container would see there,
// never one outside the tree.
TEST_F(TreeTest, OpenInTreeNeverLeavesTheTree) {
    link("usr/bin", "bin");                   // merged /usr, relative
    link("/usr/bin", "abs");                  // absolute: the tree's own /usr/bin
    link(base_ + "/outside", "escape");       // absolute host path: read inside the tree
    link("../../../outside", "usr/up");       // relative climb past the top
    link("loop2", "loop1");
    link("loop1", "loop2");
    for (const auto& dir : {root_ + "/etc", root_ + base_ + "/outside", root_ + "/outside"}) {
        std::filesystem::create_directories(dir);
    }
    for (const auto& file : {root_ + "/etc/passwd", root_ + "/usr/bin/sh", root_ + base_ + "/outside/x",
                             root_ + "/outside/x", base_ + "/outside/x"}) {
        fs::writeFile(file, file, 0644);
    }
    struct Case {
        std::string path;
        bool followLast;
        std::string want;
    } cases[] = {
        {"/etc/passwd", true, root_ + "/etc/passwd"},
        {"../../../etc/passwd", true, root_ + "/etc/passwd"},
        {"/bin/sh", true, root_ + "/usr/bin/sh"},
        {"/abs/sh", true, root_ + "/usr/bin/sh"},
        {"/escape/x", true, root_ + base_ + "/outside/x"},
        {"/usr/up/x", true, root_ + "/outside/x"},
        {"/bin", false, root_ + "/bin"},
        {"/bin", true, root_ + "/usr/bin"},
        {"/", true, root_},
        {"", true, root_},
    };
    auto tree = openTree(root_);
    for (const auto& c : cases) {
        UniqueFd fd = openInTree(tree.get(), c.path, O_PATH, c.followLast);
        ASSERT_TRUE(fd) << c.path;
        struct stat got {}, want {};
        ASSERT_EQ(::fstat(fd.get(), &got), 0);
        ASSERT_EQ(::lstat(c.want.c_str(), &want), 0) << c.want;
        EXPECT_TRUE(got.st_dev == want.st_dev && got.st_ino == want.st_ino) << c.path << " is not " << c.want;
    }
    EXPECT_FALSE(openInTree(tree.get(), "/loop1/x", O_PATH, true));
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(readTreeFile(tree.get(), "/escape/x", 1 << 10), root_ + base_ + "/outside/x");
    EXPECT_EQ(readTreeFile(tree.get(), "/missing", 1 << 10), std::nullopt);
    // A tree whose top is a link is refused: the link could lead anywhere.
    link(base_ + "/outside", "../toplink");
    EXPECT_THROW(openTree(base_ + "/toplink"), Error);
}

TEST_F(TreeTest, CopiesKeepWhatCpKeepsAndReplaceLinksAtTheTarget) {
    // Host side: a tree with a file, a link, a FIFO and a subdirectory.
    std::string src = base_ + "/src";
    std::filesystem::create_directories(src + "/sub");
    fs::writeFile(src + "/file", "data", 0640);
    ::chmod((src + "/file").c_str(), 04750);
    ASSERT_EQ(::symlink("/etc/shadow", (src + "/sub/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((src + "/sub/fifo").c_str(), 0600), 0);
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/file").c_str(), old, 0), 0);
    // Tree side: a link to the host waits at a name the copy will write.
    std::filesystem::create_directories(root_ + "/dst");
    fs::writeFile(base_ + "/outside/victim", "keep", 0644);
    link(base_ + "/outside/victim", "dst/file");

    auto tree = openTree(root_);
    CopyOptions records;
    records.recordDir = base_ + "/records";
    copyIntoTree(tree.get(), src + "/file", "/dst", records);
    EXPECT_EQ(test::fileText(base_ + "/outside/victim"), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat((root_ + "/dst/file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 04750u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(test::fileText(root_ + "/dst/file"), "data");

    copyIntoTree(tree.get(), src, "/newdir", records);  // a new name: the tree itself, not into it
    EXPECT_EQ(test::fileText(root_ + "/newdir/file"), "data");
    char target[64] = {};
    ASSERT_GT(::readlink((root_ + "/newdir/sub/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/etc/shadow");
    ASSERT_EQ(::lstat((root_ + "/newdir/sub/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Out of the tree: a link stays a link; a FIFO the tree holds stays there.
    std::string out = base_ + "/out";
    auto sub = openInTree(tree.get(), "/newdir/sub", O_PATH, false);
    copyOutOfTree(sub.get(), "sub", out, records);
    ASSERT_EQ(::lstat((out + "/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_FALSE(fs::lexists(out + "/fifo"));
    // Into an existing host directory, under the source's name.
    auto file = openInTree(tree.get(), "/dst/file", O_PATH, false);
    copyOutOfTree(file.get(), "file", out, records);
    EXPECT_EQ(test::fileText(out + "/file"), "data");
    EXPECT_THROW(copyIntoTree(tree.get(), src, "/dst/file/x", records), Error);
}

TEST_F(TreeTest, MountsBeneathReadsEscapedPoints) {
    std::string info = base_ + "/mountinfo";
    fs::writeFile(info,
                  "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                  "30 22 8:1 /vol /var/lib/zaro/containers/web/data rw - ext4 /dev/sda1 rw\n"
                  "31 22 8:1 /v2 /var/lib/zaro/containers/web/my\\040dir rw - ext4 /dev/sda1 rw\n"
                  "32 22 8:1 /v3 /var/lib/zaro/containers/web2/data rw - ext4 /dev/sda1 rw\n",
                  0644);
    EXPECT_EQ(mountsBeneath("/var/lib/zaro/containers/web", info),
              (std::vector<std::string>{"/var/lib/zaro/containers/web/data", "/var/lib/zaro/containers/web/my dir"}));
    EXPECT_TRUE(mountsBeneath("/var/lib/zaro/containers/db", info).empty());
}

// A volume at <base>/volumes/vv on the file system 0:60, whose mount at
// <base> has the root /x; with `image`, a file system (7:0) mounted at the
// volume itself, shared in peer group 12, under <base>'s mount (peer group
// 2). What other namespaces show counts unless the unmount of the volume's
// own mount takes it along, as the kernel propagates it.
TEST_F(TreeTest, MountsOfTreeFindEveryPartMountedInEveryNamespace) {
    std::string dir = base_ + "/volumes/vv";
    std::filesystem::create_directories(dir + "/sub");
    // Mount ids far above this host's own, which statx reports for the real paths.
    std::string mounts = "90001 90000 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                         "90002 90001 0:60 /x " + base_ + " rw shared:2 - tmpfs tmpfs rw\n";
    std::string image = "90003 90002 7:0 / " + dir + " rw shared:12 - ext4 /dev/loop0 rw\n";
    auto line = [](const std::string& id, const std::string& parent, const std::string& dev, const std::string& root,
                   const std::string& point, const std::string& tags = "", const std::string& super = "rw") {
        return "9000" + id + " 9000" + parent + " " + dev + " " + root + " " + point + " rw " + tags + " - " +
               (super == "rw" ? "fs src " : "overlay ov ") + super + "\n";
    };
    // Another namespace's root and <base> mounts, as `tags` give their propagation.
    auto nsBase = [&](const std::string& n, const std::string& rootTags, const std::string& baseTags) {
        return line(n + "1", n + "0", "8:1", "/", "/", rootTags) + line(n + "2", n + "1", "0:60", "/x", base_, baseTags);
    };
    // A service's namespace: a slave of this one (and shared within), holding a copy of the image.
    std::string service = nsBase("10", "shared:50 master:1", "shared:51 master:2") +
                          line("103", "102", "7:0", "/", dir, "shared:52 master:12");
    std::string overlay = "lowerdir=/a:" + dir + "/lo\\134:w,upperdir=/u,workdir=/w";
    struct Case {
        std::string name;
        bool image;
        std::string self;
        std::vector<MountTable> others;
        std::vector<std::tuple<std::string, pid_t, std::string>> want;
    } cases[] = {
        {"a directory inside bound here", false, line("9", "1", "0:60", "/x/volumes/vv/sub", "/srv"), {},
         {{"/srv", 0, ""}}},
        {"the volume bound onto itself is its own", false, line("9", "2", "0:60", "/x/volumes/vv", dir), {}, {}},
        {"a neighbour with a longer name, and the parent, are not the volume", false,
         line("7", "1", "0:60", "/x/volumes/vv2", "/a") + line("8", "1", "0:60", "/x/volumes", "/b") +
             line("9", "1", "0:61", "/x/volumes/vv", "/c"),
         {}, {}},
        {"a bind held only in another namespace", false, "",
         {{7, "sh", nsBase("10", "", "") + line("103", "101", "0:60", "/x/volumes/vv", "/held"), true}},
         {{"/held", 7, ""}}},
        {"a slave of a bind here holds the volume as the bind does", false,
         line("9", "1", "0:60", "/x/volumes/vv/sub", "/srv", "shared:9"),
         {{8, "", nsBase("10", "master:1", "master:2") + line("103", "101", "0:60", "/x/volumes/vv/sub", "/srv", "master:9"),
           true}},
         {{"/srv", 0, ""}, {"/srv", 8, ""}}},
        {"a service's copy of the image, and a chain of slaves, go with the delete; its bind of a part stays", true, "",
         {{9, "sh", service + line("104", "101", "7:0", "/sub", "/srv/data", "shared:53 master:12"), true},
          {10, "", nsBase("20", "master:50", "master:51") + line("203", "202", "7:0", "/", dir, "master:52"), true}},
         {{"/srv/data", 9, ""}}},
        {"the image held privately elsewhere, whole or in part", true, line("9", "1", "7:0", "/data", "/d"),
         {{11, "", nsBase("10", "", "") + line("103", "101", "7:0", "/", dir), true}},
         {{"/d", 0, ""}, {dir, 11, ""}}},
        {"a slave copy at another place, or under a parent that gets no unmount, stays", true, "",
         {{12, "", nsBase("10", "master:1", "master:2") + line("103", "101", "7:0", "/", "/other", "master:12"), true},
          {13, "", nsBase("10", "", "") + line("103", "102", "7:0", "/", dir, "master:12"), true}},
         {{"/other", 12, ""}, {dir, 13, ""}}},
        {"a copy with a mount on it, or locked in another user's namespace, stays", true, "",
         {{14, "", service + line("104", "103", "0:70", "/", dir + "/sub", "shared:60"), true},
          {15, "", service, false}},
         {{dir, 14, ""}, {dir, 15, ""}}},
        {"the copy at a peer of the parent here goes with it", true,
         line("7", "1", "8:1", "/", "/alt", "shared:1") + line("8", "7", "0:60", "/x", "/alt" + base_, "shared:2") +
             line("9", "8", "7:0", "/", "/alt" + dir, "shared:12"),
         {}, {}},
        {"overlays with a layer inside, through a bind of a part, or by a relative path", true,
         line("9", "1", "0:80", "/", "/merged", "", overlay) +
             line("10", "1", "0:81", "/", "/clear", "", "rw,lowerdir=/a,upperdir=" + base_ + "/volumes/vv2/u,workdir=/w"),
         {{16, "", nsBase("10", "", "") + line("103", "101", "0:60", "/x/volumes/vv/sub", "/srv") +
                       line("104", "101", "0:82", "/", "/m", "", "rw,lowerdir=/a,upperdir=/srv/up,workdir=/srv/wk") +
                       line("105", "101", "0:83", "/", "/r", "", "rw,lowerdir=lo,upperdir=/u,workdir=/w"),
           true}},
         {{"/merged", 0, dir + "/lo:w"},
          {"/srv", 16, ""},
          {"/m", 16, "/srv/up"},
          {"/m", 16, "/srv/wk"},
          {"/r", 16, "lo"}}},
    };
    for (const auto& c : cases) {
        std::string self = mounts + (c.image ? image : "") + c.self;
        std::vector<std::tuple<std::string, pid_t, std::string>> got;
        for (const auto& m : mountsOfTree(dir, self, c.others)) {
            got.emplace_back(m.point, m.pid, m.layer);
            if (m.pid == 9) {
                EXPECT_EQ(m.process, "sh") << c.name;
            }
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    EXPECT_TRUE(mountsOfTree(base_ + "/volumes/none", mounts, {}).empty());
}

// A look through the host's namespaces that runs past its limit fails: a
// tree is never taken as unused because they were too many to read.
TEST_F(TreeTest, MountsOfTreeFailPastTheirLimit) {
    std::string dir = base_ + "/volumes/vv";
    std::filesystem::create_directories(dir);
    try {
        mountsOfTree(dir, std::chrono::milliseconds(0));
        ADD_FAILURE() << "no error past the limit";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("could not all be checked within 0s (1 read)"), std::string::npos)
            << e.what();
    }
}

// The table's lines are read one at a time: a table past any whole-file cap
// is read to its end, and of a line past kMaxMountLine the start is used.
TEST_F(TreeTest, MountTablesAreReadLineByLine) {
    std::string info = base_ + "/mountinfo";
    {
        std::ofstream f(info);
        f << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n";
        std::string point = "/srv/" + std::string(4000, 'p');
        for (int i = 0; i < 4500; ++i) f << 100 + i << " 22 8:1 /data " << point << " rw - ext4 /dev/sda1 rw\n";
        f << "9 22 8:1 /data /srv/last rw - ext4 /dev/sda1 rw," << std::string(kMaxMountLine, 'o') << "\n";
        f << "10 22 8:1 /data /srv/after rw - ext4 /dev/sda1 rw\n";
    }
    ASSERT_GT(std::filesystem::file_size(info), 16u << 20);
    auto got = mountsBeneath("/srv", info);
    ASSERT_EQ(got.size(), 4502u);
    EXPECT_EQ(got[4500], "/srv/last");
    EXPECT_EQ(got[4501], "/srv/after");

    // An overlay whose options are cut cannot have its layers placed: it
    // counts. A line cut before its options cannot be read at all.
    std::string dir = base_ + "/volumes/vv";
    std::filesystem::create_directories(dir);
    std::string mounts = "90001 90000 8:1 / / rw - ext4 /dev/sda1 rw\n"
                         "90002 90001 0:60 /x " + base_ + " rw - tmpfs tmpfs rw\n";
    std::string longOverlay = "90003 90001 0:80 / /m rw - overlay ov rw,lowerdir=/a:" +
                              std::string(kMaxMountLine, 'l') + ",upperdir=" + dir + "/u,workdir=/w\n";
    auto found = mountsOfTree(dir, mounts + longOverlay, {});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].point, "/m");
    EXPECT_TRUE(found[0].optionsCut);
    std::string longPoint = "90003 90001 0:60 /x/volumes/vv /" + std::string(kMaxMountLine, 'p') + " rw - tmpfs t rw\n";
    EXPECT_THROW(mountsOfTree(dir, mounts + longPoint, {}), Error);
}

// A layer named through links counts where they lead now, in the namespace
// whose root is given; a link out of the volume, or a table whose root is
// unknown, leaves the layer where its name is.
TEST_F(TreeTest, OverlayLayersAreFollowedThroughLinks) {
    std::string dir = base_ + "/volumes/vv";
    std::filesystem::create_directories(dir + "/sub");
    std::filesystem::create_directories(base_ + "/links");
    std::filesystem::create_symlink(dir + "/sub", base_ + "/links/abs");
    std::filesystem::create_symlink("../volumes/vv", base_ + "/links/rel");
    std::filesystem::create_symlink(base_ + "/outside", base_ + "/links/out");
    std::string mounts = "90001 90000 8:1 / / rw - ext4 /dev/sda1 rw\n"
                         "90002 90001 0:60 /x " + base_ + " rw - tmpfs tmpfs rw\n";
    auto overlay = [&](const std::string& id, const std::string& point, const std::string& lower) {
        return id + " 90001 0:80 / " + point + " rw - overlay ov rw,lowerdir=" + lower + ",upperdir=/u,workdir=/w\n";
    };
    std::string self = mounts + overlay("90003", "/abs", base_ + "/links/abs") +
                       overlay("90004", "/rel", base_ + "/links/rel/sub") + overlay("90005", "/out", base_ + "/links/out");
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : mountsOfTree(dir, self, {}, "/")) got.emplace_back(m.point, m.layer);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"/abs", base_ + "/links/abs"},
                                                                      {"/rel", base_ + "/links/rel/sub"}}));
    EXPECT_TRUE(mountsOfTree(dir, self, {}).empty());
}

TEST(OverlayLayersTest, ReadsEveryLayerWithItsEscapesUndone) {
    struct Case {
        std::string options;
        std::vector<std::string> want;
    } cases[] = {
        {"rw,lowerdir=/a:/b,upperdir=/u,workdir=/w,uuid=on", {"/a", "/b", "/u", "/w"}},
        {"rw,lowerdir=/a::/data", {"/a", "/data"}},
        // "lo w,x" and "l:2", as the kernel shows them: octal for the table, backslashes for the overlay.
        {"rw,lowerdir=/lo\\040w\\134\\054x:/l\\134:2,upperdir=/u\\134:p", {"/lo w,x", "/l:2", "/u:p"}},
        {"rw,lowerdir=lo,upperdir=up,workdir=wk", {"lo", "up", "wk"}},
        {"rw,xino=off,redirect_dir=on", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(overlayLayers(c.options), c.want) << c.options;
    }
}

// Runs fn in a child process and gives its exit status: for steps that
// change process-wide state (a mount namespace, a descriptor limit).
int inChild(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int code = 99;
        try {
            code = fn();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

// A host directory bound beneath the tree is never entered: refused from the
// mount table before anything goes, and, where the table misses it (a mount
// made meanwhile), by the per-directory check, naming it.
TEST_F(TreeTest, RemoveTreeNeverCrossesAMount) {
    fs::writeFile(base_ + "/outside/precious", "data", 0644);
    std::string noMounts = base_ + "/no-mountinfo";
    fs::writeFile(noMounts, "", 0644);
    for (const std::string at : {"/mounts/data", "/rootfs/mnt/data"}) {
        std::filesystem::create_directories(root_ + "/mounts/data");
        std::filesystem::create_directories(root_ + "/rootfs/mnt/data");
        fs::writeFile(root_ + "/rootfs/etc-file", "x", 0644);
        std::string point = root_ + at;
        int code = inChild([&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 77;
            if (::mount((base_ + "/outside").c_str(), point.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
            try {
                removeTree(root_);
                return 1;
            } catch (const Error& e) {
                if (std::string(e.what()) != "mounts are inside the tree (" + point + ") — unmount them first") return 2;
            }
            if (!fs::exists(root_ + "/rootfs/etc-file")) return 3;  // refused before anything went
            try {
                removeTree(root_, noMounts);
                return 4;
            } catch (const Error& e) {
                if (std::string(e.what()).find(point) == std::string::npos) return 5;
            }
            return test::fileText(point + "/precious") == "data" ? 0 : 6;
        });
        ASSERT_NE(code, 77) << "no private mount namespace: the tests run as root, as the sandboxes need";
        EXPECT_EQ(code, 0) << at;
        EXPECT_EQ(test::fileText(base_ + "/outside/precious"), "data") << at;
    }
    removeTree(root_);
    EXPECT_FALSE(fs::lexists(root_));
}

// Links go, never followed (also the tree's own name); a tree deeper than the
// descriptors a process may hold is removed whole.
TEST_F(TreeTest, RemoveTreeRemovesLinksAndDeepTrees) {
    fs::writeFile(base_ + "/outside/kept", "kept", 0644);
    link(base_ + "/outside", "escape");
    link(base_ + "/outside/kept", "file-link");
    std::string deep = root_;
    for (int i = 0; i < 300; ++i) {
        deep += "/d";
        ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
        fs::writeFile(deep + "/f", "x", 0644);
    }
    ASSERT_EQ(::symlink(root_.c_str(), (base_ + "/tree-link").c_str()), 0);
    removeTree(base_ + "/tree-link");
    EXPECT_FALSE(fs::lexists(base_ + "/tree-link"));
    EXPECT_TRUE(fs::exists(root_ + "/usr/bin"));

    int code = inChild([&] {
        struct rlimit few {128, 128};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 77;
        removeTree(root_);
        return fs::lexists(root_) ? 1 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::fileText(base_ + "/outside/kept"), "kept");
    removeTree(root_ + "/missing/below");  // nothing there: no failure
    for (const std::string bad : {"/", ".", "..", "/tmp/.."}) EXPECT_THROW(removeTree(bad), Error) << bad;
}

// A chain of `levels` directories "d" below dir, made through descriptors
// (its path is longer than PATH_MAX); each level holds a file "f".
void makeDeepTree(const std::string& dir, int levels) {
    UniqueFd at(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(at);
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
        UniqueFd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(next);
        UniqueFd(::openat(next.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        at = std::move(next);
    }
}

// A walk and a removal of a tree far deeper than the descriptors a process
// may hold: every entry is seen once, in order, and the whole tree goes.
TEST_F(TreeTest, DeepTreesWalkAndGoOnFewDescriptors) {
    const int levels = 2000;
    makeDeepTree(root_, levels);
    int code = inChild([&] {
        struct rlimit few {256, 256};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 77;
        int dirs = 0, files = 0;
        std::size_t deepest = 0;
        fs::walk(root_, [&](const std::string& rel, const struct stat& st) {
            if (S_ISDIR(st.st_mode) && rel.starts_with("d")) ++dirs, deepest = std::max(deepest, rel.size());
            if (S_ISREG(st.st_mode)) ++files;
            return true;
        });
        if (dirs != levels || files != levels || deepest != 2 * levels - 1) return 1;
        removeTree(root_);
        return fs::lexists(root_) ? 2 : 0;
    });
    EXPECT_EQ(code, 0);
}

// The way back up checks each level it opens again: a directory moved out
// from under the walk is refused, not walked as if it still were in place.
TEST_F(TreeTest, WalkRefusesALevelMovedAway) {
    std::string top = root_ + "/t";
    std::filesystem::create_directories(top);
    makeDeepTree(top, 60);
    std::string error;
    try {
        fs::walk(top, [&](const std::string& rel, const struct stat&) {
            // At the deepest level, the second one is moved out of the walked tree.
            if (rel.size() == 2 * 60 - 1 + 2) std::filesystem::rename(top + "/d/d", base_ + "/outside/moved");
            return true;
        });
    } catch (const Error& e) {
        error = e.what();
    }
    EXPECT_EQ(error, top + "/d/d: moved while its tree was walked");
}

// What a killed create left is cleared once its lock is free, never while a
// create (or the program it started) still holds it; a tree is only ever
// moved in whole and never over another.
TEST_F(TreeTest, CreationsLeaveWholeTreesOrNothing) {
    const std::string stale = base_ + "/.web.create";
    std::filesystem::create_directories(stale + "/half");
    {
        TreeCreation c(base_, "web", treeTestName);
        EXPECT_EQ(c.staging(), stale);
        EXPECT_FALSE(fs::lexists(stale));
        std::filesystem::create_directories(c.staging() + "/bin");
        // A live create's directory stays; its dot name is never a tree's.
        clearDeadCreations(base_, treeTestName);
        EXPECT_TRUE(fs::isDir(c.staging() + "/bin"));
        EXPECT_TRUE(c.publish());
        EXPECT_TRUE(fs::isDir(base_ + "/web/bin"));
    }
    EXPECT_TRUE(fs::isDir(base_ + "/web/bin"));

    {
        TreeCreation again(base_, "web", treeTestName);
        std::filesystem::create_directories(again.staging() + "/other");
        EXPECT_FALSE(again.publish());  // web is there: nothing moves
        EXPECT_FALSE(fs::lexists(base_ + "/web/other"));
    }
    EXPECT_FALSE(fs::lexists(stale));  // a failed create removes its own

    std::filesystem::create_directories(base_ + "/.db.create/usr");
    std::filesystem::create_directories(base_ + "/.x..y.create");  // no name by the caller's rule: not ours
    clearDeadCreations(base_, treeTestName);
    EXPECT_FALSE(fs::lexists(base_ + "/.db.create"));
    EXPECT_TRUE(fs::lexists(base_ + "/.x..y.create"));
}

// A delete takes the name's lock file away while it holds it: a locker
// that waited on the removed file takes the new one, so the name never has
// two holders; a create that made nothing leaves no lock file either.
TEST_F(TreeTest, NameLockFilesGoWithTheirNames) {
    const std::string lockPath = base_ + "/.web.lock";
    UniqueFd held = lockTreeName(base_, "web", treeTestName);
    UniqueFd waited;
    std::thread waiter([&] { waited = lockTreeName(base_, "web", treeTestName); });
    // The waiter opens the file that is about to go, then blocks on it.
    for (int i = 0; i < 200; ++i) {
        bool open = false;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            auto target = std::filesystem::read_symlink(e.path(), ec);
            if (!ec && target == lockPath && e.path().filename() != std::to_string(held.get())) open = true;
        }
        if (open) break;
        ::usleep(5000);
    }
    dropTreeNameLock(base_, "web", held);
    EXPECT_FALSE(held);
    waiter.join();
    ASSERT_TRUE(waited);
    struct stat mine {}, there {};
    ASSERT_EQ(::fstat(waited.get(), &mine), 0);
    ASSERT_EQ(::lstat(lockPath.c_str(), &there), 0);
    EXPECT_EQ(mine.st_ino, there.st_ino);
    EXPECT_FALSE(tryLockFile(lockPath));  // still held, by the waiter alone
    dropTreeNameLock(base_, "web", waited);
    EXPECT_FALSE(fs::lexists(lockPath));

    { TreeCreation failed(base_, "db", treeTestName); }
    EXPECT_FALSE(fs::lexists(base_ + "/.db.lock"));
}

// A bounded wait says once what it waits for and ends at its deadline
// while the name stays held; a free name is taken without a word.
TEST_F(TreeTest, BoundedNameLockWaitsSayWhyAndEnd) {
    int told = 0;
    TreeLockWait wait;
    wait.onWait = [&] { ++told; };
    wait.waitingFor = "another command on web";
    wait.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    UniqueFd held = lockTreeName(base_, "web", treeTestName);
    try {
        lockTreeName(base_, "web", treeTestName, wait);
        ADD_FAILURE() << "a held name was taken";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "timed out waiting for another command on web");
    }
    EXPECT_EQ(told, 1);
    dropTreeNameLock(base_, "web", held);
    told = 0;
    wait.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    UniqueFd taken = lockTreeName(base_, "web", treeTestName, wait);
    EXPECT_TRUE(taken);
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace zaro::fs
