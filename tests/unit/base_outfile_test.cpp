/*
 * Checks that fs::OutputFile puts a finished file at its target name or leaves the directory as it
 * was. The fixture makes a fresh directory with an "out" folder for the target and a "victim" file
 * outside it that links point to. Each test plants something at the target, writes and commits,
 * then looks at the names in "out", the text of the target and whether "victim" is untouched.
 */
#include "base/outfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "base/error.h"
#include "base/text.h"
#include "files.h"

namespace zaro {
namespace {

class OutputFileDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-outfile-XXXXXX";
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(::mkdir((dir_ + "/out").c_str(), 0755), 0);
        // What a link at the output name would reach.
        writeFile(dir_ + "/victim", "precious");
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    static void writeFile(const std::string& path, const std::string& data) {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd);
        ASSERT_EQ(::write(fd.get(), data.data(), data.size()), ssize_t(data.size()));
    }
    // A set, because readdir gives names in no fixed order and the tests compare whole listings.
    std::set<std::string> names() const {
        std::set<std::string> out;
        UniqueDir d = UniqueDir::open((dir_ + "/out").c_str());
        while (dirent* e = ::readdir(d.get())) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.insert(n);
        }
        return out;
    }
    std::string dir_;
};

// Each case plants one kind of thing at the target. A refusal has to name the target and the
// reason, and leave the listing as it was after planting.
TEST_F(OutputFileDir, ReplacesOnlyAbsentOrRegularTargets) {
    struct Case {
        const char* what;
        std::function<void(const std::string& target)> plant;
        const char* refusal;  // empty: written
    };
    const Case cases[] = {
        {"absent", [](const std::string&) {}, ""},
        {"regular file", [](const std::string& t) { writeFile(t, "old"); }, ""},
        {"link to a file",
         [this](const std::string& t) { ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), t.c_str()), 0); },
         "it is a symbolic link"},
        {"dangling link",
         [this](const std::string& t) { ASSERT_EQ(::symlink((dir_ + "/made").c_str(), t.c_str()), 0); },
         "it is a symbolic link"},
        {"directory", [](const std::string& t) { ASSERT_EQ(::mkdir(t.c_str(), 0755), 0); }, "not a regular file"},
        {"fifo", [](const std::string& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0644), 0); }, "not a regular file"},
    };
    // With the umask cleared, the mode found later is the one the file was given, not one that the
    // environment has narrowed.
    mode_t old = ::umask(0);
    for (const auto& c : cases) {
        std::string target = dir_ + "/out/file.tar.gz";
        // The star stands outside the quotes so that the shell expands it, which empties "out" but
        // keeps the folder itself.
        std::system(("rm -rf '" + dir_ + "/out/'* '" + dir_ + "/made'").c_str());
        c.plant(target);
        std::set<std::string> before = names();
        try {
            fs::OutputFile out(target, 0600);
            out.write("new data");
            out.commit();
            EXPECT_STREQ(c.refusal, "") << c.what << ": written";
            EXPECT_EQ(test::fileText(target), "new data") << c.what;
            struct stat st {};
            // lstat does not follow links, so a link left at the target would fail the
            // regular-file check.
            ASSERT_EQ(::lstat(target.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
            EXPECT_EQ(st.st_mode & 07777, 0600u) << c.what;
        } catch (const Error& e) {
            EXPECT_NE(std::string(c.refusal), "") << c.what << ": " << e.what();
            EXPECT_TRUE(text::contains(e.what(), target)) << e.what();
            EXPECT_TRUE(text::contains(e.what(), c.refusal)) << e.what();
            EXPECT_EQ(names(), before) << c.what << ": left something beside the target";
        }
        EXPECT_EQ(test::fileText(dir_ + "/victim"), "precious") << c.what;
        // Writing through the dangling link would have created "made", so its absence shows that
        // the link was not followed.
        EXPECT_NE(::access((dir_ + "/made").c_str(), F_OK), 0) << c.what;
    }
    ::umask(old);
}

// Work done, then a link planted before the rename: refused, nothing written
// through it; a file never committed leaves nothing.
TEST_F(OutputFileDir, ChecksAgainAtCommitAndLeavesNothingUncommitted) {
    std::string target = dir_ + "/out/report.json";
    {
        fs::OutputFile out(target, 0600);
        out.write("report");
        // The link appears after the file was opened and written, so only a check made during
        // commit can notice it.
        ASSERT_EQ(::symlink((dir_ + "/victim").c_str(), target.c_str()), 0);
        EXPECT_THROW(out.commit(), Error);
    }
    EXPECT_EQ(test::fileText(dir_ + "/victim"), "precious");
    // Only the planted link is left: whatever held the uncommitted text is gone once the object is
    // destroyed.
    EXPECT_EQ(names(), std::set<std::string>{"report.json"});
    ::unlink(target.c_str());
    {
        fs::OutputFile out(target, 0600);
        out.write("half");
    }
    EXPECT_TRUE(names().empty());

    // A program handed the descriptor fills it; the name is not its to open.
    fs::OutputFile out(target, 0600);
    // The shell is a child process, so the path names this process by its pid; /proc/self would
    // mean the shell's own descriptors.
    std::string held = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(out.fd());
    ASSERT_EQ(std::system(("echo from-a-program >" + held).c_str()), 0);
    out.commit();
    EXPECT_EQ(test::fileText(target), "from-a-program\n");
}

}  // namespace
}  // namespace zaro
