/*
 * Creates desktop VMs, writes their Strand settings and works out the URL to reach them. A profile
 * name selects fixed stream settings, which are rendered into a configuration file in the VM's
 * directory once the VM exists. The URL is built from the VM's address and a settings file the
 * guest controls, so that file can change only the port and the scheme, and bad content falls back
 * to defaults. Listing reads each VM's configuration and uses the Strand file as a fallback sign
 * of a desktop.
 */
#include "vm/desktop.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/exec.h"
#include "base/fd.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/treecopy.h"
#include "vm/paths.h"
#include "vm/vm.h"

namespace zaro::vm {

namespace {

// Values are given by position, so their order matters. The keys must match strandProfileNames: a
// profile listed only there would pass the first check in createDesktop and fail later in
// strandProfile.
const std::map<std::string, StrandConfig>& strandProfiles() {
    static const std::map<std::string, StrandConfig> kProfiles{
        {"terminal", {"h264_baseline", "1920x1080", 30, 500, 30}},
        {"office", {"h264_main", "1920x1080", 60, 2000, 54}},
        {"creative", {"h265_main10", "2560x1440", 60, 8000, 40}},
        {"video", {"h265_main10", "3840x2160", 60, 25000, 20}},
        {"gaming", {"h264_high", "2560x1440", 120, 30000, 16}},
    };
    return kProfiles;
}

constexpr int kDefaultStrandPort = 6900;
constexpr const char* kDefaultDesktopImage = "zaro/desktop-productivity";

// The guest's server.json lies in a tree the guest writes: it is read
// through descriptors confined to that tree (links read as the guest reads
// them), and only a regular file is read.
std::string readGuestSettings(const std::string& name) {
    try {
        UniqueFd guest = fs::openTree(fs::join(vmDir(name), kGuestRoot));
        return fs::readTreeFile(guest.get(), kGuestStrandSettings, fs::kMaxConfigFile).value_or("");
    } catch (const std::exception&) {
        // Settings that cannot be read give the default address.
        return "";
    }
}

// Either sign is enough. createDesktop passes a profile but sets no type in its options, so
// testing the type alone could miss its VMs.
bool isDesktop(const VMConfig& c) { return c.type == "desktop" || !c.strandProfile.empty(); }

}  // namespace

// Kept apart from the map because a std::map iterates in alphabetical order, while this list keeps
// the order written here.
const std::vector<std::string>& strandProfileNames() {
    static const std::vector<std::string> kNames{"terminal", "office", "creative", "video", "gaming"};
    return kNames;
}

// The reference points into a static map, so it stays valid while the program runs.
const StrandConfig& strandProfile(const std::string& profile) {
    auto it = strandProfiles().find(profile);
    if (it == strandProfiles().end()) throw Error("unknown Strand profile: " + profile);
    return it->second;
}

std::string strandConfText(const std::string& name, const std::string& profile) {
    const StrandConfig& c = strandProfile(profile);
    return fmt::format(
        "# Strand Configuration for {}\n"
        "# Profile: {}\n"
        "\n"
        "[server]\n"
        "encoding = {}\n"
        "resolution = {}\n"
        "framerate = {}\n"
        "bitrate = {}\n"
        "latency_target = {}\n"
        "\n"
        "[audio]\n"
        "enabled = true\n"
        "bitrate = 128\n"
        "\n"
        "[input]\n"
        "keyboard = true\n"
        "mouse = true\n"
        "touch = true\n",
        name, profile, c.Encoding, c.Resolution, c.Framerate, c.Bitrate, c.Latency);
}

void configureStrand(const std::string& name, const std::string& profile) {
    // Rendered first, so an unknown profile throws before the directory is opened or anything is
    // written.
    std::string text = strandConfText(name, profile);
    UniqueFd dir = openVMDir(name, false);
    writeVMFile(dir.get(), name, kStrandConfFile, text);
}

// With listen_port 8443 and tls_enabled true the URL uses https and port 8443; with no usable
// settings it uses http and port 6900. The warning pointer may be null, and is filled only for a
// number that cannot be a port.
std::string strandURLFor(const std::string& address, const std::string& serverJSON, std::string* warning) {
    int64_t port = kDefaultStrandPort;
    bool tls = false;
    try {
        auto j = json::parse(serverJSON);
        if (!j.is_object()) throw Error("not an object");
        int64_t listen = 0;
        bool tlsEnabled = false;
        // A null value counts as absent, here and for tls_enabled, and is no error.
        if (auto it = j.find("listen_port"); it != j.end() && !it->is_null()) {
            if (!it->is_number()) throw Error("listen_port is not a number");
            // A guest's number that is no TCP port (2^64-1 would wrap to -1;
            // 2^64 and above, 8443.0 and 1e30 are read as floating point)
            // must never reach the URL, and is told as such.
            bool inRange = it->is_number_unsigned() ? it->get<uint64_t>() <= 65535
                           : it->is_number_integer() ? it->get<int64_t>() >= 0 && it->get<int64_t>() <= 65535
                                                     : false;
            if (!inRange) {
                if (warning) {
                    *warning = fmt::format("the guest's listen_port {} is not a TCP port (1-65535); using {}",
                                           it->dump(), kDefaultStrandPort);
                }
                // Caught at the end of this same function: it skips the remaining fields and keeps
                // the defaults, and the caller sees only the warning.
                throw Error("listen_port out of range");
            }
            listen = it->get<int64_t>();
        }
        if (auto it = j.find("tls_enabled"); it != j.end() && !it->is_null()) {
            if (!it->is_boolean()) throw Error("tls_enabled is not a boolean");
            tlsEnabled = it->get<bool>();
        }
        // Port and scheme change together, and only after both fields were read. A good port 8443
        // beside a tls_enabled of "yes" therefore still gives http on 6900, and tls_enabled
        // without a port has no effect.
        if (listen > 0) {
            port = listen;
            tls = tlsEnabled;
        }
    } catch (const std::exception&) {
        // An unreadable or undecodable file leaves the defaults.
    }
    return fmt::format("{}://{}:{}/strand", tls ? "https" : "http", address, port);
}

std::string getStrandURL(const std::string& name, std::ostream& err) {
    std::string ip = getVMIP(name);
    // Without an address there is nothing to connect to, so the guest's file is not even opened.
    if (ip.empty()) return "";
    std::string warning;
    std::string url = strandURLFor(ip, readGuestSettings(name), &warning);
    if (!warning.empty()) err << "Warning: " << warning << "\n";
    return url;
}

// Tells only that the Strand file exists. "configured" is a marker, not a profile name, so it must
// not be passed to strandProfile.
std::string getVMStrandProfile(const std::string& name) {
    struct stat st {};
    if (::stat(fs::join(kVMsDir, name, kStrandConfFile).c_str(), &st) == 0) return "configured";
    return "";
}

void createDesktop(const std::string& name, const DesktopOptions& o, std::ostream& out) {
    const auto& names = strandProfileNames();
    // Checked before createVM, so that a mistyped profile does not leave a VM behind.
    if (std::find(names.begin(), names.end(), o.strandProfile) == names.end())
        throw Error("invalid Strand profile: " + o.strandProfile);
    // The name is checked by the VM create operation below, before anything is written.
    out << "Creating desktop VM: " << name << "\n"
        << "  Image:       " << o.image << "\n"
        << "  Strand Profile: " << o.strandProfile << "\n"
        << "  Memory:      " << o.memory << "\n"
        << std::flush;

    CreateOptions vmOpts;
    vmOpts.image = o.image;
    vmOpts.kernel = "desktop";
    vmOpts.memory = o.memory;
    vmOpts.strandProfile = o.strandProfile;
    vmOpts.cpu = 2;
    createVM(name, vmOpts, out);

    // Runs after createVM because it writes into the VM's directory. The added context shows that
    // creation itself had succeeded.
    withContext("failed to configure Strand", [&] { configureStrand(name, o.strandProfile); });
    out << "\nDesktop VM " << name << " created.\n"
        << "Connect with: zaro desktop connect " << name << "\n";
}

std::vector<DesktopEntry> listDesktops() {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(kVMsDir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // symlink_status does not follow links, so a link to a directory is not listed as a VM.
        if (it->symlink_status(ec).type() == std::filesystem::file_type::directory)
            names.push_back(it->path().filename().string());
    }
    // A directory that cannot be opened, such as one not created yet, gives an empty list and no
    // error.
    if (ec) return {};
    // Directory order is unspecified; sorting keeps the listing the same from run to run.
    std::sort(names.begin(), names.end());

    std::vector<DesktopEntry> out;
    for (const std::string& n : names) {
        VMConfig c;
        try {
            c = readVMConfig(n);
        } catch (const std::exception&) {
            // One unreadable configuration must not hide the other VMs. If the Strand file is
            // there, the VM is still listed, with the default image standing in for the one that
            // could not be read.
            if (getVMStrandProfile(n) == "configured")
                out.push_back({n, getVMStatus(n), kDefaultDesktopImage, "configured"});
            continue;
        }
        if (!isDesktop(c)) continue;
        // A VM that is a desktop by type alone has no profile name, so the marker from
        // getVMStrandProfile takes its place.
        std::string profile = c.strandProfile.empty() ? getVMStrandProfile(n) : c.strandProfile;
        out.push_back({n, getVMStatus(n), c.image, profile});
    }
    return out;
}

std::string findOpener() {
    // Order is preference: the general openers, which follow the user's own choice of browser,
    // come before named browsers.
    for (const char* opener : {"xdg-open", "open", "firefox", "chromium", "google-chrome"}) {
        if (auto found = exec::LookPath(opener)) return *found;
    }
    return "";
}

void startOpener(const std::string& opener, const std::string& url) {
    // setsid --fork returns as soon as the opener is forked off in its own
    // session, so the browser outlives this command and is not waited for.
    auto r = exec::RunCommandWithOutput("setsid", {"--fork", opener, url});
    // Reports a failure to launch through setsid; how the opener itself ends is not seen here.
    if (!r.ok()) throw Error(*r.error);
}

}  // namespace zaro::vm
