// The ingress group: the route table commands and the proxy itself.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "httpd/httpd.h"
#include "ingress/proxy.h"
#include "ingress/routes.h"
#include "unitctl/unitctl.h"
#include "net/link.h"

namespace zaro::cmd {

namespace {

using ingress::IngressRoute;

// The route is built completely before the lock is taken, so bad flags or a backend that cannot be
// resolved end the command with the table untouched. Loading, the duplicate check, the append and
// the save then all happen under the lock.
void ingressCreateRun(cli::Context& ctx) {
    const std::string name = ctx.str("name"), hostname = ctx.str("hostname"), backend = ctx.str("backend");
    const std::string tls = ctx.str("tls");
    // None of these flags is marked required at registration and each defaults to an empty string,
    // so this one test catches both a flag left out and one given as "".
    if (name.empty() || hostname.empty() || backend.empty())
        throw Error("--name, --hostname, and --backend are required");
    IngressRoute r;
    r.Name = name;
    r.Hostname = hostname;
    r.Path = ctx.str("path");
    r.PathMatch = "prefix";
    // The table keeps the resolved address, which list and status print later; the success message
    // below still shows the backend as it was typed.
    r.Backend = ingress::resolveBackendAddress(backend);
    // Without --tls the certificate and key flags are ignored and the mode stays empty, which list
    // prints as "-" and serve counts as no need for HTTPS.
    if (!tls.empty()) r.TLS = {tls, ctx.str("cert"), ctx.str("key")};
    r.Timeout = ctx.integer("timeout");
    r.CreatedAt = time::format(time::now(), time::Layout::DateTimeSeconds);
    r.Enabled = true;
    // Must be held from before the load until after the save. Two creates that both read a table
    // of 3 routes would otherwise each write 4, and the later save would lose the other's route.
    UniqueFd lock = withContext("failed to save routes", [&] { return ingress::lockIngressRoutes(); });
    auto routes = ingress::loadIngressRoutesOrEmpty();
    // Only the name has to be unique; another route with the same hostname and path is accepted
    // here.
    for (const auto& x : routes)
        if (x.Name == name) throw Error(fmt::format("route {} already exists — delete it first", text::quote(name)));
    routes.push_back(r);
    withContext("failed to save routes", [&] { ingress::saveIngressRoutes(routes); });
    cli::print("  {} Ingress route '{}' created.\n", cli::Green("✓"), name);
    cli::print("     {} → {}\n", cli::Cyan(hostname + r.Path), backend);
    if (!tls.empty()) cli::print("     TLS: {}\n", tls);
}

void ingressListRun(cli::Context&) {
    // Only a missing table has no routes; one that cannot be read fails
    // with its reason, naming the route that is wrong.
    auto routes = withContext("failed to load routes", [] { return ingress::loadIngressRoutesOrEmpty(); });
    if (routes.empty()) {
        cli::print("No ingress routes configured.\n");
        cli::print("  Create one with: {}\n",
                   cli::Cyan("zaro ingress create --name web --hostname app.example.com --backend web:8080"));
        return;
    }
    std::vector<cli::Row> rows;
    for (const auto& r : routes)
        rows.push_back({r.Name, r.Hostname, r.Path.empty() ? "/" : r.Path, r.Backend,
                        r.TLS.Mode.empty() ? "-" : cli::Green(r.TLS.Mode),
                        r.Enabled ? cli::Green("yes") : cli::Yellow("no"), r.CreatedAt});
    cli::PrintTable({"NAME", "HOSTNAME", "PATH", "BACKEND", "TLS", "ENABLED", "CREATED"}, rows);
}

// The --name flag wins over a positional name, which is looked at only when the flag is empty. The
// table is read and rewritten under the same lock as in create, so the two commands cannot
// overwrite each other's change.
void ingressDeleteRun(cli::Context& ctx) {
    std::string name = ctx.str("name");
    if (name.empty() && !ctx.args.empty()) name = ctx.args[0];
    if (name.empty()) throw Error("--name is required");
    UniqueFd lock = withContext("failed to save routes", [&] { return ingress::lockIngressRoutes(); });
    // Only a missing table has no routes; one that cannot be read fails with its reason.
    if (!fs::exists(ingress::kRoutesFile)) throw Error("no routes configured");
    auto routes = withContext("failed to load routes", [&] { return ingress::loadIngressRoutes(); });
    // The size before erasing tells whether anything matched: 3 routes going to 2 is a delete, 3
    // staying 3 is an unknown name, and then the file is not rewritten.
    auto before = routes.size();
    std::erase_if(routes, [&](const IngressRoute& r) { return r.Name == name; });
    if (routes.size() == before) throw Error(fmt::format("route {} not found", text::quote(name)));
    withContext("failed to save routes", [&] { ingress::saveIngressRoutes(routes); });
    cli::print("  {} Ingress route '{}' deleted.\n", cli::Green("✓"), name);
}

// A report that goes on when the table is missing or unreadable: it then counts 0 routes and still
// looks at the proxy.
void ingressStatusRun(cli::Context&) {
    std::vector<IngressRoute> routes;
    try {
        routes = ingress::loadIngressRoutes();
    } catch (const std::exception&) {
        // No readable route file: no routes to show.
    }
    cli::print("{}\n\n", cli::Bold("=== Ingress Proxy Status ==="));
    cli::print("  Routes:   {} configured\n", routes.size());
    // The trimmed output is compared as a whole, because a search for "active" would also match
    // "inactive".
    auto active = unitctl::unitVerb("is-active", "zaro-ingress.service");
    if (text::trimSpace(active.output) == "active") {
        cli::print("  Proxy:    {}\n", cli::Green("running"));
    } else {
        auto ss = net::listeningSockets();
        if (text::contains(ss.output, ":80") || text::contains(ss.output, ":443"))
            cli::print("  Proxy:    {} (foreground)\n", cli::Green("running"));
        else
            cli::print("  Proxy:    {}\n", cli::Yellow("stopped"));
    }
    cli::print("  HTTP:     :{}\n", 80);
    cli::print("  HTTPS:    :{}\n\n", 443);
    if (routes.empty()) return;
    cli::print("{}\n", cli::Bold("  Routes:"));
    for (const auto& r : routes)
        cli::print("    {} {}{} → {}\n", r.Enabled ? cli::Green("●") : cli::Yellow("○"), r.Hostname,
                   r.Path.empty() ? "/" : r.Path, r.Backend);
}

// The service manager is asked first. When that fails, as it does for a proxy started by hand, the
// running process is signalled directly, and only if that fails too does the command report an
// error.
void ingressReloadRun(cli::Context&) {
    if (unitctl::unitVerb("reload", "zaro-ingress.service").ok()) {
        cli::print("  Ingress routes reloaded.\n");
        return;
    }
    if (!ingress::hangUpRunningProxy()) throw Error("no ingress proxy is running");
    cli::print("Reload signal sent.\n");
}

// Zero means "use the default": portOr(0, 80) gives 80, 8080 is returned unchanged, and -1 or
// 70000 throws. After the range check the cast to int cannot lose anything.
int portOr(int64_t value, int def) {
    if (value == 0) return def;
    if (value < 0 || value > 65535) throw Error(fmt::format("invalid port {}", value));
    return static_cast<int>(value);
}

// Runs one listener on a thread of its own; its failure is printed and the
// rest of the proxy goes on.
void startListener(httpd::Config cfg, const httpd::Handler& handler, const char* kind) {
    // The thread outlives this call, so it owns its copies of the config and handler. Only the
    // pointer is copied for kind, so callers must pass a string that lives as long as the process,
    // such as a literal.
    std::thread([cfg = std::move(cfg), handler, kind] {
        // An exception leaving a thread function would terminate the whole process, the other
        // listener included.
        try {
            httpd::Server server(cfg, handler);
            server.listen();
            // Printed only after listen() has returned without throwing, so a port that cannot be
            // opened gives the error line instead.
            cli::print("  Listening on :{} ({})\n", cfg.port, kind);
            server.run();
        } catch (const std::exception& e) {
            cli::printErr("{} server error: {}\n", kind, e.what());
        }
    }).detach();
}

// Once set up, the calling thread does nothing but wait for SIGHUP, while detached threads serve
// requests, poll the route file and check backends. Errors thrown before that loop still reach the
// caller.
[[noreturn]] void ingressServeRun(cli::Context& ctx) {
    exec::RequireRoot();
    exec::IgnoreBrokenPipes();
    const int httpPort = portOr(ctx.integer("http-port"), 80);
    const int httpsPort = portOr(ctx.integer("https-port"), 443);
    // Blocked before any thread starts, so every thread inherits the mask
    // and the hang-up reaches only the sigwait below, never the default
    // action that would end the process.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);

    // Detached threads use this object through a plain pointer and are never joined, so there is
    // no point at which it could be freed.
    auto* state = new ingress::IngressState();  // lives as long as the process
    std::vector<IngressRoute> loaded;
    try {
        // A failed load leaves the list empty and the proxy starts with no routes rather than
        // refusing to run.
        loaded = ingress::loadIngressRoutes();
    } catch (const std::exception&) {
        // No readable route file: nothing to compare with.
    }
    auto routes = ingress::usableRoutes(loaded, cli::err());
    // Filled before the first listener starts, so the first request already finds the routes.
    ingress::replaceRoutes(*state, routes);

    cli::print("Starting Zaro Ingress Proxy...\n");
    cli::print("  HTTP:   :{}\n", httpPort);
    cli::print("  HTTPS:  :{}\n", httpsPort);
    cli::print("  Routes: {}\n\n", routes.size());

    httpd::Config cfg;
    cfg.port = httpPort;
    cfg.readTimeout = std::chrono::seconds(30);
    cfg.writeTimeout = std::chrono::seconds(60);
    cfg.idleTimeout = std::chrono::seconds(120);
    cfg.redirectUncleanPaths = false;
    // Both listeners get a copy of this handler, but it is built on the one shared state, the same
    // object that reloadRoutes is given.
    httpd::Handler handler = ingress::createIngressHandler(*state);
    startListener(cfg, handler, "HTTP");

    bool wantTLS = false;
    // Settled once at startup: a single loaded route with a TLS mode is enough, enabled or not, so
    // modes "", "auto", "" give true.
    for (const auto& r : loaded) wantTLS = wantTLS || !r.TLS.Mode.empty();
    if (wantTLS) {
        // Copied from the HTTP settings to carry over the same timeouts; the HTTP listener has its
        // own copy and is not affected by the changes here.
        httpd::Config tls = cfg;
        tls.port = httpsPort;
        tls.tls = true;
        tls.sni = true;
        tls.certificates = ingress::createTLSConfig(loaded, cli::err());
        startListener(tls, handler, "HTTPS");
    }

    // Picks up edits to the route file within about two seconds without a signal. reloadRoutes can
    // run here and in the signal loop at the same moment, beside requests and health checks, so
    // whatever touches the state must allow for concurrent callers.
    std::thread([state] {
        ingress::RouteFileWatch watch;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            if (watch.changed()) ingress::reloadRoutes(*state, cli::out(), cli::err());
        }
    }).detach();
    // Kept apart from the file watch so that slow checks do not delay a reload. The sleep comes
    // first and is added to the work: checks that take 3 seconds start 13 seconds apart.
    std::thread([state] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            ingress::runHealthChecks(*state);
        }
    }).detach();

    // Comes after SIGHUP is blocked, so a hang-up sent as soon as the process can be found stays
    // pending until sigwait takes it.
    ingress::writePidFile();
    cli::print("  Ingress proxy running. Press Ctrl+C to stop.\n");
    for (;;) {
        int sig = 0;
        // Several hang-ups arriving during one reload merge into a single pending signal. SIGINT
        // is not in the set, so Ctrl+C keeps its usual effect.
        if (sigwait(&hup, &sig) == 0 && sig == SIGHUP) ingress::reloadRoutes(*state, cli::out(), cli::err());
    }
}

}  // namespace

// The flag names registered here must match the strings the run functions pass to ctx.str and
// ctx.integer.
void addIngressCommands(cli::Command& root) {
    auto& group = root.add({
        .use = "ingress",
        .aliases = {"gateway", "gw"},
        .shortText = "Manage the API gateway / ingress proxy",
        .longText = "Manage the host's HTTP and HTTPS reverse proxy: routes from host names\n"
                    "and paths to backends, with TLS, health checks and WebSocket support.",
        .example = "  zaro ingress create --name web --hostname app.example.com --backend web:8080\n"
                   "  zaro ingress list\n  zaro ingress serve --http-port 8080",
    });

    auto& create = group.add({.use = "create", .shortText = "Create a new ingress route", .run = ingressCreateRun});
    create.flags().String("name", 0, "", "Route name");
    create.flags().String("hostname", 0, "", "Hostname to match");
    create.flags().String("path", 0, "", "Path prefix to match");
    create.flags().String("backend", 0, "", "Backend address (container:port or IP:port)");
    create.flags().String("tls", 0, "", "TLS mode: auto, manual, passthrough");
    create.flags().String("cert", 0, "", "TLS certificate file (for manual mode)");
    create.flags().String("key", 0, "", "TLS key file (for manual mode)");
    create.flags().Int("timeout", 0, 30, "Backend timeout in seconds",
                       cli::IntRange{0, ingress::kMaxRouteTimeout});

    group.add({.use = "list", .aliases = {"ls"}, .shortText = "List ingress routes", .run = ingressListRun});

    auto& del = group.add({.use = "delete", .aliases = {"rm"}, .shortText = "Delete an ingress route",
                           .run = ingressDeleteRun});
    // Not marked required, since the name may also come as a plain argument.
    del.flags().String("name", 0, "", "Route name to delete");

    group.add({.use = "status", .shortText = "Show ingress proxy status", .run = ingressStatusRun});

    auto& serve = group.add({.use = "serve", .shortText = "Start the ingress proxy (foreground)",
                             .run = [](cli::Context& ctx) { ingressServeRun(ctx); }});
    // Zero is let through for both ports, and portOr turns it into 80 or 443.
    serve.flags().Int("http-port", 0, 80, "HTTP listen port", cli::kPortOrZero);
    serve.flags().Int("https-port", 0, 443, "HTTPS listen port", cli::kPortOrZero);

    group.add({.use = "reload", .shortText = "Reload route configuration", .run = ingressReloadRun});
}

}  // namespace zaro::cmd
