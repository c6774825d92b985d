#pragma once
// Desktop VMs: ordinary VMs with the desktop kernel, two CPUs and a Strand
// streaming profile, whose settings file strand.conf sits in the VM's
// directory. The Strand server inside the guest is not ours; we write its
// settings and read the guest's server.json to build its address.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace zaro::vm {

struct StrandConfig {
    std::string Encoding;
    std::string Resolution;
    int64_t Framerate = 0;
    int64_t Bitrate = 0;
    int64_t Latency = 0;
};

// Profile names in display order: terminal, office, creative, video, gaming.
const std::vector<std::string>& strandProfileNames();
// The profile's settings; throws Error("unknown Strand profile: <p>").
const StrandConfig& strandProfile(const std::string& profile);

// The text of strand.conf for a VM and profile.
std::string strandConfText(const std::string& name, const std::string& profile);
// Writes strand.conf into the VM's (existing) directory.
void configureStrand(const std::string& name, const std::string& profile);
// "<scheme>://<address>:<port>/strand", or "" when the VM has no address;
// a guest port that is no TCP port is warned about on err.
std::string getStrandURL(const std::string& name, std::ostream& err);
// The URL for an address and the guest's server.json text ("" when unreadable).
// A listen_port above 65535 or below 0 gives the default port, and the
// reason in *warning when given.
std::string strandURLFor(const std::string& address, const std::string& serverJSON, std::string* warning = nullptr);
// "configured" when the VM's directory holds strand.conf, else "".
std::string getVMStrandProfile(const std::string& name);

struct DesktopOptions {
    std::string image = "zaro/desktop-productivity";
    std::string strandProfile = "office";
    std::string memory = "2G";
};
// Creates the VM with the desktop values and writes its strand.conf.
void createDesktop(const std::string& name, const DesktopOptions& opts, std::ostream& out);

struct DesktopEntry {
    std::string name;
    std::string status;
    std::string image;
    std::string profile;
};
// The desktop VMs in name order; empty when the VMs directory cannot be read.
std::vector<DesktopEntry> listDesktops();

// The first browser opener found on PATH, or "".
std::string findOpener();
// Starts the opener on the URL and does not wait for it.
void startOpener(const std::string& opener, const std::string& url);

}  // namespace zaro::vm
