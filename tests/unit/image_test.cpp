/*
 * Checks the image code against fixed expectations: text and path rules with tables of inputs, and
 * file system behaviour on real temporary trees. The pure cases compare a returned string, list or
 * map entry with a literal, and bad input is expected to raise Error. The store and walk cases
 * each build a fresh directory under /tmp, plant files and symlinks in it, query it and then
 * remove it. The last case starts real shell processes and searches /proc to see whether their
 * descendants are gone. No state is shared between cases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fs.h"
#include "base/size.h"
#include "image/store.h"
#include "image/tools.h"

namespace zaro::image {
namespace {

// Units step by 1024 and the unit is picked before rounding, so 1048575 is still KB and prints as
// 1024.0 KB. GB is the largest unit, which is why 5 << 40 gives 5120.0 GB, and a negative count
// stays in plain bytes.
TEST(FormatSize, Table) {
    struct Case {
        int64_t n;
        const char* want;
    } cases[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},         {1536, "1.5 KB"},
        {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {1073741824, "1.0 GB"}, {-5, "-5 B"},
        {5LL << 40, "5120.0 GB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSize(c.n), c.want) << c.n;
}

// A colon turns into an underscore while a slash stays a directory level, and the path is
// normalised, so "a//b/./" ends as a/b.
TEST(ImageFullDir, Table) {
    EXPECT_EQ(imageFullDir("ubuntu:24.04"), "/var/lib/zaro/images/ubuntu_24.04");
    EXPECT_EQ(imageFullDir("fernquill/nginx:1.25"), "/var/lib/zaro/images/fernquill/nginx_1.25");
    EXPECT_EQ(imageFullDir("a//b/./"), "/var/lib/zaro/images/a/b");
    // Besides climbing and absolute paths, names that normalise to the store directory itself
    // (".", "./", "a/..") must be refused, as must a leading dash and a newline.
    for (const char* bad : {"", "..", "../etc", "a/../..", "a/../../x", "/etc", "-x", "--no-check-gpg", "a\nb",
                            ".", "./", "a/.."}) {
        EXPECT_THROW(imageFullDir(bad), Error) << bad;
    }
}

TEST(FindImage, UnchangedThenUnderscored) {
    char tmpl[] = "/tmp/zaro-images-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    std::filesystem::create_directories(base + "/ubuntu_24.04");
    // Both spellings exist here, so the lookup of "both:1" shows that the unchanged name wins over
    // the underscored one.
    std::filesystem::create_directories(base + "/both:1");
    std::filesystem::create_directories(base + "/both_1");
    std::filesystem::create_directories(base + "/real");
    // The expected result for "tag" is the link's own path, not the directory it points to.
    ASSERT_EQ(::symlink((base + "/real").c_str(), (base + "/tag").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (base + "/dangling").c_str()), 0);
    struct Case {
        const char* ref;
        std::optional<std::string> want;
    } cases[] = {
        {"ubuntu:24.04", base + "/ubuntu_24.04"},
        {"ubuntu_24.04", base + "/ubuntu_24.04"},
        {"both:1", base + "/both:1"},
        {"tag", base + "/tag"},
        {"dangling", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(findImageIn(base, c.ref), c.want) << c.ref;
    // An invalid reference throws, whereas a valid one that is merely absent gives nullopt.
    EXPECT_THROW(findImageIn(base, ".."), Error);
    std::filesystem::remove_all(base);
}

TEST(FindImage, RefusesWhatLinksLeadOutOfTheStore) {
    char tmpl[] = "/tmp/zaro-images-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    // An imported tree holding etc -> /etc, a climbing link, and a tag of the store itself.
    std::filesystem::create_directories(base + "/t");
    ASSERT_EQ(::symlink("/etc", (base + "/t/etc").c_str()), 0);
    // A relative link resolves from the directory holding it: from base/t, "../.." is /tmp, one
    // level above the store.
    ASSERT_EQ(::symlink("../..", (base + "/t/up").c_str()), 0);
    // Resolving to the store itself counts as outside too; an image has to lie strictly below it.
    ASSERT_EQ(::symlink(base.c_str(), (base + "/self").c_str()), 0);
    for (const char* ref : {"t/etc", "t/up", "self", "t/etc/ssl"}) {
        try {
            findImageIn(base, ref);
            // Reached only if nothing was thrown; it records the failure and lets the loop go on
            // to the next reference.
            ADD_FAILURE() << ref;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "invalid image reference \"" + std::string(ref) + "\": resolves outside " + base);
        }
    }
    EXPECT_EQ(findImageIn(base, "t"), base + "/t");
    std::filesystem::remove_all(base);
}

TEST(Distros, SuitesAndMirrors) {
    EXPECT_EQ(knownDistros().size(), 9u);
    EXPECT_EQ(knownDistros().at("ubuntu:24.04"), "noble");
    EXPECT_EQ(knownDistros().at("debian:12"), "bookworm");
    EXPECT_EQ(knownDistros().count("Debian:12"), 0u);
    // The mirror follows the reference's distro prefix, not the suite: plain "noble" gets the
    // Debian mirror, as does an unrecognised distro.
    struct Case {
        const char* ref;
        const char* mirror;
    } cases[] = {
        {"ubuntu:24.04", "http://archive.ubuntu.com/ubuntu"},
        {"ubuntu:25.04", "http://archive.ubuntu.com/ubuntu"},
        {"debian:12", "http://deb.debian.org/debian"},
        {"noble", "http://deb.debian.org/debian"},
        {"fedora:40", "http://deb.debian.org/debian"},
    };
    for (const auto& c : cases) EXPECT_EQ(mirrorFor(c.ref), c.mirror) << c.ref;
}

TEST(Debootstrap, AlwaysChecksSignatures) {
    auto args = debootstrapArgs("bookworm", "/var/lib/zaro/images/x", "http://deb.debian.org/debian");
    // The whole vector is compared, so adding, dropping or reordering an option fails here. The
    // Debian mirror selects the Debian keyring.
    EXPECT_EQ(args, (std::vector<std::string>{"--variant=minbase", "--force-check-gpg",
                                              "--keyring=/usr/share/keyrings/debian-archive-keyring.gpg",
                                              "bookworm", "/var/lib/zaro/images/x", "http://deb.debian.org/debian"}));
    EXPECT_EQ(keyringFor("http://archive.ubuntu.com/ubuntu"), "/usr/share/keyrings/ubuntu-archive-keyring.gpg");
    EXPECT_EQ(keyringPackage(keyringFor("http://archive.ubuntu.com/ubuntu")), "ubuntu-keyring");
    EXPECT_EQ(keyringPackage(keyringFor("http://deb.debian.org/debian")), "debian-archive-keyring");
    for (const char* ok : {"bookworm", "ubuntu:25.04"}) EXPECT_NO_THROW(checkSuite(ok));
    // The suite becomes a bare debootstrap argument, so one starting with a dash would be read as
    // an option.
    for (const char* bad : {"", "--no-check-gpg", "a b", "x/../y"}) EXPECT_THROW(checkSuite(bad), Error) << bad;
}

TEST(ImageSpec, Parse) {
    auto empty = parseSpec("");
    EXPECT_EQ(empty.Base, "");
    EXPECT_TRUE(empty.Packages.empty());
    // The unknown key "extra" is accepted and has no effect on the other fields.
    auto spec = parseSpec("base: debian:12\nsuite: bookworm\npackages: [curl, jq]\nrun:\n  - echo hi\nextra: 1\n");
    EXPECT_EQ(spec.Base, "debian:12");
    EXPECT_EQ(spec.Suite, "bookworm");
    EXPECT_EQ(spec.Packages, (std::vector<std::string>{"curl", "jq"}));
    EXPECT_EQ(spec.Run, (std::vector<std::string>{"echo hi"}));
    // These are all well-formed YAML; what is refused is a package name that looks like an option,
    // a top level that is not a mapping, and a scalar where a list belongs.
    EXPECT_THROW(parseSpec("packages: [--allow-unauthenticated]"), Error);
    EXPECT_THROW(parseSpec("- a\n- b\n"), Error);
    EXPECT_THROW(parseSpec("packages: curl"), Error);
}

TEST(DirWalk, CountsEverythingButDirectoriesAndNeverFollowsLinks) {
    char tmpl[] = "/tmp/zaro-walk-XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    fs::mkdirAll(base + "/img/sub", 0755);
    fs::writeFile(base + "/img/a", std::string(100, 'a'), 0644);
    fs::writeFile(base + "/img/sub/b", std::string(28, 'b'), 0644);
    ASSERT_EQ(::symlink("/usr", (base + "/img/link").c_str()), 0);  // 4 bytes, not followed
    ASSERT_EQ(::symlink((base + "/img").c_str(), (base + "/tag").c_str()), 0);
    // 100 + 28 + 4: a symlink's size is the length of its target text, "/usr".
    EXPECT_EQ(dirSize(base + "/img"), 132);
    EXPECT_EQ(dirFileCount(base + "/img"), 3);
    EXPECT_EQ(dirFileCount(base + "/tag"), 1);  // the link itself
    EXPECT_THROW(dirSize(base + "/missing"), Error);
    std::filesystem::remove_all(base);
}

// Whether a process with exactly this command line lives (a zombie does not count).
bool running(const std::string& cmdline) {
    std::error_code ec;
    // If /proc cannot be opened, ec takes the error and the loop has no entries, so the answer is
    // false.
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        // Another process may end while it is read, or have a command line
        // longer than ours could be: neither is the one looked for.
        std::optional<std::string> cmd, stat;
        try {
            cmd = fs::readFileCappedIfExists("/proc/" + pid + "/cmdline", cmdline.size() + 1);
            stat = fs::readFileCappedIfExists("/proc/" + pid + "/stat", 4096);
        } catch (const Error&) {
            continue;
        }
        // In stat the state letter follows the parenthesised program name, so ") Z " marks a
        // zombie. Either file may be absent if the process ended after it was listed.
        if (cmd && *cmd == cmdline && stat && stat->find(") Z ") == std::string::npos) return true;
    }
    return false;
}

// A program that outlives its limit ends, with everything it started (one
// that left for a session of its own too), and the run says so; one within
// it passes its own status on.
TEST(RunTied, EndsTheWholeRunAtItsLimit) {
    // The durations differ so that each descendant has a command line of its own, distinct from
    // the main program's sleep 303.
    struct Case {
        const char* start;  // how the program leaves a descendant behind
        const char* seconds;
    } cases[] = {{"sleep", "301.5"}, {"setsid sleep", "302.5"}};
    for (const auto& c : cases) {
        // exec replaces the shell, so the program being timed is itself a sleep that far outlasts
        // the 1 s limit.
        std::string script = std::string(c.start) + " " + c.seconds + " & exec sleep 303";
        auto r = runTied("/bin/sh", {"-c", script}, std::chrono::seconds(1));
        EXPECT_EQ(r.error, std::optional<std::string>("timed out after 1s")) << c.start;
        // The kernel ends each argument in cmdline with a NUL, including the last, so the string
        // must carry both.
        const std::string left = std::string("sleep") + '\0' + c.seconds + '\0';
        // The kill may take a moment to be taken.
        for (int i = 0; i < 600 && running(left); ++i) ::usleep(100000);
        EXPECT_FALSE(running(left)) << c.start << " outlived the run";
    }

    // A nonzero exit also arrives through error, so only the text tells it from a timeout.
    auto quick = runTied("/bin/sh", {"-c", "exit 3"}, std::chrono::seconds(60));
    EXPECT_EQ(quick.error, std::optional<std::string>("exit status 3"));
}

}  // namespace
}  // namespace zaro::image
