// The deploy history: file bytes, safe names, bad files, leftovers, and
// appenders in several processes.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "deploy/history.h"
#include "files.h"

using namespace zaro;
using namespace zaro::deploy;

namespace {

// Owns a fresh directory for one test. The destructor removes it with all its contents, also when
// a failed ASSERT returns from the test early.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/history-test-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// The ID follows from the start second, so a test can tell entries apart by time: second 10 gives
// "deploy-10000". Completion is 12 seconds after the start second and ignores nsec.
HistoryEntry entry(const std::string& target, int64_t sec, int32_t nsec = 0) {
    HistoryEntry e;
    e.ID = "deploy-" + std::to_string(sec * 1000);
    e.Target = target;
    e.Strategy = "rolling";
    e.NewRef = "new";
    e.Status = "complete";
    e.StartedAt = time::fromUnix(sec, nsec);
    e.CompletedAt = time::fromUnix(sec + 12, 0);
    e.InstancesUpdated = 2;
    return e;
}

}  // namespace

TEST(DeployHistory, FileBytes) {
    TempDir dir;
    // The test does not create the "deployments" directory itself; the first Append has to.
    HistoryStore store(dir.path + "/deployments");
    auto a = entry("web", 1772356500, 120000000);
    a.OldRef = "web-1a2b3c4d5e6f.json";
    HistoryEntry b = entry("web", 1772356600);
    b.Status = "failed";
    // An entry without a completion time is written with the zero time, 0001-01-01T00:00:00Z, and
    // an empty old_ref as "". Only the message is left out when empty, as the first entry of the
    // expected bytes shows.
    b.CompletedAt = {};
    b.InstancesUpdated = 0;
    b.Message = "no instances found matching target";
    store.Append(a);
    store.Append(b);
    EXPECT_EQ(test::fileText(dir.path + "/deployments/web.yaml"),
              "- id: deploy-1772356500000\n"
              "  target: web\n"
              "  strategy: rolling\n"
              "  old_ref: web-1a2b3c4d5e6f.json\n"
              "  new_ref: new\n"
              "  status: complete\n"
              "  started_at: \"2026-03-01T09:15:00.12Z\"\n"
              "  completed_at: \"2026-03-01T09:15:12Z\"\n"
              "  instances_updated: 2\n"
              "- id: deploy-1772356600000\n"
              "  target: web\n"
              "  strategy: rolling\n"
              "  old_ref: \"\"\n"
              "  new_ref: new\n"
              "  status: failed\n"
              "  started_at: \"2026-03-01T09:16:40Z\"\n"
              "  completed_at: \"0001-01-01T00:00:00Z\"\n"
              "  instances_updated: 0\n"
              "  message: no instances found matching target\n");
    std::string file = test::fileText(dir.path + "/deployments/web.yaml");
    // Decoding and encoding again gives the same bytes, so nothing in the file is lost on the way
    // through HistoryEntry.
    EXPECT_EQ(encodeHistory(decodeHistory(file)), file);
    auto back = store.ListByTarget("web");
    ASSERT_EQ(back.size(), 2u);
    // The file holds the oldest entry first, but the list comes newest first: index 0 is b,
    // appended last.
    EXPECT_EQ(back[0].Message, b.Message);
    EXPECT_TRUE(back[0].CompletedAt.isZero());
    EXPECT_EQ(back[1].StartedAt, a.StartedAt);
    EXPECT_EQ(back[1].Message, "");
    EXPECT_EQ(back[1].OldRef, a.OldRef);
}

TEST(DeployHistory, DecodeErrorsNameTheKey) {
    // A number with trailing characters and one too large for the field are both refused with the
    // same message, neither cut nor clamped.
    const std::pair<const char*, const char*> cases[] = {
        {"- id: [1]\n", "key id: expected a scalar"},
        {"- instances_updated: 2x\n", "instances_updated: invalid number \"2x\""},
        {"- instances_updated: 99999999999999999999\n", "instances_updated: invalid number \"99999999999999999999\""},
        {"- started_at: yesterday\n", "parsing time \"yesterday\""},
    };
    for (const auto& [text, error] : cases) {
        try {
            decodeHistory(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(error, 0), 0u) << e.what();
        }
    }
    // Values are read by the type of their field: an unquoted 12 becomes the string "12", a quoted
    // "3" the number 3, and an empty time the zero time.
    auto e = decodeHistory("- id: 12\n  instances_updated: \"3\"\n  completed_at: \"\"\n");
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ID, "12");
    EXPECT_EQ(e[0].InstancesUpdated, 3);
    EXPECT_TRUE(e[0].CompletedAt.isZero());
}

TEST(DeployHistory, SafeNamesStayInTheDirectory) {
    // Each character outside letters, digits, "-" and "_" becomes one underscore: the three in
    // "../" give "___", and the two-byte é gives a single "_". That literal is split because "b"
    // is a hex digit and would otherwise join the \xa9 escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"web.app", "web_app"}, {"../etc", "___etc"}, {"a/b", "a_b"}, {"w\xc3\xa9" "b", "w_b"}, {"A-z_9", "A-z_9"}};
    for (const auto& [target, safe] : cases) EXPECT_EQ(safeTargetName(target), safe) << target;

    TempDir dir;
    HistoryStore store(dir.path);
    store.Append(entry("../etc", 10));
    EXPECT_TRUE(fs::exists(dir.path + "/___etc.yaml"));
    // Both names map to web_app.yaml, so the two targets share one history and either name lists
    // both entries.
    store.Append(entry("web.app", 20));
    store.Append(entry("web_app", 30));
    EXPECT_EQ(store.ListByTarget("web.app").size(), 2u);
    EXPECT_EQ(store.ListByTarget("web_app").size(), 2u);
    EXPECT_TRUE(store.ListByTarget("nothing").empty());
}

TEST(DeployHistory, AMappingIsRefusedAndLeftUntouched) {
    TempDir dir;
    HistoryStore store(dir.path);
    // Valid YAML, but a mapping where the history has to be a list.
    const std::string bad = "id: deploy-1\ntarget: web\n";
    fs::writeFile(dir.path + "/web.yaml", bad, 0644);
    store.Append(entry("api", 5));
    try {
        store.ListByTarget("web");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("history: parse " + dir.path + "/web.yaml: ", 0), 0u) << e.what();
    }
    // Append refuses as well: writing a new history over a file it cannot parse would destroy what
    // is there.
    EXPECT_THROW(store.Append(entry("web", 6)), Error);
    EXPECT_EQ(test::fileText(dir.path + "/web.yaml"), bad);
    // One bad file does not fail the listing of all targets; it is skipped and api's entry still
    // comes through. Asking for that one target, as above, does throw.
    auto all = store.ListAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].Target, "api");

    // An empty file counts as a history without entries, not as a damaged one, and takes appends.
    fs::writeFile(dir.path + "/empty.yaml", "", 0644);
    EXPECT_TRUE(store.ListByTarget("empty").empty());
    store.Append(entry("empty", 7));
    EXPECT_EQ(store.ListByTarget("empty").size(), 1u);
}

TEST(DeployHistory, LeftoverTemporaryFileIsNeverListed) {
    TempDir dir;
    HistoryStore store(dir.path);
    // The temporary name of an atomic write killed before its rename.
    fs::writeFile(dir.path + "/.web.yaml.tmp-Ab12Cd", "- id: half\n  target: web\n  started_at: \"2030-01-01T00:00:00Z\"\n", 0644);
    // The leftover's content would parse as an entry, so it is the file's name that has to keep it
    // out.
    EXPECT_TRUE(store.ListAll().empty());
    store.Append(entry("web", 1));
    auto all = store.ListAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].ID, "deploy-1000");
}

TEST(DeployHistory, ListAllMergesNewestFirst) {
    TempDir dir;
    HistoryStore store(dir.path);
    // The alpha entries are the newest and the oldest of the four, so the expected order comes out
    // only if entries of different files are sorted together by start time; joining the files one
    // after another would fail.
    store.Append(entry("zeta", 30));
    store.Append(entry("alpha", 10));
    store.Append(entry("alpha", 50));
    store.Append(entry("mid", 40));
    std::vector<std::string> ids;
    for (const auto& e : store.ListAll()) ids.push_back(e.Target + "@" + e.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"alpha@deploy-50000", "mid@deploy-40000", "zeta@deploy-30000",
                                             "alpha@deploy-10000"}));
}

TEST(DeployHistory, AppendersInSeveralProcessesLoseNothing) {
    TempDir dir;
    constexpr int kProcs = 8, kEach = 10;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; ++p) {
        // Processes rather than threads, because the appends have to exclude each other between
        // separate programs, where a mutex in memory would not help.
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each child opens its own store, so the directory is what the appenders share.
            // Children leave through _exit, which skips destructors: otherwise the first to end
            // would remove the directory under the others, and the child would carry on with the
            // test run.
            HistoryStore store(dir.path);
            for (int i = 0; i < kEach; ++i) {
                // With 10 entries per process, steps of 100 keep the IDs distinct: process 3,
                // entry 7 gives second 307 and "deploy-307000".
                auto e = entry("web", p * 100 + i);
                try {
                    store.Append(e);
                } catch (...) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    // The parent reads the file only after all the children have ended; a child whose Append threw
    // shows here as exit status 1.
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    HistoryStore store(dir.path);
    auto all = store.ListByTarget("web");
    std::set<std::string> ids;
    for (const auto& e : all) ids.insert(e.ID);
    // Both counts are needed. The list must hold 8 * 10 = 80 entries, and 80 distinct IDs rule out
    // that one entry written twice hides another that was lost.
    EXPECT_EQ(all.size(), static_cast<size_t>(kProcs * kEach));
    EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs * kEach));
}

// The number of entries is not limited: a long history still lists and
// takes appends and finished records, and the entries already there keep
// their bytes, those in a form of someone else's (a comment, a quoted key,
// a folded message) included.
TEST(DeployHistory, LongHistoriesKeepTheirBytes) {
    TempDir dir;
    HistoryStore store(dir.path);
    // Encoding this entry afresh would change its bytes, so it survives only if the store leaves
    // existing text alone instead of rewriting the file from decoded entries.
    std::string odd =
        "# written by hand\n"
        "- id: deploy-7\n"
        "  \"target\": web\n"
        "  status: 'complete'\n"
        "  old_ref: r-hand\n"
        "  started_at: 2026-01-01T00:00:07Z\n"
        "  message: >\n"
        "    folded\n"
        "    text\n";
    std::string bytes = odd;
    for (int i = 0; i < 55000; ++i) {
        // The start times rise by one second per entry and stay within one day: the last, i =
        // 54999, is 15:16:39. File order and time order therefore agree.
        bytes += fmt::format(
            "- id: deploy-{}\n  target: web\n  strategy: rolling\n  old_ref: r{}\n  new_ref: r{}\n"
            "  status: complete\n  started_at: \"2026-01-02T{:02}:{:02}:{:02}Z\"\n"
            "  completed_at: \"0001-01-01T00:00:00Z\"\n  instances_updated: 3\n",
            i, i, i + 1, i / 3600 % 24, i / 60 % 60, i % 60);
    }
    fs::writeFile(store.historyFile("web"), bytes, 0644);
    auto listed = store.ListByTarget("web");
    ASSERT_EQ(listed.size(), 55001u);
    // The hand-written entry is the oldest, so it comes last in the list. The ">" style joins its
    // two lines with a space and keeps one newline at the end.
    EXPECT_EQ(listed.back().Message, "folded text\n");
    EXPECT_EQ(listed.back().OldRef, "r-hand");

    HistoryEntry running = entry("web", 1800000000);
    // A running record is a deploy still under way; finish() below replaces it with its final form
    // under the same ID.
    running.Status = kHistoryRunning;
    running.Step = kStepVerifying;
    store.Append(running);
    HistoryEntry done = running;
    done.Status = "complete";
    done.Step.clear();
    store.finish(done);
    std::string after = test::fileText(store.historyFile("web"));
    // An ASSERT, because the next line takes the text from bytes.size() on, and substr throws if
    // the file is shorter than that.
    ASSERT_EQ(after.substr(0, bytes.size()), bytes);
    // What follows the old bytes is the finished entry alone: no trace of the running one may stay
    // in the file.
    EXPECT_EQ(after.substr(bytes.size()), encodeHistory({done}));
    EXPECT_EQ(store.ListByTarget("web")[0].Status, "complete");
    EXPECT_EQ(store.ListAll().size(), 55002u);
}

// A deploy killed while its record stood apart, and the history file then
// removed or cut by hand: the record is read after what the file holds, the
// next write folds it in there, and later writes go on.
TEST(DeployHistory, AKilledRecordFollowsWhatTheFileHolds) {
    const HistoryEntry first = entry("web", 100), second = entry("web", 200);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;  // done to the history file
        std::vector<HistoryEntry> kept;                  // what stays of it
    } cases[] = {
        {"untouched", [](const std::string&) {}, {first, second}},
        {"removed", [](const std::string& f) { std::filesystem::remove(f); }, {}},
        {"emptied", [](const std::string& f) { fs::writeFile(f, "", 0644); }, {}},
        {"cut to its first entry", [&](const std::string& f) { fs::writeFile(f, encodeHistory({first}), 0644); },
         {first}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        HistoryStore store(dir.path);
        // Two finished entries come first, then one still running, whose record is kept beside the
        // history file. The case then changes the history file underneath it, as a hand edit after
        // a killed deploy would.
        store.Append(first);
        store.Append(second);
        HistoryEntry running = entry("web", 300);
        running.Status = kHistoryRunning;
        store.Append(running);
        const std::string file = store.historyFile("web");
        c.change(file);

        // Compares entries by ID and status, so a running record and its finished form do not
        // count as equal although they share an ID.
        auto ids = [](const std::vector<HistoryEntry>& list) {
            std::vector<std::string> out;
            for (const auto& e : list) out.push_back(e.ID + " " + e.Status);
            return out;
        };
        std::vector<HistoryEntry> want = c.kept;
        want.insert(want.begin(), running);
        // The kept entries are in file order, oldest first, while listings are newest first. With
        // the running one put in front, only the rest is reversed: {first, second} becomes
        // running, second, first.
        std::reverse(want.begin() + 1, want.end());
        EXPECT_EQ(ids(store.ListByTarget("web")), ids(want));
        EXPECT_EQ(ids(store.ListAll()), ids(want));
        // The killed deploy's record is handed back whatever became of the history file, so that a
        // later deploy can learn of it.
        auto left = store.interrupted("web");
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->ID, running.ID);

        HistoryEntry ended = running;
        ended.Status = "failed";
        store.finish(ended);
        // In the file the finished entry goes after what was kept. For "removed" it is the only
        // entry, so finish() also has to create the file anew.
        std::vector<HistoryEntry> folded = c.kept;
        folded.push_back(ended);
        EXPECT_EQ(test::fileText(file), encodeHistory(folded));
        // Once the record is folded in, its side file is gone and no deploy counts as interrupted.
        EXPECT_FALSE(fs::lexists(file + ".pending"));
        EXPECT_FALSE(store.interrupted("web").has_value());
        store.Append(entry("web", 400));
        // For "untouched" this is 3 folded entries plus 1, for "removed" 1 plus 1.
        EXPECT_EQ(store.ListByTarget("web").size(), folded.size() + 1);
    }
}

// A side file that is no record of ours, whatever its shape, is set aside
// beside it as it stands (a link as a link, never read through; a large file
// never read) with a warning naming both, by whichever operation meets it
// first; the history goes on without it and the next deploy records.
TEST(DeployHistory, ADamagedSideFileIsSetAsideAndTheHistoryGoesOn) {
    const HistoryEntry first = entry("web", 100), second = entry("web", 200);
    HistoryEntry planted = entry("web", 900);
    // An ID that no Append here produces, and a start time later than every other entry's, so the
    // planted record would show up at the front of the list if it were ever read.
    planted.ID = "deploy-planted";
    // A side file is a "# base N" line followed by the entry, N being the position in the history
    // file where that entry begins.
    const std::string record = "# base 0\n" + encodeHistory({planted});
    // A killed deploy's record, but of a target whose history is another file.
    HistoryEntry others = planted;
    others.Target = "other";
    others.Status = kHistoryRunning;
    const std::string othersRecord = "# base 0\n" + encodeHistory({others});
    struct Shape {
        const char* name;
        // Puts the damage at `pending`; `elsewhere` is a path outside the store's directory, used
        // by the link case. `why` is the part of the warning that names the reason.
        std::function<void(const std::string& pending, const std::string& elsewhere)> plant;
        const char* why;
    } shapes[] = {
        {"empty", [](const std::string& p, const std::string&) { fs::writeFile(p, "", 0644); }, "no base line"},
        {"cut in half",
         [&](const std::string& p, const std::string&) { fs::writeFile(p, record.substr(0, record.size() / 2), 0644); },
         "cut short"},
        {"garbage", [](const std::string& p, const std::string&) { fs::writeFile(p, "\x01\x02{[: nope", 0644); },
         "no base line"},
        {"a link to a record elsewhere",
         [&](const std::string& p, const std::string& elsewhere) {
             // The link's target has the form of a record, so the store has to refuse it for being
             // a link and not for what it would read there.
             fs::writeFile(elsewhere, record, 0644);
             ASSERT_EQ(::symlink(elsewhere.c_str(), p.c_str()), 0);
         },
         "it is a symbolic link"},
        {"60 MB",
         [](const std::string& p, const std::string&) {
             fs::writeFile(p, "# base 0\n", 0644);
             // truncate extends the file to 60 << 20 = 62914560 bytes without writing them, so the
             // test stays quick. The base line at its start is well formed, which leaves the size
             // as the reason to refuse it.
             ASSERT_EQ(::truncate(p.c_str(), 60 << 20), 0);
         },
         "larger than"},
        {"a FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "not a regular file"},
        {"another target's record", [&](const std::string& p, const std::string&) { fs::writeFile(p, othersRecord, 0644); },
         "an entry of target \"other\", whose history is another file"},
        // A base no fold of it could have left: cutting back to it would lose entries.
        {"a base before earlier entries", [&](const std::string& p, const std::string&) { fs::writeFile(p, record, 0644); },
         "base 0 is not where its entry begins"},
        {"a base inside an entry",
         [&](const std::string& p, const std::string&) {
             fs::writeFile(p, "# base 40\n" + encodeHistory({planted}), 0644);
         },
         "base 40 is not where its entry begins"},
    };
    using Op = std::function<void(HistoryStore&)>;
    // The ways into the store that can meet the side file first. Each has to set it aside on its
    // own, without relying on another having run before.
    const std::pair<const char*, Op> firstOps[] = {
        {"history", [](HistoryStore& s) { s.ListByTarget("web"); }},
        {"history of all", [](HistoryStore& s) { s.ListAll(); }},
        {"a deploy's recovery", [](HistoryStore& s) { EXPECT_FALSE(s.interrupted("web").has_value()); }},
        {"a deploy's record", [](HistoryStore& s) { s.Append(entry("web", 300)); }},
    };
    for (const auto& shape : shapes) {
        for (const auto& [opName, op] : firstOps) {
            SCOPED_TRACE(std::string(shape.name) + ", met by " + opName);
            // A fresh directory and store for each pair of shape and operation, since the first
            // operation removes the damage and a second one would no longer meet it.
            TempDir dir;
            HistoryStore store(dir.path + "/deployments");
            std::vector<std::string> warnings;
            store.onWarning = [&](const std::string& w) { warnings.push_back(w); };
            store.Append(first);
            store.Append(second);
            const std::string file = store.historyFile("web"), pending = file + ".pending";
            const std::string elsewhere = dir.path + "/record";
            shape.plant(pending, elsewhere);
            // lstat looks at the link itself and not at its target, so the inode number compared
            // below is that of the side file as planted.
            struct stat before {};
            ASSERT_EQ(::lstat(pending.c_str(), &before), 0);

            op(store);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_TRUE(warnings[0].find(pending + ": ") != std::string::npos) << warnings[0];
            EXPECT_TRUE(warnings[0].find(shape.why) != std::string::npos) << warnings[0];
            const std::string lead = "; set aside as ";
            auto at = warnings[0].find(lead + pending + ".damaged-");
            ASSERT_NE(at, std::string::npos) << warnings[0];
            // The new name is taken from the warning, as an operator would find it, so the name
            // has to be the last thing in the message.
            const std::string aside = warnings[0].substr(at + lead.size());
            EXPECT_FALSE(fs::lexists(pending));
            struct stat moved {};
            ASSERT_EQ(::lstat(aside.c_str(), &moved), 0);
            // The same inode means the file was renamed and not copied, which is how a FIFO or a
            // 60 MB file can be kept without reading it.
            EXPECT_EQ(moved.st_ino, before.st_ino);
            // Only the link case creates this file. Its content must be unchanged, since setting
            // aside concerns the link and not what it points to.
            if (fs::lexists(elsewhere)) {
                EXPECT_EQ(test::fileText(elsewhere), record);
            }

            // Nothing of it is read as a record, and the next deploy records.
            store.Append(entry("web", 400));
            std::vector<std::string> ids;
            for (const auto& e : store.ListByTarget("web")) ids.push_back(e.ID);
            EXPECT_TRUE(std::find(ids.begin(), ids.end(), planted.ID) == ids.end());
            EXPECT_EQ(ids.front(), "deploy-400000");
            EXPECT_EQ(ids.back(), first.ID);
            // The total differs by operation, 4 entries where the first one was itself an Append
            // and 3 otherwise, so it is compared with the target's own list and not with a fixed
            // number.
            EXPECT_EQ(store.ListAll().size(), ids.size());
            // Still the one warning: the file set aside is not picked up again by the Append and
            // the listings after it.
            EXPECT_EQ(warnings.size(), 1u);
            // The record of target "other" must not be passed on to that target's history either.
            EXPECT_FALSE(fs::lexists(store.historyFile("other")));
        }
    }
}
