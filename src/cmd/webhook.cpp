// webhook add|remove|list|test: the outbound notification endpoints.
#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "webhook/webhook.h"

namespace zaro::cmd {
namespace {

// Checks and takes apart the flags before the hook file is locked, so a bad command line leaves
// the stored hooks untouched. The summary at the end repeats the URL and the events but not the
// secret.
void webhookAddRun(const cli::Context& ctx) {
    const std::string& name = ctx.str("name");
    const std::string& events = ctx.str("events");
    // The flags are not marked required at registration, so they are checked by hand. This also
    // refuses a flag that is given with an empty value.
    if (name.empty()) throw Error("--name is required");
    if (events.empty()) throw Error("--events is required (e.g., deploy,crash,health)");
    std::vector<std::string> list;
    // Spaces around a name are dropped, so "deploy, crash" gives the events deploy and crash.
    for (const auto& e : text::split(events, ",")) list.push_back(text::trimSpace(e));
    std::map<std::string, std::string> headers;
    for (const auto& item : ctx.list("header")) {
        // The split is at the first colon, so the value may hold more of them: "X-Time: 10:30"
        // becomes the key X-Time with the value 10:30. An item without a colon is passed over, and
        // a repeated key keeps its last value.
        auto colon = item.find(':');
        if (colon == std::string::npos) continue;
        headers[text::trimSpace(item.substr(0, colon))] = text::trimSpace(item.substr(colon + 1));
    }
    webhook::Manager m;
    // The lock is taken before the load and held until the function returns. If two commands
    // loaded the same list side by side, the later save would drop the change of the earlier one.
    UniqueFd lock = m.lock();
    m.Load();
    m.AddHook(name, ctx.args[0], list, headers, ctx.str("secret"), ctx.str("format"));
    m.Save();
    cli::print("{} Webhook {} added\n", cli::Green("✓"), text::quote(name));
    cli::print("  URL:    {}\n  Events: {}\n", ctx.args[0], events);
    // The flag defaults to json, so this line is missing just when an empty format is given.
    if (!ctx.str("format").empty()) cli::print("  Format: {}\n", ctx.str("format"));
}

void removeRun(const cli::Context& ctx) {
    webhook::Manager m;
    // Loading, removing and saving happen under one lock, as in webhookAddRun(). An exception from
    // RemoveHook() skips the save.
    UniqueFd lock = m.lock();
    m.Load();
    m.RemoveHook(ctx.args[0]);
    m.Save();
    cli::print("{} Webhook {} removed\n", cli::Green("✓"), text::quote(ctx.args[0]));
}

void webhookListRun() {
    webhook::Manager m;
    // Nothing is written back, so the list is read without taking the lock.
    m.Load();
    auto hooks = m.ListHooks();
    if (hooks.empty()) {
        cli::print("No webhooks configured.\nRun: zaro webhook add <url> --events deploy,crash --name <name>\n");
        return;
    }
    std::vector<cli::Row> rows;
    // Every text of a hook comes from the file: shown with terminal controls escaped.
    auto esc = [](const std::string& t) { return text::escapeControls(t); };
    for (const auto& h : hooks) {
        // A URL of 60 characters is cut to 47 plus three dots, 50 in all; one of exactly 50 stays
        // whole. The cut comes before the escaping, so it cannot split an escape. An empty format
        // is shown as json.
        rows.push_back({esc(h.name), esc(h.url.size() > 50 ? h.url.substr(0, 47) + "..." : h.url),
                        esc(text::join(h.events, ",")), esc(h.format.empty() ? "json" : h.format),
                        h.enabled ? cli::Green("yes") : cli::Yellow("no")});
    }
    cli::PrintTable({"NAME", "URL", "EVENTS", "FORMAT", "ENABLED"}, rows);
}

// Sends to the first hook with the given name. Whether the hook is enabled or subscribed to deploy
// is not checked here, so the test does not depend on the event list. An exception from the
// delivery skips the success message.
void testRun(const cli::Context& ctx) {
    webhook::Manager m;
    m.Load();
    const std::string& name = ctx.args[0];
    for (const auto& h : m.ListHooks()) {
        if (h.name != name) continue;
        cli::print("⚡ Sending test notification to {}...\n", text::quote(name));
        auto p = webhook::makePayload("deploy", "test-workload", "This is a test notification from Zaro");
        // A test that did not reach the endpoint is a failed test.
        webhook::deliver(h, p);
        cli::print("{} Test notification sent\n", cli::Green("✓"));
        return;
    }
    // Reached when the loop ends without a match, which includes an empty list.
    throw Error("webhook " + text::quote(name) + " not found");
}

}  // namespace

void addWebhookCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "webhook",
        .shortText = "Manage event notifications",
        .longText = "Manage webhook endpoints that receive a JSON POST when a platform event occurs.\n\n"
                    "Events: deploy, deploy.fail, crash, health.fail, health.ok, scale, restart, create, delete\n"
                    "Supported formats: json (default), slack",
        .example = "  zaro webhook add https://hooks.slack.com/services/T000/B000/XXXX --events deploy,crash "
                   "--name slack-ops --format slack\n"
                   "  zaro webhook add https://events.pagerduty.com/integration/KEY/enqueue --events "
                   "crash,health.fail --name pagerduty\n"
                   "  zaro webhook list\n  zaro webhook test slack-ops\n  zaro webhook remove slack-ops",
    });
    auto& add = group.add(
        {.use = "add <url>", .shortText = "Add a webhook endpoint", .args = cli::exactArgs(1), .run = webhookAddRun});
    // The handlers read these flags by name; the two marked as required in their help text are
    // enforced in webhookAddRun(), not by the parser.
    add.flags().String("name", 0, "", "Webhook name (required)");
    add.flags().String("events", 0, "", "Comma-separated events (required)");
    add.flags().String("format", 0, "json", "Payload format: json, slack");
    add.flags().StringList("header", 0, {}, "Custom headers (Key: Value)");
    add.flags().String("secret", 0, "", "Shared secret for HMAC signing");
    group.add({.use = "remove <name>",
               .aliases = {"rm"},
               .shortText = "Remove a webhook",
               .args = cli::exactArgs(1),
               .run = removeRun});
    group.add({.use = "list", .aliases = {"ls"}, .shortText = "List configured webhooks", .run = [](cli::Context&) {
                   webhookListRun();
               }});
    group.add({.use = "test <name>",
               .shortText = "Send a test notification to a webhook",
               .args = cli::exactArgs(1),
               .run = testRun});
}

}  // namespace zaro::cmd
