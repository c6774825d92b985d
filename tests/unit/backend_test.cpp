#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "backend/backend.h"
#include "backend/rootpath.h"
#include "backend/systemd.h"
#include "base/error.h"
#include "base/fs.h"

namespace zaro::backend {
namespace {

class FakeBackend : public SystemdBackend {
public:
    FakeBackend(std::string name, bool available) : name_(std::move(name)), available_(available) {}
    bool Available() override { return available_; }
    std::string Name() const override { return name_; }

private:
    std::string name_;
    bool available_;
};

// The registry is process-wide, so one test walks it through its states.
TEST(Registry, DetectAndLookup) {
    EXPECT_EQ(DetectBackend(), nullptr);
    EXPECT_THROW(GetBackend("systemd"), Error);

    bool firstAvailable = false, secondAvailable = false;
    Register("first", [&] { return std::make_unique<FakeBackend>("first", firstAvailable); });
    Register("second", [&] { return std::make_unique<FakeBackend>("second", secondAvailable); });

    EXPECT_EQ(DetectBackend()->Name(), "first");  // nothing available: the first registered
    secondAvailable = true;
    EXPECT_EQ(DetectBackend()->Name(), "second");
    firstAvailable = true;
    EXPECT_EQ(DetectBackend()->Name(), "first");

    secondAvailable = false;
    EXPECT_EQ(GetBackend("second")->Name(), "second");  // no availability check
    try {
        GetBackend("docker");
        FAIL() << "unknown backend accepted";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "unknown backend: \"docker\" (available: [first second])");
    }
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

TEST_F(TreeTest, ResolveInRootNeverLeavesTheTree) {
    link("usr/bin", "bin");                   // merged /usr, relative
    link("/usr/bin", "abs");                  // absolute: the tree's own /usr/bin
    link(base_ + "/outside", "escape");       // absolute host path: read inside the tree
    link("../../../outside", "usr/up");       // relative climb past the top
    link("loop2", "loop1");
    link("loop1", "loop2");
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
    };
    for (const auto& c : cases) EXPECT_EQ(resolveInRoot(root_, c.path, c.followLast), c.want) << c.path;
    EXPECT_THROW(resolveInRoot(root_, "/loop1/x", true), Error);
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

TEST(SystemdBackend, FilesAndNames) {
    // Byte for byte: every container's unit, %i filled in by the service manager.
    EXPECT_EQ(SystemdBackend::unitText(),
              "[Unit]\n"
              "Description=Zaro Container: %i\n"
              "After=network.target\n"
              "\n"
              "[Service]\n"
              "Type=simple\n"
              "ExecStart=/usr/bin/systemd-nspawn --quiet --keep-unit --as-pid2 --machine=%i "
              "--directory=/var/lib/zaro/containers/%i --network-bridge=zarobr0 -- sleep infinity\n"
              "KillMode=mixed\n"
              "Restart=on-failure\n"
              "\n"
              "[Install]\n"
              "WantedBy=machines.target\n");
    EXPECT_EQ(SystemdBackend::unitText().size(), 312u);
    EXPECT_EQ(SystemdBackend::UnitFilePath("web"), "/etc/systemd/system/zaro-container@web.service");
    EXPECT_EQ(SystemdBackend::nspawnFilePath("web"), "/etc/systemd/nspawn/web.nspawn");
    EXPECT_EQ(SystemdBackend::nspawnText(""), "[Exec]\nBoot=no\n\n[Network]\nBridge=zarobr0\n");
    EXPECT_EQ(SystemdBackend::nspawnText("2G"),
              "[Exec]\nBoot=no\n\n[Network]\nBridge=zarobr0\n\n[ResourceControl]\nMemoryMax=2G\n");
    EXPECT_THROW(SystemdBackend::nspawnText("1G\n[Exec]\nBoot=yes"), Error);

    SystemdBackend b;
    EXPECT_EQ(b.ContainerDir("web"), "/var/lib/zaro/containers/web");
    EXPECT_THROW(b.ContainerDir(".."), Error);
    EXPECT_THROW(b.ContainerDir("../../etc"), Error);
    b.Init("/srv/z");
    EXPECT_EQ(b.ContainerDir("web"), "/srv/z/containers/web");
}

TEST(SystemdBackend, CreateRefusesBadInputBeforeOutput) {
    std::ostringstream out, err;
    SystemdBackend b(out, err);
    CreateOptions bad;
    bad.Name = "../x";
    EXPECT_THROW(b.Create(bad), Error);
    CreateOptions mem;
    mem.Name = "web";
    mem.Memory = "1G\nBoot=yes";
    EXPECT_THROW(b.Create(mem), Error);
    EXPECT_EQ(out.str(), "");
}

TEST(SystemdBackend, CreateNamesTheImagePlacesItChecked) {
    char tmpl[] = "/tmp/zaro-backend-XXXXXX";
    std::string data = ::mkdtemp(tmpl);
    std::ostringstream out, err;
    SystemdBackend b(out, err);
    b.Init(data);
    struct Case {
        std::string image, want;
    } cases[] = {
        {"ubuntu:24.04", "image resolution failed: image \"ubuntu:24.04\" not found (checked " + data +
                             "/images/ubuntu:24.04, " + data + "/images/ubuntu_24.04)"},
        // An absolute name that is no directory is looked up in the store too.
        {"/nonexistent/img", "image resolution failed: image \"/nonexistent/img\" not found (checked " + data +
                                 "/images/nonexistent/img, " + data + "/images/nonexistent/img)"},
        {"../../etc", "image resolution failed: invalid image reference \"../../etc\": resolves outside " + data +
                          "/images"},
    };
    for (const auto& c : cases) {
        CreateOptions opts;
        opts.Name = "web";
        opts.Image = c.image;
        try {
            b.Create(opts);
            ADD_FAILURE() << c.image;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.want);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(data + "/containers/web"));
    std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace zaro::backend
