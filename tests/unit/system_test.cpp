// The platform's host readers, the restore member filter, the backup
// archive's naming, the mode file and the hardening settings reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/archive.h"
#include "base/error.h"
#include "base/fs.h"
#include "system/system.h"
#include "files.h"

namespace {

namespace sys = zaro::system;
using zaro::archive::Member;
using zaro::archive::MemberType;

// Each TEST_F runs on a new fixture object, so each test gets its own directory under /tmp and
// nothing it writes is seen by another. The directory's path also serves as a made-up host root
// for the restore check.
class SystemDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/zaro-system-XXXXXX";
        // A failure here ends SetUp with dir_ still empty, and gtest skips the test body but still
        // runs TearDown, whose rm is then given an empty name and removes nothing.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        // mkdtemp makes the directory with mode 0700. The chmod widens it to 0755, the state the
        // hardening test returns to after each case.
        dir_ = tmpl;
        ::chmod(dir_.c_str(), 0755);
    }
    // The single quotes suffice because the path is the fixed template plus letters and digits. rm
    // removes symbolic links without following them, so the links some tests make to /etc and /tmp
    // cost those directories nothing.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    // Returns the full path, so a call can be passed straight to the reader under test. The chmod
    // after the write sets the exact mode whatever the umask is. The tests that name a
    // subdirectory have it made beforehand.
    std::string put(const std::string& name, const std::string& data, mode_t mode = 0644) {
        std::string p = dir_ + "/" + name;
        zaro::fs::writeFile(p, data, mode);
        ::chmod(p.c_str(), mode);
        return p;
    }
    std::string dir_;
};

// Both unit limits are strict: more than 1048576 kB is shown in GB with one decimal, more than
// 1024 kB in whole MB, and the limit itself stays in the smaller unit. So 16318748 / 1048576 =
// 15.56 gives "15.6 GB", while 1048576 gives "1024 MB". An unreadable number counts as 0, and a
// line with no value comes back trimmed.
TEST(FormatMemLine, Units) {
    struct Case {
        const char* line;
        const char* want;
    };
    const Case cases[] = {
        {"MemTotal:       16318748 kB", "15.6 GB"}, {"MemTotal: 1048577 kB", "1.0 GB"},
        {"MemTotal: 1048576 kB", "1024 MB"},       {"MemTotal: 2048 kB", "2 MB"},
        {"MemTotal: 1025 kB", "1 MB"},             {"MemTotal: 1024 kB", "1024 kB"},
        {"MemTotal: x kB", "0 kB"},                {"  MemTotal:  ", "MemTotal:"},
    };
    for (const auto& c : cases) EXPECT_EQ(sys::formatMemLine(c.line), c.want) << c.line;
}

TEST_F(SystemDir, HostFileReaders) {
    struct OS {
        const char* content;
        const char* want;
    };
    // The first PRETTY_NAME wins, a carriage return at the line's end is dropped, and quotes are
    // stripped from both ends however many there are: three before Quoted and one after leave the
    // bare word.
    const OS osCases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME=Plain\r\nPRETTY_NAME=Second\n", "Plain"},
        {"NAME=x\n", "(unknown)"},
        {"PRETTY_NAME=\"\"\"Quoted\"\n", "Quoted"},
    };
    for (const auto& c : osCases) EXPECT_EQ(sys::readOSRelease(put("os-release", c.content)), c.want) << c.content;
    // A line over 64 KiB ends the reading before a later PRETTY_NAME.
    EXPECT_EQ(sys::readOSRelease(put("os-release", std::string(70000, 'x') + "\nPRETTY_NAME=late\n")), "(unknown)");
    EXPECT_EQ(sys::readOSRelease(dir_ + "/missing"), "(unknown)");

    // The count follows the lines that begin with "model name", not the "processor" lines: there
    // are three of the former, counting the empty one and the one without a colon, and two of the
    // latter. The empty first value does not settle the name, so the later AMD EPYC is taken.
    auto cpu = sys::readCPUInfo(put("cpuinfo",
                                    "processor\t: 0\nmodel name\t:\nprocessor\t: 1\nmodel name\t: AMD EPYC\n"
                                    "model name without colon\n"));
    EXPECT_EQ(cpu, std::make_pair(std::string("AMD EPYC"), 3));
    // Without any "model name" line the reader falls back to the machine's own thread count, so
    // the expected value is worked out at run time. The same fallback holds for a missing file.
    int procs = static_cast<int>(std::thread::hardware_concurrency());
    EXPECT_EQ(sys::readCPUInfo(put("cpuinfo", "processor\t: 0\nHardware\t: BCM2835\n")),
              std::make_pair(std::string("(unknown)"), procs));
    EXPECT_EQ(sys::readCPUInfo(dir_ + "/missing").second, procs);

    // The pair is total and available memory, in the form formatMemLine gives: 2048 kB becomes "2
    // MB". MemFree is not used in place of MemAvailable; with no such line that half alone is
    // "(unknown)".
    EXPECT_EQ(sys::readMemInfo(put("meminfo", "MemTotal: 16318748 kB\nMemFree: 1 kB\nMemAvailable: 2048 kB\n")),
              std::make_pair(std::string("15.6 GB"), std::string("2 MB")));
    EXPECT_EQ(sys::readMemInfo(put("meminfo", "MemTotal: 2048 kB\n")),
              std::make_pair(std::string("2 MB"), std::string("(unknown)")));
    EXPECT_EQ(sys::readMemInfo(dir_ + "/missing"), std::make_pair(std::string("(unknown)"), std::string("(unknown)")));
}

// The figures come from the second line, split at white space, and the header's words are not
// checked. A header alone, or a second line with three fields where four are needed, gives
// "(unknown)".
TEST(DiskInfo, FromDfOutput) {
    EXPECT_EQ(sys::diskInfoFromDf(" Size  Used Avail Use%\n 252G   27G   70G  28%"), "252G total, 27G used, 70G avail (28%)");
    EXPECT_EQ(sys::diskInfoFromDf(" Size  Used Avail Use%"), "(unknown)");
    EXPECT_EQ(sys::diskInfoFromDf("a\n1 2 3"), "(unknown)");
}

// Builds a member as if read from an archive, with name and path equal and no leading slash.
// Fields not set here keep their defaults.
Member member(const std::string& path, MemberType type, const std::string& link = "") {
    Member m;
    m.name = path;
    m.path = path;
    m.type = type;
    m.linkTarget = link;
    return m;
}

// restoreMemberRefusal judges one member by itself, without the host or the other members. It
// returns the reason for a refusal, and an empty string means the member is allowed.
TEST(RestoreFilter, OnlyThePlatformsTreesAndNoLinkOut) {
    struct Case {
        Member m;
        bool allowed;
    };
    // A tree's name must match up to a path separator, so etc/zaroextra is outside etc/zaro. A
    // symbolic link's target starts from the link's own directory: a/../../../root in etc/zaro
    // climbs to the top and ends at /root. A hard link's target starts from the archive's root.
    // The root of a tree may be a directory but not a link, and the single sysctl file may not be
    // a link even to a path inside etc/zaro.
    const Case cases[] = {
        {member("etc/zaro", MemberType::Directory), true},
        {member("etc/zaro/rbac/roles.yaml", MemberType::File), true},
        {member("var/lib/zaro/cas/refs/img-0123.json", MemberType::File), true},
        {member("var/lib/zaro/state/x", MemberType::File), true},
        {member("etc/sysctl.d/99-zaro.conf", MemberType::File), true},
        {member("etc/zaro/current", MemberType::Symlink, "rbac/roles.yaml"), true},
        {member("etc/zaro/abs", MemberType::Symlink, "/var/lib/zaro/state/x"), true},
        {member("etc/zaro/h", MemberType::Hardlink, "etc/zaro/rbac/roles.yaml"), true},
        // Outside the trees a backup holds.
        {member("etc/cron.d/evil", MemberType::File), false},
        {member("root/.ssh/authorized_keys", MemberType::File), false},
        {member("etc", MemberType::Directory), false},
        {member("var/lib/zaro", MemberType::Directory), false},
        {member("var/lib/zaro/cas/objects/ab", MemberType::File), false},
        {member("etc/zaroextra/x", MemberType::File), false},
        {member("etc/sysctl.d/99-zaro.conf.d", MemberType::File), false},
        {member("etc/sysctl.d/10-other.conf", MemberType::File), false},
        // Links and special files.
        {member("etc/zaro", MemberType::Symlink, "/root/.ssh"), false},
        {member("etc/zaro/ssh", MemberType::Symlink, "/root/.ssh"), false},
        {member("etc/zaro/up", MemberType::Symlink, "../cron.d"), false},
        {member("etc/zaro/deep", MemberType::Symlink, "a/../../../root"), false},
        {member("etc/zaro/root", MemberType::Symlink, "/"), false},
        {member("etc/zaro/h", MemberType::Hardlink, "etc/shadow"), false},
        {member("etc/sysctl.d/99-zaro.conf", MemberType::Symlink, "/etc/zaro/x"), false},
        {member("etc/zaro/null", MemberType::Other), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::restoreMemberRefusal(c.m).empty(), c.allowed) << c.m.path << " -> " << c.m.linkTarget;
    }
}

// linkRefusal follows the target one part at a time and asks the lookup what each part is, since
// plain text folding misleads. Folded as text, b/../shadow is etc/zaro/shadow; followed, b leads
// to etc/zaro, ".." to etc, and the end is etc/shadow, outside the trees.
TEST(LinkJudge, ALinkIsJudgedByWhereItReallyLeads) {
    // The archive's last word over the host, as the restore check sees it.
    const std::map<std::string, sys::PathNode> nodes = {
        {"etc/zaro/b", {sys::PathNode::Link, "/etc/zaro"}},
        {"etc/zaro/sub", {sys::PathNode::Directory, ""}},
        {"etc/zaro/cur", {sys::PathNode::Link, "sub"}},
        {"etc/zaro/out", {sys::PathNode::Link, "/root"}},
        {"etc/zaro/loop1", {sys::PathNode::Link, "loop2"}},
        {"etc/zaro/loop2", {sys::PathNode::Link, "loop1"}},
        {"etc", {sys::PathNode::Directory, ""}},
    };
    // Paths are looked up without a leading slash. One that is not in the map gives a default
    // PathNode, which the cases with "missing" rely on.
    sys::PathLookup lookup = [&](const std::string& p) {
        auto it = nodes.find(p);
        return it == nodes.end() ? sys::PathNode{} : it->second;
    };
    struct Case {
        const char* link;
        const char* target;
        bool allowed;
    };
    // cur leads to etc/zaro/sub, so cur/../../x goes to etc/zaro, then to etc, and is refused at
    // that step. Climbing above the tree's root is refused even when the rest returns, as in
    // ../zaro/y. A loop of links reaches no place at all and is refused too.
    const Case cases[] = {
        // Two steps that each look inside: the first link makes ".." leave.
        {"etc/zaro/x", "b/../shadow", false},
        {"etc/zaro/x", "b/ok", true},
        {"etc/zaro/x", "cur/a", true},
        {"etc/zaro/x", "cur/../../x", false},
        {"etc/zaro/x", "out/.ssh", false},
        {"etc/zaro/x", "loop1", false},
        // Above a zone's root the host's link and the member paths part ways.
        {"etc/zaro/x", "../zaro/y", false},
        {"etc/zaro/x", "/etc/zaro/../shadow", false},
        {"etc/zaro/sub/x", "../y", true},
        {"etc/zaro/x", "/var/lib/zaro/state/y", true},
        {"etc/zaro/x", "/etc/zaro", true},
        {"etc/zaro/x", ".", true},
        {"etc/zaro/x", "/", false},
        // A part not there yet counts as a directory to come.
        {"etc/zaro/x", "missing/../y", true},
        {"etc/zaro/x", "missing/../../y", false},
        {"var/lib/zaro/cas/refs/x", "../../objects/ab", false},
        // The fourth tree a backup holds is one file.
        {"etc/zaro/x", "/etc/sysctl.d/99-zaro.conf", true},
        {"etc/zaro/x", "/etc/sysctl.d/10-other.conf", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sys::linkRefusal(c.link, c.target, lookup).empty(), c.allowed) << c.link << " -> " << c.target;
    }
}

// RestoreCheck takes the members in archive order through add, then finish gives the final
// judgement over the whole set. Either may throw. The directory passed to it stands for the host's
// root, so the member etc/zaro/file meets the file put there.
TEST_F(SystemDir, TheRestoreCheckRefusesBeforeAnythingIsWritten) {
    // The host: /etc/zaro with a directory, a file and the host's own link.
    zaro::fs::mkdirAll(dir_ + "/etc/zaro/dir", 0755);
    put("etc/zaro/file", "x");
    // The link is already on the host and not in any member list, so a refusal of what goes
    // through it shows that the check reads the host as well as the archive.
    ASSERT_EQ(::symlink("/tmp", (dir_ + "/etc/zaro/hostlink").c_str()), 0);
    auto sym = [](const std::string& p, const std::string& t) { return member(p, MemberType::Symlink, t); };
    auto file = [](const std::string& p) { return member(p, MemberType::File); };
    auto dir = [](const std::string& p) { return member(p, MemberType::Directory); };
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool allowed;
    };
    // Order matters in both directions. With x -> d/../y first, d is still unknown and the path
    // stays inside; the later d -> /etc/zaro makes d/.. mean etc, so x now leads out. In the last
    // case the link to /root is replaced by a file of the same name, so only the file remains to
    // be judged. A hard link, by contrast, needs its target to come before it.
    const std::vector<Case> cases = {
        {"a link through a link out", {sym("etc/zaro/b", "/etc/zaro"), sym("etc/zaro/x", "b/../shadow")}, false},
        {"a later link turns an earlier one out",
         {sym("etc/zaro/x", "d/../y"), sym("etc/zaro/d", "/etc/zaro")}, false},
        {"through the host's own link", {sym("etc/zaro/x", "hostlink/a")}, false},
        {"a file beneath the host's link", {file("etc/zaro/hostlink/f")}, false},
        {"a file where a directory is", {file("etc/zaro/dir")}, false},
        {"a directory where a file is", {dir("etc/zaro/file")}, false},
        {"beneath an earlier file", {file("etc/zaro/n"), file("etc/zaro/n/x")}, false},
        {"a hard link to a link", {sym("etc/zaro/l", "dir"), member("etc/zaro/h", MemberType::Hardlink, "etc/zaro/l")},
         false},
        {"a hard link to a file yet to come", {member("etc/zaro/h", MemberType::Hardlink, "etc/zaro/later")}, false},
        {"what a backup holds",
         {dir("etc/zaro"), dir("etc/zaro/new"), file("etc/zaro/new/f"), sym("etc/zaro/cur", "new"),
          sym("etc/zaro/f2", "cur/f"), member("etc/zaro/h", MemberType::Hardlink, "etc/zaro/new/f"),
          file("etc/zaro/file"), dir("etc/zaro/dir"), file("etc/sysctl.d/99-zaro.conf")},
         true},
        {"a link replaced by a file later", {sym("etc/zaro/x", "/root"), file("etc/zaro/x")}, true},
    };
    for (const auto& c : cases) {
        // A new check for each case keeps the members of one list from counting in the next. The
        // host tree is built once and shared by all cases.
        sys::RestoreCheck check(dir_);
        bool ok = true;
        try {
            for (const auto& m : c.members) check.add(m);
            check.finish();
        } catch (const zaro::Error& e) {
            ok = false;
            EXPECT_FALSE(c.allowed) << c.what << ": " << e.what();
        }
        EXPECT_EQ(ok, c.allowed) << c.what;
    }
}

TEST(OwnUnit, TheFirstPartOfTheCgroupThatIsNoSlice) {
    struct Case {
        const char* cgroup;
        const char* unit;
    };
    const Case cases[] = {
        {"0::/system.slice/zaro-maint.service\n", "zaro-maint.service"},
        {"0::/system.slice/zaro-gitops.service/payload\n", "zaro-gitops.service"},
        {"0::/user.slice/user-0.slice/session-3.scope\n", "session-3.scope"},
        {"12:pids:/x\n1:name=systemd:/system.slice/cron.service\n0::/\n", "cron.service"},
        {"0::/\n", ""},
        {"0::/init.scope\n", "init.scope"},
    };
    // mkstemp fills in the name and creates the file. The descriptor is closed at once because the
    // cases rewrite the file by its path.
    char tmpl[] = "/tmp/zaro-cgroup-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    for (const auto& c : cases) {
        zaro::fs::writeFile(tmpl, c.cgroup, 0644);
        EXPECT_EQ(sys::ownUnit(tmpl), c.unit) << c.cgroup;
    }
    ::unlink(tmpl);
    // A file that cannot be read gives the same empty answer as a process at the root of the
    // cgroup tree.
    EXPECT_EQ(sys::ownUnit("/nonexistent/cgroup"), "");
}

// createBackup returns the archive's path and reports each link it replaces through the optional
// callback. The first half checks the stored members, the second that an entry a restore would
// refuse makes the whole backup fail.
TEST_F(SystemDir, ABackupHoldsOnlyWhatARestoreTakes) {
    // Outside the platform's trees every link counts as leading out: one to
    // a regular file is stored as that file, anything else fails naming it.
    zaro::fs::mkdirAll(dir_ + "/src/sub", 0755);
    put("src/key", "secret");
    // Seen from src/sub, ../key is src/key, a regular file, so this link can be stored as the
    // file's content.
    ASSERT_EQ(::symlink("../key", (dir_ + "/src/sub/link").c_str()), 0);
    std::string out = dir_ + "/backups";
    zaro::fs::mkdirAll(out, 0755);
    std::vector<std::string> notes;
    std::string a = sys::createBackup(out, "zaro-backup-x", {{dir_ + "/src", ""}},
                                      [&](const std::string& l) { notes.push_back(l); });
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("/src/sub/link (a link to ../key"), std::string::npos) << notes[0];
    std::vector<std::string> names;
    for (const auto& m : zaro::archive::list(a, {})) {
        // Members carry the random temporary directory in their paths. Cutting at "/src" leaves
        // names that can be compared, with each directory ahead of what it holds.
        names.push_back(m.path.substr(m.path.find("/src")));
        if (m.path.find("sub/link") != std::string::npos) {
            EXPECT_EQ(m.type, MemberType::File);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/src", "/src/key", "/src/sub", "/src/sub/link"}));

    struct Case {
        const char* what;
        // The ASSERT macros return from the function they stand in, which must return void. Inside
        // these lambdas a failure therefore ends only the lambda, and the loop goes on.
        std::function<void()> spoil;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((dir_ + "/src/sub/fifo").c_str(), 0600), 0); }, "/src/sub/fifo: a FIFO"},
        {"a dangling link", [&] { ASSERT_EQ(::symlink("gone", (dir_ + "/src/dangling").c_str()), 0); },
         "/src/dangling: a restore refuses this link"},
        {"a link to a directory", [&] { ASSERT_EQ(::symlink("/etc", (dir_ + "/src/etc").c_str()), 0); },
         "/src/etc: a restore refuses this link"},
    };
    for (const auto& c : cases) {
        // Each case starts without the entries of the earlier ones, so its error can only come
        // from its own. The names have no trailing slash, so rm takes away the link to /etc and
        // not what it leads to.
        std::system(("rm -rf '" + dir_ + "/src/sub/fifo' '" + dir_ + "/src/dangling' '" + dir_ + "/src/etc'").c_str());
        c.spoil();
        try {
            sys::createBackup(out, "zaro-backup-y", {{dir_ + "/src", ""}});
            // ADD_FAILURE records the failure and goes on, so the remaining cases still run; FAIL
            // would leave the test.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const zaro::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the prefix.
            EXPECT_EQ(std::string(e.what()).rfind("backup failed: ", 0), 0u) << e.what();
        }
    }
    // Nothing is left of the failed ones.
    EXPECT_EQ(zaro::test::fileText(a).empty(), false);
    // The vector is used again, now for the files in the output directory. Only the first archive
    // may be there: no zaro-backup-y and no half-written file under another name.
    names.clear();
    zaro::fs::walk(out, [&](const std::string& rel, const struct stat&) {
        names.push_back(rel);
        return true;
    });
    EXPECT_EQ(names, std::vector<std::string>{"zaro-backup-x.tar.gz"});
}

// Two backups with one stem, as two in the same second would have, must both survive: the second
// gets "-2" before the extension and the first is left as it was.
TEST_F(SystemDir, BackupArchivesAreWholePrivateAndNeverReplaced) {
    std::string src = dir_ + "/src";
    zaro::fs::mkdirAll(src, 0755);
    put("src/key", "secret");
    std::string out = dir_ + "/backups";
    zaro::fs::mkdirAll(out, 0755);
    std::vector<sys::BackupSource> sources = {{src, ""}};
    std::string a = sys::createBackup(out, "zaro-backup-20261215-010203", sources);
    std::string b = sys::createBackup(out, "zaro-backup-20261215-010203", sources);
    EXPECT_EQ(a, out + "/zaro-backup-20261215-010203.tar.gz");
    EXPECT_EQ(b, out + "/zaro-backup-20261215-010203-2.tar.gz");
    struct stat st {};
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // The mask drops the file type bits. The archive holds the content of the sources, so only its
    // owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A failed backup leaves nothing behind, not even a temporary file.
    EXPECT_THROW(sys::createBackup(out, "zaro-backup-x", {{dir_ + "/missing", ""}}), zaro::Error);
    std::vector<std::string> names;
    zaro::fs::walk(out, [&](const std::string& rel, const struct stat&) {
        names.push_back(rel);
        return true;
    });
    // The "-2" archive comes first because '-' sorts before '.' in ASCII.
    EXPECT_EQ(names, (std::vector<std::string>{"zaro-backup-20261215-010203-2.tar.gz",
                                               "zaro-backup-20261215-010203.tar.gz"}));
}

// The stamp is in local time, so the zone is fixed to UTC and tzset makes the C library take it
// up. The setting stays for the rest of the process.
TEST(BackupStem, LocalTimeStamp) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // 1765756800 is midnight UTC on 15 December 2025, and the remaining 3723 seconds are 1 h 2 min
    // 3 s, hence 010203.
    EXPECT_EQ(sys::backupStem(1765760523), "zaro-backup-20251215-010203");
}

// A missing file and one with only white space both read as "standalone", so a reader need not
// tell them apart.
TEST_F(SystemDir, ModeFile) {
    std::string file = dir_ + "/etc/mode";
    EXPECT_EQ(sys::readMode(file), "standalone");
    // The etc directory does not exist yet, so writeMode has to make it. normalizeMode lowers the
    // case first, and the file gets a final newline that readMode strips again.
    sys::writeMode(sys::normalizeMode("Production"), file);
    EXPECT_EQ(zaro::test::fileText(file), "production\n");
    EXPECT_EQ(sys::readMode(file), "production");
    put("etc/mode", " \n\t");
    EXPECT_EQ(sys::readMode(file), "standalone");
    try {
        // The message shows "bogus", not "BOGUS", because the case is lowered before the value is
        // checked.
        sys::normalizeMode("BOGUS");
        FAIL() << "no error";
    } catch (const zaro::Error& e) {
        EXPECT_STREQ(e.what(), "invalid mode: bogus (use production, development, or standalone)");
    }
}

// A repeated key is kept as a separate entry, so applying the list in order lets the later value
// win. Comments, blank lines and lines without an equals sign are skipped. Space around key and
// value is trimmed, but tabs within a value stay, as tcp_rmem needs them between its three
// numbers.
TEST(HardeningText, SettingsInFileOrderAndEveryOneChecked) {
    auto s = sys::parseSysctlText(
        "# comment\n\n  kernel.kptr_restrict = 2 \nno equals sign\nnet.ipv4.tcp_rmem=4096\t87380\t6291456\n"
        "kernel.kptr_restrict=1\n");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].Key, "kernel.kptr_restrict");
    EXPECT_EQ(s[0].Value, "2");
    EXPECT_EQ(s[1].Value, "4096\t87380\t6291456");
    EXPECT_EQ(s[2].Value, "1");
    // A bad line fails the whole text instead of being skipped: a key that starts with a dash, has
    // an empty part, holds a space or is empty, and a value with a control character other than a
    // tab.
    for (const char* bad : {"-a = 1\n", "kernel..x = 1\n", "a b = 1\n", "x.y = 1\x01\n",
                            "= 1\n"}) {
        EXPECT_THROW(sys::parseSysctlText(bad), zaro::Error) << bad;
    }
    // An overlong line is an error here, whereas readOSRelease quietly stops reading at one.
    // Settings after it would otherwise be lost unnoticed.
    EXPECT_THROW(sys::parseSysctlText("a.b = " + std::string(70000, '1') + "\n"), zaro::Error);
}

// This test has to run as root: the file must belong to root to be accepted at all, and the chown
// calls fail for other users.
TEST_F(SystemDir, HardeningFileIsReadOnlyWhenOnlyRootCanChangeIt) {
    std::string conf = put("90-torvane-hardening.conf", "kernel.kptr_restrict = 2\n");
    EXPECT_EQ(sys::parseSysctlConf(conf).size(), 1u);
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // Each case spoils a single property of the file or of its directory. The directory counts
    // because whoever can write to it can put another file under the same name.
    const std::vector<Case> cases = {
        {"file writable by others", [&] { ::chmod(conf.c_str(), 0646); }},
        {"file writable by group", [&] { ::chmod(conf.c_str(), 0664); }},
        {"file of another owner", [&] { ASSERT_EQ(::chown(conf.c_str(), 65534, 0), 0); }},
        {"directory writable by others", [&] { ::chmod(dir_.c_str(), 0777); }},
        {"directory of another owner", [&] { ASSERT_EQ(::chown(dir_.c_str(), 65534, 0), 0); }},
    };
    for (const auto& c : cases) {
        c.spoil();
        EXPECT_THROW(sys::parseSysctlConf(conf), zaro::Error) << c.what;
        // Owner and mode of both are put back after each case, so the next one fails only through
        // its own change.
        ASSERT_EQ(::chown(conf.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(dir_.c_str(), 0, 0), 0);
        ::chmod(conf.c_str(), 0644);
        ::chmod(dir_.c_str(), 0755);
    }
    // Through a link, the file it names and that file's directory are judged.
    zaro::fs::mkdirAll(dir_ + "/open", 0755);
    ::chmod((dir_ + "/open").c_str(), 0777);
    put("open/real.conf", "kernel.kptr_restrict = 2\n");
    // The link stands in a directory that passes the check and real.conf itself has mode 0644, so
    // the refusal can only come from the 0777 directory the link leads to.
    ASSERT_EQ(::symlink((dir_ + "/open/real.conf").c_str(), (dir_ + "/linked.conf").c_str()), 0);
    EXPECT_THROW(sys::parseSysctlConf(dir_ + "/linked.conf"), zaro::Error);
}

// The first candidate that exists is returned, whatever its content: empty files count, and the
// order of the list decides, not the order of creation. With none there, the answer is an empty
// string.
TEST_F(SystemDir, HardeningFileFoundInOrder) {
    std::vector<std::string> candidates = {dir_ + "/etc.conf", dir_ + "/share.conf", dir_ + "/exe.conf"};
    EXPECT_EQ(sys::findHardeningConf(candidates), "");
    put("share.conf", "");
    put("exe.conf", "");
    EXPECT_EQ(sys::findHardeningConf(candidates), dir_ + "/share.conf");
    put("etc.conf", "");
    EXPECT_EQ(sys::findHardeningConf(candidates), dir_ + "/etc.conf");
    // A link that leads nowhere is no file: the search goes on.
    ::unlink((dir_ + "/etc.conf").c_str());
    // symlink fails if the name exists, so etc.conf has to be removed first.
    ASSERT_EQ(::symlink((dir_ + "/gone").c_str(), (dir_ + "/etc.conf").c_str()), 0);
    EXPECT_EQ(sys::findHardeningConf(candidates), dir_ + "/share.conf");
}

}  // namespace
