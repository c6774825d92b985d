#include "base/exec.h"
#include "base/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "base/error.h"
#include "inchild.h"

namespace zaro {
namespace {

struct RunCase {
    const char* name;
    std::string script;
    std::string wantCombined;
    std::string wantSilent;
    std::optional<std::string> wantError;
};

TEST(Exec, RunHelpers) {
    const RunCase cases[] = {
        {"trimmed", "printf '  done \\n'", "done", "done", std::nullopt},
        {"streams keep their order", "echo a; echo b >&2; echo c", "a\nb\nc", "a\nc", std::nullopt},
        {"stderr and exit 1", "echo oops >&2; exit 1", "oops", "", "exit status 1"},
        {"exit 3", "exit 3", "", "", "exit status 3"},
        {"killed", "echo partial; kill -KILL $$", "partial", "partial", "signal: killed"},
        {"terminated", "kill -TERM $$", "", "", "signal: terminated"},
        {"interrupted", "kill -INT $$", "", "", "signal: interrupt"},
        {"stdin is empty", "cat; echo end", "end", "end", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = exec::RunCommand("sh", {"-c", c.script});
        EXPECT_EQ(r.output, c.wantCombined) << c.name;
        EXPECT_EQ(r.error, c.wantError) << c.name;
        auto s = exec::RunCommandSilent("sh", {"-c", c.script});
        EXPECT_EQ(s.output, c.wantSilent) << c.name;
        EXPECT_EQ(s.error, c.wantError) << c.name;
    }
}

// How each run ended is told by its kind and code, never read back from its words.
TEST(Exec, RunsSayHowTheyEnded) {
    struct Case {
        const char* name;
        std::function<exec::RunResult()> run;
        std::optional<exec::RunEnd> end;  // none: success
        int code;
    };
    exec::ExecOptions quick;
    quick.timeout = std::chrono::milliseconds(200);
    exec::ExecOptions capped;
    capped.maxOutput = 4;
    exec::ExecOptions late;
    late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const Case cases[] = {
        {"success", [] { return exec::RunCommand("true", {}); }, std::nullopt, 0},
        {"exit 3", [] { return exec::RunCommand("sh", {"-c", "exit 3"}); }, exec::RunEnd::Exited, 3},
        {"exit 23 is not exit 2", [] { return exec::RunCommand("sh", {"-c", "exit 23"}); }, exec::RunEnd::Exited, 23},
        {"terminated", [] { return exec::RunCommandSilent("sh", {"-c", "kill -TERM $$"}); }, exec::RunEnd::Signalled,
         SIGTERM},
        {"timed out", [&] { return exec::RunCommand("sleep", {"5"}, quick); }, exec::RunEnd::TimedOut, 0},
        {"past the deadline", [&] { return exec::RunCommand("true", {}, late); }, exec::RunEnd::TimedOut, 0},
        {"output capped", [&] { return exec::RunCommand("yes", {}, capped); }, exec::RunEnd::OutputCapped, 0},
        {"not found", [] { return exec::RunCommand("zaro-no-such-program", {}); }, exec::RunEnd::NotStarted, 0},
        {"not executable", [] { return exec::RunCommand("/etc/hostname", {}); }, exec::RunEnd::NotStarted, 0},
        {"streams: exit 4", [] {
             exec::StreamIO io;
             return exec::RunCommandStreams("sh", {"-c", "exit 4"}, io);
         }, exec::RunEnd::Exited, 4},
    };
    for (const auto& c : cases) {
        auto r = c.run();
        ASSERT_EQ(r.ok(), !c.end) << c.name << ": " << r.error.value_or("");
        if (!c.end) continue;
        EXPECT_EQ(r.end, *c.end) << c.name;
        if (*c.end == exec::RunEnd::Exited || *c.end == exec::RunEnd::Signalled) {
            EXPECT_EQ(r.code, c.code) << c.name;
        }
        EXPECT_EQ(exec::TimedOut(r), *c.end == exec::RunEnd::TimedOut) << c.name;
        EXPECT_EQ(r.exitedWith(2), false) << c.name;
    }
    EXPECT_TRUE(exec::RunCommand("sh", {"-c", "exit 2"}).exitedWith(2));
}

TEST(Exec, ArgumentsReachTheProgramUnchanged) {
    auto r = exec::RunCommand("printf", {"[%s]", "a b", "'q'", "$HOME", ";", ""});
    EXPECT_EQ(r.output, "[a b]['q'][$HOME][;][]");
    EXPECT_TRUE(r.ok());
}

TEST(Exec, StartFailures) {
    auto r = exec::RunCommand("zaro-no-such-program", {});
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "exec: \"zaro-no-such-program\": executable file not found in $PATH");
    r = exec::RunCommandSilent("/nonexistent/prog", {});
    EXPECT_EQ(r.error, "fork/exec /nonexistent/prog: no such file or directory");
    r = exec::RunCommandWithOutput("zaro-no-such-program", {});
    EXPECT_FALSE(r.ok());
    EXPECT_THROW(exec::RunCommandOrThrow("false", {}), Error);
    EXPECT_EQ(exec::RunCommandOrThrow("echo", {"hi"}), "hi");
}

TEST(Exec, ChildInheritsNoExtraDescriptor) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    auto r = exec::RunCommand("sh", {"-c", "ls /proc/$$/fd"});
    ::close(leaked);
    EXPECT_EQ(r.output, "0\n1\n2") << r.output;
}

// A lock handed on as descriptor 3 is the very file; nothing else comes along.
TEST(Exec, HeldDescriptorReachesTheChildAsThree) {
    char path[] = "/tmp/zaro-held-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    int stray = ::open("/dev/null", O_RDONLY);
    exec::ExecOptions opts;
    opts.heldFd = fd;
    auto r = exec::RunCommand("sh", {"-c", "ls /proc/$$/fd; readlink /proc/$$/fd/3"}, opts);
    ::close(stray);
    ::close(fd);
    ::unlink(path);
    EXPECT_EQ(r.output, std::string("0\n1\n2\n3\n") + path);
}

TEST(Exec, Options) {
    exec::ExecOptions opts;
    opts.env = {"ZARO_TEST_A=1", "HOME=/elsewhere"};
    opts.cwd = "/tmp";
    opts.stdinData = "from stdin\n";
    auto r = exec::RunCommand("sh", {"-c", "echo $ZARO_TEST_A $HOME; pwd; cat"}, opts);
    EXPECT_EQ(r.output, "1 /elsewhere\n/tmp\nfrom stdin");
    // A child that never reads its input must not hurt us (no SIGPIPE death).
    opts.stdinData = std::string(1 << 20, 'x');
    r = exec::RunCommand("true", {}, opts);
    EXPECT_TRUE(r.ok());
}

// Only the output's tail is kept, with and without a time limit (the
// limited child is cut off while it still writes).
TEST(Exec, OutputTailKeepsTheEndOnly) {
    exec::ExecOptions opts;
    opts.outputTail = 14;
    auto r = exec::RunCommandSilent("seq", {"1", "200000"}, opts);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.output, "199999\n200000");
    opts.timeout = std::chrono::milliseconds(300);
    r = exec::RunCommand("yes", {"AAAA"}, opts);
    EXPECT_TRUE(exec::TimedOut(r));
    EXPECT_LE(r.output.size(), 2 * opts.outputTail);
}

// A time limit ends the child and everything it started, whether it keeps
// the output open (a background child) or closed it and went on running.
TEST(Exec, TimeoutKillsTheWholeProcessGroup) {
    exec::ExecOptions opts;
    opts.timeout = std::chrono::milliseconds(300);
    // The sleeps carry this process's id, so copies of this test running at
    // the same time on the machine never see each other's.
    const std::string mark = "97." + std::to_string(::getpid());
    struct Case {
        std::string script;
        bool timesOut;
    } cases[] = {
        {"sleep " + mark + "1 & echo started; wait", true},
        {"exec >/dev/null 2>&1; sleep " + mark + "2", true},
        {"echo quick", false},
        {"exit 3", false},
    };
    // A command that ends by itself is given room to do so on a loaded
    // machine (under the sanitizers a shell alone may take longer than the
    // short limit); it must never be reported as timed out.
    exec::ExecOptions roomy;
    roomy.timeout = std::chrono::seconds(60);
    for (const auto& c : cases) {
        auto start = std::chrono::steady_clock::now();
        auto r = exec::RunCommand("sh", {"-c", c.script}, c.timesOut ? opts : roomy);
        auto took = std::chrono::steady_clock::now() - start;
        if (c.timesOut) {
            EXPECT_LT(took, std::chrono::seconds(3)) << c.script;
            EXPECT_EQ(r.error.value_or(""), "timed out after 300ms") << c.script;
        } else {
            EXPECT_FALSE(exec::TimedOut(r)) << c.script;
        }
    }
    // The background sleep died with the group: nothing of this test lives on.
    // A killed process may take a moment to go on a loaded machine, so its end
    // is awaited; one that was never killed would outlive the wait by far.
    const std::string probe = "pgrep -f '^sleep " + mark + "[12]$' || true";
    std::string left;
    for (int i = 0; i < 100; ++i) {
        left = exec::RunCommand("sh", {"-c", probe}).output;
        if (left.empty()) break;
        ::usleep(100 * 1000);
    }
    EXPECT_EQ(left, "");
    EXPECT_EQ(exec::RunCommandSilent("sh", {"-c", "echo quick"}, roomy).output, "quick");
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool processEnded(pid_t pid) {
    std::string stat;
    try {
        stat = fs::readFileCapped("/proc/" + std::to_string(pid) + "/stat", fs::kMaxKernelFile);
    } catch (const Error&) {
        return true;
    }
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A command killed outright takes its child along (the parent-death
// signal); one ended by a termination signal takes the child's own
// children too (its process group). The command here is a forked copy of
// this test; the watched process writes its id to a file and waits.
TEST(Exec, ProgramsEndWithTheCommand) {
    struct Case {
        const char* name;
        int signal;
        const char* script;  // $0 is the file for the id to watch
    } cases[] = {
        {"killed: the child", SIGKILL, "echo $$ >\"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 100"},
        {"terminated: the child's child", SIGTERM, "sleep 100 & echo $! >\"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait"},
        {"interrupted: the child's child", SIGINT, "sleep 100 & echo $! >\"$0.tmp\"; mv \"$0.tmp\" \"$0\"; wait"},
    };
    for (const auto& c : cases) {
        const std::string idFile = "/tmp/zaro-exec-end-" + std::to_string(::getpid());
        ::unlink(idFile.c_str());
        pid_t command = ::fork();
        ASSERT_GE(command, 0);
        if (command == 0) {
            exec::RunCommand("sh", {"-c", c.script, idFile});
            ::_exit(0);
        }
        std::optional<std::string> id;
        for (int i = 0; i < 300 && !id; ++i) {
            id = fs::readFileCappedIfExists(idFile, 64);
            if (!id) ::usleep(20 * 1000);
        }
        ASSERT_TRUE(id) << c.name;
        pid_t watched = static_cast<pid_t>(std::stol(*id));
        ::kill(command, c.signal);
        int status = 0;
        ASSERT_EQ(::waitpid(command, &status, 0), command);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << c.name << ": status " << status;
        // A killed process may take a moment to go on a loaded machine; one
        // that was never killed would outlive the wait by far.
        bool ended = false;
        for (int i = 0; i < 250 && !(ended = processEnded(watched)); ++i) ::usleep(20 * 1000);
        EXPECT_TRUE(ended) << c.name;
        if (!ended) ::kill(watched, SIGKILL);
        ::unlink(idFile.c_str());
    }
}

// Kept output has a ceiling, and a command's deadline ends or refuses a run
// whatever the run's own limit.
TEST(Exec, OutputAndDeadlineBoundARun) {
    exec::ExecOptions small;
    small.maxOutput = 4096;
    for (auto* run : {&exec::RunCommand, &exec::RunCommandSilent}) {
        auto r = run("sh", {"-c", "yes"}, small);
        EXPECT_EQ(r.error, "output exceeds 4096 bytes; the program was stopped");
        EXPECT_LE(r.output.size(), 4096u);
        EXPECT_EQ(run("sh", {"-c", "head -c 4096 /dev/zero | tr '\\0' x"}, small).error, std::nullopt);
    }

    exec::ExecOptions passed;
    passed.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const std::string never = "/tmp/zaro-exec-never-" + std::to_string(::getpid());
    auto r = exec::RunCommand("touch", {never}, passed);
    EXPECT_TRUE(exec::TimedOut(r));
    EXPECT_FALSE(fs::lexists(never));

    exec::ExecOptions soon;
    soon.timeout = std::chrono::seconds(60);
    soon.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    r = exec::RunCommand("sleep", {"60"}, soon);
    EXPECT_TRUE(exec::TimedOut(r)) << r.error.value_or("");
}

TEST(Exec, WithOutputSharesTheTerminal) {
    auto r = exec::RunCommandWithOutput("sh", {"-c", "exit 2"});
    EXPECT_EQ(r.error, "exit status 2");
    EXPECT_EQ(r.output, "");
}

TEST(Exec, FindBinary) {
    char tmpl[] = "/tmp/zaro-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string tool = dir + "/zaro-tool";
    int fd = ::open(tool.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.c_str(), 1);
    EXPECT_EQ(exec::FindBinary("zaro-tool"), tool);
    // Administrative programs outside PATH are found in the sbin directories.
    if (fs::exists("/usr/sbin/ldconfig")) {
        EXPECT_EQ(exec::FindBinary("ldconfig"), "/usr/sbin/ldconfig");
    }
    EXPECT_EQ(exec::FindBinary("zaro-no-such-program"), "zaro-no-such-program");
    // One search behind both: LookPath finds what FindBinary finds, and says so when nothing is found.
    for (const char* name : {"zaro-tool", "ldconfig", "zaro-no-such-program"}) {
        auto found = exec::LookPath(name);
        EXPECT_EQ(found.value_or(name), exec::FindBinary(name)) << name;
    }
    EXPECT_EQ(exec::LookPath("zaro-no-such-program"), std::nullopt);
    ::setenv("PATH", saved.c_str(), 1);
    ::unlink(tool.c_str());
    ::rmdir(dir.c_str());
}

TEST(Exec, LookPathSkipsRelativeEntries) {
    // A working directory holding programs named as the system's, and two
    // absolute directories; the run helpers search PATH by the same rule.
    char tmpl[] = "/tmp/zaro-look-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string top = tmpl, cwd = top + "/cwd", a = top + "/a", b = top + "/b";
    for (const auto& d : {cwd, cwd + "/rel", a, b}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    auto program = [](const std::string& path, mode_t mode) {
        fs::writeFileAtomic(path, "#!/bin/sh\necho " + path + "\n", mode);
    };
    for (const char* name : {"true", "zaro-tool"}) {
        program(cwd + "/" + name, 0755);
        program(cwd + "/rel/" + name, 0755);
    }
    program(a + "/zaro-tool", 0644);  // not executable: passed over
    program(b + "/zaro-tool", 0755);
    char saved[4096];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";

    // want: LookPath's answer; said: what the program a run starts prints.
    struct Case {
        std::string path, name;
        std::optional<std::string> want;
        std::string said;
    } cases[] = {
        {".:/usr/bin", "true", "/usr/bin/true", ""},
        {"rel:/usr/bin", "true", "/usr/bin/true", ""},
        {":/usr/bin", "true", "/usr/bin/true", ""},
        {".:" + a + ":" + b, "zaro-tool", b + "/zaro-tool", b + "/zaro-tool"},
        {b + ":.", "zaro-tool", b + "/zaro-tool", b + "/zaro-tool"},
        {".:rel:", "zaro-tool", std::nullopt, ""},
        {"/nonexistent", "./zaro-tool", "./zaro-tool", cwd + "/zaro-tool"},
    };
    for (const auto& t : cases) {
        ::setenv("PATH", t.path.c_str(), 1);
        EXPECT_EQ(exec::LookPath(t.name), t.want) << t.path << " " << t.name;
        auto r = exec::RunCommand(t.name, {});
        EXPECT_EQ(r.ok(), t.want.has_value()) << t.path << " " << t.name;
        EXPECT_EQ(r.output, t.said) << t.path << " " << t.name;
    }
    // Unset, PATH is the C library's default, as for a search inside a container.
    ::unsetenv("PATH");
    EXPECT_EQ(exec::LookPath("sh"), "/bin/sh");
    ::setenv("PATH", savedPath.c_str(), 1);
    ASSERT_EQ(::chdir(saved), 0);
    std::filesystem::remove_all(top);
}

// A program root is to run only when no one but root can change it, nor
// any directory on its way; what is judged is its resolved path.
TEST(Exec, RootControlledRefusesWhatAnotherUserCanChange) {
    char tmpl[] = "/tmp/zaro-rooted-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string top = tmpl;
    ASSERT_EQ(::chmod(top.c_str(), 0755), 0);
    constexpr uid_t kUser = 1000;
    auto dir = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    };
    auto program = [](const std::string& path, mode_t mode, uid_t owner = 0) {
        fs::writeFile(path, "#!/bin/sh\n", mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chown(path.c_str(), owner, 0), 0) << path;
    };
    dir(top + "/user", 0755, kUser);
    dir(top + "/open", 0777);
    dir(top + "/sticky", 01777);
    program(top + "/prog", 0755);
    program(top + "/users", 0755, kUser);
    program(top + "/groupwritable", 0775);
    program(top + "/user/prog", 0755);
    program(top + "/open/prog", 0755);
    program(top + "/sticky/prog", 0755);
    ASSERT_EQ(::symlink("prog", (top + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("user/prog", (top + "/into-user").c_str()), 0);
    ASSERT_EQ(::symlink(".", (top + "/user/self").c_str()), 0);
    ASSERT_EQ(::lchown((top + "/user/self").c_str(), kUser, kUser), 0);

    struct Case {
        std::string path;
        std::optional<std::string> want;
    } cases[] = {
        {top + "/prog", top + "/prog"},
        {top + "/link", top + "/prog"},
        {top + "/sticky/prog", top + "/sticky/prog"},
        {top + "/users", std::nullopt},
        {top + "/groupwritable", std::nullopt},
        {top + "/user/prog", std::nullopt},
        {top + "/open/prog", std::nullopt},
        {top + "/into-user", std::nullopt},
        // A link a user owns, in a directory of theirs, that leads back to root's file.
        {top + "/user/self/../prog", top + "/prog"},
        {top + "/user/self/prog", std::nullopt},
        {top + "/sticky", std::nullopt},
        {top + "/missing", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(exec::RootControlled(c.path), c.want) << c.path;
    std::filesystem::remove_all(top);
}

TEST(Exec, PathTests) {
    EXPECT_TRUE(fs::isDir("/"));
    EXPECT_FALSE(fs::isDir("/etc/passwd"));
    EXPECT_TRUE(fs::exists("/etc"));
    EXPECT_FALSE(fs::exists("/nonexistent"));
    // Both follow links: a dangling one is nothing, a link to a directory is one.
    char tmpl[] = "/tmp/zaro-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::symlink("/nonexistent", (dir + "/dangling").c_str()), 0);
    ASSERT_EQ(::symlink("/", (dir + "/root").c_str()), 0);
    EXPECT_FALSE(fs::exists(dir + "/dangling"));
    EXPECT_TRUE(fs::lexists(dir + "/dangling"));
    EXPECT_FALSE(fs::lexists(dir + "/missing"));
    EXPECT_TRUE(fs::isDir(dir + "/root"));
    ::unlink((dir + "/dangling").c_str());
    ::unlink((dir + "/root").c_str());
    ::rmdir(dir.c_str());
}

// The effective id decides, not the real one.
TEST(Exec, RootCheckUsesEffectiveId) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch ids";
    ASSERT_EQ(::setreuid(65534, 0), 0);
    EXPECT_TRUE(exec::IsRoot());
    EXPECT_NO_THROW(exec::RequireRoot());
    ASSERT_EQ(::setreuid(0, 0), 0);
    ASSERT_EQ(::seteuid(65534), 0);
    EXPECT_FALSE(exec::IsRoot());
    try {
        exec::RequireRoot();
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "this command requires root privileges. Run with: sudo zaro ...");
    }
    ASSERT_EQ(::seteuid(0), 0);
}

}  // namespace
}  // namespace zaro

namespace zaro {
namespace {

// Input and output far beyond a pipe buffer, with the child writing to
// standard error as it goes: none of the three may wait on another.
TEST(Exec, StreamsMoveLargeDataWithoutDeadlock) {
    std::string data(8 << 20, 'x');
    for (size_t i = 0; i < data.size(); i += 4096) data[i] = char('a' + (i / 4096) % 26);
    size_t fed = 0;
    std::string out;
    exec::StreamIO io;
    io.input = [&]() -> std::string_view {
        std::string_view piece = std::string_view(data).substr(fed, 100000);
        fed += piece.size();
        return piece;
    };
    io.output = [&](std::string_view p) { out.append(p); };
    auto r = exec::RunCommandStreams("sh", {"-c", "tee /dev/stderr; echo done >&2"}, io);
    EXPECT_TRUE(r.ok()) << r.error.value_or("");
    EXPECT_EQ(out, data);
    EXPECT_EQ(io.errText.size(), exec::StreamIO::kMaxErrText);  // kept apart, and capped at its end
    EXPECT_TRUE(io.errText.ends_with("done\n")) << io.errText.substr(io.errText.size() - 40);
}

TEST(Exec, StreamsFromAndToDescriptors) {
    char tmpl[] = "/tmp/zaro-streams-XXXXXX";
    UniqueFd in(::mkstemp(tmpl));
    ASSERT_TRUE(in);
    ::unlink(tmpl);
    ASSERT_EQ(::write(in.get(), "abc\n", 4), 4);
    ::lseek(in.get(), 0, SEEK_SET);
    char tmpl2[] = "/tmp/zaro-streams-XXXXXX";
    UniqueFd out(::mkstemp(tmpl2));
    ::unlink(tmpl2);
    exec::StreamIO io;
    io.stdinFd = in.get();
    io.stdoutFd = out.get();
    auto r = exec::RunCommandStreams("sh", {"-c", "tr a-z A-Z; echo warn >&2; exit 2"}, io);
    EXPECT_EQ(r.error, "exit status 2");
    EXPECT_EQ(io.errText, "warn\n");
    char buf[16] = {};
    EXPECT_EQ(::pread(out.get(), buf, sizeof buf, 0), 4);
    EXPECT_STREQ(buf, "ABC\n");
}

// An output handler that gives up kills the child and its error comes out.
TEST(Exec, StreamsStopWhenTheOutputHandlerThrows) {
    exec::StreamIO io;
    io.output = [](std::string_view) { throw Error("disk full"); };
    EXPECT_THROW(exec::RunCommandStreams("sh", {"-c", "while :; do echo y; done"}, io), Error);
}

}  // namespace
}  // namespace zaro


namespace zaro {
namespace {

using test::inChild;
using test::report;

// A parent whose standard descriptors are closed gets its pipes at 0-2:
// the child's streams still land each where it belongs.
TEST(Exec, ClosedStandardDescriptorsKeepStreamsApart) {
    std::string got = inChild([](int out) {
        ::close(0);
        ::close(1);
        ::close(2);
        exec::StreamIO io;
        std::string said;
        io.output = [&](std::string_view p) { said.append(p); };
        auto r = exec::RunCommandStreams("sh", {"-c", "read x; echo out$x; echo err >&2"}, io,
                                         exec::ExecOptions{.stdinData = std::string("1\n")});
        report(out, said + "|" + io.errText + "|");
        auto c = exec::RunCommand("sh", {"-c", "echo a; echo b >&2"});
        auto s = exec::RunCommandSilent("sh", {"-c", "echo a; echo b >&2"});
        report(out, c.output + "|" + s.output + "|" + (r.ok() && c.ok() && s.ok() ? "ok" : "failed"));
    });
    EXPECT_EQ(got, "out1\n|err\n|a\nb|a|ok");
}

// Without close_range (an older kernel, or a seccomp profile that refuses
// it) every program still starts, and still inherits no stray descriptor.
TEST(Exec, ProgramsStartWithoutCloseRange) {
    std::string got = inChild([](int out) {
        if (!test::refuseCall(__NR_close_range)) return report(out, "no seccomp");
        if (::syscall(SYS_close_range, 1000u, 1001u, 0) == 0 || errno != ENOSYS) return report(out, "filter not applied");
        for (int i = 0; i < 40; ++i) ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
        auto r = exec::RunCommand("sh", {"-c", "ls /proc/$$/fd"});
        report(out, (r.ok() ? std::string("ok") : exec::RunFailure(r)) + "|" + r.output);
    });
    EXPECT_EQ(got, "ok|0\n1\n2");
}

// Every helper honours every option it takes: its environment, directory,
// input, held descriptor, time limit and the command's deadline.
TEST(Exec, EveryHelperHonoursEveryOption) {
    using Helper = std::function<exec::RunResult(const std::string&, const exec::ExecOptions&)>;
    const std::pair<const char*, Helper> helpers[] = {
        {"RunCommand", [](const std::string& s, const exec::ExecOptions& o) { return exec::RunCommand("sh", {"-c", s}, o); }},
        {"RunCommandSilent",
         [](const std::string& s, const exec::ExecOptions& o) { return exec::RunCommandSilent("sh", {"-c", s}, o); }},
        {"RunCommandWithOutput",
         [](const std::string& s, const exec::ExecOptions& o) { return exec::RunCommandWithOutput("sh", {"-c", s}, o); }},
        {"RunCommandStreams",
         [](const std::string& s, const exec::ExecOptions& o) {
             exec::StreamIO io;
             return exec::RunCommandStreams("sh", {"-c", s}, io, o);
         }},
        {"RunCommandShown",
         [](const std::string& s, const exec::ExecOptions& o) {
             std::ostringstream out, err;
             return exec::RunCommandShown("sh", {"-c", s}, out, err, o);
         }},
    };
    char held[] = "/tmp/zaro-exec-held-XXXXXX";
    UniqueFd heldFd(::mkstemp(held));
    ASSERT_TRUE(heldFd);
    ::unlink(held);
    const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(200); };
    for (const auto& [helper, run] : helpers) {
        exec::ExecOptions o;
        o.env = {"ZARO_TEST_A=1"};
        o.cwd = "/tmp";
        o.stdinData = "fed\n";
        o.heldFd = heldFd.get();
        auto r = run(R"sh([ "$ZARO_TEST_A" = 1 ] && [ "$(pwd)" = /tmp ] && read x && [ "$x" = fed ] && [ -e /proc/$$/fd/3 ])sh", o);
        EXPECT_TRUE(r.ok()) << helper << ": " << exec::RunFailure(r);

        exec::ExecOptions timed;
        timed.timeout = std::chrono::milliseconds(200);
        EXPECT_TRUE(exec::TimedOut(run("sleep 60", timed))) << helper;
        exec::ExecOptions late;
        late.deadline = soon();
        EXPECT_TRUE(exec::TimedOut(run("sleep 60", late))) << helper;
        late.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
        EXPECT_TRUE(exec::TimedOut(run("exit 0", late))) << helper;
    }
    // Input given twice is refused, not one of them dropped.
    exec::StreamIO io;
    io.input = [] { return std::string_view(); };
    EXPECT_THROW(exec::RunCommandStreams("true", {}, io, exec::ExecOptions{.stdinData = std::string("x")}), Error);
}

// A failed run's message is never empty: what the program said, else why
// it did not run or was stopped, else its exit status.
TEST(Exec, FailureMessageIsNeverEmpty) {
    struct Case {
        exec::RunResult r;
        std::optional<std::string> said;
        std::string want;
    };
    const Case cases[] = {
        {{"", "exit status 1"}, std::nullopt, "exit status 1"},
        {{"  no such device \n", "exit status 2"}, std::nullopt, "no such device"},
        {{"", "signal: killed"}, std::nullopt, "signal: killed"},
        {{"partial", "timed out after 5s", exec::RunEnd::TimedOut}, std::nullopt, "timed out after 5s: partial"},
        {{"yyyy", "output exceeds 4 bytes; the program was stopped", exec::RunEnd::OutputCapped}, std::nullopt,
         "output exceeds 4 bytes; the program was stopped: yyyy"},
        // Only how the run ended counts, never what its words begin with.
        {{"it said so", "timed out after 5s"}, std::nullopt, "it said so"},
        // A caller's verdict on what the program wrote: what it wrote says why.
        {{"setting key \"x\": Invalid argument", "sysctl reported an error"}, std::nullopt,
         "setting key \"x\": Invalid argument"},
        {{"", "exit status 1"}, "warn\n", "warn"},
        {{"ignored for streams", "exit status 1"}, "", "exit status 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.said ? exec::RunFailure(c.r, *c.said) : exec::RunFailure(c.r), c.want) << c.want;

    // Programs that never start: the run's own error.
    for (const char* program : {"zaro-no-such-program", "/nonexistent/prog", "/etc/hostname"}) {
        std::string message = exec::RunFailure(exec::RunCommand(program, {}));
        EXPECT_FALSE(message.empty()) << program;
        EXPECT_NE(message.find(program), std::string::npos) << message;
    }
}

TEST(Exec, ReportedErrorIsTheLastErrorLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Warning: cache stale\nError: no such stack \"web\"\n", "no such stack \"web\""},
        {"Warning: only a warning\nprogress 50%\n", ""},
        // A run of its own whose error it passed on, then its own.
        {"Error: inner failure\nError: sync failed\n", "sync failed"},
        // Styles go; other controls are shown escaped, never sent to the terminal.
        {"Error: \x1b[31mred\x1b[0m and \abell\n", "red and \\x07bell"},
        {"  Error: indented is no report\n", ""},
        // A styled mark is a report: the colour the program gives its errors.
        {"Warning: w\n\x1b[31mError:\x1b[0m styled cause\nnext line\n", "styled cause"},
        {"\x1b[1m\x1b[31mError: bold red\x1b[0m\n", "bold red"},
    };
    for (const auto& [err, want] : cases) EXPECT_EQ(exec::ReportedError(err), want) << err;
    EXPECT_EQ(exec::ReportedError("Error: " + std::string(2000, 'x')).size(), 512u);
}

// The end of a stream is kept, from a line's start: a line cut by the bound
// never reads as a report it is not.
TEST(Exec, KeepTailKeepsWholeLinesAtTheEnd) {
    struct Case {
        std::string kept, more;
        std::size_t tail;
        bool done;
        std::string want;
    };
    const Case cases[] = {
        {"", "abc\ndef\n", 4, true, "def\n"},                         // the cut falls on a line start
        {"", "xxError: fake\nreal\n", 17, true, "real\n"},           // on to the next line start
        {"", "abcdefgh", 3, true, "fgh"},                             // no line start: the last bytes
        {"", "abcdefgh", 4, false, "abcdefgh"},                       // cut in batches, at twice the tail
        {"abcd", "efghij\nkl", 3, false, "kl"},                      // a line start, then only its text
        {"ab\n", "cdefghijkl\n", 4, false, "jkl\n"},                // its newline last: the raw end
    };
    for (const auto& c : cases) {
        std::string kept = c.kept;
        exec::KeepTail(kept, c.more, c.tail, c.done);
        EXPECT_EQ(kept, c.want) << c.kept << "|" << c.more;
    }
}

// A child that writes far more than is kept before its error: the error is
// still the one it reported, the handler saw every byte, and memory held
// no more than the bound.
TEST(Exec, ReportedErrorAfterLongWarnings) {
    exec::StreamIO io;
    std::size_t seen = 0;
    io.errOutput = [&](std::string_view chunk) { seen += chunk.size(); };
    // 1100 lines of 73 bytes: 80 KB of warnings, then a styled error.
    auto r = exec::RunCommandStreams(
        "sh",
        {"-c", "exec >&2; i=0; while [ $i -lt 1100 ]; do "
               "echo 'Warning: this warning line is seventy bytes long with its line break....'; i=$((i+1)); done; "
               "printf '\\033[31mError:\\033[0m the real cause\\n'; exit 1"},
        io);
    EXPECT_TRUE(r.exitedWith(1)) << r.error.value_or("");
    EXPECT_EQ(seen, 1100u * 73 + 31);
    EXPECT_LE(io.errText.size(), exec::StreamIO::kMaxErrText);
    EXPECT_TRUE(io.errText.starts_with("Warning: ")) << io.errText.substr(0, 40);
    EXPECT_EQ(exec::ReportedError(io.errText), "the real cause");
}

}  // namespace
}  // namespace zaro
