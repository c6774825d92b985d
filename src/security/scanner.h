#pragma once
// The vulnerability scanner: reads a root filesystem's os-release and package
// database (dpkg, apk or rpm) and asks the OSV database about every package.
// It only reads the tree, through descriptors confined to it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/value.h"
#include "cdn/http.h"
#include "storage/cas.h"

namespace zaro::security {

struct Package {
    std::string Name;
    std::string Version;
    std::string Source;  // "dpkg", "apk" or "rpm"
};

struct VulnResult {
    std::string ID;
    std::string Package;
    std::string Version;
    std::string FixedIn;
    std::string Severity;  // CRITICAL, HIGH, MEDIUM, LOW or UNKNOWN
    std::string Summary;
    std::vector<std::string> References;
};

struct VulnCounts {
    int Critical = 0, High = 0, Medium = 0, Low = 0, Unknown = 0, Total = 0;
};

struct ScanReport {
    std::string Target;
    std::string OS;
    std::string Ecosystem;
    int PackageCount = 0;
    std::vector<VulnResult> Vulns;
    std::chrono::nanoseconds ScanTime{0};

    VulnCounts CountBySeverity() const;
    // The report as its JSON form: field names as keys, Vulns and References
    // null when empty, ScanTime in nanoseconds.
    Value toValue() const;
};

// The public OSV service; the platform configuration may name another host.
inline constexpr const char* kDefaultOSVURL = "https://api.osv.dev";
inline constexpr std::size_t kBatchSize = 1000;

// The records a batch answer names by id alone are fetched one request each:
// at most maxRecords of them, `parallel` at a time, all within one deadline.
// Those left over are listed by id only, and `warn` says so.
struct OSVDetails {
    std::size_t maxRecords = 2000;
    int parallel = 8;
    std::chrono::milliseconds deadline{120000};
    std::function<void(const std::string&)> warn;
};

// Where and how to ask: the service's base URL (scheme and host, no path).
struct OSVOptions {
    std::string baseURL = kDefaultOSVURL;
    long timeoutSeconds = 30;
    OSVDetails details;
};

ScanReport ScanRootfsWithTarget(const std::string& rootfs, const std::string& target, const OSVOptions& osv = {});
// Assembles the store manifest into a temporary tree, scans it, removes it.
ScanReport ScanCASRef(const storage::CASStore& store, const std::string& ref, const OSVOptions& osv = {});

struct OSInfo {
    std::string name;
    std::string ecosystem;
};
OSInfo DetectOS(const std::string& rootfs);
OSInfo parseOSRelease(std::istream& in);
std::string mapIDToEcosystem(const std::string& id, const std::string& versionID = "");

// Names and versions that are not UTF-8 come back with U+FFFD in place of the
// bad bytes, so one such package never stops the query of the others.
std::vector<Package> ListPackages(const std::string& rootfs);
std::vector<Package> parseDpkgStatusReader(std::istream& in);
std::vector<Package> parseApkInstalledReader(std::istream& in);
std::vector<Package> parseRpmOutput(std::string_view out);
std::vector<Package> parseRpmDB(const std::string& rootfs);

using VulnMap = std::map<std::string, std::vector<VulnResult>>;  // "name@version"
VulnMap QueryOSVBatch(const std::string& ecosystem, const std::vector<Package>& pkgs, const OSVOptions& osv = {});
// The batches go to <baseURL>/v1/querybatch; records the batch answers give
// without details are fetched once each from <baseURL>/v1/vulns/<id>, within
// the bounds of `details`.
VulnMap queryOSVBatchWithURL(cdn::HttpClient& client, const std::string& ecosystem,
                             const std::vector<Package>& pkgs, const std::string& baseURL,
                             const OSVDetails& details = {});

// One osvVuln record as the service sends it (unknown keys ignored).
std::vector<VulnResult> convertOSVVulns(const std::vector<nlohmann::json>& vulns, const std::string& name,
                                        const std::string& version);
std::string extractSeverity(const nlohmann::json& vuln);
std::string cvssToSeverity(const std::string& score);
std::string normalizeSeverity(const std::string& text);
int severityRank(const std::string& severity);
bool SeverityAtLeast(const std::string& severity, const std::string& minimum);
// Higher rank first, then ID in byte order.
void sortVulns(std::vector<VulnResult>& v);

}  // namespace zaro::security
