#include "registry/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <re2/re2.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/syserror.h"
#include "base/text.h"

namespace zaro::registry {

namespace {

const RE2& nameRegex() {
    static const RE2 re("^[a-z0-9]+(?:[._-][a-z0-9]+)*(?:/[a-z0-9]+(?:[._-][a-z0-9]+)*)*$");
    return re;
}
const RE2& digestRegex() {
    static const RE2 re("^sha256:[a-f0-9]{64}$");
    return re;
}
const RE2& tagRegex() {
    static const RE2 re("^[a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}$");
    return re;
}

std::string stripSha(std::string s) {
    if (text::startsWith(s, "sha256:")) s.erase(0, 7);
    return s;
}

std::string tagsDir(const std::string& root, const std::string& repo) { return fs::join(root, "tags", repo); }

}  // namespace

bool validName(std::string_view name) { return RE2::FullMatch(name, nameRegex()); }
bool validDigest(std::string_view digest) { return RE2::FullMatch(digest, digestRegex()); }
bool validTag(std::string_view tag) { return RE2::FullMatch(tag, tagRegex()); }

bool validUploadId(std::string_view id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::string encodeTagIndex(const registryTagIndex& idx) {
    Value v = Value::object();
    v.set("tags", Value::sortedObject(idx.Tags));
    return json::dump(v, 2, false);
}

registryTagIndex decodeTagIndex(std::string_view bytes) {
    registryTagIndex idx;
    nlohmann::json j;
    try {
        j = json::parse(bytes);
    } catch (const std::exception&) {
        return idx;
    }
    if (!j.is_object()) return idx;
    auto it = j.find("tags");
    if (it == j.end() || !it->is_object()) return idx;
    for (const auto& [k, v] : it->items())
        if (v.is_string()) idx.Tags[k] = v.get<std::string>();
    return idx;
}

std::string registryManifestPath(const std::string& repo, const std::string& digest, const std::string& root) {
    return fs::join(root, "manifests", repo, digest);
}

std::vector<std::string> registryListRepos(const std::string& root) {
    std::vector<std::string> out;
    std::string tags = fs::join(root, "tags");
    if (!fs::isDir(tags)) return out;
    try {
        fs::walk(tags, [&](const std::string& rel, const struct stat& st) {
            if (!S_ISDIR(st.st_mode) && fs::baseName(rel) == "tags.json") {
                auto slash = rel.rfind('/');
                if (slash != std::string::npos) out.push_back(rel.substr(0, slash));
            }
            return true;
        });
    } catch (const std::exception&) {
    }
    std::sort(out.begin(), out.end());
    return out;
}

registryTagIndex registryLoadTags(const std::string& repo, const std::string& root) {
    std::string data;
    try {
        data = fs::readFile(fs::join(tagsDir(root, repo), "tags.json"));
    } catch (const std::exception&) {
        return {};
    }
    return decodeTagIndex(data);
}

void registrySaveTags(const std::string& repo, const registryTagIndex& idx, const std::string& root) {
    std::string dir = tagsDir(root, repo);
    fs::mkdirAll(dir, 0755);
    fs::writeFileAtomic(fs::join(dir, "tags.json"), encodeTagIndex(idx), 0644);
}

void registryUpdateTags(const std::string& repo, const std::function<bool(registryTagIndex&)>& change,
                        const std::string& root) {
    std::string dir = tagsDir(root, repo);
    fs::mkdirAll(dir, 0755);
    std::string lockPath = fs::join(dir, ".tags.lock");
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!lock) throw pathError("open", lockPath, errno);
    while (::flock(lock.get(), LOCK_EX) != 0)
        if (errno != EINTR) throw pathError("flock", lockPath, errno);
    registryTagIndex idx = registryLoadTags(repo, root);
    if (change(idx)) registrySaveTags(repo, idx, root);
}

std::string registryDetectManifestType(std::string_view manifest) {
    const std::string oci = "application/vnd.oci.image.manifest.v1+json";
    nlohmann::json j;
    try {
        j = json::parse(manifest);
    } catch (const std::exception&) {
        return oci;
    }
    if (!j.is_object()) return oci;
    auto mt = j.find("mediaType");
    if (mt != j.end() && mt->is_string()) return mt->get<std::string>();
    auto sv = j.find("schemaVersion");
    if (sv != j.end() && sv->is_number() && sv->get<double>() == 2 && j.contains("manifests"))
        return "application/vnd.oci.image.index.v1+json";
    return oci;
}

std::vector<std::string> registryExtractBlobDigests(std::string_view manifest) {
    std::vector<std::string> out;
    nlohmann::json j;
    try {
        j = json::parse(manifest);
    } catch (const std::exception&) {
        return out;
    }
    if (!j.is_object()) return out;
    auto add = [&](const nlohmann::json& d) {
        if (!d.is_object()) return;
        auto it = d.find("digest");
        if (it != d.end() && it->is_string()) out.push_back(stripSha(it->get<std::string>()));
    };
    if (auto c = j.find("config"); c != j.end()) add(*c);
    for (const char* key : {"layers", "manifests"}) {
        auto a = j.find(key);
        if (a != j.end() && a->is_array())
            for (const auto& el : *a) add(el);
    }
    return out;
}

std::string registryLoadOrCreateTokenKey(const std::string& root) {
    std::string dir = fs::join(root, "tokens"), path = fs::join(dir, "signing.key");
    try {
        std::string k = text::trimSpace(fs::readFile(path));
        if (!k.empty()) return k;
    } catch (const std::exception&) {
    }
    std::string key = crypto::hexEncode(crypto::randomBytes(32));
    try {
        fs::mkdirAll(dir, 0700);
        fs::writeFileAtomic(path, key, 0600);
    } catch (const std::exception&) {
    }
    return key;
}

std::string registrySignToken(const std::string& key, bool push, int64_t expiryUnix) {
    std::string payload = std::string(push ? "pull,push" : "pull") + "|" + std::to_string(expiryUnix);
    return payload + "." + crypto::hexEncode(crypto::hmacSha256(key, payload));
}

bool registryCheckToken(const std::string& key, std::string_view token, bool write, int64_t nowUnix) {
    auto dot = token.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view payload = token.substr(0, dot), sig = token.substr(dot + 1);
    if (!crypto::constantTimeEqual(crypto::hexEncode(crypto::hmacSha256(key, payload)), sig)) return false;
    auto bar = payload.find('|');
    if (bar == std::string_view::npos) return false;
    std::string_view scopes = payload.substr(0, bar), exp = payload.substr(bar + 1);
    std::string_view digits = exp;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        neg = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 19) return false;
    uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return false;
    int64_t expiry = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
    if (nowUnix > expiry) return false;
    if (write && scopes.find("push") == std::string_view::npos) return false;
    return true;
}

std::string registryNewUUID() { return crypto::uuidV4(); }

std::string registryDecodeBasicAuth(std::string_view header) {
    if (text::startsWith(header, "Basic ")) header.remove_prefix(6);
    return crypto::base64Decode(header, crypto::Base64::Std);
}

bool registryNamesObject(const std::string& hex, const std::string& root) {
    bool found = false;
    std::string manifests = fs::join(root, "manifests");
    try {
        fs::walk(manifests, [&](const std::string& rel, const struct stat& st) {
            if (found) return false;
            if (S_ISDIR(st.st_mode)) return true;
            if (stripSha(fs::baseName(rel)) == hex) {
                found = true;
                return false;
            }
            std::string body;
            try {
                if (st.st_size > static_cast<off_t>(kMaxManifestBytes)) return true;
                body = fs::readFile(fs::join(manifests, rel));
            } catch (const std::exception&) {
                return true;
            }
            if (body.find(hex) == std::string::npos) return true;  // cheap test before decoding
            for (const auto& d : registryExtractBlobDigests(body))
                if (d == hex) found = true;
            return !found;
        });
    } catch (const std::exception&) {
    }
    if (found) return true;
    std::string tags = fs::join(root, "tags");
    try {
        fs::walk(tags, [&](const std::string& rel, const struct stat& st) {
            if (found) return false;
            if (S_ISDIR(st.st_mode) || fs::baseName(rel) != "tags.json") return true;
            std::string body;
            try {
                body = fs::readFile(fs::join(tags, rel));
            } catch (const std::exception&) {
                return true;
            }
            for (const auto& [t, d] : decodeTagIndex(body).Tags)
                if (stripSha(d) == hex) found = true;
            return !found;
        });
    } catch (const std::exception&) {
    }
    return found;
}

}  // namespace zaro::registry
