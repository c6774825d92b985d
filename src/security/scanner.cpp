/*
 * Scans a root file system for known vulnerabilities: it identifies the distribution, lists the
 * installed packages, asks an OSV service about them and returns a report sorted by severity.
 * ScanRootfsWithTarget runs these steps in order, since the query needs the ecosystem from
 * DetectOS and the names and versions from ListPackages. ScanCASRef first assembles a stored image
 * into a temporary directory and then takes the same path. The query has two phases: batch
 * requests collect records for each package, then fetchOSVDetails fills in those that came as bare
 * ids, with worker threads sharing one result map under a mutex.
 */
#include "security/scanner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/exec.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/syserror.h"
#include "base/text.h"
#include "base/time.h"
#include "base/tree.h"
#include "base/treecopy.h"
#include "storage/davuror.h"

namespace zaro::security {
namespace {

// Lines of a reader without their "\n" (and a final "\r"); a line longer
// than max bytes is an error, as it would be cut otherwise.
template <typename Fn>
void eachLine(std::istream& in, std::size_t max, Fn&& fn) {
    std::string line;
    while (std::getline(in, line)) {
        // The length is checked before the "\r" is dropped, so a carriage return counts towards
        // the limit.
        if (line.size() > max) throw Error("line longer than " + std::to_string(max) + " bytes");
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fn(std::string_view(line));
    }
    // The loop ends the same way at the end of input and on a failed read; bad() tells them apart,
    // so a broken read is not taken for a complete file.
    if (in.bad()) throw Error("read error");
}

// Line limits for eachLine: 64 KiB for os-release, apk and rpm text, 1 MiB for dpkg's status file.
// k1M also caps os-release as a whole.
constexpr std::size_t k64K = 64 * 1024;
constexpr std::size_t k1M = 1024 * 1024;
// Package databases are outside input: read whole, but never beyond this.
constexpr std::size_t kMaxDatabase = 512u << 20;

// O_PATH gives a handle that serves as the starting point for lookups in the tree but cannot
// itself be read.
UniqueFd openRoot(const std::string& rootfs) {
    UniqueFd fd(::open(rootfs.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throw pathError("open", rootfs, errno);
    return fd;
}

// The tree's file at rel, read through a lookup confined to the tree; nullopt
// when nothing is there. A name that is not a regular file is an error.
std::optional<std::string> readInTree(int tree, const std::string& rel, std::size_t max) {
    // Opening the node first separates a missing file from other failures. Once it is known to
    // exist, an empty result from readTreeFile can be reported as "not a regular file".
    UniqueFd node = fs::openInTree(tree, rel, O_PATH, true);
    if (!node) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        throw pathError("open", rel, errno);
    }
    auto data = fs::readTreeFile(tree, rel, max);
    if (!data) throw Error("read " + rel + ": not a regular file");
    return data;
}

// Any failure to open counts as absent, not just a missing name. Passing O_DIRECTORY in flags also
// demands that the entry be a directory.
bool existsInTree(int tree, const std::string& rel, int flags = O_PATH) {
    return static_cast<bool>(fs::openInTree(tree, rel, flags, true));
}

const std::map<std::string, int>& ranks() {
    static const std::map<std::string, int> kM = {
        {"CRITICAL", 4}, {"HIGH", 3}, {"MEDIUM", 2}, {"LOW", 1}, {"UNKNOWN", 0}};
    return kM;
}

// Service answers are outside input: a missing key, a value of another type and a non-object all
// read as "", so callers test for emptiness alone.
std::string str(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return "";
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

// Returns a reference into o, or to a static empty array when the key is missing or no array. The
// caller must keep o alive while it uses the result.
const nlohmann::json& arr(const nlohmann::json& o, const char* key) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    if (!o.is_object()) return kEmpty;
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return kEmpty;
    return *it;
}

// A record as the batch answer gives it: id and modified only.
bool lacksDetails(const nlohmann::json& v) {
    // One of these keys is enough to count the record as complete, and it is then not fetched
    // again.
    for (const char* k : {"summary", "details", "severity", "database_specific", "affected", "references"}) {
        if (v.contains(k)) return false;
    }
    return true;
}

// Returns the first non-empty "fixed" event in document order: events
// [{"introduced":"0"},{"fixed":"1.2.3"}] give "1.2.3". With a name, entries for other packages are
// skipped; with null, each entry counts.
std::string findFix(const nlohmann::json& vuln, const std::string* name) {
    for (const auto& a : arr(vuln, "affected")) {
        if (name && str(a.value("package", nlohmann::json::object()), "name") != *name) continue;
        for (const auto& r : arr(a, "ranges")) {
            for (const auto& e : arr(r, "events")) {
                std::string f = str(e, "fixed");
                if (!f.empty()) return f;
            }
        }
    }
    return "";
}

nlohmann::json decodeObject(std::string_view body) {
    nlohmann::json j = json::parse(body);
    if (!j.is_object()) throw Error("expected a JSON object");
    return j;
}

// An error page in a message: its start only, with terminal controls escaped.
std::string scanBodyExcerpt(const std::string& body) { return text::escapeControls(text::ellipsis(body, 300, 297)); }

// Fills in the records the batch answers named by id only: each distinct id
// fetched once, at most d.maxRecords of them, d.parallel at a time, every
// request ended by d.deadline. Records left over keep their id alone.
void fetchOSVDetails(long timeoutSeconds, const std::string& base, std::vector<std::vector<nlohmann::json>>& found,
                     const OSVDetails& d) {
    std::vector<std::string> ids;
    // Holds an empty slot for each id still to fetch. The slots are all made here, before the
    // workers start, and a slot still empty afterwards means the record was not fetched.
    std::map<std::string, std::optional<nlohmann::json>> details;
    for (const auto& list : found) {
        for (const auto& v : list) {
            std::string id = str(v, "id");
            if (lacksDetails(v) && !id.empty() && details.emplace(id, std::nullopt).second) ids.push_back(id);
        }
    }
    if (ids.empty()) return;
    auto warn = [&](const std::string& m) {
        if (d.warn) d.warn(m);
    };
    if (ids.size() > d.maxRecords) {
        warn(fmt::format("osv: {} vulnerability records came without details; only the first {} are fetched, "
                         "the others are listed by id only",
                         ids.size(), d.maxRecords));
        // The ids cut off keep their empty slots in details, so the merge at the end leaves their
        // short records as they are.
        ids.resize(d.maxRecords);
    }
    // One deadline for the whole phase, not one per request.
    const auto deadline = std::chrono::steady_clock::now() + d.deadline;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::optional<Error> failure;
    auto fetchOne = [&](cdn::HttpClient& client, const std::string& id) {
        cdn::HttpRequest req;
        // The id comes from the service, so it is escaped before it becomes part of a URL path.
        req.url = base + "/v1/vulns/" + cdn::escapeSegment(id);
        req.maxBody = 16 << 20;
        auto started = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - started);
        if (left.count() <= 0) return;
        // The request gets what is left of the shared time: with 60 s in all and 45 s gone, it may
        // take 15000 ms.
        req.timeoutMs = static_cast<long>(left.count());
        std::string shown = text::escapeControls(id);
        cdn::HttpResponse resp;
        try {
            resp = client.perform(req);
        } catch (const Error& e) {
            // A request the deadline cut short (the transfer's own clock may
            // stop it a little early) is a record left without details.
            if (std::chrono::steady_clock::now() + std::chrono::milliseconds(100) >= deadline &&
                (timeoutSeconds <= 0 || left < std::chrono::seconds(timeoutSeconds)))
                return;
            // Reached when the request failed well before the deadline, or when the client's own
            // timeout was no longer than the time left, so the deadline cannot be blamed. Such a
            // failure ends the query instead of leaving a bare id.
            throw Error::wrap("osv vuln " + shown, e);
        }
        if (resp.status != 200)
            throw Error("osv vuln " + shown + ": HTTP " + std::to_string(resp.status) + ": " +
                        scanBodyExcerpt(resp.body));
        nlohmann::json rec = withContext<Error>("osv vuln decode", [&] { return decodeObject(resp.body); });
        // Keeps the id that was asked for, whatever the fetched record calls itself, so the report
        // names the vulnerability as the batch answer did.
        rec["id"] = id;
        // The lock covers just the store into the map; the transfers themselves run in parallel.
        std::lock_guard l(mu);
        details[id] = std::move(rec);
    };
    // At least one worker and no more than there are ids: parallel 0 gives 1, and parallel 8 with
    // 3 ids gives 3.
    auto workers = static_cast<int64_t>(std::min<std::size_t>(ids.size(), std::size_t(std::max(d.parallel, 1))));
    auto fail = [&](const Error& e) {
        std::lock_guard l(mu);
        // Keeps the first error when several workers fail. The flag stops the others before their
        // next fetch; a transfer already running is not interrupted.
        if (!failure) failure = e;
        failed = true;
    };
    // One client (one connection) per worker; the first failure stops them all.
    pool::runBounded(workers, workers, [&](int64_t) {
        try {
            cdn::HttpClient client(timeoutSeconds);
            // The atomic counter hands each index to exactly one worker, so no id is fetched
            // twice.
            for (std::size_t k = next++; k < ids.size() && !failed; k = next++) {
                if (std::chrono::steady_clock::now() >= deadline) break;
                fetchOne(client, ids[k]);
            }
        } catch (const Error& e) {
            fail(e);
        } catch (const std::exception& e) {
            fail(Error(e.what()));
        }
    });
    // failure and details are read from here on without the mutex, which relies on runBounded
    // returning after its workers have ended.
    if (failure) throw *failure;
    std::size_t missing = 0;
    // Counts ids the deadline left without a record. Those cut off by maxRecords are no longer in
    // ids and were reported above.
    for (const auto& id : ids) missing += details[id] ? 0 : 1;
    if (missing > 0) {
        warn(fmt::format("osv: the details of {} vulnerability records were not fetched within {}; "
                         "they are listed by id only",
                         missing, time::formatDuration(d.deadline)));
    }
    for (auto& list : found) {
        for (auto& v : list) {
            if (!lacksDetails(v)) continue;
            auto it = details.find(str(v, "id"));
            // Copied, not moved, because one vulnerability can stand in the lists of several
            // packages.
            if (it != details.end() && it->second) v = *it->second;
        }
    }
}

}  // namespace

// Compares without regard to case and puts any unrecognized word under Unknown, so the five
// counters add up to Total.
VulnCounts ScanReport::CountBySeverity() const {
    VulnCounts c;
    for (const auto& v : Vulns) {
        std::string s = text::toUpper(v.Severity);
        if (s == "CRITICAL") c.Critical++;
        else if (s == "HIGH") c.High++;
        else if (s == "MEDIUM") c.Medium++;
        else if (s == "LOW") c.Low++;
        else c.Unknown++;
    }
    c.Total = static_cast<int>(Vulns.size());
    return c;
}

Value ScanReport::toValue() const {
    Value vulns;
    for (const auto& v : Vulns) {
        Value refs;
        for (const auto& r : v.References) refs.push_back(r);
        vulns.push_back(Value::object()
                            .append("ID", v.ID)
                            .append("Package", v.Package)
                            .append("Version", v.Version)
                            .append("FixedIn", v.FixedIn)
                            .append("Severity", v.Severity)
                            .append("Summary", v.Summary)
                            .append("References", std::move(refs)));
    }
    return Value::object()
        .append("Target", Target)
        .append("OS", OS)
        .append("Ecosystem", Ecosystem)
        .append("PackageCount", PackageCount)
        .append("Vulns", std::move(vulns))
        .append("ScanTime", static_cast<int64_t>(ScanTime.count()));
}

std::string mapIDToEcosystem(const std::string& id, const std::string&) {
    static const std::map<std::string, std::string> kTable = {
        {"alpine", "Alpine"},       {"debian", "Debian"},          {"ubuntu", "Ubuntu"},
        {"rhel", "Rocky Linux"},    {"centos", "Rocky Linux"},     {"rocky", "Rocky Linux"},
        {"fedora", "Rocky Linux"},  {"sles", "SUSE"},              {"suse", "SUSE"},
        {"opensuse-leap", "SUSE"},  {"opensuse-tumbleweed", "SUSE"},
    };
    auto it = kTable.find(text::toLower(id));
    // An id outside the table, or an empty one, gives "Linux", so the ecosystem sent with the
    // queries is never empty.
    return it == kTable.end() ? "Linux" : it->second;
}

OSInfo parseOSRelease(std::istream& in) {
    std::string id, versionID, pretty;
    withContext<Error>("parse os-release", [&] {
        eachLine(in, k64K, [&](std::string_view raw) {
            std::string line = text::trimSpace(raw);
            if (line.empty() || line[0] == '#') return;
            // Splits at the first "=", so a value may contain more of them. For a repeated key the
            // last line wins.
            auto eq = line.find('=');
            if (eq == std::string::npos) return;
            std::string key = line.substr(0, eq);
            std::string value = text::trim(std::string_view(line).substr(eq + 1), "\"'");
            if (key == "ID") id = value;
            else if (key == "VERSION_ID") versionID = value;
            else if (key == "PRETTY_NAME") pretty = value;
        });
    });
    OSInfo info;
    if (!pretty.empty()) {
        info.name = pretty;
    } else {
        if (id.empty()) throw Error("detect OS: no PRETTY_NAME or ID found in os-release");
        // Without PRETTY_NAME the name is built from the id: ID=alpine and VERSION_ID=3.19 give
        // "alpine 3.19".
        info.name = versionID.empty() ? id : id + " " + versionID;
    }
    // The ecosystem comes from ID even when PRETTY_NAME supplied the name. A file with PRETTY_NAME
    // and no ID is accepted and gets "Linux".
    info.ecosystem = mapIDToEcosystem(id, versionID);
    return info;
}

OSInfo DetectOS(const std::string& rootfs) {
    std::optional<std::string> data;
    withContext<Error>("detect OS", [&] {
        UniqueFd tree = openRoot(rootfs);
        data = readInTree(tree.get(), "etc/os-release", k1M);
        // A missing file comes back as nullopt rather than an error, so it is turned into the
        // usual "open" error here, with the full path.
        if (!data) throw pathError("open", fs::join(rootfs, "etc/os-release"), ENOENT);
    });
    std::istringstream in(*data);
    return parseOSRelease(in);
}

std::vector<Package> parseDpkgStatusReader(std::istream& in) {
    std::vector<Package> out;
    bool installed = false;
    std::string name, version;
    // Ends one record: it is kept if it is installed and has both name and version, and the state
    // is then cleared so that nothing carries over into the next.
    auto close = [&] {
        if (installed && !name.empty() && !version.empty()) out.push_back({name, version, "dpkg"});
        installed = false;
        name.clear();
        version.clear();
    };
    eachLine(in, k1M, [&](std::string_view line) {
        if (text::trimSpace(line).empty()) {
            close();
            return;
        }
        // Continuation lines of a multi-line field start with a blank. Reading line[0] needs the
        // empty-line return above.
        if (line[0] == ' ' || line[0] == '\t') return;
        auto sep = line.find(": ");
        if (sep == std::string_view::npos) return;
        std::string_view key = line.substr(0, sep), value = line.substr(sep + 2);
        if (key == "Package") {
            // A record counts as installed from its Package line until a Status line says
            // otherwise, so Package has to come before Status in the record.
            installed = true;
            name = value;
        } else if (key == "Version") {
            version = value;
        } else if (key == "Status") {
            // "install ok installed" keeps the package. "deinstall ok config-files" lacks the word
            // and "install ok not-installed" is ruled out by the second test, so both drop it.
            if (!text::contains(value, "installed") || text::contains(value, "not-installed")) installed = false;
        }
    });
    // The last record may end at the end of the file without a blank line, so it is closed here.
    close();
    return out;
}

std::vector<Package> parseApkInstalledReader(std::istream& in) {
    std::vector<Package> out;
    std::string name, version;
    auto close = [&] {
        if (!name.empty() && !version.empty()) out.push_back({name, version, "apk"});
        name.clear();
        version.clear();
    };
    eachLine(in, k64K, [&](std::string_view line) {
        if (text::trimSpace(line).empty()) {
            close();
            return;
        }
        // Fields are one letter and a colon, as in "P:musl" and "V:1.2.4-r2". The letters are
        // case-sensitive: "p:" is a different field and must not replace the name.
        if (line.size() >= 2 && line[1] == ':') {
            if (line[0] == 'P') name = line.substr(2);
            else if (line[0] == 'V') version = line.substr(2);
        }
    });
    // As with dpkg, the last record may lack a closing blank line.
    close();
    return out;
}

std::vector<Package> parseRpmOutput(std::string_view outText) {
    std::vector<Package> out;
    std::istringstream in{std::string(outText)};
    eachLine(in, k64K, [&](std::string_view raw) {
        std::string line = text::trimSpace(raw);
        if (line.empty()) return;
        // Matches the query format in parseRpmDB: "bash", a tab and "5.1.8-6.el9" become name and
        // version. The two must change together.
        auto tab = line.find('\t');
        if (tab == std::string::npos) return;
        out.push_back({line.substr(0, tab), line.substr(tab + 1), "rpm"});
    });
    return out;
}

// Runs the host's rpm against the tree. The query format passes a backslash and a letter, not a
// real tab or newline, because rpm expands those escapes itself.
std::vector<Package> parseRpmDB(const std::string& rootfs) {
    auto rpm = exec::LookPath("rpm");
    if (!rpm) throw Error("rpm binary not found (needed to query RPM database): exec: \"rpm\": executable file not found in $PATH");
    // The database found is the one read: rpm's own default path differs
    // between hosts (Debian's rpm keeps ~/.rpmdb).
    auto r = exec::RunCommandSilent(*rpm, {"--root", rootfs, "--dbpath", "/var/lib/rpm", "-qa", "--queryformat",
                                           "%{NAME}\\t%{VERSION}-%{RELEASE}\\n"});
    if (!r.ok()) throw Error("rpm query failed: " + *r.error);
    return parseRpmOutput(r.output);
}

namespace {

std::vector<Package> scanListPackagesRaw(const std::string& rootfs) {
    UniqueFd tree = openRoot(rootfs);
    // The first database found decides, in the order dpkg, apk, rpm; a tree holding several is
    // listed from one of them.
    if (existsInTree(tree.get(), "var/lib/dpkg/status")) {
        return withContext<Error>("list packages (dpkg)", [&] {
            std::istringstream in(*readInTree(tree.get(), "var/lib/dpkg/status", kMaxDatabase));
            return parseDpkgStatusReader(in);
        });
    }
    if (existsInTree(tree.get(), "lib/apk/db/installed")) {
        return withContext<Error>("list packages (apk)", [&] {
            std::istringstream in(*readInTree(tree.get(), "lib/apk/db/installed", kMaxDatabase));
            return parseApkInstalledReader(in);
        });
    }
    // For rpm the database is a directory, and rpm is given the path of the tree instead of text
    // read through the tree handle.
    if (existsInTree(tree.get(), "var/lib/rpm", O_PATH | O_DIRECTORY)) {
        return withContext<Error>("list packages (rpm)", [&] { return parseRpmDB(rootfs); });
    }
    throw Error("no supported package manager found in rootfs (checked dpkg, apk, rpm)");
}

}  // namespace

std::vector<Package> ListPackages(const std::string& rootfs) {
    std::vector<Package> pkgs = scanListPackagesRaw(rootfs);
    for (auto& p : pkgs) {
        // These strings go into the JSON request, and dump() throws on bytes that are not valid
        // UTF-8; one odd package name would otherwise fail the whole scan.
        p.Name = text::toValidUtf8(p.Name);
        p.Version = text::toValidUtf8(p.Version);
    }
    return pkgs;
}

// Maps the words distributions use onto the four levels that severityRank knows, such as
// "important" to HIGH and "negligible" to LOW; anything else becomes UNKNOWN.
std::string normalizeSeverity(const std::string& t) {
    std::string s = text::toUpper(text::trimSpace(t));
    if (s == "CRITICAL") return "CRITICAL";
    if (s == "HIGH" || s == "IMPORTANT") return "HIGH";
    if (s == "MEDIUM" || s == "MODERATE") return "MEDIUM";
    if (s == "LOW" || s == "NEGLIGIBLE" || s == "UNIMPORTANT") return "LOW";
    return "UNKNOWN";
}

std::string cvssToSeverity(const std::string& score) {
    const char* start = score.c_str();
    char* end = nullptr;
    // A plain number such as "7.5" is parsed and gives HIGH. A vector such as "CVSS:3.1/AV:N/..."
    // starts with a letter that strtod cannot use, so end stays at start and the text checks below
    // decide.
    double n = std::strtod(start, &end);
    if (end != start && n > 0) {
        if (n >= 9.0) return "CRITICAL";
        if (n >= 7.0) return "HIGH";
        if (n >= 4.0) return "MEDIUM";
        return "LOW";
    }
    std::string v = text::toUpper(score);
    // No score is computed from a vector. Network access with low complexity gives CRITICAL when
    // it also holds "/C:H/I:H/A:H", and HIGH otherwise; a vector with AV:L gives UNKNOWN.
    if (!text::contains(v, "AV:N") || !text::contains(v, "AC:L")) return "UNKNOWN";
    if (text::contains(v, "/C:H/I:H/A:H")) return "CRITICAL";
    return "HIGH";
}

std::string extractSeverity(const nlohmann::json& vuln) {
    for (const auto& s : arr(vuln, "severity")) {
        std::string type = str(s, "type");
        // The first CVSS_V3 or CVSS_V2 entry settles the result. The database's own severity word
        // is consulted when there is no such entry.
        if (type == "CVSS_V3" || type == "CVSS_V2") return cvssToSeverity(str(s, "score"));
    }
    if (vuln.is_object()) {
        auto it = vuln.find("database_specific");
        if (it != vuln.end() && it->is_object()) {
            auto sev = it->find("severity");
            if (sev != it->end() && sev->is_string()) return normalizeSeverity(sev->get<std::string>());
        }
    }
    return "UNKNOWN";
}

// Looks up upper-case names; one outside the table ranks 0, the same as UNKNOWN.
int severityRank(const std::string& severity) {
    auto it = ranks().find(severity);
    return it == ranks().end() ? 0 : it->second;
}

bool SeverityAtLeast(const std::string& severity, const std::string& minimum) {
    // "high" against "MEDIUM" compares 3 with 2 and passes. A minimum of UNKNOWN, or a word not in
    // the table, ranks 0 and lets everything through.
    return severityRank(text::toUpper(severity)) >= severityRank(text::toUpper(minimum));
}

void sortVulns(std::vector<VulnResult>& v) {
    // Highest severity first, then by id as text. The sort is stable, so one vulnerability found
    // in several packages keeps the order in which those packages were added.
    std::stable_sort(v.begin(), v.end(), [](const VulnResult& a, const VulnResult& b) {
        int ra = severityRank(a.Severity), rb = severityRank(b.Severity);
        if (ra != rb) return ra > rb;
        return a.ID < b.ID;
    });
}

std::vector<VulnResult> convertOSVVulns(const std::vector<nlohmann::json>& vulns, const std::string& name,
                                        const std::string& version) {
    std::vector<VulnResult> out;
    std::set<std::string> seen;
    for (const auto& v : vulns) {
        std::string id = str(v, "id");
        // The same vulnerability can arrive more than once for a package, for instance on two
        // pages; the first record is kept.
        if (!seen.insert(id).second) continue;
        VulnResult r;
        r.ID = id;
        r.Package = name;
        r.Version = version;
        r.Summary = str(v, "summary");
        r.Severity = extractSeverity(v);
        for (const auto& ref : arr(v, "references")) r.References.push_back(str(ref, "url"));
        // Prefers a fix listed for this very package. When there is none, the first fix listed for
        // any package in the record is used.
        r.FixedIn = findFix(v, &name);
        if (r.FixedIn.empty()) r.FixedIn = findFix(v, nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

// Sends the packages in batches, follows the page tokens of each batch, fetches missing details
// and groups the results under "name@version". An HTTP status other than 200 or an answer that is
// no JSON object ends the query with an error, so no partial map is returned.
VulnMap queryOSVBatchWithURL(cdn::HttpClient& client, const std::string& ecosystem,
                             const std::vector<Package>& pkgs, const std::string& baseURL, const OSVDetails& details) {
    std::string base = baseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string batchURL = base + "/v1/querybatch";
    // What each package's answers held, pages joined, in package order.
    std::vector<std::vector<nlohmann::json>> found(pkgs.size());

    auto post = [&](const nlohmann::json& request) {
        cdn::HttpRequest req;
        req.method = "POST";
        req.url = batchURL;
        req.headers = {"Content-Type: application/json"};
        std::string body = withContext("osv batch marshal", [&] { return request.dump(); });
        req.body = body;
        cdn::HttpResponse resp = withContext<Error>("osv batch", [&] { return client.perform(req); });
        if (resp.status != 200)
            throw Error("osv batch: HTTP " + std::to_string(resp.status) + ": " + scanBodyExcerpt(resp.body));
        return withContext<Error>("osv batch decode", [&] { return decodeObject(resp.body); });
    };

    // Each round of this loop covers up to kBatchSize packages; min keeps the last batch within
    // the list.
    for (std::size_t start = 0; start < pkgs.size(); start += kBatchSize) {
        std::size_t end = std::min(pkgs.size(), start + kBatchSize);
        // Queries still to send: package index and page token. A long list
        // comes in pages; the service hands a token for the next one.
        std::vector<std::pair<std::size_t, std::string>> pending;
        for (std::size_t i = start; i < end; i++) pending.push_back({i, ""});
        // A service that keeps handing tokens would hold the scan forever.
        for (int round = 0; !pending.empty(); round++) {
            // Rounds count from 0, so a batch may take 100 requests; the error comes when a 101st
            // would be needed.
            if (round >= 100) throw Error("osv batch: more than 100 pages of results");
            nlohmann::json queries = nlohmann::json::array();
            for (const auto& [i, token] : pending) {
                nlohmann::json q = {{"package", {{"name", pkgs[i].Name}, {"ecosystem", ecosystem}}},
                                    {"version", pkgs[i].Version}};
                // The first request for a package carries no token; later ones repeat the same
                // query with the token of the page wanted.
                if (!token.empty()) q["page_token"] = token;
                queries.push_back(std::move(q));
            }
            nlohmann::json answer = post(nlohmann::json{{"queries", std::move(queries)}});
            const nlohmann::json& results = arr(answer, "results");
            std::vector<std::pair<std::size_t, std::string>> next;
            // Answers match queries by position, and pending leads back to the package: if
            // packages 5 and 8 are pending, results[1] belongs to 8. The double bound ignores
            // surplus results and keeps a short answer from being read past its end.
            for (std::size_t k = 0; k < results.size() && k < pending.size(); k++) {
                std::size_t i = pending[k].first;
                for (const auto& v : arr(results[k], "vulns")) {
                    if (v.is_object()) found[i].push_back(v);
                }
                std::string token = str(results[k], "next_page_token");
                if (!token.empty()) next.push_back({i, token});
            }
            // The next round asks again just for the packages whose answer held a token; the batch
            // is done when none did.
            pending = std::move(next);
        }
    }

    // Called once after all batches, so an id shared by packages from different batches is fetched
    // once, and the record limit and deadline cover the whole query.
    fetchOSVDetails(client.timeoutSeconds(), base, found, details);

    VulnMap out;
    for (std::size_t i = 0; i < pkgs.size(); i++) {
        if (found[i].empty()) continue;
        auto list = convertOSVVulns(found[i], pkgs[i].Name, pkgs[i].Version);
        if (list.empty()) continue;
        auto& slot = out[pkgs[i].Name + "@" + pkgs[i].Version];
        // Appends instead of assigning, because the package list can hold the same name and
        // version twice.
        slot.insert(slot.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    return out;
}

VulnMap QueryOSVBatch(const std::string& ecosystem, const std::vector<Package>& pkgs, const OSVOptions& osv) {
    cdn::HttpClient client(osv.timeoutSeconds);
    return queryOSVBatchWithURL(client, ecosystem, pkgs, osv.baseURL, osv.details);
}

ScanReport ScanRootfsWithTarget(const std::string& rootfs, const std::string& target, const OSVOptions& osv) {
    auto started = std::chrono::steady_clock::now();
    ScanReport report;
    report.Target = target;
    // Checked before the steps below so that a wrong path gets its own message instead of a failed
    // OS detection.
    if (!fs::isDir(rootfs)) throw Error("rootfs path does not exist: " + rootfs);
    OSInfo os;
    std::vector<Package> pkgs;
    withContext<Error>("scan", [&] {
        os = DetectOS(rootfs);
        report.OS = os.name;
        report.Ecosystem = os.ecosystem;
        pkgs = ListPackages(rootfs);
    });
    report.PackageCount = static_cast<int>(pkgs.size());
    // Without packages there is nothing to ask, so no request is made and the report comes back
    // with an empty list.
    if (!pkgs.empty()) {
        VulnMap found = withContext<Error>("scan: osv query failed", [&] {
            return QueryOSVBatch(os.ecosystem, pkgs, osv);
        });
        for (auto& [key, list] : found) {
            for (auto& v : list) report.Vulns.push_back(std::move(v));
        }
        // The map delivers the results ordered by package key; this puts the most severe first
        // across all packages.
        sortVulns(report.Vulns);
    }
    // Covers detection, listing and query. For ScanCASRef the time spent assembling the tree is
    // not included, as the clock starts in this function.
    report.ScanTime = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    return report;
}

ScanReport ScanCASRef(const storage::CASStore& store, const std::string& ref, const OSVOptions& osv) {
    storage::BlobManifest m = withContext<Error>("scan cas ref", [&] { return store.LoadManifest(ref); });
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = fs::join(tmp && *tmp ? tmp : "/tmp", "zaro-scan-XXXXXX");
    // mkdtemp replaces the X's in the string itself, so from here on tmpl holds the path of the
    // new directory.
    if (!::mkdtemp(tmpl.data())) throw Error::wrap("scan cas ref: create temp dir", pathError("mkdir", tmpl, errno));
    // Set up as soon as the directory exists and before anything is assembled into it, so the tree
    // is removed on return and also when assembly or the scan throws.
    struct Cleanup {
        std::string dir;
        ~Cleanup() {
            try {
                fs::removeTree(dir);
            } catch (...) {
                // A destructor must not throw; a leftover scan tree holds no state.
            }
        }
    } cleanup{tmpl};
    withContext<Error>("scan cas ref: assemble", [&] {
        // A scan of a tree with files left out would pass what it never saw.
        storage::requireComplete(storage::NewDavuRor(store, "/var/lib/zaro/davuror").Assemble(m, tmpl));
    });
    // The report carries the ref as its target, not the temporary path, which is gone by the time
    // the caller sees the report.
    return ScanRootfsWithTarget(tmpl, ref, osv);
}

}  // namespace zaro::security
