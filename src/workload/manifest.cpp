/*
 * Reads a workload manifest in a small line-based subset of TOML, checks it, converts it to a
 * registry entry and prints a preview. Data flows from raw text to a map of sections with
 * unconverted values, then through the toml* readers into a WorkloadManifest. Parsing does not
 * complain about content: missing or malformed values become empty or 0, and ValidateManifest
 * judges the result separately. ManifestToWorkloadEntry does not validate either, so a caller that
 * needs a valid manifest has to check first.
 */
#include "workload/manifest.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/error.h"
#include "base/fs.h"
#include "base/text.h"

namespace zaro::workload {

namespace {

// The listed code points include the no-break spaces U+00A0 and U+202F, which a plain ASCII trim
// would leave in names and values.
bool unicodeSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Trims white space as Unicode defines it.
std::string trimUnicode(std::string_view s) {
    // Goes through the text by whole characters, because a Unicode space can take several bytes.
    // lastEnd is the offset just after the last character that is not a space: for " a b " first
    // is 1 and lastEnd is 4, which gives "a b".
    std::size_t pos = 0, first = std::string_view::npos, lastEnd = 0;
    while (pos < s.size()) {
        auto r = text::decodeRune(s.substr(pos));
        if (!unicodeSpace(r.cp)) {
            if (first == std::string_view::npos) first = pos;
            lastEnd = pos + r.size;
        }
        pos += r.size;
    }
    // Nothing but white space, or no text at all.
    if (first == std::string_view::npos) return "";
    return std::string(s.substr(first, lastEnd - first));
}

// %q of one character: single quotes, escapes as for texts.
std::string quoteRune(char32_t cp) {
    // The two quote characters are handled by hand: inside single quotes it is ' that needs the
    // backslash and " that does not, the reverse of what text::quote is made for.
    if (cp == '\'') return "'\\''";
    if (cp == '"') return "'\"'";
    std::string one;
    text::appendRune(one, cp);
    std::string q = text::quote(one);  // "\"...\""
    // Drops the double quotes around the escaped text and puts single ones in their place.
    return "'" + q.substr(1, q.size() - 2) + "'";
}

}  // namespace

// Each line is handled alone, so a value, an array included, has to end on the line it began on.
// Keys before the first header go into the section named "". A section that appears twice is
// merged, and of a repeated key the last value stays. Values keep their quotes and brackets; the
// typed readers below remove them.
std::map<std::string, tomlSection> parseTOMLSections(const std::string& text) {
    std::map<std::string, tomlSection> out;
    std::string current;
    std::size_t start = 0;
    // The bound includes text.size(), so a text ending in a newline gets one last, empty line. The
    // loop then ends at the break, once no further newline is found.
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        std::string line = trimUnicode(std::string_view(text).substr(start, end - start));
        start = end + 1;
        if (!line.empty() && line[0] != '#') {
            // Headers are tested before '=', so "[a=b]" opens a section and is not read as a key.
            if (line.front() == '[' && line.back() == ']') {
                current = trimUnicode(std::string_view(line).substr(1, line.size() - 2));
                // The bare lookup creates the section, so a header without keys is still present
                // in the result.
                out[current];
            } else if (auto eq = line.find('='); eq != std::string::npos) {
                // Only the first '=' splits the line: in cmdline = "root=/dev/vda" the key is
                // cmdline and the value keeps its own '='.
                out[current][trimUnicode(std::string_view(line).substr(0, eq))] =
                    trimUnicode(std::string_view(line).substr(eq + 1));
            }
        }
        if (nl == std::string::npos) break;
    }
    return out;
}

// Removes one pair of equal quotes and leaves all between them as written; backslash escapes are
// not decoded. The size check keeps a lone quote character from being taken as both ends.
std::string unquoteTOML(std::string_view text) {
    std::string s = trimUnicode(text);
    if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
        return s.substr(1, s.size() - 2);
    }
    return s;
}

// A missing key and an empty string look the same to the caller, which is why the checks further
// down treat "" as not set.
std::string tomlString(const tomlSection& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? "" : unquoteTOML(it->second);
}

// Gives 0 for a missing key, for text that is not wholly a number and for a value outside int64_t.
// A caller therefore cannot tell these from a written 0.
int64_t tomlInt(const tomlSection& s, const std::string& key) {
    auto it = s.find(key);
    if (it == s.end()) return 0;
    std::string v = trimUnicode(it->second);
    // The sign is skipped by hand because from_chars takes no '+' and, for an unsigned type, no
    // '-'. A sign with nothing after it gives 0.
    std::size_t b = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    if (b == v.size()) return 0;
    int64_t n = 0;
    // from_chars reads the magnitude of a negative number into an unsigned first.
    uint64_t mag = 0;
    auto [p, ec] = std::from_chars(v.data() + b, v.data() + v.size(), mag);
    // The number has to reach the end of the text: "10k" stops at the k and gives 0, not 10.
    if (ec != std::errc() || p != v.data() + v.size()) return 0;
    if (v[0] == '-') {
        if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return 0;
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be converted first
        // and negated afterwards; it is returned as a constant.
        n = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
    } else {
        if (mag > static_cast<uint64_t>(INT64_MAX)) return 0;
        n = static_cast<int64_t>(mag);
    }
    return n;
}

// Splits at commas outside quotes and keeps quotes and spaces in the pieces: "a,b", 'c' becomes
// "a,b" and 'c' with its leading space. Inside one kind of quote the other is plain text. A comma
// at the very end adds no empty piece.
std::vector<std::string> splitTOMLArray(std::string_view text) {
    std::vector<std::string> out;
    std::string cur;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
            cur += c;
        } else if (c == ',') {
            out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before the next piece
            // is built.
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

std::vector<std::string> tomlStringArray(const tomlSection& s, const std::string& key) {
    std::vector<std::string> out;
    auto it = s.find(key);
    if (it == s.end()) return out;
    std::string v = trimUnicode(it->second);
    // A value that is not in brackets gives an empty list; a single string is not taken as a list
    // of one.
    if (v.size() < 2 || v.front() != '[' || v.back() != ']') return out;
    std::string inner = trimUnicode(std::string_view(v).substr(1, v.size() - 2));
    if (inner.empty()) return out;
    for (const auto& piece : splitTOMLArray(inner)) {
        std::string p = trimUnicode(piece);
        // Skips the gap between two commas. A quoted empty string is two characters long here, so
        // it passes and becomes an empty element.
        if (p.empty()) continue;
        out.push_back(unquoteTOML(p));
    }
    return out;
}

// Sections and keys not asked for here are ignored without a message. The braced lists fill the
// manifest's structs by position, so their order has to match the field order in the header; two
// swapped strings would still compile.
WorkloadManifest ParseManifestData(const std::string& text) {
    auto secs = parseTOMLSections(text);
    auto sec = [&](const char* name) -> const tomlSection& {
        // An absent section is read as an empty one, so all its fields get their defaults. It is
        // static because the lambda returns a reference that outlives the call.
        static const tomlSection kEmpty;
        auto it = secs.find(name);
        return it == secs.end() ? kEmpty : it->second;
    };
    WorkloadManifest m;
    const auto& w = sec("workload");
    m.Workload = {tomlString(w, "name"), tomlString(w, "mode"), tomlString(w, "domain"), tomlString(w, "image")};
    const auto& k = sec("kernel");
    m.Kernel = {tomlString(k, "version"), tomlString(k, "path"), tomlStringArray(k, "modules"),
                tomlString(k, "cmdline"), tomlString(k, "config")};
    const auto& s = sec("security");
    m.Security = {tomlString(s, "landlock_profile"), tomlString(s, "seccomp_profile"),
                  tomlStringArray(s, "capabilities")};
    const auto& r = sec("resources");
    m.Resources = {tomlString(r, "memory_limit"), tomlInt(r, "cpu_weight"), tomlString(r, "cpu_set"),
                   tomlInt(r, "io_weight"), tomlInt(r, "pids_max")};
    const auto& n = sec("network");
    m.Network = {tomlString(n, "bridge"), tomlStringArray(n, "ports"), tomlStringArray(n, "dns")};
    const auto& st = sec("storage");
    m.Storage = {tomlString(st, "rootfs"), tomlStringArray(st, "volumes"), tomlStringArray(st, "cas_refs")};
    m.Maturity = {tomlString(sec("maturity"), "channel")};
    const auto& g = sec("signature");
    m.Signature = {tomlString(g, "algorithm"), tomlString(g, "value"), tomlString(g, "key_id")};
    return m;
}

// The read is capped at kMaxManifestBytes, and a failure to read is reported with the quoted path
// in front. Unlike parsing, this step can throw.
WorkloadManifest ParseManifest(const std::string& path) {
    std::string data = withContext([&] { return fmt::format("failed to read manifest {}", text::quote(path)); },
                                   [&] { return fs::readFileCapped(path, kMaxManifestBytes); });
    return ParseManifestData(data);
}

// Digits followed by one capital letter out of K, M, G and T: "256M" passes, while "256", "M",
// "1.5G" and "2g" do not.
bool isValidMemorySpec(const std::string& s) {
    if (s.size() < 2) return false;
    if (std::string("KMGT").find(s.back()) == std::string::npos) return false;
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Accepts "8080", "80:8080" and either of them with "/tcp" or "/udp" behind.
bool isValidPortSpec(const std::string& s) {
    if (s.empty()) return false;
    std::string_view head = s;
    if (auto slash = s.find('/'); slash != std::string::npos) {
        // Everything after the first slash has to be the protocol, so "80/tcp/udp" is refused.
        std::string proto = s.substr(slash + 1);
        if (proto != "tcp" && proto != "udp") return false;
        head = std::string_view(s).substr(0, slash);
    }
    auto digitsOnly = [](std::string_view p) {
        if (p.empty()) return false;
        for (char c : p)
            if (c < '0' || c > '9') return false;
        return true;
    };
    auto colon = head.find(':');
    if (colon == std::string_view::npos) return digitsOnly(head);
    // The split is at the first colon, and a second one ends up in the right part, where it is no
    // digit: "1:2:3" is refused. An empty side, as in ":80", fails too.
    return digitsOnly(head.substr(0, colon)) && digitsOnly(head.substr(colon + 1));
}

// Collects the problems instead of stopping at the first, so that a user sees them together; an
// empty list means valid. Optional fields are checked only when set.
std::vector<std::string> ValidateManifest(const WorkloadManifest& m) {
    std::vector<std::string> out;
    const auto& name = m.Workload.Name;
    if (name.empty()) {
        out.push_back("[workload] name is required");
    } else {
        std::size_t pos = 0;
        while (pos < name.size()) {
            // Decoded by character rather than by byte, so the message can show a character of
            // several bytes whole.
            auto r = text::decodeRune(std::string_view(name).substr(pos));
            pos += r.size;
            char32_t c = r.cp;
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
                out.push_back(fmt::format("[workload] name contains invalid character {} (use a-z, 0-9, -, _)",
                                          quoteRune(c)));
                // One message about the name is enough; without the break each further bad
                // character would add its own.
                break;
            }
        }
    }
    if (!m.Workload.Mode.empty() && !IsValidMode(m.Workload.Mode)) {
        out.push_back(fmt::format("[workload] mode {} is invalid (valid: {})", text::quote(m.Workload.Mode),
                                  text::join(validModes(), ", ")));
    }
    if (m.Workload.Mode == kModeHybridKVM && m.Kernel.Path.empty())
        out.push_back("[kernel] path is required for hybrid-kvm mode");
    static const std::vector<std::string> kProfiles = {"webserver", "database", "default", "strict", "minimal", "none"};
    if (!m.Security.LandlockProfile.empty() &&
        std::find(kProfiles.begin(), kProfiles.end(), m.Security.LandlockProfile) == kProfiles.end()) {
        out.push_back(
            fmt::format("[security] landlock_profile {} is not a known profile", text::quote(m.Security.LandlockProfile)));
    }
    for (const auto& c : m.Security.Capabilities) {
        std::string up = text::toUpper(c);
        if (up != c)
            out.push_back(fmt::format("[security] capability {} should be uppercase (e.g., {})", text::quote(c), up));
    }
    // 0 passes although the message names 1 as the lowest value, because tomlInt gives 0 for a
    // weight that was not set. -1 and 10001 are reported.
    if (m.Resources.CPUWeight < 0 || m.Resources.CPUWeight > 10000)
        out.push_back(fmt::format("[resources] cpu_weight {} out of range (1-10000)", m.Resources.CPUWeight));
    if (m.Resources.IOWeight < 0 || m.Resources.IOWeight > 10000)
        out.push_back(fmt::format("[resources] io_weight {} out of range (1-10000)", m.Resources.IOWeight));
    if (m.Resources.PidsMax < 0)
        out.push_back(fmt::format("[resources] pids_max {} cannot be negative", m.Resources.PidsMax));
    if (!m.Resources.MemoryLimit.empty() && !isValidMemorySpec(m.Resources.MemoryLimit)) {
        out.push_back(fmt::format("[resources] memory_limit {} is invalid (use e.g., 256M, 2G, 1024K)",
                                  text::quote(m.Resources.MemoryLimit)));
    }
    for (const auto& p : m.Network.Ports) {
        if (!isValidPortSpec(p)) {
            out.push_back(fmt::format("[network] port {} is invalid (use host:container/proto, e.g., 80:8080/tcp)",
                                      text::quote(p)));
        }
    }
    if (!m.Maturity.Channel.empty() && m.Maturity.Channel != "release" && m.Maturity.Channel != "dev") {
        out.push_back(
            fmt::format("[maturity] channel {} is invalid (valid: release, dev)", text::quote(m.Maturity.Channel)));
    }
    // Asks only whether a signature is present. Whether it fits a key is judged by the gate
    // declared in workload/gate.h.
    if (m.IsRelease() && !m.Signature.IsSigned()) {
        out.push_back("[signature] release-channel manifest must be signed (set [signature].algorithm and value, "
                      "or use channel = \"dev\")");
    }
    return out;
}

// Carries over only what the entry has room for here: image, network, root file system, volumes,
// kernel config, maturity and signature stay behind in the manifest.
WorkloadEntry ManifestToWorkloadEntry(const WorkloadManifest& m) {
    WorkloadEntry e;
    e.ID = m.Workload.Name;
    // An empty mode is stored as container, and the type is then derived from the mode just set,
    // not from the manifest's text.
    e.Mode = m.Workload.Mode.empty() ? kModeContainer : m.Workload.Mode;
    e.Type = (e.Mode == kModeHybridKVM || e.Mode == kModeHybridEmulated) ? "vm" : "container";
    e.Domain = m.Workload.Domain;
    if (!m.Kernel.Version.empty() || !m.Kernel.Path.empty() || !m.Kernel.Modules.empty())
        e.Kernel = KernelInfo{m.Kernel.Version, m.Kernel.Path, m.Kernel.Modules, m.Kernel.Cmdline};
    // Set only when at least one of the three is given, so an entry without it says that the
    // manifest asked for no isolation settings. The dry run shows its Security block under the
    // same condition.
    if (!m.Security.LandlockProfile.empty() || !m.Security.SeccompProfile.empty() || !m.Security.Capabilities.empty())
        e.Isolation = IsolationInfo{m.Security.LandlockProfile, m.Security.SeccompProfile, m.Security.Capabilities};
    if (!m.Resources.MemoryLimit.empty() || m.Resources.CPUWeight > 0 || m.Resources.PidsMax > 0)
        e.Resources = ResourceInfo{m.Resources.MemoryLimit, m.Resources.CPUWeight, m.Resources.CPUSet,
                                   m.Resources.IOWeight, m.Resources.PidsMax};
    e.CASRefs = m.Storage.CASRefs;
    return e;
}

// Shows the manifest as it was parsed and leaves out blocks whose deciding fields are not set. The
// fields are printed before validation, so an invalid manifest can still be looked at.
void PrintManifestDryRun(const WorkloadManifest& m, std::ostream& out, const Paint& paint) {
    const auto Bold = paint.bold;
    out << Bold("=== Manifest Dry Run ===") << "\n\n";
    out << Bold("Workload:") << "\n";
    out << "  Name:     " << m.Workload.Name << "\n";
    out << "  Mode:     " << (m.Workload.Mode.empty() ? "container (default)" : m.Workload.Mode) << "\n";
    if (!m.Workload.Domain.empty()) out << "  Domain:   " << m.Workload.Domain << "\n";
    if (!m.Workload.Image.empty()) out << "  Image:    " << m.Workload.Image << "\n";
    const auto& k = m.Kernel;
    if (!k.Version.empty() || !k.Path.empty()) {
        out << "\n" << Bold("Kernel:") << "\n";
        if (!k.Version.empty()) out << "  Version:  " << k.Version << "\n";
        if (!k.Path.empty()) out << "  Path:     " << k.Path << "\n";
        if (!k.Modules.empty()) out << "  Modules:  " << text::join(k.Modules, ", ") << "\n";
        if (!k.Cmdline.empty()) out << "  Cmdline:  " << k.Cmdline << "\n";
        if (!k.Config.empty()) out << "  Config:   " << k.Config << "\n";
    }
    const auto& s = m.Security;
    if (!s.LandlockProfile.empty() || !s.SeccompProfile.empty() || !s.Capabilities.empty()) {
        out << "\n" << Bold("Security:") << "\n";
        if (!s.LandlockProfile.empty()) out << "  Landlock:     " << s.LandlockProfile << "\n";
        if (!s.SeccompProfile.empty()) out << "  Seccomp:      " << s.SeccompProfile << "\n";
        if (!s.Capabilities.empty()) out << "  Capabilities: " << text::join(s.Capabilities, ", ") << "\n";
    }
    const auto& r = m.Resources;
    if (!r.MemoryLimit.empty() || r.CPUWeight > 0 || r.PidsMax > 0) {
        out << "\n" << Bold("Resources:") << "\n";
        if (!r.MemoryLimit.empty()) out << "  Memory:      " << r.MemoryLimit << "\n";
        // Zero stands for not set and is left out. A negative weight is not printed here either,
        // but turns up among the validation errors below.
        if (r.CPUWeight > 0) out << "  CPU Weight:  " << r.CPUWeight << "\n";
        if (!r.CPUSet.empty()) out << "  CPU Set:     " << r.CPUSet << "\n";
        if (r.IOWeight > 0) out << "  I/O Weight:  " << r.IOWeight << "\n";
        if (r.PidsMax > 0) out << "  PIDs Max:    " << r.PidsMax << "\n";
    }
    const auto& n = m.Network;
    if (!n.Bridge.empty() || !n.Ports.empty()) {
        out << "\n" << Bold("Network:") << "\n";
        if (!n.Bridge.empty()) out << "  Bridge:  " << n.Bridge << "\n";
        for (const auto& p : n.Ports) out << "  Port:    " << p << "\n";
        if (!n.DNS.empty()) out << "  DNS:     " << text::join(n.DNS, ", ") << "\n";
    }
    const auto& st = m.Storage;
    if (!st.Rootfs.empty() || !st.Volumes.empty() || !st.CASRefs.empty()) {
        out << "\n" << Bold("Storage:") << "\n";
        if (!st.Rootfs.empty()) out << "  Rootfs:    " << st.Rootfs << "\n";
        for (const auto& v : st.Volumes) out << "  Volume:    " << v << "\n";
        for (const auto& c : st.CASRefs) out << "  CAS Ref:   " << c << "\n";
    }
    out << "\n";
    // Errors are printed and not thrown, so the caller does not learn from this function whether
    // the manifest was valid.
    auto errs = ValidateManifest(m);
    if (!errs.empty()) {
        out << paint.red("✗") << " " << errs.size() << " validation error(s):\n";
        for (const auto& e : errs) out << "  • " << e << "\n";
    } else {
        out << paint.green("✓") << " Manifest is valid.\n";
    }
}

}  // namespace zaro::workload
