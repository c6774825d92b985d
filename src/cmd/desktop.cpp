
/*
 * Creates, opens and lists desktop VMs from the command line. The handlers here only translate:
 * flags and arguments go to the vm functions, and results or errors come back as terminal text.
 * Connecting looks up the display URL of a VM, prints it, and then starts an opener program if one
 * is found. No state is kept between the handlers.
 */
#include <fmt/format.h>

#include "base/error.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "vm/desktop.h"
#include "vm/vm.h"

namespace zaro::cmd {

namespace {

// Hands the flag values over as typed; this handler does no checking of its own. The output stream
// is passed along so that createDesktop can write to it.
void desktopCreate(cli::Context& ctx) {
    vm::DesktopOptions o;
    o.image = ctx.str("image");
    o.strandProfile = ctx.str("strand-profile");
    o.memory = ctx.str("memory");
    vm::createDesktop(ctx.args[0], o, cli::out());
}

void desktopConnect(cli::Context& ctx) {
    const std::string& name = ctx.args[0];
    // The name is checked before it is used to look anything up, so a malformed one fails here and
    // not as a VM that is not running.
    vm::checkVMName(name);
    std::string url = vm::getStrandURL(name, cli::err());
    // An empty URL is the single sign for both causes, which is why the message names the two
    // together.
    if (url.empty()) throw Error(fmt::format("VM {} not running or Strand not configured", name));
    cli::out() << "Connecting to " << name << " via Strand...\n"
              << "Strand URL: " << url << "\n"
              << std::flush;
    std::string opener = vm::findOpener();
    // The URL is already printed and flushed by now, so it is on the screen before an opener
    // starts. Finding no opener is not an error: the user is asked to open the URL by hand and the
    // command succeeds.
    if (opener.empty()) {
        cli::out() << "Open this URL in your browser: " << url << "\n";
        return;
    }
    vm::startOpener(opener, url);
}

void desktopList(cli::Context&) {
    cli::out() << "NAME\t\tSTATUS\t\tIMAGE\t\t\t\tSTRAND PROFILE\n";
    // One line per VM: a tab or line break in a stored value is escaped.
    for (const auto& d : vm::listDesktops())
        cli::out() << cli::terminalText(d.name) << "\t\t" << cli::terminalText(d.status) << "\t\t"
                   << cli::terminalText(d.image) << "\t" << cli::terminalText(d.profile) << "\n";
}

}  // namespace

void addDesktopCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "desktop",
        .shortText = "Manage Zaro desktop VMs (VDI)",
        .longText = "Create and manage desktop VMs with Strand remote display.",
    });
    auto& create = group.add({.use = "create [name]",
                              .shortText = "Create a desktop VM",
                              .args = cli::exactArgs(1),
                              .run = desktopCreate});
    // The flag names must match those desktopCreate reads; the defaults apply when a flag is left
    // out.
    create.flags().String("image", 'i', "zaro/desktop-productivity", "Desktop image");
    create.flags().String("strand-profile", 'p', "office", "Strand profile (terminal|office|creative|video|gaming)");
    create.flags().String("memory", 'm', "2G", "Memory limit");
    group.add({.use = "connect [name]",
               .shortText = "Connect to a desktop VM via Strand",
               .args = cli::exactArgs(1),
               .run = desktopConnect});
    group.add({.use = "list", .shortText = "List desktop VMs", .run = desktopList});
}

}  // namespace zaro::cmd
