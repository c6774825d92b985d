/*
 * Exercises switching a workload between its modes: which mode pairs are accepted, how a snapshot
 * reference is read from build output, the JSON kept about a toggle in progress, and the restore
 * of a snapshot archive. The mode, reference and progress tests compare returned text or thrown
 * messages, while the restore test runs tar on a real directory tree. The steps inside the restore
 * test depend on order, because its broken-archive check expects the tree left by its first
 * restore. The reference that restore takes has the same "file:" form as the one stored in the
 * progress data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include <unistd.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "workload/registry.h"
#include "workload/toggle.h"
#include "files.h"

namespace zaro::workload {
namespace {

// Turns a throw into its message so that success and failure can be compared as strings. An empty
// result means nothing was thrown, so an exception with an empty message would look like success.
std::string thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Toggle, PathsAndDefaultTargets) {
    const std::set<std::pair<std::string, std::string>> allowed = {
        {"container", "hybrid-native"}, {"hybrid-native", "container"}, {"container", "hybrid-kvm"},
        {"hybrid-kvm", "container"},    {"hybrid-native", "hybrid-kvm"}, {"hybrid-kvm", "hybrid-native"},
    };
    // The two extra words are refused on either side, and so is a mode paired with itself, since
    // the allowed set has no such pair.
    std::vector<std::string> modes = validModes();
    modes.push_back("");
    modes.push_back("vm");
    for (const auto& from : modes) {
        for (const auto& to : modes) {
            std::string err = thrown([&] { validateTogglePath(from, to); });
            if (allowed.count({from, to})) {
                EXPECT_EQ(err, "") << from << " -> " << to;
            } else {
                EXPECT_EQ(err, "toggle from " + from + " to " + to + " is not supported") << from << " -> " << to;
            }
        }
    }

    struct {
        const char* mode;
        const char* want;
    } targets[] = {{"container", "hybrid-native"}, {"hybrid-native", "container"}, {"hybrid-kvm", "container"}};
    for (const auto& c : targets) EXPECT_EQ(defaultToggleTarget(c.mode), c.want) << c.mode;
    EXPECT_EQ(thrown([] { defaultToggleTarget("hybrid-emulated"); }),
              "cannot auto-detect toggle target for mode \"hybrid-emulated\" — use --target-mode");

    // A stored "vm" without a mode counts as hybrid-kvm, so it goes to container.
    WorkloadEntry e;
    e.Type = "vm";
    EXPECT_EQ(defaultToggleTarget(e.EffectiveMode()), "container");
}

TEST(Toggle, SnapshotReferenceFromBuildOutput) {
    // Both strings are 64 characters long and differ only in the last one, 9 against g. The second
    // therefore has the right length for a digest but fails on its characters, while hex followed
    // by x fails on length, at 65. Upper-case digits count and keep their case.
    const std::string hex = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef0123456789";
    const std::string gee = "0123456789abcdefABCDEF0123456789abcdef0123456789abcdef012345678g";
    struct {
        std::string output;
        std::string want;
    } cases[] = {
        {"", "snapshot:web"},
        {"Manifest: " + hex, "sha256:" + hex},
        {"first " + hex + "\nshort line", "sha256:" + hex},
        {"a " + gee + "\n", "snapshot:web"},
        {hex + "x " + gee, "snapshot:web"},
        {"\t" + gee + "\t" + hex + " tail", "sha256:" + hex},
        // The last line holding such a field wins.
        {"one " + hex + "\ntwo " + std::string(64, 'f'), "sha256:" + std::string(64, 'f')},
    };
    for (const auto& c : cases) EXPECT_EQ(snapshotRefFromOutput("web", c.output), c.want) << c.output;
}

TEST(Toggle, ProgressFile) {
    // The offset and the fraction of a second test the time format. 16:30:52 at +02:00 is 14:30:52
    // UTC, the same second as the 1781879452 in the archive name.
    ToggleConfig c{"web", "container", "hybrid-native", "file:/var/lib/zaro/toggle-snapshots/web-1781879452.tar.gz",
                   time::parseRFC3339("2026-06-19T16:30:52.250+02:00"), "snapshot"};
    std::string golden = test::fileText(std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/workload/toggle-progress.json");
    EXPECT_EQ(encodeToggleConfig(c), golden);
    EXPECT_EQ(encodeToggleConfig(decodeToggleConfig(golden)), golden);
    EXPECT_THROW(decodeToggleConfig("[]"), Error);
    // An empty reference is left out of the JSON together with its key, not written as an empty
    // string.
    c.SnapshotRef.clear();
    c.Phase = "init";
    EXPECT_THAT(encodeToggleConfig(c), ::testing::Not(::testing::HasSubstr("snapshot_ref")));
    EXPECT_EQ(toggleConfigPath("web"), "/var/lib/zaro/workload-configs/toggle-web.json");
}

TEST(Toggle, ProgressFileReadsBack) {
    ToggleConfig c{"web", "container", "hybrid-native", "file:/x.tar.gz", time::parseRFC3339("2026-06-19T14:30:52Z"),
                   "switch", "/var/lib/machines/c-web-1"};
    // Checked on the text first, because the comparison below sets one encoding against another
    // and would still pass if the encoder dropped this field both times.
    EXPECT_THAT(encodeToggleConfig(c), ::testing::HasSubstr("\"previous_rootfs\": \"/var/lib/machines/c-web-1\""));
    ToggleConfig d = decodeToggleConfig(encodeToggleConfig(c));
    EXPECT_EQ(encodeToggleConfig(d), encodeToggleConfig(c));
}

TEST(Toggle, RestoreMakesAFreshTreeAndNeverFollowsALinkAtTheTarget) {
    namespace sfs = std::filesystem;
    // The process id keeps concurrent runs apart, and the removal clears what an earlier run with
    // the same id may have left.
    sfs::path dir = sfs::temp_directory_path() / ("zaro-toggle-" + std::to_string(::getpid()));
    sfs::remove_all(dir);
    sfs::create_directories(dir / "tree/etc");
    fs::writeFile((dir / "tree/etc/kept").string(), "kept\n", 0644);
    std::string archive = (dir / "snap.tar.gz").string();
    ASSERT_TRUE(exec::RunCommand("tar", {"-czf", archive, "-C", (dir / "tree").string(), "."}).ok());

    // A stale tree at the target (a file deleted since the snapshot).
    sfs::create_directories(dir / "stale/etc");
    fs::writeFile((dir / "stale/etc/deleted").string(), "old\n", 0644);
    restoreFromCAS("file:" + archive, (dir / "stale").string());
    // Unpacking over the existing tree would have kept this file.
    EXPECT_FALSE(sfs::exists(dir / "stale/etc/deleted"));
    EXPECT_EQ(test::fileText((dir / "stale/etc/kept").string()), "kept\n");

    // A link at the target: replaced, and what it pointed at is untouched.
    sfs::create_directories(dir / "victim");
    sfs::create_directory_symlink(dir / "victim", dir / "link");
    restoreFromCAS("file:" + archive, (dir / "link").string());
    EXPECT_FALSE(sfs::is_symlink(dir / "link"));
    EXPECT_EQ(test::fileText((dir / "link/etc/kept").string()), "kept\n");
    EXPECT_TRUE(sfs::is_empty(dir / "victim"));

    // A broken archive leaves the target and no staging behind.
    fs::writeFile((dir / "bad.tar.gz").string(), "not gzip", 0644);
    EXPECT_THAT(thrown([&] { restoreFromCAS("file:" + (dir / "bad.tar.gz").string(), (dir / "stale").string()); }),
                ::testing::HasSubstr("tar restore failed"));
    EXPECT_EQ(test::fileText((dir / "stale/etc/kept").string()), "kept\n");
    // Only names inside the directory are tested, so the matching name of the directory itself
    // does no harm.
    for (const auto& e : sfs::directory_iterator(dir))
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::HasSubstr("zaro-toggle")));
    sfs::remove_all(dir);
}

}  // namespace
}  // namespace zaro::workload
