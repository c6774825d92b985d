#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/io_uring.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>

#include "backend/proot.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "files.h"

namespace zaro::backend {
namespace {

TEST(Proot, DebootstrapPlans) {
    struct Case {
        std::string image, suite, mirror;
    };
    const std::string ubuntu = "http://archive.ubuntu.com/ubuntu", debian = "http://deb.debian.org/debian";
    for (const auto& c : std::vector<Case>{
             {"ubuntu", "noble", ubuntu},
             {"debian", "bookworm", debian},
             {"jammy", "jammy", ubuntu},
             {"bookworm", "bookworm", debian},
             {"ubuntu:22.04", "22.04", ubuntu},
             {"Debian:bullseye", "bullseye", debian},
             {"debian:focal", "focal", ubuntu},
             // A registry-style path names the distribution by its last part.
             {"library/ubuntu", "noble", ubuntu},
             {"library/ubuntu:jammy", "jammy", ubuntu},
             {"library/buster", "buster", debian},
         }) {
        SCOPED_TRACE(c.image);
        EXPECT_TRUE(proot::isDebootstrapImage(c.image));
        auto plan = proot::debootstrapPlan(c.image);
        EXPECT_EQ(plan.suite, c.suite);
        EXPECT_EQ(plan.mirror, c.mirror);
    }
    for (const char* image : {"alpine", "ubuntu-custom", "debianx:12", "library/alpine:ubuntu"}) {
        EXPECT_FALSE(proot::isDebootstrapImage(image)) << image;
    }
    // Whatever follows the colon reaches debootstrap as its suite word.
    for (const char* image : {"debian:--no-check-gpg", "ubuntu:a b", "debian:x/../y"}) {
        EXPECT_THROW(proot::debootstrapPlan(image), Error) << image;
    }
}

TEST(Proot, KernelReleaseIsRaisedOnlyOnOlderKernels) {
    struct Case {
        const char* release;
        bool older;
    };
    for (const auto& c : std::vector<Case>{{"4.19.0-21-amd64", true}, {"5.10.0", true}, {"5.14.21", true},
                                           {"5.15.0", false}, {"5.15", false}, {"6.1.0-13-amd64", false},
                                           {"6.18.44-fc-v1607", false}, {"10.0", false}, {"", false}}) {
        EXPECT_EQ(proot::olderKernel(c.release, 5, 15), c.older) << c.release;
    }
    auto args = proot::fixedArgs("/r");
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 5),
              (std::vector<std::string>{"-r", "/r", "-0", "-w", "/"}));
    // Never the host's /dev as a whole: its block devices would be the guest's.
    EXPECT_EQ(std::find(args.begin(), args.end(), "/dev"), args.end());
    EXPECT_EQ(std::vector<std::string>(args.end() - 6, args.end()),
              (std::vector<std::string>{"-b", "/proc", "-b", "/sys", "-b", "/dev/urandom:/dev/random"}));
}

// The tail read from the end must give exactly what splitting the whole
// text at line feeds and keeping the last pieces gives, across the edges of
// the blocks it reads.
TEST(Proot, TailFromTheEndMatchesSplitting) {
    auto reference = [](const std::string& text, int64_t n) {
        auto pieces = text::split(text, "\n");
        size_t from = pieces.size() > static_cast<size_t>(n) ? pieces.size() - static_cast<size_t>(n) : 0;
        return text::join(std::vector<std::string>(pieces.begin() + static_cast<long>(from), pieces.end()), "\n");
    };
    std::mt19937 rng(7);
    std::vector<std::string> texts = {"", "\n", "\n\n\n", "one", "one\n", "a\nb", "a\nb\n",
                                      std::string(70000, 'x'), std::string(65535, 'y') + "\n" + "z\n"};
    for (int i = 0; i < 6; ++i) {
        std::string t;
        size_t size = 1000 + rng() % 200000;
        while (t.size() < size) t += rng() % 9 == 0 ? std::string(rng() % 70000, 'l') + "\n" : "line " + std::to_string(rng()) + "\n";
        if (i % 2) t.pop_back();
        texts.push_back(t);
    }
    char path[] = "/tmp/zaro-tail-XXXXXX";
    int raw = ::mkstemp(path);
    ASSERT_GE(raw, 0);
    UniqueFd fd(raw);
    ::unlink(path);
    for (const auto& t : texts) {
        ASSERT_EQ(::ftruncate(fd.get(), 0), 0);
        ASSERT_EQ(::pwrite(fd.get(), t.data(), t.size(), 0), static_cast<ssize_t>(t.size()));
        for (int64_t n : {1, 2, 3, 5, 100, 100000}) {
            ASSERT_EQ(proot::tailLines(fd.get(), n), reference(t, n)) << "size " << t.size() << " n " << n;
        }
    }
}

TEST(Proot, RecordsRoundTripWithTheirKeys) {
    ProotState s;
    s.Name = "web";
    s.Status = "running";
    s.PID = 4242;
    s.CreatedAt = time::parseRFC3339("2026-12-14T10:00:00.5+01:00");
    std::string text = proot::encodeState(s);
    EXPECT_EQ(text,
              "{\n  \"name\": \"web\",\n  \"status\": \"running\",\n  \"pid\": 4242,\n"
              "  \"created_at\": \"2026-12-14T10:00:00.5+01:00\",\n  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
              "  \"stopped_at\": \"0001-01-01T00:00:00Z\"\n}");
    auto back = proot::decodeState(text);
    EXPECT_EQ(back.PID, 4242);
    EXPECT_EQ(back.CreatedAt, s.CreatedAt);
    EXPECT_TRUE(back.StartedAt.isZero());
    for (const char* bad : {"[]", "{\"pid\":\"12\"}", "{\"pid\":1.5}", "{\"started_at\":\"yesterday\"}", "{"}) {
        EXPECT_THROW(proot::decodeState(bad), Error) << bad;
    }

    ProotConfig c;
    c.Name = "web";
    c.RootFS = "/d/containers/web/rootfs";
    c.Ports = {{8080, 80, "tcp"}};
    c.Volumes = {{"/srv/data", "/data", true}};
    EXPECT_EQ(proot::encodeConfig(c),
              "name: web\nrootfs: /d/containers/web/rootfs\nports:\n    - hostport: 8080\n      containerport: 80\n"
              "      protocol: tcp\nvolumes:\n    - hostpath: /srv/data\n      containerpath: /data\n"
              "      readonly: true\n");
    auto cb = proot::decodeConfig(proot::encodeConfig(c));
    EXPECT_EQ(cb.Ports.at(0).HostPort, 8080);
    EXPECT_EQ(cb.Volumes.at(0).ContainerPath, "/data");
    EXPECT_TRUE(cb.Volumes.at(0).ReadOnly);
    EXPECT_THROW(proot::decodeConfig("name: web\nports: 80\n"), Error);
    EXPECT_THROW(proot::decodeConfig("cpu: lots\n"), Error);
}

// A recorded pid counts only while it is the container's own process: one
// that started when the record says. The environment never identifies it
// (any process can carry CONTAINER_NAME=web).
TEST(Proot, ProcessAliveKnowsItsOwnProcess) {
    int pid = exec::StartDetached("/bin/sleep", {"30"}, {"CONTAINER_NAME=web"}, 2);
    time::Time started = time::now();
    for (int i = 0; i < 100 && !proot::processAlive(pid, started); ++i) ::usleep(10000);
    const struct {
        const char* what;
        int64_t pid;
        time::Time startedAt;
        bool want;
    } cases[] = {
        {"its start time", pid, started, true},
        {"no start time, whatever its environment", pid, {}, false},
        {"another start time", pid, time::add(started, -std::chrono::hours(1)), false},
        {"pid 0", 0, started, false},
        {"pid -1", -1, started, false},
    };
    for (const auto& c : cases) EXPECT_EQ(proot::processAlive(c.pid, c.startedAt), c.want) << c.what;
    ::kill(pid, SIGKILL);
    // Dead but not reaped yet: a zombie is no live container.
    for (int i = 0; i < 100 && proot::processAlive(pid, started); ++i) ::usleep(10000);
    EXPECT_FALSE(proot::processAlive(pid, started));
    ::waitpid(pid, nullptr, 0);
}

// The guest's filter answers every call that names a path proot does not
// translate, and the io_uring calls, with ENOSYS, and an ioctl that puts
// input into a terminal with EPERM; their neighbours get the kernel's own
// answer.
TEST(Proot, GuestSeccompRefusesUntranslatedCallsOnly) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(10);
        if (::syscall(SYS_seccomp, 1 /* SECCOMP_SET_MODE_FILTER */, 0, proot::guestSeccomp()) != 0) ::_exit(11);
        io_uring_params params {};
        int step = 20;
        for (long nr : {long(__NR_io_uring_setup), long(__NR_io_uring_enter), long(__NR_io_uring_register),
                        long(__NR_openat2), long(__NR_faccessat2), 452L /* fchmodat2 */, long(__NR_statx),
                        long(__NR_name_to_handle_at), long(__NR_open_by_handle_at), long(__NR_execveat)}) {
            errno = 0;
            if (::syscall(nr, -1, &params, 0, 0, 0, 0) != -1 || errno != ENOSYS) ::_exit(step);
            ++step;
        }
#if defined(__x86_64__)
        // x32's numbers: refused whatever the kernel would say.
        errno = 0;
        if (::syscall(0x40000000L | __NR_getpid) != -1 || errno != ENOSYS) ::_exit(40);
#endif
        // No input pushed into a terminal, whatever the command's upper bits; other ioctls as the kernel answers.
        step = 50;
        for (unsigned long cmd : {0UL + TIOCSTI, 0UL + TIOCLINUX, TIOCSTI | (1UL << 32)}) {
            errno = 0;
            if (::syscall(__NR_ioctl, -1, cmd, nullptr) != -1 || errno != EPERM) ::_exit(step);
            ++step;
        }
        errno = 0;
        if (::syscall(__NR_ioctl, -1, 0UL + TCGETS, nullptr) != -1 || errno != EBADF) ::_exit(step);
        // pidfd_send_signal and open_tree, just below and above io_uring's: the kernel's own answer.
        errno = 0;
        if (::syscall(__NR_pidfd_send_signal, -1, 0, nullptr, 0) != -1 || errno != EBADF) ::_exit(30);
        errno = 0;
        if (::syscall(__NR_open_tree, -1, "", 0) != -1 || errno == ENOSYS) ::_exit(31);
        errno = 0;
        if (::syscall(__NR_openat, AT_FDCWD, "/", O_RDONLY | O_DIRECTORY) < 0) ::_exit(32);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// What a confined guest needs bound in to run a dynamic proot: its ELF
// interpreter first, then each library once, by the name it is loaded by.
TEST(Proot, RuntimeOfADynamicProgram) {
    auto files = proot::prootRuntime("/bin/true");
    ASSERT_GE(files.size(), 2u);
    EXPECT_TRUE(files.front().find("/ld-linux") != std::string::npos) << files.front();
    auto libc = [](const std::string& f) { return text::endsWith(f, "/libc.so.6"); };
    EXPECT_EQ(std::count_if(files.begin(), files.end(), libc), 1);
    std::set<std::string> once(files.begin(), files.end());
    EXPECT_EQ(once.size(), files.size());
    for (const auto& f : files) EXPECT_TRUE(text::startsWith(f, "/")) << f;
    EXPECT_THROW(proot::prootRuntime("/proc/version"), Error);
    EXPECT_THROW(proot::prootRuntime("/nonexistent/proot"), Error);
}

// Guest ids from a range of three, so that it runs out.
class GuestIdList : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-guest-ids-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    proot::GuestIds ids() {
        return proot::GuestIds(
            dir_, [this](const std::string& name) { return gone_.count(name) > 0; }, [this] { return records_; },
            [this] { return inUse_; }, proot::kGuestIdFirst, 3);
    }
    std::string dir_;
    std::set<std::string> gone_;
    std::map<std::string, uint32_t> records_;
    std::set<uint32_t> inUse_;
};

TEST_F(GuestIdList, AllocatesTheLowestFreeIdAndRefusesWhenAllAreOut) {
    constexpr uint32_t first = proot::kGuestIdFirst;
    auto list = ids();
    EXPECT_EQ(list.allocate("a"), first);
    EXPECT_EQ(list.allocate("b"), first + 1);
    EXPECT_EQ(list.allocate("c"), first + 2);
    // A name that holds one (a create killed before recording it) gets it again.
    EXPECT_EQ(list.allocate("b"), first + 1);
    try {
        list.allocate("d");
        FAIL() << "a fourth id from a range of three";
    } catch (const Error& e) {
        EXPECT_TRUE(text::startsWith(e.what(), "no free guest id: all 3 ids from 1879048192 are in use")) << e.what();
    }
    list.release("b");
    EXPECT_EQ(list.allocate("d"), first + 1);
    // Written only by its owner, where it lists what it gave out.
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/guest-ids").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::fileText(dir_ + "/guest-ids"), "1879048192 a\n1879048193 d\n1879048194 c\n");
}

TEST_F(GuestIdList, TakesBackTheIdsOfGoneContainersOnlyWhenAllAreOut) {
    constexpr uint32_t first = proot::kGuestIdFirst;
    auto list = ids();
    for (const char* n : {"a", "b", "c"}) list.allocate(n);
    gone_ = {"b"};
    EXPECT_EQ(list.allocate("d"), first + 1);
    EXPECT_EQ(list.entries(), (std::map<uint32_t, std::string>{{first, "a"}, {first + 1, "d"}, {first + 2, "c"}}));
    gone_ = {};
    EXPECT_THROW(list.allocate("e"), Error);
}

// No id is given out while a process runs with it: not a free one, not one
// of a gone container, not the one a name held before.
TEST_F(GuestIdList, NoIdGoesOutWhileAProcessRunsWithIt) {
    constexpr uint32_t first = proot::kGuestIdFirst;
    auto list = ids();
    EXPECT_EQ(list.allocate("a"), first);
    inUse_ = {first + 1};
    EXPECT_EQ(list.allocate("b"), first + 2);
    EXPECT_THROW(list.allocate("c"), Error);
    // The name's old id still runs (a process left from its last container).
    inUse_ = {first};
    list.release("b");
    EXPECT_EQ(list.allocate("a"), first + 1);
    EXPECT_EQ(list.entries(), (std::map<uint32_t, std::string>{{first + 1, "a"}}));
    // Every id out, one of a gone container that still runs: none to take.
    inUse_ = {};
    EXPECT_EQ(list.allocate("b"), first);
    EXPECT_EQ(list.allocate("c"), first + 2);
    gone_ = {"c"};
    inUse_ = {first + 2};
    EXPECT_THROW(list.allocate("d"), Error);
}

// A list missing or not read as one is rebuilt from the containers'
// records, which are the truth: no id a record names goes out again, and a
// give-back or a claim still works.
TEST_F(GuestIdList, AMissingOrDamagedListIsRebuiltFromTheRecords) {
    constexpr uint32_t first = proot::kGuestIdFirst;
    records_ = {{"a", first}, {"c", first + 2}};
    for (const char* bad : {"", "12 a\n", "1879048192 a\n1879048192 b\n", "1879048192\n", "1879048195 a\n",
                            "1879048192 ../x\n"}) {
        std::string path = dir_ + "/guest-ids";
        auto damage = [&] {
            if (*bad) fs::writeFile(path, bad, 0600);
            else ::unlink(path.c_str());
        };
        damage();
        EXPECT_EQ(ids().allocate("z"), first + 1) << bad;
        EXPECT_EQ(test::fileText(path), "1879048192 a\n1879048193 z\n1879048194 c\n") << bad;
        damage();
        EXPECT_NO_THROW(ids().release("a")) << bad;
        EXPECT_EQ(test::fileText(path), "1879048194 c\n") << bad;
    }
    // Two records naming one id: the first name keeps it, the other is refused.
    records_ = {{"a", first}, {"b", first}};
    ::unlink((dir_ + "/guest-ids").c_str());
    EXPECT_TRUE(ids().claim("a", first));
    EXPECT_FALSE(ids().claim("b", first));
    EXPECT_TRUE(ids().claim("b", first + 1));
    EXPECT_EQ(ids().entries(), (std::map<uint32_t, std::string>{{first, "a"}, {first + 1, "b"}}));
}

class ProotTree : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-proot-XXXXXX";
        base_ = ::mkdtemp(tmpl);
        b_.Init(base_ + "/data");
    }
    void TearDown() override { std::filesystem::remove_all(base_); }
    std::string rootfs(const std::string& name) { return base_ + "/data/containers/" + name + "/rootfs"; }
    // The data directory's list of guest ids, id → container. Which ids a
    // create takes depends on the guests running on the host (tests beside
    // these start some), so the tests here read what was given out; the
    // choice of the lowest free id is GuestIdList's.
    std::map<uint32_t, std::string> listedIds() {
        return proot::GuestIds(
                   base_ + "/data", [](const std::string&) { return false; },
                   [] { return std::map<std::string, uint32_t>{}; }, [] { return std::set<uint32_t>{}; })
            .entries();
    }
    std::string base_;
    ProotBackend b_;
};

TEST_F(ProotTree, InitMakesTheDataDirectories) {
    EXPECT_FALSE(fs::lexists(base_ + "/data/tmp"));  // no scratch space shared by every guest
    for (const char* sub : {"containers", "images"}) EXPECT_TRUE(fs::isDir(base_ + "/data/" + sub)) << sub;
    ProotBackend fresh;
    EXPECT_THROW(fresh.List(), Error);  // no data directory: nothing is resolved against the working directory
}

TEST_F(ProotTree, ImagesResolveInsideTheImageDirectory) {
    std::string images = base_ + "/data/images";
    fs::mkdirAll(images + "/library_ubuntu_22.04", 0755);
    fs::mkdirAll(images + "/ubuntu_22.04", 0755);
    fs::mkdirAll(base_ + "/outside", 0755);
    ASSERT_EQ(::symlink((base_ + "/outside").c_str(), (images + "/out").c_str()), 0);
    EXPECT_EQ(b_.resolveImage("ubuntu:22.04"), images + "/ubuntu_22.04");
    EXPECT_EQ(b_.resolveImage("library/ubuntu:22.04"), images + "/library_ubuntu_22.04");
    EXPECT_EQ(b_.resolveImage("alpine"), "");
    for (const char* bad : {"..", "../outside", "a/../../outside", "out"}) {
        EXPECT_THROW(b_.resolveImage(bad), Error) << bad;
    }
}

TEST_F(ProotTree, EntrypointIsLookedUpInsideTheTree) {
    b_.Create({.Name = "web", .Image = "alpine"});
    std::string root = rootfs("web");
    ProotConfig config;
    EXPECT_EQ(proot::detectEntrypoint(root, config).program, "/bin/sh");
    // A link to a host path is read inside the tree, where nothing is.
    ASSERT_EQ(::symlink("/bin/sh", (root + "/init").c_str()), 0);
    EXPECT_EQ(proot::detectEntrypoint(root, config).program, "/bin/sh");
    fs::mkdirAll(root + "/usr/sbin", 0755);
    fs::writeFile(root + "/usr/sbin/nginx", "", 0755);
    EXPECT_EQ(proot::detectEntrypoint(root, config).args, (std::vector<std::string>{"-g", "daemon off; master_process off;"}));
    config.Ports = {{8080, 80, "tcp"}};
    auto e = proot::detectEntrypoint(root, config);
    EXPECT_EQ(e.program, "/bin/sh");
    ASSERT_EQ(e.args.size(), 2u);
    EXPECT_EQ(e.args[1],
              "sed -i 's/listen[[:space:]]*80;/listen 8080;/g' /etc/nginx/conf.d/default.conf 2>/dev/null; "
              "sed -i 's/listen[[:space:]]*80;/listen 8080;/g' /etc/nginx/nginx.conf 2>/dev/null; "
              "exec /usr/sbin/nginx -g 'daemon off; master_process off;'");
    fs::writeFile(root + "/bin/sh", "", 0755);  // the link's target now exists in the tree
    EXPECT_EQ(proot::detectEntrypoint(root, config).program, "/init");
}

// A create that fails half-way leaves nothing under the name, so the next
// one is no "already exists".
TEST_F(ProotTree, FailedCreateLeavesNothing) {
    for (int i = 0; i < 2; ++i) {
        try {
            b_.Create({.Name = "web", .RootFS = base_ + "/missing"});
            FAIL() << "created from a missing tree";
        } catch (const Error& e) {
            EXPECT_TRUE(text::startsWith(e.what(), "create: rootfs path \"" + base_ + "/missing\" not found")) << e.what();
        }
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(base_ + "/data/containers")) {
        if (e.is_directory()) left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << text::join(left, ", ");
    fs::mkdirAll(base_ + "/tree/etc", 0755);
    b_.Create({.Name = "web", .RootFS = base_ + "/tree"});
    EXPECT_TRUE(fs::isDir(rootfs("web") + "/etc"));
    EXPECT_EQ(b_.readConfig("web").RootFS, rootfs("web"));
    // The failed ones gave their guest ids back.
    if (exec::IsRoot()) {
        EXPECT_EQ(listedIds(), (std::map<uint32_t, std::string>{{b_.readConfig("web").UID, "web"}}));
    }
}

TEST_F(ProotTree, CreateStopAndDeleteWithoutAProcess) {
    b_.Create({.Name = "web"});
    EXPECT_THROW(b_.Create({.Name = "web"}), Error);
    auto s = b_.readState("web");
    EXPECT_EQ(s.Status, "created");
    b_.Stop("web");  // a created container: nothing changes
    EXPECT_EQ(b_.readState("web").Status, "created");
    auto list = b_.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].OS, "-");
    EXPECT_EQ(b_.Logs("web", {}), "[No logs available]");
    // A log is shown from its end: without a tail the last 100 pieces (as
    // the journal's 100 lines; the text's final line feed ends the last
    // line and leaves an empty piece), and never more than the byte ceiling.
    {
        std::string log;
        for (int i = 1; i <= 250; ++i) log += "line " + std::to_string(i) + "\n";
        fs::writeFileAtomic(base_ + "/data/containers/web/logs/current.log", log, 0644);
        std::string shown = b_.Logs("web", {});
        EXPECT_TRUE(text::startsWith(shown, "line 152\n")) << shown.substr(0, 20);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 99);
        EXPECT_EQ(b_.Logs("web", {.Tail = 2}), "line 250\n");
        UniqueFd fd(::open((base_ + "/data/containers/web/logs/current.log").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(proot::tailLines(fd.get(), 1000, 20), "line 249\nline 250\n");
    }

    ::unlink((base_ + "/data/containers/web/state.json").c_str());
    try {
        b_.Delete("web", false);
        FAIL() << "deleted without a state record";
    } catch (const Error& e) {
        EXPECT_TRUE(text::startsWith(e.what(), "delete: cannot read state for \"web\" (use --force): ")) << e.what();
    }
    b_.Delete("web", true);
    EXPECT_FALSE(fs::lexists(base_ + "/data/containers/web"));
    try {
        b_.Delete("web", false);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "container \"web\" not found");
    }
}

// Each container's guest is a user of its own, recorded with it: its tree
// is that user's with no set-id bit left, whoever owned the tree's top, and
// its directory is passable by that user's group alone. A delete gives the
// ids back.
TEST_F(ProotTree, EachContainerGetsAGuestUserOfItsOwn) {
    ASSERT_TRUE(exec::IsRoot()) << "handing a tree to a guest user needs root, as the tests run";
    std::string tree = base_ + "/tree";
    fs::mkdirAll(tree + "/bin", 0755);
    fs::writeFile(tree + "/bin/suid", "", 0755);
    fs::writeFile(tree + "/bin/sgid", "", 0644);
    ASSERT_EQ(::chmod((tree + "/bin/suid").c_str(), 04755), 0);
    ASSERT_EQ(::chmod((tree + "/bin/sgid").c_str(), 02644), 0);  // no group execute: chown keeps it
    ASSERT_EQ(::chown(tree.c_str(), 65534, 65534), 0);
    b_.Create({.Name = "a", .RootFS = tree});
    b_.Create({.Name = "b", .RootFS = tree});
    auto a = b_.readConfig("a");
    auto b = b_.readConfig("b");
    EXPECT_EQ(a.GID, a.UID);
    EXPECT_EQ(b.GID, b.UID);
    EXPECT_TRUE(proot::isGuestId(a.UID) && proot::isGuestId(b.UID)) << a.UID << " " << b.UID;
    EXPECT_EQ(listedIds(), (std::map<uint32_t, std::string>{{a.UID, "a"}, {b.UID, "b"}}));  // two ids
    const struct {
        std::string path;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } want[] = {
        {base_ + "/data/containers/a", 0, a.GID, 0710},
        {rootfs("a"), a.UID, a.GID, 0755},
        {rootfs("a") + "/bin/suid", a.UID, a.GID, 0755},
        {rootfs("a") + "/bin/sgid", a.UID, a.GID, 0644},
        {base_ + "/data/containers/b", 0, b.GID, 0710},
        {rootfs("b") + "/bin/suid", b.UID, b.GID, 0755},
    };
    for (const auto& w : want) {
        struct stat st {};
        ASSERT_EQ(::lstat(w.path.c_str(), &st), 0) << w.path;
        EXPECT_EQ(st.st_uid, w.uid) << w.path;
        EXPECT_EQ(st.st_gid, w.gid) << w.path;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
    b_.Delete("a", false);
    EXPECT_EQ(listedIds(), (std::map<uint32_t, std::string>{{b.UID, "b"}}));  // a's id given back
    b_.Create({.Name = "c"});
    EXPECT_EQ(listedIds(), (std::map<uint32_t, std::string>{{b.UID, "b"}, {b_.readConfig("c").UID, "c"}}));
    // A record naming an id outside the range is refused, never run as.
    for (const char* bad : {"uid: 65534\ngid: 65534\n", "uid: 1879048192\n"}) {
        EXPECT_THROW(proot::decodeConfig(std::string("name: x\n") + bad), Error) << bad;
    }
}

}  // namespace
}  // namespace zaro::backend
