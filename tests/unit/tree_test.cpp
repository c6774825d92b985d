// The built command tree against the list of every command path and its
// aliases in tests/fixtures/command-paths.txt, which is written from the
// documents, not from the tree: a command left out, renamed, added without
// being asked for, or given other aliases fails here by its path.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "base/text.h"
#include "cmd/root.h"

namespace {

using zaro::cli::Command;

const std::string kFixturePath = std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/command-paths.txt";

// Groups built on other branches, not yet merged: their paths stay in the
// list, and may be missing from this tree until they land. Empty it at merge.
const std::set<std::string> kBuiltOnOtherBranches = {};

bool toleratedMissing(const std::string& path) {
    return kBuiltOnOtherBranches.count(zaro::text::fields(path).at(0)) != 0;
}

std::string pathOf(const Command& c) {
    std::string path = c.commandPath();
    return path.substr(path.find(' ') + 1);
}

// Path -> sorted aliases, for every command that is not hidden.
void collect(Command& cmd, std::map<std::string, std::string>& out) {
    for (Command* child : cmd.children()) {
        if (child->spec().hidden) continue;
        auto aliases = child->spec().aliases;
        std::sort(aliases.begin(), aliases.end());
        out[pathOf(*child)] = zaro::text::join(aliases, ",");
        collect(*child, out);
    }
}

std::map<std::string, std::string> listed() {
    std::ifstream in(kFixturePath);
    EXPECT_TRUE(in) << "missing " << kFixturePath;
    std::map<std::string, std::string> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto tab = line.find('\t');
        std::string path = line.substr(0, tab);
        std::vector<std::string> aliases;
        if (tab != std::string::npos) aliases = zaro::text::split(line.substr(tab + 1), ",");
        std::sort(aliases.begin(), aliases.end());
        EXPECT_EQ(out.count(path), 0u) << "listed twice: " << path;
        out[path] = zaro::text::join(aliases, ",");
    }
    return out;
}

TEST(CommandTree, EveryListedPathIsBuiltWithItsAliasesAndNothingElse) {
    auto root = zaro::cmd::buildRootCommand();
    std::map<std::string, std::string> built;
    collect(*root, built);
    const auto want = listed();
    for (const auto& [path, aliases] : want) {
        auto it = built.find(path);
        if (it == built.end()) {
            if (!toleratedMissing(path)) ADD_FAILURE() << "missing from the tree: " << path;
            continue;
        }
        EXPECT_EQ(it->second, aliases) << "aliases of " << path;
    }
    for (const auto& [path, aliases] : built) {
        EXPECT_TRUE(want.count(path)) << "in the tree but not in " << kFixturePath << ": " << path;
    }
}

// A group prints its children when called alone, hidden ones aside.
TEST(CommandTree, EachGroupsHelpListsItsChildren) {
    auto root = zaro::cmd::buildRootCommand();
    std::vector<Command*> groups;
    std::function<void(Command&)> walk = [&](Command& c) {
        for (Command* child : c.children()) {
            if (!child->children().empty()) groups.push_back(child);
            walk(*child);
        }
    };
    walk(*root);
    ASSERT_FALSE(groups.empty());
    for (Command* g : groups) {
        const std::string help = g->helpText();
        auto at = help.find("\nAvailable Commands:");
        ASSERT_NE(at, std::string::npos) << pathOf(*g);
        std::set<std::string> shown;
        // The block runs from its heading to the next empty line.
        auto block = zaro::text::lines(help.substr(at + 1));
        for (size_t i = 1; i < block.size() && !block[i].empty(); ++i) shown.insert(zaro::text::fields(block[i])[0]);
        for (Command* child : g->children()) {
            if (child->spec().hidden) continue;
            EXPECT_TRUE(shown.count(child->name())) << pathOf(*g) << " help does not list " << child->name();
        }
    }
}


// Everything under a command, as help shows it, for comparing two trees.
std::string subtreeText(Command& c) {
    std::string out = c.commandPath() + (c.spec().hidden ? " (hidden)" : "") + "\n" + c.helpText();
    for (Command* child : c.children()) out += subtreeText(*child);
    return out;
}

// The program builds a group only when its name or an alias is typed: what it
// builds for that word must be what the whole tree holds under it, or a group
// that adds to another's command (security, cluster) is missing its part.
TEST(CommandTree, AGroupBuiltOnFirstUseIsTheWholeTreesGroup) {
    auto whole = zaro::cmd::buildRootCommand();
    for (Command* top : whole->children()) {
        std::vector<std::string> words = top->spec().aliases;
        words.insert(words.begin(), top->name());
        for (const std::string& word : words) {
            auto fresh = zaro::cmd::buildRootCommand();
            Command* found = fresh->find(word);
            ASSERT_NE(found, nullptr) << "no registration names " << word;
            EXPECT_EQ(subtreeText(*found), subtreeText(*top)) << "built for " << word;
        }
    }
}

// The root help names the groups without building them: each line must be the
// built command's own description.
TEST(CommandTree, RootHelpLinesAreTheGroupsOwnDescriptions) {
    auto root = zaro::cmd::buildRootCommand();
    const std::string help = zaro::cmd::buildRootUsage(*root);
    int seen = 0;
    for (const std::string& line : zaro::text::lines(help.substr(0, help.find("\nFlags:")))) {
        if (!line.starts_with("  ") || line.starts_with("  zaro ")) continue;
        const std::string name = zaro::text::fields(line).at(0);
        Command* c = root->find(name);
        ASSERT_NE(c, nullptr) << name;
        EXPECT_EQ(zaro::text::trimSpace(line.substr(2 + name.size())), c->spec().shortText) << name;
        ++seen;
    }
    EXPECT_GT(seen, 30);
}

}  // namespace
