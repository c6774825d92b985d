#include "storage/regmanifest.h"

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace zaro::storage {

namespace {

constexpr const char* kImageManifest = "application/vnd.oci.image.manifest.v1+json";
constexpr const char* kImageIndex = "application/vnd.oci.image.index.v1+json";

// The members of the top-level object that are read.
enum class Top { None, MediaType, SchemaVersion, Config, Layers, Manifests };

Top topMember(const std::string& key) {
    if (key == "mediaType") return Top::MediaType;
    if (key == "schemaVersion") return Top::SchemaVersion;
    if (key == "config") return Top::Config;
    if (key == "layers") return Top::Layers;
    if (key == "manifests") return Top::Manifests;
    return Top::None;
}

std::string objectName(const nlohmann::json& descriptor) {
    std::string d = descriptor.get<std::string>();
    if (text::startsWith(d, "sha256:")) d.erase(0, 7);
    return d;
}

}  // namespace

RegistryManifest readRegistryManifest(std::string_view body, bool digests) {
    if (body.size() > kMaxRegistryManifestBytes)
        throw Error("manifest larger than " + std::to_string(kMaxRegistryManifestBytes) + " bytes");
    using Ev = nlohmann::json::parse_event_t;
    bool rootObject = false;
    Top top = Top::None;
    bool topArray = false;  // the read member's value is an array
    // The digests of the descriptors of "layers" and "manifests", taken out
    // as each descriptor ends; a repeated member starts its list again, as
    // the last one is the member's value.
    std::vector<std::string> layers, manifests;
    // The tree keeps the read members only, and of them only what is read:
    // "digest" of "config" and of each descriptor; a container where a value
    // is read is kept empty, so repeated keys end as in a whole tree.
    nlohmann::json j = json::parse(body, [&](int depth, Ev ev, nlohmann::json& v) {
        const bool start = ev == Ev::object_start || ev == Ev::array_start;
        const bool end = ev == Ev::object_end || ev == Ev::array_end;
        if (depth == 0) {
            if (ev == Ev::object_start) rootObject = true;
            return true;
        }
        if (!rootObject) return false;  // a top-level array or value names nothing
        if (depth == 1) {
            if (ev == Ev::key) {
                top = topMember(v.get_ref<const std::string&>());
                if (top == Top::Layers) layers.clear();
                if (top == Top::Manifests) manifests.clear();
                return top != Top::None;
            }
            if (start) topArray = ev == Ev::array_start;
            return true;
        }
        const bool list = (top == Top::Layers || top == Top::Manifests) && topArray;
        if (depth == 2) {
            if (top == Top::Config && !topArray) {
                // Its "digest"; a container there is kept empty.
                return ev == Ev::key ? v.get_ref<const std::string&>() == "digest" : true;
            }
            if (!list) return end;
            // A descriptor of the list: an object, of which its digest is
            // taken as it ends and the object dropped.
            if (ev == Ev::object_start) return true;
            if (ev == Ev::object_end) {
                const auto* d = json::member(v, "digest");
                if (digests && d && d->is_string()) (top == Top::Layers ? layers : manifests).push_back(objectName(*d));
                return false;
            }
            return false;
        }
        if (depth == 3 && list) {
            // Within a descriptor, its "digest" only.
            return ev == Ev::key ? v.get_ref<const std::string&>() == "digest" : true;
        }
        return end;
    });

    RegistryManifest m;
    m.type = kImageManifest;
    if (!j.is_object()) return m;
    const auto* mt = json::member(j, "mediaType");
    const auto* sv = json::member(j, "schemaVersion");
    if (mt && mt->is_string()) {
        m.type = mt->get<std::string>();
    } else if (sv && sv->is_number() && sv->get<double>() == 2 && json::member(j, "manifests")) {
        m.type = kImageIndex;
    }
    if (!digests) return m;
    if (const auto* c = json::member(j, "config")) {
        const auto* d = json::member(*c, "digest");
        if (d && d->is_string()) m.digests.push_back(objectName(*d));
    }
    for (auto [key, found] : {std::pair{"layers", &layers}, std::pair{"manifests", &manifests}}) {
        const auto* a = json::member(j, key);
        if (a && a->is_array())
            for (auto& d : *found) m.digests.push_back(std::move(d));
    }
    return m;
}

}  // namespace zaro::storage
