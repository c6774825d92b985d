// The shortcuts over a tree of spy commands: every type word of the three
// routing tables, in any case, reaches its target with the right arguments or
// prints its hint line with the right exit status; and the argv tables of run,
// exec and version.
#include <gtest/gtest.h>

#include <sstream>

#include "base/text.h"
#include "cmd/groups.h"
#include "cmd/root.h"
#include "cmd/shortcuts.h"

namespace {

using zaro::cli::Command;
using zaro::cli::Context;

// One record per run of a spy. Since a spy only records, an empty list of calls shows that a
// shortcut stopped before any target ran, and its length shows that a target ran once and not
// twice.
struct Call {
    std::string path;
    std::vector<std::string> args;
    bool forced = false;  // the target's own --force flag as it saw it
};

// A root holding a spy at every target path, then the shortcuts.
struct SpyTree {
    // The run functions stored in this tree capture the address of the SpyTree, so an instance
    // must stay where it was built. The tests keep each one as a local variable and never move or
    // copy it.
    std::unique_ptr<Command> root = std::make_unique<Command>(Command::Spec{.use = "zaro"});
    std::vector<Call> calls;
    // Filled while the container create spy runs. The run shortcut hands its settings over through
    // containerCreateFlags() and not through the argument list, so ctx.args alone would not show
    // them.
    zaro::cmd::ContainerCreateFlags created;

    explicit SpyTree(bool withNodes = true) {
        for (std::string path : {"vm list", "vm destroy", "vm ssh", "container list", "container inspect",
                                 "container delete", "container create", "service list", "service inspect",
                                 "service delete", "net list", "net inspect", "net delete", "volume list",
                                 "image list", "task list", "desktop list", "desktop connect", "system info",
                                 "cluster node list"}) {
            // Leaving this path out gives a tree in which the target of "get nodes" does not
            // exist, while the other targets are still there.
            if (!withNodes && path == "cluster node list") continue;
            auto words = zaro::text::fields(path);
            Command* c = root.get();
            for (size_t i = 0; i < words.size(); ++i) {
                // Looks before adding, because paths share their first words. "vm list" adds vm
                // and then list; "vm destroy" finds vm again and adds only destroy beneath it.
                Command* next = c->find(words[i]);
                if (!next) {
                    Command::Spec spec{.use = words[i]};
                    // Only the last word of a path gets a run function. A group word such as "vm"
                    // or "cluster" is there to be walked through and records nothing. The lambda
                    // takes its own copy of path, as the loop variable is gone by the time it
                    // runs.
                    if (i + 1 == words.size()) {
                        spec.run = [this, path](Context& ctx) {
                            Call call{path, ctx.args};
                            // This is the one spy that declares --force, so it is the one asked
                            // for the value.
                            if (path == "container delete") call.forced = ctx.boolean("force");
                            if (path == "container create") created = zaro::cmd::containerCreateFlags();
                            calls.push_back(call);
                        };
                    }
                    next = &c->add(spec);
                    // Declared on the target so that a test can tell two things apart: the delete
                    // shortcut leaves the flag at false, and the flag typed after the shortcut is
                    // refused.
                    if (path == "container delete" && i + 1 == words.size())
                        next->flags().Bool("force", 'f', false, "Force delete");
                }
                c = next;
            }
        }
        zaro::cmd::addShortcutCommands(*root);
    }

    struct Result {
        int status;
        std::string out, err;
    };
    // Runs one command line, given without the program name. Text printed straight to the
    // process's stdout and text written to the out stream are joined, stdout first, so a test sees
    // both but cannot learn how the two were interleaved.
    Result run(const std::vector<std::string>& words) {
        std::ostringstream out, err;
        // The capture spans just the execute call. Google Test permits one stdout capture at a
        // time, so calls of run must not be nested.
        testing::internal::CaptureStdout();
        int status = root->execute(words, out, err);
        std::string printed = testing::internal::GetCapturedStdout();
        return {status, printed + out.str(), err.str()};
    }
};

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the detour through unsigned char.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
std::string capitalised(std::string s) {
    // Needs a string of at least one character. The callers pass words from the routing table,
    // none of which is empty.
    s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// One row of the expected routing. A row has either a target or a hint: an empty target selects
// the hint checks. Its words are synonyms that must all behave alike, and the hint texts contain
// "web" because that is the name the test passes.
struct Row {
    std::string command;
    std::vector<std::string> words;
    std::string target;  // path of the spy reached, or empty for a hint
    std::string hint;    // the printed line for a hint row
    int status = 0;
};

// Besides building the rows, this prefix is cut off again by the last test of the file to recover
// the command a hint names, so each hint must begin with exactly this text.
const std::string kHint = "Shortcut not yet wired — use: zaro ";

const std::vector<Row>& rows() {
    // Built once, on the first call from a test body, and then shared by the tests that walk it.
    // In the hint rows describe keeps status 0, while delete sets 1, since nothing was deleted.
    static const std::vector<Row> kTable = {
        {"get", {"vm", "vms"}, "vm list"},
        {"get", {"con", "container", "containers"}, "container list"},
        {"get", {"svc", "service", "services"}, "service list"},
        {"get", {"net", "network", "networks"}, "net list"},
        {"get", {"vol", "volume", "volumes"}, "volume list"},
        {"get", {"img", "image", "images"}, "image list"},
        {"get", {"node", "nodes"}, "cluster node list"},
        {"get", {"task", "tasks"}, "task list"},
        {"get", {"desktop", "desktops"}, "desktop list"},
        {"describe", {"vm", "vms"}, "", kHint + "vm ssh web (no inspect command yet)\n"},
        {"describe", {"con", "container", "containers"}, "container inspect"},
        {"describe", {"svc", "service", "services"}, "service inspect"},
        {"describe", {"net", "network", "networks"}, "net inspect"},
        {"describe", {"vol", "volume", "volumes"}, "", kHint + "volume inspect web\n"},
        {"describe", {"img", "image", "images"}, "", kHint + "image inspect web\n"},
        {"describe", {"task", "tasks"}, "", kHint + "task status web\n"},
        {"describe", {"desktop", "desktops"}, "", kHint + "desktop list (no inspect command yet)\n"},
        {"delete", {"vm", "vms"}, "vm destroy"},
        {"delete", {"con", "container", "containers"}, "container delete"},
        {"delete", {"svc", "service", "services"}, "service delete"},
        {"delete", {"net", "network", "networks"}, "net delete"},
        {"delete", {"vol", "volume", "volumes"}, "", kHint + "volume delete web\n", 1},
        {"delete", {"img", "image", "images"}, "", kHint + "image delete web\n", 1},
        {"delete", {"task", "tasks"}, "", kHint + "task delete web\n", 1},
        {"delete", {"desktop", "desktops"}, "", kHint + "vm destroy web\n", 1},
    };
    return kTable;
}

TEST(Shortcuts, EveryTypeWordInAnyCaseReachesItsRow) {
    for (const Row& row : rows()) {
        for (const std::string& word : row.words) {
            // Three spellings per word: "vm" is typed as vm, VM and Vm. A new tree for each keeps
            // the list of calls down to what that one spelling caused.
            for (const std::string& typed : {word, upper(word), capitalised(word)}) {
                SCOPED_TRACE(row.command + " " + typed);
                SpyTree tree;
                std::vector<std::string> argv = {row.command, typed};
                // get takes the type word alone; describe and delete also need the name of the
                // resource, which must then arrive at the target as its only argument.
                if (row.command != "get") argv.push_back("web");
                auto r = tree.run(argv);
                EXPECT_EQ(r.status, row.status) << r.err;
                if (row.target.empty()) {
                    EXPECT_TRUE(tree.calls.empty());
                    EXPECT_EQ(r.out, row.hint);
                    EXPECT_EQ(r.err, "");  // a hint is no framework error
                } else {
                    // An ASSERT and not an EXPECT, because the lines below index the first call
                    // and would read past an empty list.
                    ASSERT_EQ(tree.calls.size(), 1u);
                    EXPECT_EQ(tree.calls[0].path, row.target);
                    std::vector<std::string> want;
                    if (row.command != "get") want = {"web"};
                    EXPECT_EQ(tree.calls[0].args, want);
                    // A delete through the shortcut must not turn into a forced one on its way to
                    // the target.
                    EXPECT_FALSE(tree.calls[0].forced);
                    EXPECT_EQ(r.out, "");
                }
            }
        }
    }
}

TEST(Shortcuts, UnknownTypeWordsGiveTheTableMessage) {
    const std::string getTypes = "vms, containers, services, networks, volumes, images, nodes, tasks, desktops";
    const std::string namedTypes = "vm, container, service, network, volume, image, task, desktop";
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    };
    // The message repeats the word in lower case, so PODS is reported as pods, and an empty word
    // leaves nothing after the colon. node and nodes are valid for get but not for describe or
    // delete, which is why the two lists of supported types differ.
    for (const Case& c : std::vector<Case>{
             {{"get", "pods"}, "unknown resource type: pods\nSupported: " + getTypes},
             {{"get", "PODS"}, "unknown resource type: pods\nSupported: " + getTypes},
             {{"get", ""}, "unknown resource type: \nSupported: " + getTypes},
             {{"describe", "node", "n1"}, "unknown resource type: node\nSupported: " + namedTypes},
             {{"describe", "Nodes", "n1"}, "unknown resource type: nodes\nSupported: " + namedTypes},
             {{"delete", "node", "n1"}, "unknown resource type: node\nSupported: " + namedTypes},
             {{"delete", "nodes", "n1"}, "unknown resource type: nodes\nSupported: " + namedTypes},
             {{"delete", "pod", "n1"}, "unknown resource type: pod\nSupported: " + namedTypes},
         }) {
        SCOPED_TRACE(zaro::text::join(c.argv, " "));
        SpyTree tree;
        auto r = tree.run(c.argv);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(tree.calls.empty());
        // The message is expected twice: after "Error: " at the very start, and alone as the last
        // lines. What is printed between them is left open.
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n" + c.message + "\n")) << r.err;
    }
}

// One tree serves all the lines, because none may reach a spy; the list of calls is checked once
// at the end. Apart from the two flags, the lines have too few or too many arguments: get takes
// one, delete takes two, and run needs at least an image.
TEST(Shortcuts, ArgumentRulesAndOwnFlagsAreTheFrameworks) {
    SpyTree tree;
    // get has no --all of its own, and container delete's --force is not reachable.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"get", "services", "--all"}, {"delete", "container", "web", "--force"}, {"get"},
             {"get", "vm", "x"}, {"describe", "vm"}, {"delete", "vm", "a", "b"}, {"ssh"}, {"connect", "a", "b"},
             {"run"}}) {
        SCOPED_TRACE(zaro::text::join(argv, " "));
        EXPECT_EQ(tree.run(argv).status, 1);
    }
    EXPECT_TRUE(tree.calls.empty());
}

TEST(Shortcuts, AMissingTargetFailsAsAnUnknownCommand) {
    SpyTree tree(/*withNodes=*/false);
    // The error names the full path of the absent target, "cluster node list", and not the words
    // that were typed.
    auto r = tree.run({"get", "nodes"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("Error: unknown command \"cluster node list\" for \"zaro\"\n")) << r.err;
}

TEST(Shortcuts, SshConnectAndStatusHandTheirArgumentsOn) {
    struct Case {
        std::vector<std::string> argv;
        std::string path;
        std::vector<std::string> args;
    };
    // ssh and connect pass on their one argument. status takes any number of them, none included,
    // and forwards them unchanged.
    for (const Case& c : std::vector<Case>{
             {{"ssh", "vm1"}, "vm ssh", {"vm1"}},
             {{"connect", "desk"}, "desktop connect", {"desk"}},
             {{"status"}, "system info", {}},
             {{"status", "a", "b"}, "system info", {"a", "b"}},
         }) {
        SCOPED_TRACE(zaro::text::join(c.argv, " "));
        SpyTree tree;
        auto r = tree.run(c.argv);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tree.calls.size(), 1u);
        EXPECT_EQ(tree.calls[0].path, c.path);
        EXPECT_EQ(tree.calls[0].args, c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(Shortcuts, RunFillsTheCreateSettingsFromArgv) {
    struct Case {
        std::vector<std::string> argv;
        std::string name, image;
        std::vector<std::string> env, volumes;
        std::string memory, cpu, line;
    };
    // Without --name the name comes from the image: the part after the last slash, without its
    // tag. registry.local:5000/team/web:v2 gives web, so the colon of the registry port is not
    // mistaken for the start of a tag. The environment keeps a fixed order: -e values, one
    // ZARO_PORT_MAP per port, then ZARO_CMD with the command words joined by single spaces.
    for (const Case& c : std::vector<Case>{
             {{"run", "alpine"}, "alpine", "alpine", {}, {}, "", "", "Starting container alpine from image alpine\n"},
             {{"run", "--name", "hello", "alpine", "echo", "Hello"},
              "hello",
              "alpine",
              {"ZARO_CMD=echo Hello"},
              {},
              "",
              "",
              "Starting container hello from image alpine\n"},
             {{"run", "-p", "8080:80", "-p", "8443:443", "-e", "A=1", "nginx:1.25"},
              "nginx",
              "nginx:1.25",
              {"A=1", "ZARO_PORT_MAP=8080:80", "ZARO_PORT_MAP=8443:443"},
              {},
              "",
              "",
              "Starting container nginx from image nginx:1.25\n"},
             // Lists take commas too; the command words come last, after every port;
             // words that look like flags stand after "--".
             {{"run", "-d", "-p", "1:1,2:2", "-e", "A=1,B=2", "-v", "/a:/b", "--memory", "512M", "--cpus", "50",
               "library/nginx:1.25", "--", "nginx", "-g", "daemon off;"},
              "nginx",
              "library/nginx:1.25",
              {"A=1", "B=2", "ZARO_PORT_MAP=1:1", "ZARO_PORT_MAP=2:2", "ZARO_CMD=nginx -g daemon off;"},
              {"/a:/b"},
              "512M",
              "50",
              "Starting container nginx from image library/nginx:1.25 (detached)\n"},
             {{"run", "registry.local:5000/team/web:v2"},
              "web",
              "registry.local:5000/team/web:v2",
              {},
              {},
              "",
              "",
              "Starting container web from image registry.local:5000/team/web:v2\n"},
         }) {
        SCOPED_TRACE(zaro::text::join(c.argv, " "));
        SpyTree tree;
        auto r = tree.run(c.argv);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(tree.calls.size(), 1u);
        EXPECT_EQ(tree.calls[0].path, "container create");
        EXPECT_EQ(r.out, c.line);
        EXPECT_EQ(tree.created.name, c.name);
        EXPECT_EQ(tree.created.image, c.image);
        // Start is set in each case, with or without -d; being detached shows only in the printed
        // line.
        EXPECT_TRUE(tree.created.start);
        EXPECT_EQ(tree.created.env, c.env);
        EXPECT_EQ(tree.created.volumes, c.volumes);
        EXPECT_EQ(tree.created.memory, c.memory);
        EXPECT_EQ(tree.created.cpu, c.cpu);
        // None of the command lines names a network, so this is the value run fills in by itself.
        EXPECT_EQ(tree.created.network, "zarobr0");
    }
}

TEST(Shortcuts, ExecTakesTheCommandAfterTheFirstDashDashWithWordsAfterIt) {
    struct Case {
        std::vector<std::string> args;
        std::string name;
        std::vector<std::string> command;
    };
    // The first word is the name, and the command starts after the first "--". Words between the
    // two are dropped, so {"web", "ls"} still gives /bin/bash, as does a "--" with nothing behind
    // it. A later "--" belongs to the command, and each word keeps its inner spaces. The parser is
    // called directly, so nothing is executed.
    for (const Case& c : std::vector<Case>{
             {{"web"}, "web", {"/bin/bash"}},
             {{"web", "--", "nginx", "-t"}, "web", {"nginx", "-t"}},
             {{"web", "ls"}, "web", {"/bin/bash"}},
             {{"web", "--"}, "web", {"/bin/bash"}},
             {{"web", "-h"}, "web", {"/bin/bash"}},
             {{"web", "x", "y", "--", "ls", "--", "-l"}, "web", {"ls", "--", "-l"}},
             {{"web", "--", "--"}, "web", {"--"}},
             {{"web", "--help", "--", "sh", "-c", "echo a  b"}, "web", {"sh", "-c", "echo a  b"}},
         }) {
        SCOPED_TRACE(zaro::text::join(c.args, " "));
        auto line = zaro::cmd::parseExecLine(c.args);
        EXPECT_EQ(line.name, c.name);
        EXPECT_EQ(line.command, c.command);
    }
}

TEST(Shortcuts, ExecHelpFirstShowsHelpAndRunsNothing) {
    for (const char* help : {"-h", "--help"}) {
        SpyTree tree;
        // Help counts only as the first word, before the name. In the table of the previous test a
        // --help after the name is just a dropped word.
        auto r = tree.run({"exec", help, "web", "--", "rm", "-rf", "/"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Execute command in a container"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Executing in container"), std::string::npos);
    }
    // A bad name is refused before anything runs.
    SpyTree tree;
    auto r = tree.run({"exec", "../x", "--", "true"});
    EXPECT_EQ(r.status, 1);
    // Empty output shows that the refusal comes before the line that announces the execution.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: invalid container name")) << r.err;
}

TEST(Shortcuts, VersionPrintsExactlyThreeLines) {
    SpyTree tree;
    auto r = tree.run({"version", "ignored"});
    EXPECT_EQ(r.status, 0);
    // Built from the same constants the command prints, so a new release does not break the test.
    // The extra argument given above must leave no trace in the output.
    EXPECT_EQ(r.out, std::string("zaro version ") + zaro::cmd::Version + "\n  Build Date: " + zaro::cmd::BuildDate +
                         "\n  Git Commit: " + zaro::cmd::GitCommit + "\n");
}

// Every hint names a command of the real tree, and every target is there.
TEST(Shortcuts, HintsAndTargetsNameCommandsOfTheRealTree) {
    auto real = zaro::cmd::buildRootCommand();
    // Walks down one word at a time. Once a word is not found the pointer stays null for the
    // remaining words, so a miss anywhere in the path gives false. The end must also have a run
    // function: a bare group does not count as a command.
    auto exists = [&](const std::string& path) {
        Command* c = real.get();
        for (const auto& w : zaro::text::fields(path)) {
            c = c ? c->find(w) : nullptr;
        }
        return c && c->hasRun();
    };
    for (const Row& row : rows()) {
        if (!row.target.empty()) {
            // The node list comes with the cluster group.
            if (row.target != "cluster node list") {
                EXPECT_TRUE(exists(row.target)) << row.target;
            }
            continue;
        }
        // Turns a hint back into a command path. From "vm ssh web (no inspect command yet)" the
        // loop keeps vm and ssh and stops at web; from "desktop list (no inspect command yet)" it
        // stops at the word that opens the parenthesis.
        std::string rest = row.hint.substr(kHint.size());
        std::vector<std::string> path;
        for (const auto& w : zaro::text::fields(rest)) {
            if (w == "web" || w.starts_with("(")) break;
            path.push_back(w);
        }
        EXPECT_TRUE(exists(zaro::text::join(path, " "))) << row.hint;
    }
}

}  // namespace
