// secret create|list|get|delete|inject: the node's encrypted secrets.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/syserror.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "secrets/secrets.h"

namespace zaro::cmd {
namespace {

// A value larger than this is refused rather than read on without end.
constexpr size_t kMaxSecretValue = 16u << 20;

// Reads to end of file. The size is tested after each append, so at most one buffer (64 KiB)
// beyond the limit is held before the throw; exactly 16 MiB is accepted.
std::string readAllStdin() {
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; that is no failure, so the
            // read is repeated.
            if (errno == EINTR) continue;
            throw sysError("read standard input", errno);
        }
        if (n == 0) return data;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxSecretValue) throw Error("secret value larger than 16 MiB");
    }
}

// Lines ended by "\n" or "\r\n", joined by "\n", with no final line end.
// Lines are read whole, however long.
std::string joinLines(const std::string& data) {
    // "a\r\nb\n" becomes "a\nb", and "\n" alone becomes "", which secretCreateRun then refuses.
    std::string out;
    size_t start = 0;
    // Tells the first line from later ones. Testing whether out is empty would not do: for "\nb"
    // the first line is empty, and the separator before b would be lost.
    bool first = true;
    while (start < data.size()) {
        size_t nl = data.find('\n', start);
        size_t end = nl == std::string::npos ? data.size() : nl;
        std::string_view line(data.data() + start, end - start);
        // Drops one "\r" at most, so "a\r\r\n" keeps its first one. The last line is treated the
        // same way even when no "\n" follows it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!first) out += '\n';
        out += line;
        first = false;
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// Reads one line with echo switched off, so the value does not appear on the screen. If the
// terminal settings cannot be read, the line is still read, with echo left as it was.
std::string readTerminalLine(const std::string& name) {
    cli::print("Enter secret value for {}: ", text::quote(name));
    termios old{};
    bool restore = ::tcgetattr(0, &old) == 0;
    if (restore) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(0, TCSANOW, &quiet);
    }
    std::string line;
    char c;
    for (;;) {
        // One byte at a time, so nothing beyond the line end is taken from standard input.
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends the line like Enter does, and what was typed so far is
        // kept.
        if (n <= 0 || c == '\n') break;
        line += c;
        // Leaves the loop rather than throwing here: the throw must wait until the echo setting is
        // restored, or the shell would be left without echo.
        if (line.size() > kMaxSecretValue) break;
    }
    if (restore) ::tcsetattr(0, TCSANOW, &old);
    // The user's Enter was not echoed, so the cursor is still on the prompt line.
    cli::print("\n");
    if (line.size() > kMaxSecretValue) throw Error("secret value larger than 16 MiB");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Being a character device is not enough: /dev/null is one too, but isatty turns it down, so it is
// read like a pipe and ends as an empty value.
bool stdinIsTerminal() {
    struct stat st;
    return ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode) && ::isatty(0);
}

// The value comes from the second argument, else from a prompt on a terminal, else from piped
// input. Root is required first, so nobody types a secret only to be refused.
void secretCreateRun(const cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& name = ctx.args[0];
    std::string value;
    if (ctx.args.size() > 1) value = ctx.args[1];
    else if (stdinIsTerminal()) value = readTerminalLine(name);
    else value = joinLines(readAllStdin());
    // One check for all three sources; a bare Enter, an empty pipe and an empty argument all end
    // here.
    if (value.empty()) throw Error("secret value cannot be empty");
    secrets::Store store;
    // Must be asked before Create, after which the name would exist in either case and the message
    // would always say updated.
    bool existed = store.Exists(name);
    store.Create(name, value);
    cli::print("  {}  Secret {} {} ({} bytes).\n", cli::Green("✓"), text::quote(name), existed ? "updated" : "created",
               value.size());
}

// Shows names, sizes and times, not values, and has no root check of its own.
void secretListRun() {
    auto rows = secrets::Store().List();
    if (rows.empty()) {
        cli::print("  No secrets stored.\n  Create one with: zaro secret create <name> <value>\n");
        return;
    }
    std::vector<cli::Row> out;
    for (const auto& s : rows) {
        // The names come from metadata.json, a record anyone with the directory can edit.
        out.push_back({text::escapeControls(s.name), fmt::format("{} B", s.size),
                       time::format(s.created_at, time::Layout::DateTimeMinutes),
                       time::format(s.updated_at, time::Layout::DateTimeMinutes)});
    }
    cli::PrintTable({"NAME", "SIZE", "CREATED", "UPDATED"}, out);
    cli::print("\n  {} secret(s)\n", out.size());
}

void secretGetRun(const cli::Context& ctx) {
    exec::RequireRoot();
    std::string value = secrets::Store().Get(ctx.args[0]);
    // The value is written as stored. The newline is added only when standard output is a
    // terminal, so a redirect or a command substitution gets the exact bytes.
    cli::writeData(value);
    if (::isatty(1)) cli::print("\n");
}

void secretDeleteRun(const cli::Context& ctx) {
    exec::RequireRoot();
    secrets::Store().Delete(ctx.args[0]);
    cli::print("  {}  Secret {} deleted.\n", cli::Green("✓"), text::quote(ctx.args[0]));
}

// A non-empty --as-file selects file mode, and --as-env is then not looked at. Otherwise the
// secret becomes an environment variable.
void injectRun(const cli::Context& ctx) {
    exec::RequireRoot();
    const std::string& container = ctx.args[0];
    const std::string& secret = ctx.args[1];
    std::string mode, env, file = ctx.str("as-file");
    if (!file.empty()) {
        mode = "file";
    } else {
        mode = "env";
        env = ctx.str("as-env");
        // Without --as-env the variable name is derived from the secret's: db-password.v2 gives
        // DB_PASSWORD_V2. A name given by the user is taken as it is, without this mapping.
        if (env.empty()) {
            for (char c : secret) env += (c == '-' || c == '.') ? '_' : c;
            env = text::toUpper(env);
        }
    }
    // The store takes the secret first and the container second, the reverse of the command line.
    // In file mode env is empty, and in env mode file is.
    secrets::Store().AddInjection(secret, container, mode, env, file);
    if (mode == "env") {
        cli::print("  {}  Secret {} → container {} as env ${}\n", cli::Green("✓"), text::quote(secret),
                   text::quote(container), env);
    } else {
        cli::print("  {}  Secret {} → container {} as file {}\n", cli::Green("✓"), text::quote(secret),
                   text::quote(container), file);
    }
}

}  // namespace

void addSecretCommands(cli::Command& root) {
    auto& group = root.add({.use = "secret", .shortText = "Manage encrypted secrets"});
    // The argument ranges here are what let the run functions index ctx.args without checking;
    // only create has an optional argument and tests for it.
    group.add({.use = "create <name> [value]",
               .shortText = "Create or update a secret",
               .args = cli::rangeArgs(1, 2),
               .run = secretCreateRun});
    group.add({.use = "list", .aliases = {"ls"}, .shortText = "List all secrets", .run = [](cli::Context&) {
                   secretListRun();
               }});
    group.add({.use = "get <name>", .shortText = "Retrieve a secret value", .args = cli::exactArgs(1), .run = secretGetRun});
    group.add({.use = "delete <name>",
               .aliases = {"rm"},
               .shortText = "Delete a secret",
               .args = cli::exactArgs(1),
               .run = secretDeleteRun});
    auto& inject = group.add({.use = "inject <container> <secret>",
                              .shortText = "Inject a secret into a container",
                              .args = cli::exactArgs(2),
                              .run = injectRun});
    // injectRun reads both flags by these names, so a rename has to be made in both places.
    inject.flags().String("as-env", 0, "", "Inject as environment variable with this name");
    inject.flags().String("as-file", 0, "", "Inject as file at this path inside the container");
}

}  // namespace zaro::cmd
