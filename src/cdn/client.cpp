/*
 * Turns the platform's CDN settings into a Client and moves blobs and manifests over HTTP.
 * Settings pass from YAML text through variable expansion and environment fallbacks into the
 * client's public fields, from which every URL is built at the time of use. Public reads carry no
 * credentials and follow redirects; requests to the storage zone carry the access key and do not.
 * Each request goes through send, which names the operation in transport failures and leaves the
 * HTTP status to its caller. PullBlob and pullInto compare the hash after the last byte has
 * arrived, PushBlob and pushFrom before the first is sent.
 */
#include "cdn/client.h"

#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/size.h"
#include "base/text.h"
#include "base/yaml.h"
#include "storage/helpers.h"
#include "storage/incoming.h"

namespace zaro::cdn {
namespace {

// The platform configuration is a page of YAML; a FIFO or a huge file put in
// its place is refused instead of read.
constexpr size_t kMaxConfigBytes = 1 << 20;

// Plain ASCII ranges, so the locale has no say. expandEnv uses it for unbraced names, where a
// leading digit passes too; storageBase uses it for regions and takes the underscore out again.
bool nameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A variable that is set but empty counts as unset and gives way to def; a null def gives the
// empty string.
std::string envOr(const std::string& value, const char* var, const char* def) {
    if (!value.empty()) return value;
    const char* e = std::getenv(var);
    if (e && *e) return e;
    return def ? def : "";
}

std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// The loop variable is unsigned on purpose: where char is signed, bytes from 0x80 up would be
// negative, count as below 0x20, and all non-ASCII UTF-8 would be refused.
bool hasControl(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// Both manifest operations call this before they send anything, as the name becomes one segment of
// the URL path.
void checkName(const std::string& what, const std::string& name) {
    if (!fs::safeComponent(name)) throw Error(what + " " + text::quote(name) + ": invalid manifest name");
}

Error tooLarge(const std::string& prefix, uint64_t max) {
    return Error(fmt::format("{}: larger than the maximum blob size of {} (cdn.max_blob_size)", prefix,
                             formatBytes(static_cast<int64_t>(max))));
}

std::string wrapped(const std::string& prefix, const std::exception& e) { return prefix + ": " + e.what(); }

}  // namespace

// All or nothing: once fields are being filled, a wrong shape returns a fresh CDNConfig and drops
// what was already stored. A valid blobs_url followed by "region: [a]" therefore gives six empty
// fields, not one set and five empty.
CDNConfig parseConfig(std::string_view yamlText) {
    CDNConfig cfg;
    try {
        YAML::Node doc = yaml::parse(yamlText);
        if (!doc || doc.IsNull()) return cfg;
        if (!doc.IsMap()) return {};
        // Stays null when the document has no "cdn" key, which the check after the loop takes as
        // no settings.
        YAML::Node cdn;
        for (auto it = doc.begin(); it != doc.end(); ++it)
            if (it->first.IsScalar() && it->first.Scalar() == "cdn") cdn = it->second;
        if (!cdn || cdn.IsNull()) return cfg;
        if (!cdn.IsMap()) return {};
        // Each row points into cfg, so a match writes straight to its field. A key that matches no
        // row is ignored, and a new setting needs a row here.
        const std::pair<const char*, std::string*> fields[] = {
            {"blobs_url", &cfg.BlobsURL},         {"manifests_url", &cfg.ManifestsURL},
            {"storage_api_key", &cfg.StorageAPIKey}, {"storage_zone", &cfg.StorageZone},
            {"region", &cfg.Region},          {"max_blob_size", &cfg.MaxBlobSize},
        };
        for (auto it = cdn.begin(); it != cdn.end(); ++it) {
            if (!it->first.IsScalar()) continue;
            for (const auto& [key, out] : fields) {
                if (it->first.Scalar() != key) continue;
                // A key without a value, as in "region:", leaves its field alone, so the
                // environment or the default can still supply it.
                if (it->second.IsNull()) break;
                if (!it->second.IsScalar()) return {};
                *out = it->second.Scalar();
            }
        }
    } catch (const std::exception&) {
        // YAML that cannot be parsed reads as no settings, as a wrong shape does above.
        return {};
    }
    return cfg;
}

// One pass from left to right; inserted values are not scanned again, and an unset variable adds
// nothing. With A=k and B=z, "${A}/x$B" gives "k/xz", while "x$B" comes back unchanged because it
// holds no "${".
std::string expandEnv(std::string_view v) {
    if (v.find("${") == std::string_view::npos) return std::string(v);
    std::string out;
    for (size_t i = 0; i < v.size();) {
        if (v[i] != '$' || i + 1 >= v.size()) {
            out += v[i++];
            continue;
        }
        if (v[i + 1] == '{') {
            // For "${}" or a missing brace only the "$" is copied and i moves by one, so the
            // characters after it go through the loop as ordinary text.
            size_t close = v.find('}', i + 2);
            if (close == std::string_view::npos || close == i + 2) {  // unterminated or empty: kept
                out += v[i++];
                continue;
            }
            // The name lies between the braces: for "${AB}" at i = 0, close is 4, so the substring
            // starts at 2 and has length 2. It is copied into a string because getenv needs a
            // terminated one.
            const char* e = std::getenv(std::string(v.substr(i + 2, close - i - 2)).c_str());
            if (e) out += e;
            i = close + 1;
            continue;
        }
        size_t j = i + 1;
        while (j < v.size() && nameChar(v[j])) j++;
        // No name character follows, as in "$-" or "$$": the dollar is literal, and the next
        // character is looked at afresh.
        if (j == i + 1) {
            out += v[i++];
            continue;
        }
        const char* e = std::getenv(std::string(v.substr(i + 1, j - i - 1)).c_str());
        if (e) out += e;
        i = j;
    }
    return out;
}

std::string shortHash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

// Throws at the first entry that breaks a rule, so the caller must run it over the whole manifest
// before it writes any entry.
void checkReceivedManifest(const Manifest& m) {
    if (!fs::safeComponent(m.Name)) throw Error("manifest name " + text::quote(m.Name) + " is not a plain file name");
    for (const auto& [path, digest] : m.Objects) {
        if (!storage::isDigest(digest))
            throw Error(fmt::format("manifest {}: entry {} has an invalid digest {}", text::quote(m.Name),
                                    text::quote(path), text::quote(shortHash(digest))));
        // ".." is compared with whole path parts: "a/../b" is refused, "a..b" passes. Control
        // characters are refused as well, and the message quotes the path.
        bool bad = path.empty() || path[0] == '/';
        for (const auto& part : text::split(path, "/"))
            if (part == "..") bad = true;
        if (bad || hasControl(path))
            throw Error(fmt::format("manifest {}: invalid entry path {}", text::quote(m.Name), text::quote(path)));
    }
}

// Exactly kMaxManifestObjects entries still pass. The text does not name the manifest;
// PushManifest adds that as context.
void checkManifestCount(const Manifest& m) {
    if (m.Objects.size() > kMaxManifestObjects)
        throw Error(fmt::format("{} objects, more than the {} a pull reads", m.Objects.size(), kMaxManifestObjects));
}

// Values are expanded before they are tested for emptiness, so a file value of "${X}" with X unset
// falls through to the environment and then the default. A missing key or zone is no error here;
// requireStorage reports it when an operation needs it. Copies of a Client share one HttpClient
// through the shared pointer.
Client::Client(const CDNConfig& f) : http_(std::make_shared<HttpClient>(kRequestTimeoutSeconds)) {
    BlobsBaseURL = trimTrailingSlashes(envOr(expandEnv(f.BlobsURL), "ZARO_CDN_BLOBS_URL", kDefaultBlobsURL));
    ManifestsBaseURL =
        trimTrailingSlashes(envOr(expandEnv(f.ManifestsURL), "ZARO_CDN_MANIFESTS_URL", kDefaultManifestsURL));
    StorageAPIKey = envOr(expandEnv(f.StorageAPIKey), "BUNNY_API_KEY", nullptr);
    StorageZoneName = envOr(expandEnv(f.StorageZone), "BUNNY_STORAGE_ZONE", nullptr);
    Region = envOr(expandEnv(f.Region), "BUNNY_REGION", kDefaultRegion);
    // This setting has neither expansion nor an environment variable. Zero, a negative size or
    // text that does not parse keeps kMaxBlobBytes.
    if (auto max = parseSize(f.MaxBlobSize); max && *max > 0) MaxBlobBytes = uint64_t(*max);
}

// An empty path selects kConfigPath. When reading fails, the Client is still built from an empty
// CDNConfig, so the environment variables keep their effect.
Client NewClientFromConfigFile(const std::string& path) {
    CDNConfig cfg;
    try {
        cfg = parseConfig(fs::readFileCapped(path.empty() ? kConfigPath : path, kMaxConfigBytes));
    } catch (const std::exception&) {
        // A missing or unreadable configuration reads as the defaults.
    }
    return Client(cfg);
}

Client NewClient() { return NewClientFromConfigFile(""); }

// Relies on the base URL having no trailing slash. The constructor sees to that, but the field is
// public, so code that assigns it has to keep the rule.
std::string Client::publicBlobURL(const std::string& hash) const {
    return BlobsBaseURL + "/" + escapeSegment("sha256:" + hash);
}

std::string Client::publicManifestURL(const std::string& name) const {
    return ManifestsBaseURL + "/v2/public/" + escapeSegment(name) + "/latest.json";
}

std::string Client::storageBase() const {
    // The region becomes part of the host name that receives the access key.
    bool ok = !Region.empty() && Region.front() != '-' && Region.back() != '-';
    // Leaves letters, digits and inner hyphens. A dot, slash or "@" would change which host the
    // URL names.
    for (char c : Region) ok = ok && (nameChar(c) || c == '-') && c != '_';
    if (!ok) throw Error("invalid CDN region " + text::quote(Region));
    return "https://" + Region + "." + kStorageDomain + "/" + escapeSegment(StorageZoneName);
}

std::string Client::storageBlobURL(const std::string& hash) const {
    return storageBase() + "/" + escapeSegment("sha256:" + hash);
}

std::string Client::storageManifestURL(const std::string& name) const {
    return storageBase() + "/v2/public/" + escapeSegment(name) + "/latest.json";
}

void Client::requireStorage(const std::string& what, bool needZone) const {
    if (StorageAPIKey.empty()) throw Error(what + ": StorageAPIKey not configured");
    if (needZone && StorageZoneName.empty()) throw Error(what + ": StorageZoneName not configured");
    // The key is pasted into a header line, where a line break would end that header and start
    // another.
    if (hasControl(StorageAPIKey)) throw Error(what + ": StorageAPIKey holds a control character");
}

// Does not look at the key itself; the storage operations call requireStorage before they get
// here.
std::vector<std::string> Client::authHeaders(std::vector<std::string> more) const {
    more.insert(more.begin(), "AccessKey: " + StorageAPIKey);
    return more;
}

std::string Client::errorBody(const std::string& body) const {
    std::string s = body.substr(0, 512);
    // An empty key would be found at position 0 of every string, and the loop would not end.
    if (!StorageAPIKey.empty()) {
        for (size_t p; (p = s.find(StorageAPIKey)) != std::string::npos;) s.replace(p, StorageAPIKey.size(), "***");
    }
    // Line breaks and escape bytes from the server become spaces, so the message stays on one
    // line.
    for (char& c : s)
        if ((unsigned char)c < 0x20 || c == 0x7f) c = ' ';
    return s;
}

// An HTTP error status is no failure here: the response is returned and each caller decides which
// statuses it accepts.
HttpResponse Client::send(const std::string& prefix, const HttpRequest& req) {
    try {
        return http_->perform(req);
    } catch (const TransportError& e) {
        throw Error(wrapped(prefix, e));
    }
}

// The body comes either from the buffer, with fd -1 and size 0, or from fd with its size and an
// empty buffer. The URL is passed as a function so that an invalid region thrown while building it
// is reported under this operation's prefix.
void Client::storagePut(const std::string& prefix, const std::function<std::string()>& url, const char* contentType,
                        std::string_view body, int fd, uint64_t size) {
    HttpRequest req;
    req.method = "PUT";
    try {
        req.url = url();
    } catch (const std::exception& e) {
        throw Error(wrapped(prefix + ": create request", e));
    }
    // No redirect: libcurl would send the AccessKey header to the new host.
    req.headers = authHeaders({std::string("Content-Type: ") + contentType});
    req.body = body;
    req.uploadFd = fd;
    req.uploadSize = static_cast<int64_t>(size);
    // The reply matters only for an error text, of which errorBody keeps 512 bytes, so 64 << 10 =
    // 65536 is ample.
    req.maxBody = 64 << 10;
    HttpResponse r = send(prefix, req);
    if (r.status != 200 && r.status != 201)
        throw Error(fmt::format("{}: HTTP {}: {}", prefix, r.status, errorBody(r.body)));
}

// The status is judged after the transfer, so a caller must discard whatever its sink has taken
// when this throws.
void Client::fetchBlob(const std::string& hash, const std::function<void(std::string_view)>& sink) {
    const std::string prefix = "cdn pull blob " + shortHash(hash);
    HttpRequest req{.url = publicBlobURL(hash), .followRedirects = true};
    uint64_t got = 0;
    // The total is checked before the piece is handed on. With a limit of 10 and pieces of 6 and 5
    // bytes, the sink gets the first, and the second brings the total to 11 and throws.
    req.sink = [&](std::string_view piece) {
        got += piece.size();
        if (got > MaxBlobBytes) throw tooLarge(prefix, MaxBlobBytes);
        sink(piece);
        return true;
    };
    HttpResponse r = send(prefix, req);
    if (r.status != 200) throw Error(fmt::format("{}: HTTP {}", prefix, r.status));
}

// The body is held whole, so a second limit applies besides MaxBlobBytes: 16 times 64 MiB, or 1
// GiB, tested before each append.
std::string Client::PullBlob(const std::string& hash) {
    std::string body;
    fetchBlob(hash, [&](std::string_view piece) {
        if (body.size() + piece.size() > kMaxManifestBytes * 16)
            throw Error("cdn pull blob " + shortHash(hash) + ": read body: blob too large to hold in memory");
        body.append(piece);
    });
    std::string got = storage::sha256String(body);
    if (got != hash)
        throw Error(fmt::format("cdn pull blob {}: integrity check failed (got {})", shortHash(hash), shortHash(got)));
    return body;
}

// Each piece goes to disk as it arrives, so memory use does not grow with the blob. The digest
// must be compared before commit, which is what gives the file its name.
uint64_t Client::pullInto(const std::string& objectsDir, const std::string& hash) {
    storage::IncomingFile f(objectsDir, 0644);
    fetchBlob(hash, [&](std::string_view piece) { f.write(piece); });
    if (f.digest() != hash)
        throw Error(fmt::format("cdn pull blob {}: integrity check failed (got {})", shortHash(hash),
                                shortHash(f.digest())));
    f.commit(hash);
    return f.size();
}

bool Client::BlobExists(const std::string& hash) { return statBlob(hash).present; }

// Only 404 means absent. Other statuses throw, so a server error is not mistaken for a missing
// blob and answered with an upload.
RemoteBlob Client::statBlob(const std::string& hash) {
    const std::string prefix = "cdn blob exists " + shortHash(hash);
    HttpResponse r = send(prefix, {.method = "HEAD", .url = publicBlobURL(hash), .followRedirects = true});
    if (r.status == 200) return {true, r.contentLength};
    if (r.status == 404) return {};
    throw Error(fmt::format("{}: HTTP {}", prefix, r.status));
}

// The limits on bytes and on object count match those PushManifest keeps to. It does not call
// checkReceivedManifest itself; that is left to the caller.
Manifest Client::PullManifest(const std::string& name) {
    const std::string prefix = "cdn pull manifest " + name;
    checkName("cdn pull manifest", name);
    HttpResponse r = send(prefix, {.url = publicManifestURL(name), .followRedirects = true, .maxBody = kMaxManifestBytes});
    if (r.status == 404) throw Error(prefix + ": not found");
    if (r.status != 200) throw Error(fmt::format("{}: HTTP {}", prefix, r.status));
    try {
        return storage::decodeManifest(r.body, kMaxManifestObjects);
    } catch (const std::exception& e) {
        throw Error(wrapped(prefix + ": unmarshal", e));
    }
}

// Does not compare hash with the bytes, and must not: the encrypting client stores ciphertext
// under the hash of the plaintext. Callers check the content they hold first.
void Client::putBlob(const std::string& hash, std::string_view body, int fd, uint64_t size) {
    requireStorage("cdn push blob");
    storagePut("cdn push blob " + shortHash(hash), [&] { return storageBlobURL(hash); }, "application/octet-stream",
               body, fd, size);
}

// putBlob checks the settings again; checking here as well reports a missing key before the data
// is hashed.
void Client::PushBlob(const std::string& hash, std::string_view data) {
    requireStorage("cdn push blob");
    std::string got = storage::sha256String(data);
    if (got != hash)
        throw Error(fmt::format("cdn push blob: hash mismatch (expected {}, got {})", shortHash(hash), shortHash(got)));
    putBlob(hash, data, -1, 0);
}

// The size comparison comes first, so a blob that is already there needs neither a key nor a read
// of the object. A size of nullopt compares unequal to any number and leads to an upload.
bool Client::pushFrom(const std::string& hash, int fd, uint64_t size, const std::string&, const RemoteBlob& onCDN) {
    // The CDN keeps the object's own bytes: the same size is the same upload.
    if (onCDN.present && onCDN.size == size) return false;
    requireStorage("cdn push blob");
    // Hashing reads the object through the same descriptor, so the offset is set back to 0 before
    // putBlob sends from it.
    std::string got = storage::hashFd(fd);
    if (got != hash)
        throw Error(fmt::format("cdn push blob: hash mismatch (expected {}, got {})", shortHash(hash), shortHash(got)));
    if (::lseek(fd, 0, SEEK_SET) != 0) throw Error("cdn push blob " + shortHash(hash) + ": cannot rewind the object");
    putBlob(hash, {}, fd, size);
    return true;
}

void Client::PushManifest(const std::string& name, const Manifest& m) {
    const std::string prefix = "cdn push manifest " + name;
    requireStorage("cdn push manifest");
    checkName("cdn push manifest", name);
    // Nothing is published that a pull of it would refuse.
    withContext(prefix, [&] { checkManifestCount(m); });
    std::string body;
    try {
        body = storage::encodeManifest(m);
    } catch (const std::exception& e) {
        throw Error(wrapped(prefix + ": marshal", e));
    }
    // The same figure is PullManifest's maxBody. Without this test a manifest could be published
    // that is larger than a pull accepts.
    if (body.size() > kMaxManifestBytes)
        throw Error(fmt::format("{}: {} bytes, more than the {} a pull reads", prefix, body.size(), kMaxManifestBytes));
    storagePut(prefix, [&] { return storageManifestURL(name); }, "application/json", body, -1, 0);
}

// Returns the stored bytes without comparing them with hash, since they may be ciphertext.
// Redirects stay off for the same reason as in storagePut: the request carries the access key.
std::string Client::StorageReadBlob(const std::string& hash) {
    const std::string prefix = "cdn storage read " + shortHash(hash);
    requireStorage(prefix, false);
    HttpResponse r = send(prefix, {.url = storageBlobURL(hash), .headers = authHeaders(), .maxBody = kMaxManifestBytes * 16});
    if (r.status != 200) throw Error(fmt::format("{}: HTTP {}", prefix, r.status));
    return r.body;
}

bool Client::StorageBlobExists(const std::string& hash) { return storageStatBlob(hash).present; }

RemoteBlob Client::storageStatBlob(const std::string& hash) {
    const std::string prefix = "cdn storage exists " + shortHash(hash);
    requireStorage(prefix, false);
    // Asks for the first byte only. A server that honours the range answers 206, one that ignores
    // it answers 200 and states the full length; the sink then stops the body.
    HttpRequest req{.url = storageBlobURL(hash), .headers = authHeaders(), .range = "0-0"};
    req.sink = [](std::string_view) { return false; };  // the answer's status is all we need
    HttpResponse r = send(prefix, req);
    // Only a whole answer states the whole size; a range answer's length is the range's.
    if (r.status == 200) return {true, r.contentLength};
    // Present but of unknown size, which makes a later pushFrom upload again instead of skipping.
    if (r.status == 206) return {true, std::nullopt};
    if (r.status == 404) return {};
    throw Error(fmt::format("{}: HTTP {}", prefix, r.status));
}

}  // namespace zaro::cdn
