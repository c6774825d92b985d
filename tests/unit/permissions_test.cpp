// Every runnable command path with the permission the access gate computes
// for it, compared with the checked-in table tests/fixtures/permissions.txt.
// A new command whose last word reads as read-only but which writes shows up
// in the table as needing nothing, where review can catch it.
//
// Regenerate the table after adding or renaming commands:
//   ZARO_UPDATE_FIXTURES=1 <build>/permissions_test
// then review the diff of tests/fixtures/permissions.txt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "cmd/root.h"
#include "rbac/rbac.h"

namespace {

const std::string kFixturePath = std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/permissions.txt";

void collect(zaro::cli::Command& cmd, std::string& out) {
    if (cmd.hasRun()) {
        std::string path = cmd.commandPath();
        const std::string root = cmd.root().name();
        if (path.starts_with(root)) path.erase(0, root.size());
        if (!path.empty() && path[0] == ' ') path.erase(0, 1);
        auto permission = zaro::rbac::PermissionForCommand(path);
        out += path + "\t" + (permission ? *permission : "-") + "\n";
    }
    for (auto* child : cmd.children()) collect(*child, out);
}

std::string table() {
    auto root = zaro::cmd::buildRootCommand();
    std::string out =
        "# Command path and the permission the access gate requires (- for none).\n"
        "# Generated: ZARO_UPDATE_FIXTURES=1 <build>/permissions_test\n";
    collect(*root, out);
    return out;
}

}  // namespace

TEST(Permissions, EveryCommandPathMatchesTheTable) {
    const std::string got = table();
    const char* update = std::getenv("ZARO_UPDATE_FIXTURES");
    if (update && std::string(update) == "1") {
        // The table is rewritten, then read back and compared like any other run.
        std::ofstream out(kFixturePath, std::ios::trunc);
        out << got;
        out.close();
        ASSERT_TRUE(out) << "could not write " << kFixturePath;
    }
    std::ifstream in(kFixturePath);
    ASSERT_TRUE(in) << "missing " << kFixturePath << "; generate it with ZARO_UPDATE_FIXTURES=1";
    std::stringstream want;
    want << in.rdbuf();

    // Line by line, so a failure names the command that changed.
    std::istringstream g(got), w(want.str());
    std::string gl, wl;
    for (int line = 1;; ++line) {
        bool hg = static_cast<bool>(std::getline(g, gl));
        bool hw = static_cast<bool>(std::getline(w, wl));
        if (!hg && !hw) break;
        const std::string tree = hg ? gl : "(end)", file = hw ? wl : "(end)";
        ASSERT_EQ(tree, file)
            << "line " << line << " of " << kFixturePath
            << " differs from the tree; review the change and regenerate with ZARO_UPDATE_FIXTURES=1";
    }
}
