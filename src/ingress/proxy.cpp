#include "ingress/proxy.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <cerrno>
#include <mutex>

#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::ingress {

namespace {

using httpd::Headers;

constexpr auto kWebSocketConnectLimit = std::chrono::seconds(10);

void setHeader(Headers& hs, std::string_view name, std::string value) {
    std::erase_if(hs, [&](const auto& h) { return httpd::sameHeaderName(h.first, name); });
    hs.emplace_back(std::string(name), std::move(value));
}

// Drops the hop-by-hop headers and those the Connection header names;
// keepUpgrade leaves Connection and Upgrade for a tunnel's handshake.
// Compared without case and without copies, in one pass over the headers
// after one over the Connection headers' tokens: it runs on every request
// and every reply.
void stripHopByHop(Headers& hs, bool keepUpgrade) {
    static constexpr std::string_view kHop[] = {"connection", "proxy-connection", "keep-alive",
                                                "proxy-authenticate", "proxy-authorization", "te",
                                                "trailer", "transfer-encoding", "upgrade"};
    // The names the Connection headers list (a few; more go to the heap).
    std::string_view fewNamed[8];
    std::vector<std::string_view> moreNamed;
    std::size_t named = 0;
    for (const auto& h : hs) {
        if (!httpd::sameHeaderName(h.first, "connection")) continue;
        std::string_view rest(h.second);
        while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string_view tok = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
            while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
            if (tok.empty()) continue;
            if (named < std::size(fewNamed)) fewNamed[named] = tok;
            else moreNamed.push_back(tok);
            ++named;
        }
    }
    auto hop = [&](const std::string& n) {
        if (keepUpgrade && (httpd::sameHeaderName(n, "connection") || httpd::sameHeaderName(n, "upgrade"))) return false;
        // Every fixed name starts with one of these letters.
        switch (n.empty() ? 0 : n[0] | 0x20) {
            case 'c': case 'k': case 'p': case 't': case 'u':
                for (std::string_view h : kHop)
                    if (httpd::sameHeaderName(n, h)) return true;
                break;
            default:
                break;
        }
        for (std::size_t i = 0; i < named && i < std::size(fewNamed); ++i)
            if (httpd::sameHeaderName(n, fewNamed[i])) return true;
        for (std::string_view t : moreNamed)
            if (httpd::sameHeaderName(n, t)) return true;
        return false;
    };
    // Marked first, removed after: the tokens are views into the
    // Connection headers, which go too.
    char few[64];
    std::vector<char> many;
    char* drop = few;
    if (hs.size() > std::size(few)) {
        many.resize(hs.size());
        drop = many.data();
    }
    bool any = false;
    for (std::size_t i = 0; i < hs.size(); ++i) any |= (drop[i] = hop(hs[i].first));
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < hs.size(); ++i) {
        if (drop[i]) continue;
        if (kept != i) hs[kept] = std::move(hs[i]);
        ++kept;
    }
    hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(kept), hs.end());
}

httpd::Response plain(int status, const std::string& msg) {
    httpd::Response r(status);
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body(msg + "\n");
    return r;
}

// The path as sent (before "?"), from origin or absolute form.
std::string rawTargetPath(std::string_view t) {
    if (text::startsWith(t, "http://") || text::startsWith(t, "https://")) {
        auto slash = t.find('/', t.find("//") + 2);
        t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
    return std::string(t.substr(0, t.find('?')));
}

// The path sent to the backend: the prefix of a prefix route removed, in
// the client's own encoding where it still spells the same path.
std::string backendPath(const IngressRoute& route, const httpd::Request& req, const std::string& path) {
    // Once normalised, the client's spelling no longer names the path.
    std::string raw = path == req.path ? rawTargetPath(req.target) : httpd::escapePath(path);
    std::string decoded = path;
    if (!route.Path.empty() && route.PathMatch != "exact") {
        decoded = decoded.substr(route.Path.size());
        if (text::startsWith(raw, route.Path)) raw = raw.substr(route.Path.size());
        else raw.clear();
        if (decoded.empty()) decoded = "/";
    }
    std::string out = httpd::percentDecode(raw) == decoded ? raw : httpd::escapePath(decoded);
    if (out.empty() || out[0] != '/') out = "/" + out;
    return out;
}

struct Target {
    std::string host, port;
    std::string hostPort;  // the two joined, the Host sent when the client sent none
};

// "http://" + backend read as a URL: its host and port (80 by default).
std::optional<Target> parseBackend(const std::string& backend) {
    std::string_view auth(backend);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    for (unsigned char c : auth)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    if (auth.find('@') != std::string_view::npos) auth = auth.substr(auth.rfind('@') + 1);
    Target t;
    if (auto hp = httpd::splitHostPort(auth)) {
        t.host = hp->first;
        t.port = hp->second;
    } else if (auth.find(':') == std::string_view::npos) {
        t.host = std::string(auth);
    } else if (auth.size() >= 2 && auth.front() == '[' && auth.back() == ']') {
        t.host = std::string(auth.substr(1, auth.size() - 2));
    } else {
        return std::nullopt;
    }
    if (t.port.find_first_not_of("0123456789") != std::string::npos || t.port.size() > 5) return std::nullopt;
    if (t.port.empty()) t.port = "80";
    if (std::stoi(t.port) > 65535) return std::nullopt;
    t.hostPort = httpd::joinHostPort(t.host, t.port);
    return t;
}

// The first value of a header as a view into the request (empty when absent).
std::string_view headerView(const httpd::Request& req, std::string_view name) {
    for (const auto& [k, v] : req.headers)
        if (httpd::sameHeaderName(k, name)) return v;
    return {};
}

// What a request needs of the shared state, copied per thread (so no lock
// and no reference count is shared by the loops on the request path) and
// copied anew only when the state's version moved: the routes, each one's
// backend parsed, and whether that backend is down.
struct IngressView {
    const IngressState* st = nullptr;
    uint64_t version = 0;
    std::vector<IngressRoute> routes;
    std::vector<std::optional<Target>> targets;
    std::vector<char> down;
};

std::shared_ptr<const IngressView> ingressView(const IngressState& st) {
    // Held by each request (a fiber that waits may see the next one made).
    thread_local std::shared_ptr<const IngressView> view;
    if (view && view->st == &st && view->version == st.version.load(std::memory_order_acquire)) return view;
    auto fresh = std::make_shared<IngressView>();
    fresh->st = &st;
    {
        std::shared_lock l(st.mu);
        fresh->version = st.version.load(std::memory_order_relaxed);
        fresh->routes = *st.routes;
        for (const auto& r : fresh->routes) {
            auto it = st.backends.find(r.Backend);
            fresh->down.push_back(it != st.backends.end() && !it->second->healthy);
        }
    }
    for (const auto& r : fresh->routes) fresh->targets.push_back(parseBackend(r.Backend));
    view = std::move(fresh);
    return view;
}

std::string clock() {
    time_t now = ::time(nullptr);
    struct tm tm;
    ::localtime_r(&now, &tm);
    char buf[16];
    ::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

// Request headers for the backend, up to the forwarding headers (step 8),
// the request's own list taken out of it and filtered in place (its headers
// are not read again). forwardedHost is the client's Host.
Headers outgoingHeaders(const IngressRoute& route, httpd::Request& req, bool tunnel, std::string forwardedHost) {
    Headers hs = std::move(req.headers);
    req.headers.clear();
    std::vector<std::string> cookies;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < hs.size(); ++i) {
        auto& h = hs[i];
        if (httpd::sameHeaderName(h.first, "host") || httpd::sameHeaderName(h.first, "expect") || httpd::sameHeaderName(h.first, "content-length"))
            continue;
        // HTTP/2 may split cookies over several fields; HTTP/1.1 wants one.
        if (req.http2 && httpd::sameHeaderName(h.first, "cookie")) {
            cookies.push_back(std::move(h.second));
            continue;
        }
        if (kept != i) hs[kept] = std::move(h);
        ++kept;
    }
    hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(kept), hs.end());
    hs.reserve(hs.size() + route.Headers.size() + 6);
    if (!cookies.empty()) hs.emplace_back("cookie", text::join(cookies, "; "));
    stripHopByHop(hs, tunnel);
    for (const auto& [k, v] : route.Headers) {
        if (httpd::sameHeaderName(k, "host") || httpd::sameHeaderName(k, "content-length") || httpd::sameHeaderName(k, "transfer-encoding")) continue;
        setHeader(hs, k, v);
    }
    // The three set in one pass, as setting each in turn would.
    std::erase_if(hs, [](const auto& h) {
        return httpd::sameHeaderName(h.first, "X-Forwarded-Host") || httpd::sameHeaderName(h.first, "X-Forwarded-Proto") ||
               httpd::sameHeaderName(h.first, "X-Real-IP");
    });
    hs.emplace_back(httpd::takeString("X-Forwarded-Host"), std::move(forwardedHost));
    hs.emplace_back(httpd::takeString("X-Forwarded-Proto"), req.tls ? "https" : "http");
    hs.emplace_back("X-Real-IP", req.remoteIP);
    return hs;
}

httpd::Response handleWebSocket(const httpd::Request& req, const Target& target, const std::string& path,
                                const std::string& host, Headers headers) {
    UniqueFd backend;
    try {
        backend = httpd::dialTcp(target.host, target.port, kWebSocketConnectLimit);
    } catch (const std::exception&) {
        // The client is told the backend is unreachable; the reason stays in the backend.
        return plain(502, "WebSocket backend unreachable");
    }
    if (!req.canTakeOver) return plain(500, "WebSocket hijack failed");
    httpd::OutgoingRequest out;
    out.method = req.method;
    out.target = path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    out.headers.emplace_back("Host", host);
    for (auto& h : headers) out.headers.push_back(std::move(h));
    if (req.contentLength) out.bodyLength = 0;
    std::optional<httpd::Switched> switched;
    httpd::Response resp;
    try {
        resp = httpd::sendUpgrade(std::move(backend), out, httpd::ClientPool::Limits{}, switched);
    } catch (const std::exception& e) {
        return plain(502, std::string("Backend error: ") + e.what());
    }
    // Anything but the backend's 101 is an ordinary reply, and the client's
    // connection goes on as HTTP (routed and checked request by request).
    if (!switched) {
        stripHopByHop(resp.headers, false);
        return resp;
    }
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    for (const auto& [k, v] : resp.headers)
        if (k.find_first_of("\r\n") == std::string::npos && v.find_first_of("\r\n") == std::string::npos)
            head += k + ": " + v + "\r\n";
    head += "\r\n";
    auto sw = std::make_shared<httpd::Switched>(std::move(*switched));
    httpd::Response r;
    r.takeover = [sw, head](httpd::Tunnel& client) {
        try {
            client.write(head);
            if (!sw->early.empty()) client.write(sw->early);
        } catch (const std::exception&) {
            // The client went away before the switch was written: nothing left to tunnel.
            return;
        }
        httpd::relay(client, sw->fd.get());
    };
    return r;
}

httpd::Response forward(IngressState& st, const IngressRoute& route, httpd::Request& req, const Target& target,
                        const std::string& path, std::string host, Headers headers) {
    std::string clientIP = req.remoteIP;
    std::vector<std::string> prior;
    for (const auto& [k, v] : headers)
        if (httpd::sameHeaderName(k, "X-Forwarded-For")) prior.push_back(v);
    if (!prior.empty()) clientIP = text::join(prior, ", ") + ", " + clientIP;
    setHeader(headers, "X-Forwarded-For", clientIP);

    httpd::OutgoingRequest out;
    out.method = req.method;
    out.target = path + (req.rawQuery.empty() ? "" : "?" + req.rawQuery);
    // The list itself goes out, Host first, and back to the spares after.
    out.headers = std::move(headers);
    out.headers.emplace(out.headers.begin(), "Host", std::move(host));
    if (req.contentLength) {
        out.bodyLength = *req.contentLength;
        if (*req.contentLength > 0) out.body = req.source;
    } else if (req.chunked) {
        out.body = req.source;
    } else if (req.http2 && req.source) {
        // No declared length, and the stream goes on after its headers
        // (rare: most clients end a bodiless one with them): look at the
        // first bytes to tell an empty body.
        auto first = std::make_shared<std::string>(1 << 16, '\0');
        first->resize(req.source(first->data(), first->size()));
        if (first->empty()) {
            out.bodyLength = 0;
        } else {
            out.body = [first, src = req.source](char* b, std::size_t n) -> std::size_t {
                if (first->empty()) return src(b, n);
                std::size_t k = std::min(n, first->size());
                std::memcpy(b, first->data(), k);
                first->erase(0, k);
                return k;
            };
        }
    }
    httpd::ClientPool::Limits limits;
    // The route's limit also bounds each wait for more of the reply's body,
    // so a backend stalling mid-reply ends it within that time.
    if (auto wait = backendTimeout(route)) limits.connect = limits.header = limits.bodyIdle = *wait;
    httpd::Response resp;
    try {
        resp = st.pool.send(target.host, target.port, out, limits);
        httpd::giveBack(out.headers);
    } catch (const httpd::BodyError&) {
        throw;  // the client's body was malformed: the core answers 400
    } catch (const std::exception& e) {
        return plain(502, std::string("Backend error: ") + e.what());
    }
    // Switching protocols was not asked for: the connection would carry
    // bytes nobody routes.
    if (resp.status == 101) return plain(502, "Backend error: unrequested protocol switch");
    // The trailer a chunked reply announces comes along (the core sends the
    // fields after the body), so its announcement stays too.
    std::vector<std::string> announced;
    if (resp.trailers)
        for (const auto& [k, v] : resp.headers)
            if (httpd::sameHeaderName(k, "Trailer")) announced.push_back(v);
    stripHopByHop(resp.headers, false);
    for (auto& v : announced) resp.headers.emplace_back("Trailer", std::move(v));
    return resp;
}

}  // namespace

std::vector<IngressRoute> usableRoutes(std::vector<IngressRoute> routes, std::ostream& warn) {
    std::erase_if(routes, [&](const IngressRoute& r) {
        auto bad = badRouteHeader(r);
        if (bad) warn << "Warning: route " << text::quote(r.Name) << " skipped: " << *bad << "\n" << std::flush;
        return bad.has_value();
    });
    return routes;
}

uint64_t newIngressVersion() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void replaceRoutes(IngressState& st, std::vector<IngressRoute> routes) {
    auto list = std::make_shared<const std::vector<IngressRoute>>(std::move(routes));
    std::unique_lock l(st.mu);
    st.routes = std::move(list);
    st.version.store(newIngressVersion(), std::memory_order_release);
}

std::string_view requestHost(std::string_view hostHeader) {
    if (auto hp = httpd::splitHostPortView(hostHeader)) return hp->first;
    if (hostHeader.size() >= 2 && hostHeader.front() == '[' && hostHeader.back() == ']')
        return hostHeader.substr(1, hostHeader.size() - 2);
    return hostHeader;
}

const IngressRoute* matchRoute(const std::vector<IngressRoute>& routes, std::string_view host,
                               std::string_view path) {
    for (const auto& r : routes) {
        if (!r.Enabled) continue;
        if (r.Hostname != host && r.Hostname != "*") continue;
        if (r.Path.empty()) return &r;
        if (r.PathMatch == "exact" ? path == r.Path : text::startsWith(path, r.Path)) return &r;
    }
    return nullptr;
}

bool isWebSocketUpgrade(const httpd::Request& req) {
    auto up = req.header("Upgrade");
    return up && httpd::sameHeaderName(*up, "websocket");
}

httpd::Handler createIngressHandler(IngressState& st) {
    return [&st](httpd::Request& req) -> httpd::Response {
        const std::string_view hostHeader = headerView(req, "Host");
        // Routes see the path a backend would resolve: dots, decoded dots and
        // repeated slashes resolved first.
        auto normal = httpd::normalizePath(req.path);
        if (!normal) return plain(400, "Bad Request");
        // The route and its backend's health from this thread's copy of
        // the shared state.
        std::shared_ptr<const IngressView> view = ingressView(st);
        const IngressRoute* route = matchRoute(view->routes, requestHost(hostHeader), *normal);
        if (!route) return plain(502, "No route matched");
        const auto i = static_cast<std::size_t>(route - view->routes.data());
        if (view->down[i]) return plain(503, "Backend unhealthy");
        const auto& target = view->targets[i];
        if (!target) return plain(502, "Invalid backend");
        std::string path = backendPath(*route, req, *normal);
        std::string host = hostHeader.empty() ? target->hostPort : httpd::takeString(hostHeader);
        bool ws = isWebSocketUpgrade(req);
        Headers headers = outgoingHeaders(*route, req, ws, httpd::takeString(hostHeader));
        if (ws) return handleWebSocket(req, *target, path, host, std::move(headers));
        return forward(st, *route, req, *target, path, std::move(host), std::move(headers));
    };
}

std::map<std::string, std::shared_ptr<const httpd::Certificate>> createTLSConfig(
    const std::vector<IngressRoute>& routes, std::ostream& warn) {
    std::map<std::string, std::shared_ptr<const httpd::Certificate>> table;
    for (const auto& r : routes) {
        if (r.TLS.Mode != "manual" || r.TLS.CertFile.empty() || r.TLS.KeyFile.empty()) continue;
        try {
            table[r.Hostname] = httpd::loadCertificate(r.TLS.CertFile, r.TLS.KeyFile);
        } catch (const std::exception& e) {
            warn << "Warning: failed to load cert for " << r.Hostname << ": " << e.what() << "\n" << std::flush;
        }
    }
    return table;
}

void runHealthChecks(IngressState& st) {
    std::shared_ptr<const std::vector<IngressRoute>> routes;
    {
        std::shared_lock l(st.mu);
        routes = st.routes;
    }
    for (const auto& r : *routes) {
        if (!r.Health) {
            std::unique_lock l(st.mu);
            auto fresh = std::make_shared<backendState>();
            fresh->lastCheck = time::now();
            auto& entry = st.backends[r.Backend];
            if (entry && !entry->healthy) st.version.store(newIngressVersion(), std::memory_order_release);
            entry = fresh;
            continue;
        }
        bool ok = false;
        try {
            ok = httpd::httpGetStatus("http://" + r.Backend + r.Health->Path, healthCheckTimeout(*r.Health)) < 500;
        } catch (const std::exception&) {
        }
        std::unique_lock l(st.mu);
        auto& entry = st.backends[r.Backend];
        if (!entry) entry = std::make_shared<backendState>();
        entry->lastCheck = time::now();
        const bool was = entry->healthy;
        if (ok) {
            entry->failCount = 0;
            entry->healthy = true;
        } else if (++entry->failCount >= r.Health->Unhealthy) {
            entry->healthy = false;
        }
        if (entry->healthy != was) st.version.store(newIngressVersion(), std::memory_order_release);
    }
}

bool RouteFileWatch::changed() {
    struct stat st;
    if (::stat(kRoutesFile, &st) != 0) return false;
    bool same = seen_ && st.st_mtim.tv_sec == last_.st_mtim.tv_sec && st.st_mtim.tv_nsec == last_.st_mtim.tv_nsec &&
                st.st_size == last_.st_size && st.st_ino == last_.st_ino && st.st_dev == last_.st_dev;
    seen_ = true;
    last_ = st;
    return !same;
}

bool reloadRoutes(IngressState& st, std::ostream& out, std::ostream& warn) {
    std::vector<IngressRoute> routes;
    try {
        routes = usableRoutes(loadIngressRoutes(), warn);
    } catch (const std::exception&) {
        // Routes that do not load leave the running table as it is; the next change of the file is read again.
        return false;
    }
    std::size_t n = routes.size();
    replaceRoutes(st, std::move(routes));
    out << "[" << clock() << "] Routes reloaded: " << n << " routes\n" << std::flush;
    return true;
}

void writePidFile() {
    fs::mkdirAll(kRunDir, 0755);
    fs::writeFileAtomic(kPidFile, std::to_string(::getpid()) + "\n", 0644);
}

namespace {

// The process is this program, started as `ingress serve`.
bool isProxyProcess(pid_t pid) {
    // By the program's name: an upgrade replaces the file under a running
    // proxy, so the file itself (its inode) no longer identifies it.
    std::string proc = "/proc/" + std::to_string(pid);
    auto programName = [](const std::string& exeLink) -> std::optional<std::string> {
        char buf[4096];
        ssize_t n = ::readlink(exeLink.c_str(), buf, sizeof buf - 1);
        if (n <= 0) return std::nullopt;
        std::string target(buf, static_cast<std::size_t>(n));
        if (text::endsWith(target, " (deleted)")) target.resize(target.size() - 10);
        return target.substr(target.rfind('/') + 1);
    };
    auto self = programName("/proc/self/exe"), other = programName(proc + "/exe");
    if (!self || !other || *self != *other) return false;
    std::string cmdline;
    try {
        cmdline = fs::readFileCapped(proc + "/cmdline", fs::kMaxKernelFile);
    } catch (const std::exception&) {
        // A process whose command line cannot be read is not provably another server of ours.
        return false;
    }
    // The group word, then "serve" as the next word that is no flag and no
    // flag's separate value ("ingress --http-port 8080 serve").
    auto words = text::split(cmdline, std::string_view("\0", 1));
    bool group = false, flagValue = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const auto& w = words[i];
        if (!group) {
            group = w == "ingress" || w == "gateway" || w == "gw";
        } else if (w == "serve") {
            return true;
        } else if (!w.empty() && w[0] == '-') {
            flagValue = w.find('=') == std::string::npos;
        } else if (flagValue) {
            flagValue = false;
        } else {
            return false;
        }
    }
    return false;
}

}  // namespace

std::optional<pid_t> hangUpRunningProxy() {
    auto data = fs::readFileCappedIfExists(kPidFile, fs::kMaxConfigFile);
    if (!data) return std::nullopt;
    std::string t = text::trimSpace(*data);
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    pid_t pid = static_cast<pid_t>(std::stol(t));
    if (pid <= 1 || pid == ::getpid()) return std::nullopt;
    // The descriptor pins the process: the check and the signal reach the
    // same one even if the number is reused meanwhile.
    UniqueFd pidfd = openPidfd(pid);
    if (!pidfd || !isProxyProcess(pid)) return std::nullopt;
    if (!signalPidfd(pidfd, SIGHUP))
        throw sysError("signal ingress proxy (pid " + std::to_string(pid) + ")", errno);
    return pid;
}

}  // namespace zaro::ingress
