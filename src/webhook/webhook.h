#pragma once
// Outbound notifications: the hook list in /etc/zaro/webhooks.yaml, event
// matching, and deliveries (JSON or Slack text, signed with the hook's
// secret, three attempts 2 s and 4 s apart on failure).
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/value.h"

namespace zaro::webhook {

inline constexpr const char* kConfigPath = "/etc/zaro/webhooks.yaml";
inline constexpr const char* kSignatureHeader = "X-Zaro-Signature-256";

struct Hook {
    std::string name, url;
    std::vector<std::string> events;
    std::map<std::string, std::string> headers;
    std::string secret, format;
    bool enabled = true;
};

struct Payload {
    std::string event, timestamp, hostname, workload, message;
    std::optional<Value> details;
};

bool hookMatchesEvent(const Hook& h, const std::string& event);
std::string formatSlackMessage(const std::string& event, const std::string& timestamp, const std::string& host,
                               const std::string& workload, const std::string& message);
// Go's canonical header form: "x-api-key" -> "X-Api-Key"; names with other
// characters than letters, digits and token punctuation stay as they are.
std::string canonicalHeaderKey(const std::string& name);
// Throws when a header name is not an HTTP token (a space, a colon, ...) or
// a value holds a control character other than a tab: such a header would
// make a malformed request or add lines of its own to it.
void checkHeader(const std::string& name, const std::string& value);
// The body a hook receives for a payload.
std::string requestBody(const Hook& h, const Payload& p);
// Lower-case hex HMAC-SHA256 of the body under the hook's secret, "sha256=" first.
std::string signatureValue(const std::string& secret, const std::string& body);
Payload makePayload(const std::string& event, const std::string& workload, const std::string& message,
                    std::optional<Value> details = std::nullopt);

std::string encodeConfig(const std::vector<Hook>& hooks);
std::vector<Hook> parseConfig(const std::string& text);

// The waits between attempts and the limit on each; tests may shorten them.
struct RetryPolicy {
    int attempts = 3;
    std::chrono::milliseconds unit{2000};  // wait after attempt n: n * unit
    long timeoutSeconds = 10;              // one request and its answer
};

class Manager {
public:
    explicit Manager(std::string configPath = kConfigPath);
    // Waits for the deliveries Dispatch started.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    void Load();
    void Save();
    void AddHook(const std::string& name, const std::string& url, const std::vector<std::string>& events,
                 const std::map<std::string, std::string>& headers, const std::string& secret,
                 const std::string& format);
    void RemoveHook(const std::string& name);
    std::vector<Hook> ListHooks() const;
    // Delivers to every enabled hook subscribed to the event, in the
    // background; returns at once. The manager owns those deliveries.
    void Dispatch(const std::string& event, const std::string& workload, const std::string& message,
                  std::optional<Value> details = std::nullopt);
    // Returns once every delivery started so far has ended.
    void wait();
    // The cross-process lock held from Load to Save by a changing command.
    UniqueFd lock() const;

    RetryPolicy retry;

private:
    struct Delivery {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::string configPath_;
    std::vector<Hook> hooks_;
    mutable std::shared_mutex mu_;
    std::mutex deliveriesMu_;
    std::vector<Delivery> deliveries_;
};

// One delivery with its retries; returns once the endpoint took it, else
// throws the failure ("webhook: x returned HTTP 404", "webhook: failed to
// send to x after 3 attempts: ..."). A redirect is not followed: a 3xx is a
// failure naming where it pointed. Texts from the file and the endpoint come
// with terminal controls escaped.
void deliver(const Hook& h, const Payload& p, const RetryPolicy& retry = {});
// deliver, with a failure written to standard error.
void send(const Hook& h, const Payload& p, const RetryPolicy& retry = {});

}  // namespace zaro::webhook
