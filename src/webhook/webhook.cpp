/*
 * Keeps a list of notification hooks in a YAML file and posts events to the hooks that subscribe
 * to them. A Manager holds the list in memory: Load fills it, AddHook and RemoveHook change it
 * there only, and Save writes it back, so a changing command takes lock, loads, changes and saves
 * in that order. Dispatch picks the matching hooks, builds one payload for them and starts a
 * thread for each, which runs send and through it deliver, where the body is encoded, signed and
 * posted with retries. The hook list and the running deliveries have separate mutexes, so joining
 * threads does not block readers of the list.
 */
#include "webhook/webhook.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "base/host.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/terminal.h"
#include "base/text.h"
#include "base/time.h"
#include "base/yaml.h"
#include "cdn/http.h"

namespace zaro::webhook {
namespace {

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes of 0x80 and above.
bool tokenChar(unsigned char c) {
    if (std::isalnum(c)) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string emojiFor(const std::string& event) {
    static const std::map<std::string, std::string> kM = {
        {"crash", "💥"},   {"scale", "📈"},      {"deploy", "🚀"},      {"restart", "🔄"},
        {"health.ok", "✅"}, {"deploy.fail", "❌"}, {"health.fail", "🏥"},
    };
    // The whole event name must match: "deploy.fail" has its own entry, while "deploy.start" gets
    // the fallback sign and not the one for "deploy".
    auto it = kM.find(event);
    return it == kM.end() ? "ℹ️" : it->second;
}

}  // namespace

bool hookMatchesEvent(const Hook& h, const std::string& event) {
    for (const auto& e : h.events) {
        // The added dot keeps a subscription to whole name parts: "deploy" takes "deploy" and
        // "deploy.fail" but not "deployment". It works downwards only, so "deploy.fail" does not
        // take a plain "deploy". A hook with no events matches nothing.
        if (e == event || e == "*" || text::startsWith(event, e + ".")) return true;
    }
    return false;
}

std::string formatSlackMessage(const std::string& event, const std::string& timestamp, const std::string& host,
                               const std::string& workload, const std::string& message) {
    std::string out = emojiFor(event) + " *[" + event + "]* " + message;
    if (!workload.empty()) out += "\n• Workload: `" + workload + "`";
    out += "\n• Host: `" + host + "`";
    out += "\n• Time: " + timestamp;
    return out;
}

std::string canonicalHeaderKey(const std::string& name) {
    // One character outside the token set returns the name untouched, before any case is changed.
    for (unsigned char c : name)
        if (!tokenChar(c)) return name;
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
        c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Only a hyphen makes the next character upper case, and the rest is lowered:
        // "CONTENT-type" becomes "Content-Type".
        upper = c == '-';
    }
    return out;
}

void checkHeader(const std::string& name, const std::string& value) {
    // Starting from the emptiness test rejects "", which the loop alone would let through.
    bool token = !name.empty();
    for (unsigned char c : name) token = token && tokenChar(c);
    if (!token)
        throw Error("webhook: header name " + text::quote(name) +
                    " is not an HTTP token (letters, digits and !#$%&'*+-.^_`|~ only)");
    // Line breaks are tested ahead of the other control characters only to get a message of their
    // own; the loop below would refuse them too.
    if (value.find_first_of("\r\n") != std::string::npos)
        throw Error("webhook: header " + text::quote(name) + " holds a line break (CR or LF)");
    // The bytes must be unsigned here: as signed chars, UTF-8 bytes would be negative, fall below
    // 0x20 and be refused as control characters.
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            throw Error("webhook: header " + text::quote(name) + " holds a control character");
    }
}

// The time is taken once, here, so every hook and every retry of an event reports the same
// timestamp, not the moment of sending.
Payload makePayload(const std::string& event, const std::string& workload, const std::string& message,
                    std::optional<Value> details) {
    return {event, time::format(time::nowUTC(), time::Layout::RFC3339), host::name(), workload, message,
            std::move(details)};
}

std::string requestBody(const Hook& h, const Payload& p) {
    // Any format other than "slack", the empty one included, gets the plain JSON object. The Slack
    // text has no place for details, so they are dropped there.
    if (h.format == "slack") {
        return json::dump(
            Value::object().append("text", formatSlackMessage(p.event, p.timestamp, p.hostname, p.workload, p.message)),
            0);
    }
    Value v = Value::object().append("event", p.event).append("timestamp", p.timestamp).append("hostname", p.hostname);
    // An empty workload leaves its key out, while message is written even when empty.
    if (!p.workload.empty()) v.append("workload", p.workload);
    v.append("message", p.message);
    if (p.details) v.append("details", *p.details);
    return json::dump(v, 0);
}

// The HMAC covers the exact bytes given, so the caller must send this same string and not encode
// the payload a second time.
std::string signatureValue(const std::string& secret, const std::string& body) {
    return "sha256=" + crypto::hexEncode(crypto::hmacSha256(secret, body));
}

namespace {

// A hook of webhooks.yaml: YAML scalars, lists and mappings.
struct HookReader {
    using Doc = YAML::Node;
    static bool isObject(const Doc& n) { return n.IsMap(); }
    static std::string scalar(const Doc& n, const char* key) {
        // A missing or null key reads as an empty string, which lets optional fields such as
        // secret and format be absent. A list or mapping in its place is an error.
        if (!n || n.IsNull()) return "";
        if (!n.IsScalar()) throw Error(std::string(key) + ": expected a scalar");
        return n.Scalar();
    }
    static void read(const Doc& o, const char* key, std::string& out) { out = scalar(o[key], key); }
    static void read(const Doc& o, const char* key, std::vector<std::string>& out) {
        const Doc n = o[key];
        if (!n || n.IsNull()) return;
        if (!n.IsSequence()) throw Error(std::string(key) + ": expected a sequence");
        // Elements go through scalar too, so a null element becomes an empty string in the list
        // and a nested list throws.
        for (const auto& e : n) out.push_back(scalar(e, key));
    }
    static void read(const Doc& o, const char* key, std::map<std::string, std::string>& out) {
        const Doc n = o[key];
        if (!n || n.IsNull()) return;
        if (!n.IsMap()) throw Error(std::string(key) + ": expected a mapping");
        for (const auto& kv : n) out[scalar(kv.first, key)] = scalar(kv.second, key);
    }
    // Every hook the program writes ends with its enabled flag: a hook
    // without one is a file cut short, never a disabled hook.
    static void read(const Doc& o, const char* key, bool& out) {
        const Doc n = o[key];
        if (!n || !n.IsScalar() || !YAML::convert<bool>::decode(n, out))
            throw Error(std::string(key) + ": expected true or false");
    }
};

// One table serves both encoding and decoding, with the read overload picked by the member's type.
// Keep enabled as the last row: the check for a file cut short relies on it being the last thing
// written for a hook.
constinit const json::Record<Hook, HookReader> kHook([] {
    return json::Record<Hook, HookReader>::table({
        {"name", &Hook::name},
        {"url", &Hook::url},
        {"events", &Hook::events},
        {"headers", &Hook::headers, json::Empty::Omit},
        {"secret", &Hook::secret, json::Empty::Omit},
        {"format", &Hook::format, json::Empty::Omit},
        {"enabled", &Hook::enabled},
    });
});

}  // namespace

std::string encodeConfig(const std::vector<Hook>& hooks) {
    return yaml::emit(Value::object().append("hooks", kHook.encodeList(hooks)), 4);
}

std::vector<Hook> parseConfig(const std::string& textIn) {
    std::vector<Hook> out;
    try {
        YAML::Node root = yaml::parse(textIn);
        // An empty document, or one without hooks, is a valid configuration with no hooks; a root
        // or hooks entry of another type throws.
        if (!root || root.IsNull()) return out;
        if (!root.IsMap()) throw Error("expected a mapping");
        YAML::Node hooks = root["hooks"];
        if (!hooks || hooks.IsNull()) return out;
        if (!hooks.IsSequence()) throw Error("hooks: expected a sequence");
        for (const auto& n : hooks) {
            if (!n.IsMap()) throw Error("hooks: expected mappings");
            try {
                out.push_back(kHook.decode(n));
            } catch (const Error& e) {
                // Decoding failed, so the name is taken from the raw node. It may itself be the
                // bad field, hence the scalar test and the empty name as fallback.
                const YAML::Node name = n["name"];
                throw Error("hook " + text::quote(name && name.IsScalar() ? name.Scalar() : "") + ": " + e.what());
            }
        }
    } catch (const YAML::Exception& e) {
        // Turns the YAML library's exception into Error, so callers need not know the parser's own
        // type.
        throw Error(e.what());
    }
    return out;
}

Manager::Manager(std::string configPath) : configPath_(std::move(configPath)) {}

// Neither Load nor Save takes this lock. The caller must hold the returned descriptor from before
// Load until after Save, or two commands could each load the same list and the later Save would
// lose the other's change.
UniqueFd Manager::lock() const {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so dir is empty and "." stands
    // in. The default path gives "/etc/zaro/" and the lock file ".webhooks.yaml.lock" in it.
    std::string dir = configPath_.substr(0, configPath_.rfind('/') + 1);
    withContext<Error>("webhook: create dir", [&] { fs::mkdirAll(dir.empty() ? "." : dir, 0755); });
    return fs::lockFile(fs::join(dir.empty() ? "." : dir, "." + fs::baseName(configPath_) + ".lock"));
}

void Manager::Load() {
    std::optional<std::string> data = withContext<Error>("webhook: read config", [&] {
        return fs::readFileCappedIfExists(configPath_, fs::kMaxStateFile);
    });
    std::vector<Hook> hooks;
    if (data) {
        hooks = withContext("webhook: parse config", [&] { return parseConfig(*data); });
    }
    // The list is replaced only after reading and parsing succeeded, so a failed Load keeps the
    // old hooks. A file that does not exist replaces them with an empty list.
    std::unique_lock l(mu_);
    hooks_ = std::move(hooks);
}

void Manager::Save() {
    std::vector<Hook> copy;
    {
        // Copying under the shared lock keeps the encoding and the disk write outside it.
        std::shared_lock l(mu_);
        copy = hooks_;
    }
    std::string data = encodeConfig(copy);
    std::string dir = configPath_.substr(0, configPath_.rfind('/') + 1);
    if (!dir.empty()) {
        withContext<Error>("webhook: create dir", [&] { fs::mkdirAll(dir, 0755); });
    }
    // The file carries the hooks' secrets; mode 0640 gives no access beyond its owner and group.
    fs::writeFileAtomic(configPath_, data, 0640);
}

void Manager::AddHook(const std::string& name, const std::string& url, const std::vector<std::string>& events,
                      const std::map<std::string, std::string>& headers, const std::string& secret,
                      const std::string& format) {
    // Headers are checked before the list is touched, so a bad one adds nothing.
    for (const auto& [k, v] : headers) checkHeader(k, v);
    std::unique_lock l(mu_);
    for (const auto& h : hooks_)
        if (h.name == name) throw Error("webhook: hook " + text::quote(name) + " already exists");
    hooks_.push_back({name, url, events, headers, secret, format, true});
}

void Manager::RemoveHook(const std::string& name) {
    std::unique_lock l(mu_);
    auto before = hooks_.size();
    // Erases every hook of that name, since parseConfig does not refuse duplicates in a file. An
    // unchanged size means none matched.
    std::erase_if(hooks_, [&](const Hook& h) { return h.name == name; });
    if (hooks_.size() == before) throw Error("webhook: hook " + text::quote(name) + " not found");
}

std::vector<Hook> Manager::ListHooks() const {
    std::shared_lock l(mu_);
    return hooks_;
}

void Manager::Dispatch(const std::string& event, const std::string& workload, const std::string& message,
                       std::optional<Value> details) {
    std::vector<Hook> chosen;
    {
        std::shared_lock l(mu_);
        // Hooks are copied out, so a later RemoveHook or Load does not disturb a delivery already
        // chosen, and mu_ is released before deliveriesMu_ is taken.
        for (const auto& h : hooks_)
            if (h.enabled && hookMatchesEvent(h, event)) chosen.push_back(h);
    }
    if (chosen.empty()) return;
    Payload p = makePayload(event, workload, message, std::move(details));
    std::lock_guard l(deliveriesMu_);
    // Deliveries that have ended are joined here, so a long-lived manager
    // holds only the running ones.
    std::erase_if(deliveries_, [](Delivery& d) {
        // The flag is set after send returns, so the join below waits only for the thread's last
        // steps. The join is still needed: destroying a joinable std::thread ends the process.
        if (!*d.done) return false;
        d.thread.join();
        return true;
    });
    for (auto& h : chosen) {
        // The flag lives on the heap, shared by thread and record, because the vector may move its
        // Delivery entries while the thread is running. The thread captures copies only and does
        // not touch the manager.
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            deliveries_.push_back({std::thread([h, p, r = retry, done] {
                                       send(h, p, r);
                                       *done = true;
                                   }),
                                   done});
        } catch (const std::system_error&) {
            // No thread to be had: this delivery runs here and now.
            send(h, p, retry);
        }
    }
}

void Manager::wait() {
    std::vector<Delivery> running;
    {
        std::lock_guard l(deliveriesMu_);
        // Swapping the list out lets the joins run without the mutex, so Dispatch can start new
        // deliveries meanwhile; those are not waited for here.
        running.swap(deliveries_);
    }
    for (auto& d : running) d.thread.join();
}

Manager::~Manager() { wait(); }

void deliver(const Hook& h, const Payload& p, const RetryPolicy& retry) {
    // Built once, so the signature and every attempt use the same bytes.
    std::string body = requestBody(h, p);
    // Later entries replace earlier ones of the same name; the signature
    // comes last, so no hook header can stand in for it.
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                                {"User-Agent", "Zaro-Webhook/1.0"}};
    auto setHeader = [&](const std::string& k, const std::string& v) {
        for (auto& [name, value] : headers) {
            if (name == k) {
                value = v;
                return;
            }
        }
        headers.push_back({k, v});
    };
    for (const auto& [k, v] : h.headers) {
        // Checked again although AddHook did so, because hooks read by parseConfig have not been
        // through checkHeader.
        try {
            checkHeader(k, v);
        } catch (const Error& e) {
            throw Error(text::escapeControls(e.message()));
        }
        // setHeader compares names exactly, so the canonical form is what makes a hook's
        // "content-type" replace the default "Content-Type" and not be sent beside it.
        setHeader(canonicalHeaderKey(k), v);
    }
    if (!h.secret.empty()) setHeader(kSignatureHeader, signatureValue(h.secret, body));

    cdn::HttpClient client(retry.timeoutSeconds);
    cdn::HttpRequest req;
    req.method = "POST";
    req.url = h.url;
    req.body = body;
    // A redirect would carry the body, its signature and the hook's headers
    // to a place the hook does not name: it is a failed delivery instead.
    req.followRedirects = false;
    // The status ends the delivery: a 2xx status line leaves the headers
    // and body unread (any other status, its body), so an endpoint that
    // sends them slowly (or never ends them) costs no attempt.
    req.bodyUnread = true;
    for (const auto& [k, v] : headers) req.headers.push_back(k + ": " + v);

    // The hook's name and URL come from the file and the rest from the
    // endpoint: the report reaches a terminal with its controls escaped.
    auto failure = [](const std::string& m) { return Error(text::escapeControls(m)); };
    // A URL that fails this test is never requested: the loop passes through its attempts without
    // waiting, and the invalid URL error follows it.
    bool buildable = h.url.find_first_of(" \t\r\n") == std::string::npos &&
                     (text::startsWith(h.url, "http://") || text::startsWith(h.url, "https://"));
    std::string lastError;
    // With the defaults, failures wait 2000 ms * 1 and then 2000 ms * 2, with no wait after the
    // third attempt. At 10 seconds a request, a delivery can take about 36 seconds.
    for (int attempt = 1; attempt <= retry.attempts; attempt++) {
        if (!buildable) continue;
        cdn::HttpResponse resp;
        try {
            resp = client.perform(req);
        } catch (const std::exception& e) {
            lastError = e.what();
            if (attempt < retry.attempts) std::this_thread::sleep_for(retry.unit * attempt);
            continue;
        }
        long status = resp.status;
        if (status >= 200 && status <= 299) return;
        if (status >= 300 && status <= 399) {
            throw failure("webhook: " + h.name + " returned HTTP " + std::to_string(status) + " (redirect to " +
                           (resp.redirectURL.empty() ? "an unnamed place" : resp.redirectURL) + ", not followed)");
        }
        // Statuses below 500 end the delivery at once, as repeating the same request is not
        // expected to help: a 404 throws on attempt 1, while a 503 is retried and throws on the
        // last attempt.
        if (status < 500 || attempt == retry.attempts)
            throw failure("webhook: " + h.name + " returned HTTP " + std::to_string(status));
        std::this_thread::sleep_for(retry.unit * attempt);
    }
    if (!buildable) throw failure("webhook: " + h.name + ": invalid URL " + text::quote(h.url));
    // A bad status on the last attempt has already thrown above, so after at least one attempt
    // this is reached only when the last one got no response, and lastError is that attempt's
    // error.
    throw failure("webhook: failed to send to " + h.name + " after " + std::to_string(retry.attempts) +
                   " attempts: " + lastError);
}

void send(const Hook& h, const Payload& p, const RetryPolicy& retry) {
    try {
        deliver(h, p, retry);
    } catch (const std::exception& e) {
        // A delivery in the background has no caller to take its failure
        // (and one escaping its thread would end the process).
        terminal::printErr("{}\n", e.what());
    }
}

}  // namespace zaro::webhook
