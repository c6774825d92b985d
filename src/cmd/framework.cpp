// The framework's own commands: `help` and `completion`.
#include <cstdio>

#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"

namespace zaro::cmd {

namespace {

// Follows the words down the tree as far as they name commands.
cli::Command* walk(cli::Command& root, const std::vector<std::string>& words, size_t& used) {
    // Starts at the root, so an empty word list yields the root itself with used at 0. For "deploy
    // rolling web" the result is the rolling command with used at 2, since "web" names no child. A
    // caller that cares about leftover words compares used with the number of words.
    cli::Command* cur = &root;
    used = 0;
    for (const auto& w : words) {
        cli::Command* next = cur->find(w);
        if (!next) break;
        cur = next;
        ++used;
    }
    return cur;
}

// Bash passes the words between the program name and the cursor to the hidden __complete command,
// and compgen keeps the answers that begin with the current word. For "zaro deploy ro" COMP_CWORD
// is 2, so the slice holds just "deploy", and "ro" leaves rolling and rollback. With no match, "-o
// default" falls back to bash's own completion, such as file names.
const char* const kBashCompletion = R"SH(# bash completion for zaro
_zaro() {
    local cur words
    cur="${COMP_WORDS[COMP_CWORD]}"
    words=("${COMP_WORDS[@]:1:COMP_CWORD-1}")
    COMPREPLY=($(compgen -W "$(zaro __complete "${words[@]}" 2>/dev/null)" -- "$cur"))
}
complete -o default -F _zaro zaro
)SH";

}  // namespace

void addFrameworkCommands(cli::Command& root) {
    root.add({
        .use = "help [command]",
        .shortText = "Help about any command",
        .longText = "Help provides help for any command in the application.\n"
                    "Simply type zaro help [path to command] for full details.",
        .run =
            [](cli::Context& ctx) {
                cli::Command& r = ctx.cmd.root();
                size_t used = 0;
                cli::Command* target = walk(r, ctx.args, used);
                // Fewer words used than given means that one of them named no command. The help of
                // the root is shown instead, and the command does not fail.
                if (used < ctx.args.size()) {
                    cli::out() << "Unknown help topic " << text::quote(text::join(ctx.args, " ")) << "\n";
                    target = &r;
                }
                target->helpFunc()(*target, {}, cli::out());
            },
    });

    auto& completion = root.add({
        .use = "completion",
        .shortText = "Generate the autocompletion script for the specified shell",
        .longText = "Generate the autocompletion script for zaro for the specified shell.\n"
                    "See each sub-command's help for details on how to use the generated script.",
    });
    completion.add({
        .use = "bash",
        .shortText = "Generate the autocompletion script for bash",
        .longText = "Generate the autocompletion script for the bash shell.\n\n"
                    "To load completions in your current shell session:\n\n"
                    "\tsource <(zaro completion bash)\n\n"
                    "To load completions for every new session, execute once:\n\n"
                    "\tzaro completion bash > /etc/bash_completion.d/zaro\n",
        .args = cli::exactArgs(0),
        .run = [](cli::Context&) { cli::out() << kBashCompletion; },
    });

    // Lists what may follow the given words: subcommands, then flags.
    root.add({
        .use = "__complete",
        .shortText = "Complete a command line",
        .run =
            [](cli::Context& ctx) {
                // Flag parsing is off for this command, so flags already typed arrive as plain
                // words. The count is not checked: words that name no command, such as a deploy
                // target, just end the walk, and the last command reached supplies the answers.
                size_t used = 0;
                cli::Command* c = walk(ctx.cmd.root(), ctx.args, used);
                // Hidden commands are left out, this one among them.
                for (cli::Command* child : c->children())
                    if (!child->spec().hidden) cli::out() << child->name() << "\n";
                // Climbs from the command to the root, because persistent flags of a parent also
                // apply below it. Ordinary flags belong to one command, so they are listed for the
                // starting command only.
                for (cli::Command* p = c; p; p = p->parent()) {
                    for (auto& f : p->persistentFlags().all()) cli::out() << "--" << f->name << "\n";
                    if (p == c)
                        for (auto& f : p->flags().all()) cli::out() << "--" << f->name << "\n";
                }
            },
        .disableFlagParsing = true,
        .hidden = true,
    });
}

}  // namespace zaro::cmd
