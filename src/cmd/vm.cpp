
/*
 * Registers the vm command group and maps its subcommands onto the functions of the vm module.
 * Creating a VM gathers the flags into one options value, and listing turns the entries into
 * tab-separated text that is aligned in one go; the other subcommands pass their arguments
 * straight on. Argument counts are declared at registration, and the handlers index the arguments
 * on the strength of that.
 */
#include <fmt/format.h>

#include "cli/output.h"
#include "cmd/groups.h"
#include "vm/vm.h"

namespace zaro::cmd {

namespace {

void vmCreate(cli::Context& ctx) {
    // The accessor has to fit the kind of flag defined in addVMCommands(): str for String, integer
    // for Int, list for StringArray. A renamed flag must be changed in both places.
    vm::CreateOptions o;
    o.image = ctx.str("image");
    o.kernel = ctx.str("kernel");
    o.memory = ctx.str("memory");
    o.cpu = ctx.integer("cpu");
    o.network = ctx.str("network");
    o.attach = ctx.list("attach");
    o.env = ctx.list("env");
    o.strandProfile = ctx.str("strand-profile");
    vm::createVM(ctx.args[0], o, cli::out());
}

void vmList(cli::Context&) {
    auto entries = vm::listVMs();
    // Tabs separate cells and line breaks separate rows until alignColumns() turns the text into
    // columns, so the heading and the row format below need the same number of cells, six.
    std::string tabbed = "NAME\tSTATUS\tIMAGE\tKERNEL\tMEMORY\tCPU\n";
    // The missing list gets a line of its own under the heading. A list that is present but has no
    // entries leaves the heading alone.
    if (!entries) {
        tabbed += "(no VMs)\n";
    } else {
        for (const auto& e : *entries) {
            // Each value a cell of its own: a tab or line break it holds is escaped.
            tabbed += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", cli::terminalText(e.name), cli::terminalText(e.status),
                                  cli::terminalText(e.config.image), cli::terminalText(e.config.kernel),
                                  cli::terminalText(e.config.memory), e.config.cpu);
        }
    }
    cli::out() << cli::alignColumns(tabbed, 2) << std::flush;
}

}  // namespace

void addVMCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "vm",
        .shortText = "Manage Zaro VMs",
        .longText = "Create, manage, and destroy Zaro virtual machines.",
    });

    auto& create = group.add({.use = "create [name]",
                              .shortText = "Create a new VM",
                              .args = cli::exactArgs(1),
                              .run = vmCreate});
    // These defaults are what vmCreate() reads when a flag is not given: "vm create web" asks for
    // one CPU and 256M.
    create.flags().String("image", 'i', "zaro/server", "VM image");
    create.flags().String("kernel", 'k', "server", "Kernel profile (server|desktop|rt|minimal|dev)");
    create.flags().String("memory", 'm', "256M", "Memory limit");
    create.flags().Int("cpu", 'c', 1, "CPU cores", cli::kNonNegative);
    create.flags().String("network", 'n', "default", "Network name");
    // Commas inside a value (an environment assignment, a path) are not separators.
    create.flags().StringArray("attach", 0, {}, "Attach storage (can be repeated)");
    create.flags().StringArray("env", 'e', {}, "Environment variables");
    create.flags().String("strand-profile", 0, "", "Strand profile for desktop VMs");

    group.add({.use = "list", .shortText = "List all VMs", .run = vmList});
    group.add({.use = "start [name]",
               .shortText = "Start a VM",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { vm::startVM(ctx.args[0], cli::out()); }});
    group.add({.use = "stop [name]",
               .shortText = "Stop a VM",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { vm::stopVM(ctx.args[0], cli::out()); }});
    group.add({.use = "ssh [name]",
               .shortText = "SSH into a VM",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { vm::sshVM(ctx.args[0]); }});
    group.add({.use = "attach [name] [path]",
               .shortText = "Attach storage to a VM",
               .args = cli::exactArgs(2),
               .run = [](cli::Context& ctx) { vm::attachStorage(ctx.args[0], ctx.args[1], cli::out()); }});
    group.add({.use = "destroy [name]",
               .shortText = "Destroy a VM",
               .args = cli::exactArgs(1),
               .run = [](cli::Context& ctx) { vm::destroyVM(ctx.args[0], cli::out()); }});
    group.add({.use = "exec [name] -- [command...]",
               .shortText = "Execute a command in a VM",
               .args = cli::minimumNArgs(2),
               .run =
                   [](cli::Context& ctx) {
                       // The first argument is the VM, the rest is the command: the arguments web,
                       // ls, -l give the command "ls -l" for web. The argument minimum keeps
                       // begin() + 1 in range and the command non-empty.
                       std::vector<std::string> command(ctx.args.begin() + 1, ctx.args.end());
                       // Text still in the buffer has to come out before the command writes its
                       // own output, or the two would appear in the wrong order.
                       cli::out() << std::flush;
                       vm::execVM(ctx.args[0], command);
                   }});
}

}  // namespace zaro::cmd
