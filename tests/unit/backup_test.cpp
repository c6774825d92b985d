/*
 * Exercises backups from text formatting up to whole create, restore, delete, prune and schedule
 * runs on real files. The plain tests feed fixed values to formatters, parsers and name checks, or
 * compare encoded records and units with fixture files. The ManagerTest cases work in a temporary
 * tree holding a source directory, a content store, backup records and unit files. A new Manager
 * is built for each call, so one step sees the results of another only through what was written to
 * disk. Failures are mostly checked by message, and afterwards by which files are still there.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>

#include "backup/backup.h"
#include "base/error.h"
#include "base/fs.h"
#include "storage/cas.h"
#include "workload/registry.h"
#include "files.h"

namespace zaro::backup {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
    return test::fileText(std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/backup/" + name);
}

// Parent directories are made first because ofstream does not create them. The temporary stream
// closes at the end of the statement, so the bytes can be read back once this returns, and an
// existing file is replaced.
void write(const std::string& path, const std::string& data) {
    sfs::create_directories(sfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// Returns the message of whatever fn throws, or an empty string if it throws nothing. Comparing
// the result with "" therefore asserts that the call succeeded.
std::string thrown(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep tests running in parallel apart. The tree is
        // removed before use as well, since a killed run with the same id may have left one.
        root_ = sfs::temp_directory_path() / ("zaro-backup-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        sfs::remove_all(root_);
        sfs::create_directories(root_);
        src_ = (root_ / "src").string();
        // Two files have equal bytes and one differs, so a backup of this tree has three files but
        // only two distinct contents. The counts expected in later tests rest on this.
        write(src_ + "/etc/a", "same\n");
        write(src_ + "/srv/b", "same\n");
        write(src_ + "/srv/c", "other\n");
    }
    void TearDown() override { sfs::remove_all(root_); }

    Manager mgr() const {
        Manager m = NewManager(storage::NewCASStore((root_ / "cas").string()), (root_ / "backups").string());
        // Units go below the temporary root, so scheduling never writes to the host's own unit
        // directory.
        m.setUnitDir((root_ / "units").string());
        return m;
    }
    // With an empty type the backup is made as "manual", which the id suffix in the create test
    // confirms.
    BackupMeta create(const std::string& type = "", const std::string& workload = "web") const {
        return mgr().Create({.WorkloadName = workload, .WorkloadMode = "container", .SourcePath = src_, .Type = type});
    }
    // A record as if made at a given time.
    void record(const std::string& id, const std::string& workload, const std::string& type, int64_t unix) const {
        // Only the metadata is written, with no manifest or objects behind it. That is enough for
        // listing and pruning, and it lets a test choose the times that decide the order.
        BackupMeta m;
        m.ID = id;
        m.WorkloadName = workload;
        m.Type = type;
        m.CreatedAt = time::fromUnix(unix);
        sfs::create_directories(root_ / "backups");
        mgr().saveMeta(m);
    }
    // Keeps the order of the list, so comparing the result checks sorting as well as membership.
    std::vector<std::string> ids(const std::vector<BackupMeta>& list) const {
        std::vector<std::string> out;
        for (const auto& m : list) out.push_back(m.ID);
        return out;
    }

    sfs::path root_;
    std::string src_;
};

TEST(BackupText, SystemdIntervalsSizesDurationsAges) {
    // The value is cut to whole hours, minutes or seconds, and days are used only when the hours
    // divide by 24. So 48h30min becomes 48 hours and then "2d", while 49h stays "49h" and 90min
    // shrinks to "1h".
    struct {
        std::chrono::nanoseconds d;
        const char* want;
    } intervals[] = {{24h, "1d"}, {168h, "7d"}, {36h, "36h"}, {90min, "1h"}, {30min, "30min"}, {45s, "45s"},
                     {59s + 999ms, "59s"}, {0s, "0s"}, {48h + 30min, "2d"}, {49h, "49h"}};
    for (const auto& c : intervals) EXPECT_EQ(formatSystemdInterval(c.d), c.want) << c.want;

    // Units step by 1024, so 1536 gives 1.5 KiB. The 3 is widened to 64 bits before the shift, as
    // 3 << 30 does not fit a 32-bit int.
    struct {
        int64_t n;
        const char* want;
    } sizes[] = {{0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KiB"}, {1536, "1.5 KiB"}, {1048576, "1.0 MiB"},
                 {int64_t{3} << 30, "3.0 GiB"}};
    for (const auto& c : sizes) EXPECT_EQ(FormatSize(c.n), c.want) << c.n;

    // Milliseconds are cut, so 999999us is "999ms", but seconds are rounded to one decimal: 59.96s
    // prints as "60.0s" and does not move on to minutes. Minutes are the largest unit, hence
    // "60m1s" for 3601s.
    struct {
        std::chrono::nanoseconds d;
        const char* want;
    } durations[] = {{250ms, "250ms"}, {999999us, "999ms"}, {1500ms, "1.5s"}, {59960ms, "60.0s"},
                     {61s, "1m1s"},    {3601s, "60m1s"}};
    for (const auto& c : durations) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;

    time::Time now = time::fromUnix(1781879452);
    // A fixed now keeps the ages exact. The negative entry is a time five minutes ahead, as a
    // clock set back could produce, and it reads as "just now". Other ages are cut to the whole
    // unit, so 25h is "1d ago".
    struct {
        std::chrono::nanoseconds ago;
        const char* want;
    } ages[] = {{30s, "just now"}, {-5min, "just now"}, {90s, "1m ago"}, {59min, "59m ago"},
                {3h, "3h ago"},    {25h, "1d ago"},     {72h, "3d ago"}};
    for (const auto& c : ages) EXPECT_EQ(formatAge(time::add(now, -c.ago), now), c.want) << c.want;
}

TEST(BackupText, ParseInterval) {
    // Day counts are whole numbers: the fraction in "1.5d" is dropped, giving 24h. Zero and
    // negative values parse too, so a caller needing a positive interval must check that itself,
    // as Schedule does.
    struct {
        const char* in;
        std::chrono::nanoseconds want;
    } ok[] = {{"7d", 168h}, {"1.5d", 24h}, {" 2d", 48h}, {"0d", 0h}, {"-1d", -24h}, {"90m", 90min}, {"1h30m", 90min}};
    for (const auto& c : ok) EXPECT_EQ(parseInterval(c.in), c.want) << c.in;

    // Text ending in d is taken as a day count, and the message quotes what stood before the d.
    // The huge count is refused because 64-bit nanoseconds hold only about 106751 days. "1d12h"
    // ends in h, so it gets the duration parser's error instead.
    struct {
        const char* in;
        const char* want;
    } bad[] = {{"", "interval is required"},
               {"d", "invalid day count \"\""},
               {"xd", "invalid day count \"x\""},
               {"999999999999d", "invalid day count \"999999999999\""},
               {"1d12h", "time: "},
               {"soon", "time: invalid duration"}};
    for (const auto& c : bad) EXPECT_THAT(thrown([&] { parseInterval(c.in); }), HasSubstr(c.want)) << c.in;
}

TEST(BackupIDs, FormAndChecks) {
    // The stamp in an id is UTC in whole seconds: the .9 is dropped here, and 03:04:05+02:00 below
    // turns into 010405.
    time::Time t = time::parseRFC3339("2026-06-19T14:30:52.9Z");
    EXPECT_EQ(backupIDAt("web", "manual", t), "web-20260619-143052-manual");
    EXPECT_EQ(backupIDAt("db.main", "pre-deploy", time::parseRFC3339("2027-01-02T03:04:05+02:00")),
              "db.main-20270102-010405-pre-deploy");

    // An id becomes a file name in the backups directory, so separators, dot names, line breaks
    // and the empty string are refused. A leading dot is also how the lock files there are named.
    for (const char* id : {"../cluster/state", "..", ".", "", "a/b", "x\ny", ".hidden"})
        EXPECT_THROW(checkID(id), Error) << id;
    EXPECT_NO_THROW(checkID("web-20260619-143052-manual-2"));
    for (const char* t : {"../../x", "a b", "x%n", "a\nb", ""}) EXPECT_THROW(checkType(t), Error) << t;
    // Workload names end up in unit files, where systemd expands % sequences and a line break
    // would start a new directive. A leading dash could be read as an option on a command line.
    for (const char* w : {"a%b", "a\nb", "../web", "-x", ""}) EXPECT_THROW(checkWorkload(w), Error) << w;
}

TEST(BackupGolden, RecordsAndUnits) {
    BackupMeta m;
    m.ID = "web-20260619-143052-manual";
    m.WorkloadName = "web";
    m.WorkloadMode = "container";
    m.Type = "manual";
    m.ManifestRef = "backup-web-web-20260619-143052-manual-0123456789ab.json";
    m.Tags = {"release", "v2"};
    // Both an offset and a fraction of a second are given, so the fixture also fixes how times are
    // written.
    m.CreatedAt = time::parseRFC3339("2026-06-19T16:30:52.5+02:00");
    m.BlobCount = 3;
    m.TotalSize = 1536;
    m.NewBlobs = 2;
    m.DedupBlobs = 1;
    m.Duration = 1500ms;
    m.SourcePath = "/var/lib/machines/c-web-1";
    m.Notes = "before <upgrade>";
    EXPECT_EQ(encodeMeta(m), fixture("meta.json"));
    // Decoding the fixture and encoding it again must give the same bytes, so no field in it is
    // lost on the way.
    BackupMeta back = decodeMeta(fixture("meta.json"));
    EXPECT_EQ(encodeMeta(back), fixture("meta.json"));

    BackupMeta bare;
    bare.ID = "x";
    bare.Type = "manual";
    EXPECT_EQ(decodeMeta(encodeMeta(bare)).WorkloadMode, "");
    EXPECT_THAT(encodeMeta(bare), ::testing::Not(HasSubstr("source_path")));
    // A flag of another kind reads as false; the record stays readable.
    EXPECT_FALSE(decodeMeta(R"({"id":"x","pushed_to_cdn":"yes"})").PushedToCDN);
    // Counts are strict where the flag above is lenient: a number given as a string makes the
    // whole record unreadable.
    EXPECT_THROW(decodeMeta(R"({"id":"x","blob_count":"3"})"), Error);

    ScheduleConfig c{.WorkloadName = "web", .Interval = 168h, .MaxKeep = 3};
    EXPECT_EQ(encodeSchedule(c), fixture("schedule.json"));
    EXPECT_EQ(serviceUnitText(c), fixture("keep3.service"));
    EXPECT_EQ(timerUnitText(c), fixture("7d.timer"));
    c.MaxKeep = 0;
    EXPECT_EQ(serviceUnitText(c), fixture("keep0.service"));
}

TEST_F(ManagerTest, CreateCountsEqualFilesAndTheirSizes) {
    // TotalSize covers every file before deduplication: "same\n" twice and "other\n" once is 5 + 5
    // + 6 = 16. Of the three blobs two are new and one repeats.
    BackupMeta m = create();
    EXPECT_THAT(m.ID, ::testing::EndsWith("-manual"));
    EXPECT_EQ(m.BlobCount, 3);
    EXPECT_EQ(m.NewBlobs, 2);
    EXPECT_EQ(m.DedupBlobs, 1);
    EXPECT_EQ(m.TotalSize, 16);
    // rfind with position 0 can match only at the start, so this is a prefix test. The manifest
    // name carries the backup id, which ties it to this one backup.
    EXPECT_EQ(m.ManifestRef.rfind("backup-web-" + m.ID + "-", 0), 0u);
    EXPECT_EQ(encodeMeta(mgr().loadMeta(m.ID + ".json")), encodeMeta(m));

    // Made together, none replaces another: later ones take the next free id.
    std::set<std::string> seen = {m.ID};
    // Ids have one-second resolution, so backups made in a quick loop would collide without a
    // suffix. Four distinct ids and four listed records show that none was overwritten.
    for (int i = 0; i < 3; ++i) seen.insert(create().ID);
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_EQ(mgr().List("web", "manual", 0).size(), 4u);

    EXPECT_EQ(thrown([&] { mgr().Create({.WorkloadName = "web"}); }), "backup create: source path is required");
    EXPECT_EQ(thrown([&] { mgr().Create({.SourcePath = src_}); }), "backup create: workload name is required");
    EXPECT_EQ(thrown([&] { mgr().Create({.WorkloadName = "web", .SourcePath = src_ + "/etc/a"}); }),
              "backup create: source " + src_ + "/etc/a is not a directory");
}

TEST_F(ManagerTest, ListFiltersSortsAndLimitsAndSkipsTheScheduleRecord) {
    EXPECT_TRUE(mgr().List("", "", 0).empty());  // no directory yet
    // Records are written out of time order, so the expected lists can only come from sorting by
    // creation time, newest first.
    record("web-1-manual", "web", "manual", 1000);
    record("web-3-scheduled", "web", "scheduled", 3000);
    record("db-2-manual", "db", "manual", 2000);
    record("web-5-snapshot", "web", "snapshot", 5000);
    record("web-4-manual", "web", "manual", 4000);
    sfs::create_directories(root_ / "units");
    // Schedule puts schedule-web.json among the backup records. That file, the unparsable JSON and
    // the archive written below must all be passed over without failing the listing.
    mgr().Schedule({.WorkloadName = "web", .Interval = 24h, .MaxKeep = 2});
    write((root_ / "backups/broken.json").string(), "{");
    write((root_ / "backups/host-backup.tar.gz").string(), "x");

    struct {
        const char* workload;
        const char* type;
        int64_t limit;
        std::vector<std::string> want;
    } cases[] = {
        {"", "", 0, {"web-5-snapshot", "web-4-manual", "web-3-scheduled", "db-2-manual", "web-1-manual"}},
        {"web", "", 0, {"web-5-snapshot", "web-4-manual", "web-3-scheduled", "web-1-manual"}},
        {"web", "", 2, {"web-5-snapshot", "web-4-manual"}},
        {"", "manual", -1, {"web-4-manual", "db-2-manual", "web-1-manual"}},
        {"web", "snapshot", 9, {"web-5-snapshot"}},
        {"Web", "", 0, {}},
    };
    // A limit of zero or below means no limit, and one larger than the list changes nothing. It is
    // applied after filtering and sorting, so 2 gives the two newest. Workload names are compared
    // with case, hence nothing for "Web".
    for (const auto& c : cases) EXPECT_EQ(ids(mgr().List(c.workload, c.type, c.limit)), c.want) << c.workload << c.type;
}

TEST_F(ManagerTest, RestoreAndDelete) {
    BackupMeta m = create();
    std::string target = (root_ / "out").string();
    RestoreResult r = mgr().Restore(m.ID, target, false);
    // Files are counted by path, so the two equal files count separately although they share one
    // object.
    EXPECT_EQ(r.FilesLinked, 3);
    EXPECT_EQ(r.TotalSize, 16);
    EXPECT_EQ(test::fileText(target + "/srv/c"), "other\n");
    EXPECT_EQ(thrown([&] { mgr().Restore(m.ID, target, false); }),
              "backup restore: target " + target + " already exists (use --force to overwrite)");

    // Force checks every object before the old tree goes.
    write(target + "/mine", "x");
    storage::CASStore store = mgr().store();
    // Only srv/c has this content, so moving its object away makes exactly one blob missing. It is
    // moved back below so that the forced restore can succeed.
    std::string digest = store.LoadManifest(m.ManifestRef).Objects.at("srv/c");
    sfs::rename(store.GetPath(digest), root_ / "object");
    EXPECT_THAT(thrown([&] { mgr().Restore(m.ID, target, true); }),
                HasSubstr("backup restore: DavuRor assembly: davuror assemble: cas resolve: 1 missing blobs"));
    EXPECT_TRUE(sfs::exists(target + "/mine"));
    sfs::rename(root_ / "object", store.GetPath(digest));
    mgr().Restore(m.ID, target, true);
    EXPECT_FALSE(sfs::exists(target + "/mine"));

    // An empty target falls back to the recorded source path. This record has neither, so the
    // restore has nowhere to go and must say so.
    BackupMeta bare;
    bare.ID = "nosource";
    mgr().saveMeta(bare);
    EXPECT_EQ(thrown([&] { mgr().Restore("nosource", "", false); }),
              "backup restore: no target directory specified and no source path in backup metadata");

    // Delete takes the record and the backup's own manifest, nothing else.
    std::string ref = (root_ / "cas/refs" / m.ManifestRef).string();
    // A manifest that belongs to no backup here, kept in the same directory to show that Delete
    // goes by the recorded reference and spares its neighbours.
    write((root_ / "cas/refs/base-0123456789ab.json").string(), "{}");
    mgr().Delete(m.ID);
    EXPECT_FALSE(sfs::exists(root_ / "backups" / (m.ID + ".json")));
    EXPECT_FALSE(sfs::exists(ref));
    EXPECT_TRUE(sfs::exists(root_ / "cas/refs/base-0123456789ab.json"));
    // With its manifest gone, collection reclaims the backup's objects
    // (once they are older than its grace time for young objects).
    for (const auto& e : sfs::directory_iterator(store.objectsDir()))
        sfs::last_write_time(e.path(), sfs::file_time_type::clock::now() - std::chrono::hours(3));
    // Two objects for three files, since the equal files share one.
    EXPECT_EQ(store.GC(false).Deleted, 2);
    EXPECT_EQ(thrown([&] { mgr().Delete(m.ID); }), "backup delete: backup " + m.ID + " not found");
    // Joined to the backups directory, this id would lead to the other manifest, so it has to be
    // refused before anything is removed.
    EXPECT_THAT(thrown([&] { mgr().Delete("../cas/refs/base-0123456789ab"); }), HasSubstr("invalid backup id"));
    EXPECT_TRUE(sfs::exists(root_ / "cas/refs/base-0123456789ab.json"));
}

// Every regular file of dir, relative path -> bytes.
std::map<std::string, std::string> filesOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    // is_regular_file follows links, so links are ruled out separately. Directories do not show up
    // in the result, so an empty one goes unnoticed.
    for (const auto& e : sfs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && !e.is_symlink()) out[sfs::relative(e.path(), dir).string()] = test::fileText(e.path());
    return out;
}

TEST_F(ManagerTest, RestoreThatCannotPlaceEveryFileLeavesTheTargetAsItWas) {
    std::string target = (root_ / "out").string();
    write(target + "/old", "old tree\n");
    // A manifest with a file where a later entry needs a directory: that
    // entry cannot be placed, as on a full disk.
    storage::CASStore store = mgr().store();
    std::istringstream x("x");
    std::string digest = store.Put(x).digest;
    // Once "a" is a file, "a/b" cannot get its directory, so one of the three entries fails while
    // the other two can be placed.
    storage::BlobManifest bad{"backup-web-broken", "2026-01-01T00:00:00Z", {{"a", digest}, {"a/b", digest}, {"c", digest}}};
    BackupMeta m;
    m.ID = "broken";
    m.WorkloadName = "web";
    // SaveManifest returns a path, but a record holds only the file name, which is looked up in
    // the store's refs directory.
    m.ManifestRef = sfs::path(store.SaveManifest(bad)).filename().string();
    m.SourcePath = target;
    sfs::create_directories(root_ / "backups");
    mgr().saveMeta(m);
    // Runs once over an existing tree and once where nothing exists. The first must keep its old
    // file, and the second must not appear at all, not even half filled.
    for (const std::string& t : std::vector<std::string>{target, (root_ / "fresh").string()}) {
        SCOPED_TRACE(t);
        EXPECT_THAT(thrown([&] { mgr().Restore("broken", t, true); }),
                    HasSubstr("backup restore: DavuRor assembly: 1 of 3 files could not be placed: mkdir"));
    }
    EXPECT_EQ(filesOf(target), (std::map<std::string, std::string>{{"old", "old tree\n"}}));
    EXPECT_FALSE(sfs::exists(root_ / "fresh"));
    for (const auto& e : sfs::directory_iterator(root_))  // no staging left beside the targets
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(HasSubstr("zaro-restore")));

    // A link at the target is replaced, never restored through.
    BackupMeta good = create();
    // The link points to a directory with a file of its own. After the restore the link is a real
    // directory holding the three files, and the directory it pointed to is unchanged.
    sfs::create_directories(root_ / "victim");
    write((root_ / "victim/keep").string(), "keep");
    sfs::create_directory_symlink(root_ / "victim", root_ / "via");
    mgr().Restore(good.ID, (root_ / "via").string(), true);
    EXPECT_FALSE(sfs::is_symlink(root_ / "via"));
    EXPECT_EQ(filesOf((root_ / "via").string()).size(), 3u);
    EXPECT_EQ(filesOf((root_ / "victim").string()), (std::map<std::string, std::string>{{"keep", "keep"}}));
}

TEST_F(ManagerTest, RestoreRefusesTheStoreTheBackupsAndTheStateDirectory) {
    BackupMeta m = create();
    auto before = filesOf(root_.string());
    // Made after the snapshot, which still matches later because filesOf leaves links out. It
    // shows that targets are compared after links are resolved.
    sfs::create_directory_symlink(root_ / "cas", root_ / "link-to-cas");
    const std::pair<std::string, std::string> cases[] = {
        {(root_ / "cas").string(), "it is the content store"},
        {(root_ / "cas/objects").string(), "it lies inside the content store"},
        {(root_ / "link-to-cas").string(), "it is the content store"},
        {(root_ / "backups").string(), "it is the backups directory"},
        {(root_ / "backups/x").string(), "it lies inside the backups directory"},
        {root_.string(), "it contains the content store"},
        {"/", "it contains the state directory"},
        {"/var/lib/zaro", "it is the state directory"},
        {"/var/lib", "it contains the state directory"},
    };
    for (const auto& [target, why] : cases) {
        SCOPED_TRACE(target);
        // The check has to come before any removal, since force is on and some cases name real
        // system paths. The init-capture gives target a name of its own, as some compilers do not
        // let a lambda capture a structured binding.
        EXPECT_THAT(thrown([&, &target = target] { mgr().Restore(m.ID, target, true); }),
                    HasSubstr("backup restore: refusing target " + target + ": " + why));
    }
    EXPECT_EQ(filesOf(root_.string()), before);
    // Beside them, and inside the state directory elsewhere, is fine.
    EXPECT_EQ(thrown([&] { mgr().checkRestoreTarget((root_ / "cas-copy").string()); }), "");
    EXPECT_EQ(thrown([&] { mgr().checkRestoreTarget("/var/lib/zaro/hybrid/web/rootfs"); }), "");
}

TEST_F(ManagerTest, LinksTheStoreCannotKeepAreSkippedAndCounted) {
    // A root file system as debootstrap leaves it.
    sfs::remove_all(src_);
    write(src_ + "/usr/lib/os-release", "ID=test\n");
    write(src_ + "/usr/bin/dash", "#!dash\n");
    write(src_ + "/usr/bin/y", "y\n");
    write(src_ + "/etc/hostname", "box\n");
    sfs::create_directory_symlink("usr/lib", src_ + "/lib");                  // to a directory
    sfs::create_symlink("../proc/self/mounts", src_ + "/etc/mtab");           // dangling
    sfs::create_directories(src_ + "/etc/alternatives");
    sfs::create_symlink("/usr/bin/y", src_ + "/etc/alternatives/x");         // absolute, inside the tree
    sfs::create_symlink("/nowhere/at/all", src_ + "/etc/alternatives/gone");  // absolute, dangling
    sfs::create_symlink("dash", src_ + "/usr/bin/sh");                        // to a file
    BackupMeta m = create();
    // The links lib, etc/mtab and etc/alternatives/gone are skipped. The six blobs are the four
    // real files plus the two links that lead to files, x and sh.
    EXPECT_EQ(m.SkippedLinks, 3);
    EXPECT_EQ(m.BlobCount, 6);
    std::string out = (root_ / "restored").string();
    mgr().Restore(m.ID, out, false);
    auto restored = filesOf(out);
    for (const auto& [rel, bytes] : filesOf(src_)) EXPECT_EQ(restored[rel], bytes) << rel;
    // An absolute link is resolved against the backed-up tree and not the host, so x holds the
    // bytes of the tree's own usr/bin/y. Being in this map at all means it came back as a regular
    // file.
    EXPECT_EQ(restored["etc/alternatives/x"], "y\n");
    EXPECT_EQ(restored["usr/bin/sh"], "#!dash\n");
    EXPECT_FALSE(sfs::exists(out + "/lib"));
    EXPECT_EQ(mgr().loadMeta(m.ID + ".json").BlobCount, 6);
}

TEST_F(ManagerTest, CreateLeavesNoRecordBeforeItIsWhole) {
    // A killed run's leftovers: a lock file, and an empty record from an
    // older writer. Neither blocks a new backup, and the empty one deletes.
    sfs::create_directories(root_ / "backups");
    // Taken right before the backup so that the planted lock belongs to the id that create would
    // try first.
    std::string id = generateBackupID("web", "manual");
    write((root_ / "backups" / ("." + id + ".lock")).string(), "");
    write((root_ / "backups/web-20260101-000000-manual.json").string(), "");
    BackupMeta m = create();
    // Either outcome is accepted: the stale lock is ignored, or the next free suffix is used.
    EXPECT_TRUE(m.ID == id || m.ID == id + "-2") << m.ID;
    EXPECT_FALSE(sfs::exists(root_ / "backups" / ("." + m.ID + ".lock")));
    // The empty record is left out of the list, yet it can still be deleted by id below.
    EXPECT_EQ(ids(mgr().List("web", "", 0)), std::vector<std::string>{m.ID});
    mgr().Delete("web-20260101-000000-manual");
    EXPECT_FALSE(sfs::exists(root_ / "backups/web-20260101-000000-manual.json"));
}

TEST_F(ManagerTest, StoredMachineNamesNeverBecomePaths) {
    workload::setStateFilePath((root_ / "state.json").string());
    for (std::string machine : {"../../../srv/victim", "a/b", ".."}) {
        SCOPED_TRACE(machine);
        write((root_ / "state.json").string(),
              R"({"workloads":{"web":{"id":"web","type":"container","mode":"container","state":"stopped","machine_name":")" +
                  machine + R"("}}})");
        // The name comes from the state file and not from the caller, so it has to be checked
        // again when the path is built.
        EXPECT_THAT(thrown([] { resolveWorkloadRootfs("web"); }), HasSubstr("invalid name"));
    }
    // The state path is shared by the whole process, so it is set back for tests that run later.
    // The checks above are non-fatal, so a mismatch does not skip this line.
    workload::setStateFilePath("/var/lib/zaro/workload-state.json");
}

TEST_F(ManagerTest, PruneKeepsTheNewestScheduledOnly) {
    for (int i = 1; i <= 4; ++i) record("web-" + std::to_string(i) + "-scheduled", "web", "scheduled", 1000 * i);
    // These three are older than every scheduled web backup and still stay, because pruning looks
    // only at the scheduled backups of the named workload.
    record("web-0-manual", "web", "manual", 10);
    record("web-0-snapshot", "web", "snapshot", 10);
    record("db-0-scheduled", "db", "scheduled", 10);
    // With times 1000 to 4000 and two to keep, numbers 4 and 3 stay, and the removed ids come back
    // newest first.
    EXPECT_EQ(mgr().prune("web", 2), (std::vector<std::string>{"web-2-scheduled", "web-1-scheduled"}));
    // The last three share one creation time, and such ties are ordered by id, descending.
    EXPECT_EQ(ids(mgr().List("", "", 0)),
              (std::vector<std::string>{"web-4-scheduled", "web-3-scheduled", "web-0-snapshot", "web-0-manual",
                                        "db-0-scheduled"}));
    EXPECT_TRUE(mgr().prune("web", 5).empty());
    // Keeping zero would mean deleting every scheduled backup, so it is an error and not an empty
    // run.
    EXPECT_THROW(mgr().prune("web", 0), Error);
}

TEST_F(ManagerTest, ScheduleWritesUnitsAndRecord) {
    EXPECT_EQ(thrown([&] { mgr().Schedule({.WorkloadName = "web", .Interval = 0s}); }),
              "backup schedule: interval must be positive");
    EXPECT_EQ(thrown([&] { mgr().Schedule({.Interval = 1h}); }), "backup schedule: workload name is required");
    EXPECT_THAT(thrown([&] { mgr().Schedule({.WorkloadName = "x%n", .Interval = 1h}); }),
                HasSubstr("invalid workload name"));
    // Refused schedules must fail before they touch the disk, so not even the unit directory
    // exists yet.
    EXPECT_FALSE(sfs::exists(root_ / "units"));
    sfs::create_directories(root_ / "units");
    // The backups directory was never made in this test, so Schedule has to create it for its
    // record. The interval of 168h is what the timer fixture shows as 7d.
    mgr().Schedule({.WorkloadName = "web", .Interval = 168h, .MaxKeep = 3});
    EXPECT_EQ(test::fileText((root_ / "units/zaro-backup-web.service").string()), fixture("keep3.service"));
    EXPECT_EQ(test::fileText((root_ / "units/zaro-backup-web.timer").string()), fixture("7d.timer"));
    EXPECT_EQ(test::fileText((root_ / "backups/schedule-web.json").string()), fixture("schedule.json"));
}

}  // namespace
}  // namespace zaro::backup
