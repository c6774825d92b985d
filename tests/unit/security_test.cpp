// The vulnerability scanner's parsers, severity rules and OSV exchange, and
// the disk-encryption probes over fixture files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/error.h"
#include "base/fs.h"
#include "httpd/httpd.h"
#include "security/luks.h"
#include "security/scanner.h"

using namespace zaro;
using namespace zaro::security;
using nlohmann::json;

namespace {

std::vector<Package> dpkg(const std::string& text) {
    std::istringstream in(text);
    return parseDpkgStatusReader(in);
}

// Flattens packages to "name=version" so that a whole result compares in one expectation. Source
// is left out and has to be checked apart.
std::vector<std::string> names(const std::vector<Package>& p) {
    std::vector<std::string> out;
    for (const auto& x : p) out.push_back(x.Name + "=" + x.Version);
    return out;
}

// A stanza yields a package once it has both a name and a version; a missing Status line does not
// exclude it, as the CRLF row shows. Removed packages drop out by their Status, while
// half-installed ones stay, since their files may be on disk. A line that starts with a blank
// continues the field before it, so " Version: 9" gives no version and the package is dropped.
TEST(Dpkg, Stanzas) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"installed, last stanza without a blank line",
         "Package: a\nStatus: install ok installed\nVersion: 1\n\nPackage: b\nVersion: 2\nStatus: install ok installed",
         {"a=1", "b=2"}},
        {"no Version line", "Package: a\nStatus: install ok installed\n\n", {}},
        {"config-files only", "Package: a\nStatus: deinstall ok config-files\nVersion: 1\n", {}},
        {"not-installed", "Package: a\nStatus: purge ok not-installed\nVersion: 1\n", {}},
        {"half-installed counts", "Package: a\nStatus: install ok half-installed\nVersion: 1\n", {"a=1"}},
        {"continuation line holding a Version", "Package: a\nStatus: install ok installed\n Version: 9\n", {}},
        {"Status before Package", "Status: deinstall ok config-files\nPackage: a\nVersion: 1\n", {"a=1"}},
        {"CRLF and blank lines of spaces", "Package: a\r\nVersion: 1\r\n  \r\nPackage: b\r\nVersion: 2\r\n",
         {"a=1", "b=2"}},
        {"key without a blank after the colon is no field", "Package:a\nVersion: 1\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(names(dpkg(c.text)), c.want) << c.what;
}

// The limit is near 1 MiB per line. The first line has 13 characters of "Description: " plus
// 1,048,556 of value, 1,048,569 in all, just under 1,048,576. The second value alone passes that
// limit, and the parser must throw instead of returning a list that is silently cut short.
TEST(Dpkg, LineLimits) {
    std::string value(1024 * 1024 - 20, 'x');
    EXPECT_EQ(dpkg("Package: a\nVersion: 1\nDescription: " + value + "\n").size(), 1u);
    EXPECT_THROW(dpkg("Package: a\nVersion: 1\nDescription: " + std::string(1024 * 1024 + 1, 'x') + "\n"), Error);
}

// Stanzas end at a blank line or at the end of input, so busybox counts without a final newline.
// "only-name" has no V line and is dropped; the A and C lines do not affect the result.
TEST(Apk, Stanzas) {
    std::istringstream in("P:musl\nV:1.2.4-r2\nA:x86_64\n\nP:only-name\n\nC:Q1abc\nP:busybox\nV:1.36.1-r5");
    EXPECT_EQ(names(parseApkInstalledReader(in)), (std::vector<std::string>{"musl=1.2.4-r2", "busybox=1.36.1-r5"}));
}

TEST(Rpm, Output) {
    // Each line is trimmed and then split at its first tab. The glibc line therefore keeps its
    // second tab inside the version, and lines without a tab are skipped.
    auto p = parseRpmOutput("bash\t5.1.8-6.el9\n\nno-tab-line\n  glibc\t2.34-60\tx86_64  \n");
    EXPECT_EQ(names(p), (std::vector<std::string>{"bash=5.1.8-6.el9", "glibc=2.34-60\tx86_64"}));
    EXPECT_EQ(p[0].Source, "rpm");
}

// PRETTY_NAME wins over ID for the display name; without it the name is ID, followed by VERSION_ID
// if there is one. The ecosystem comes from ID, compared without regard to case, so a file with
// PRETTY_NAME alone gets the general "Linux". When ID is repeated the last one counts, and a value
// may itself hold "=" because the line is split at the first one.
TEST(OSRelease, Names) {
    struct Case {
        std::string text, name, eco;
    } cases[] = {
        {"ID=alpine\nVERSION_ID=3.19\n", "alpine 3.19", "Alpine"},
        {"ID=\"fedora\"\nPRETTY_NAME='Fedora Linux 39'\n", "Fedora Linux 39", "Rocky Linux"},
        {"ID=Ubuntu\n", "Ubuntu", "Ubuntu"},
        {"ID=arch\n", "arch", "Linux"},
        {"  # c\nID=debian\nID=opensuse-leap\nNOEQUALS\n", "opensuse-leap", "SUSE"},
        {"PRETTY_NAME=\"Rocky=9\"\n", "Rocky=9", "Linux"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.text);
        auto info = parseOSRelease(in);
        EXPECT_EQ(info.name, c.name) << c.text;
        EXPECT_EQ(info.ecosystem, c.eco) << c.text;
    }
    std::istringstream comments("# only\n# comments\n");
    try {
        parseOSRelease(comments);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "detect OS: no PRETTY_NAME or ID found in os-release");
    }
}

// Numeric scores sit on or near the lower bound of each level: 7.0 is already HIGH and 4.0 already
// MEDIUM, while 0.0 is UNKNOWN and not LOW. A vector is judged by its parts, without regard to
// case, and need not be complete: the lower-case row leaves out PR, UI and S and still gives
// CRITICAL.
TEST(Severity, Rules) {
    struct Case {
        std::string score, want;
    } cvss[] = {
        {"9.8", "CRITICAL"},
        {"7.0", "HIGH"},
        {"4.0", "MEDIUM"},
        {"0.1", "LOW"},
        {"0.0", "UNKNOWN"},
        {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "CRITICAL"},
        {"CVSS:3.1/AV:N/AC:L/PR:N/UI:N/S:U/C:L/I:N/A:N", "HIGH"},
        {"CVSS:3.1/AV:L/AC:L/PR:N/UI:N/S:U/C:H/I:H/A:H", "UNKNOWN"},
        {"cvss:3.1/av:n/ac:l/c:h/i:h/a:h", "CRITICAL"},
    };
    for (const auto& c : cvss) EXPECT_EQ(cvssToSeverity(c.score), c.want) << c.score;

    // Shows which source decides. A CVSS_V4 entry is passed over, so the first row falls back to
    // database_specific. Among usable entries the first in list order wins, not the highest:
    // CVSS_V2 with 7.5 gives HIGH although a CVSS_V3 9.8 follows. The word "critical" in a summary
    // has no effect, and a value of the wrong JSON type gives UNKNOWN instead of an exception.
    struct VCase {
        json vuln;
        std::string want;
    } vulns[] = {
        {json::parse(R"({"severity":[{"type":"CVSS_V4","score":"9.9"}],"database_specific":{"severity":"moderate"}})"),
         "MEDIUM"},
        {json::parse(R"({"severity":[{"type":"CVSS_V4","score":"9.9"}],"database_specific":{"severity":3}})"), "UNKNOWN"},
        {json::parse(R"({"severity":[{"type":"X"},{"type":"CVSS_V2","score":"7.5"},{"type":"CVSS_V3","score":"9.8"}]})"),
         "HIGH"},
        {json::parse(R"({"summary":"critical remote root","database_specific":{"severity":" Important "}})"), "HIGH"},
        {json::parse(R"({"database_specific":"HIGH"})"), "UNKNOWN"},
    };
    for (const auto& c : vulns) EXPECT_EQ(extractSeverity(c.vuln), c.want) << c.vuln.dump();

    EXPECT_TRUE(SeverityAtLeast("high", "HIGH"));
    EXPECT_FALSE(SeverityAtLeast("LOW", "medium"));
    // A threshold that is no known level filters nothing out, so a mistyped one shows too much
    // rather than hiding findings.
    EXPECT_TRUE(SeverityAtLeast("LOW", "whatever"));
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"negligible", "LOW"}, {"unimportant", "LOW"}, {"moderate", "MEDIUM"}, {"urgent", "UNKNOWN"}})
        EXPECT_EQ(normalizeSeverity(in), out);
}

// Records with the same id are merged by keeping the first, so four inputs give three results. For
// DSA-1 the fix must come from the entry that names openssl, "3.0.2" and not the "9" listed
// earlier for another package, and it is found in that entry's second range. DSA-2 has no openssl
// entry, and its result carries the "7" of the entry it has.
TEST(Convert, FixedInAndDuplicates) {
    auto vulns = std::vector<json>{json::parse(R"({
        "id": "DSA-1", "summary": "s", "references": [{"type":"WEB","url":"https://a"},{"url":"https://b"}],
        "affected": [
          {"package": {"name": "other"}, "ranges": [{"events": [{"introduced": "0"}, {"fixed": "9"}]}]},
          {"package": {"name": "openssl"}, "ranges": [{"events": [{"introduced": "0"}]}, {"events": [{"fixed": "3.0.2"}]}]}
        ]})"),
                                   json::parse(R"({"id": "DSA-1", "summary": "again"})"),
                                   json::parse(R"({"id": "DSA-2", "affected": [
          {"package": {"name": "other"}, "ranges": [{"events": [{"fixed": "7"}]}]}]})"),
                                   json::parse(R"({"id": "DSA-3"})")};
    auto r = convertOSVVulns(vulns, "openssl", "3.0.1");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].FixedIn, "3.0.2");
    EXPECT_EQ(r[0].Summary, "s");
    EXPECT_EQ(r[0].References, (std::vector<std::string>{"https://a", "https://b"}));
    EXPECT_EQ(r[1].FixedIn, "7");
    EXPECT_EQ(r[2].FixedIn, "");
    EXPECT_EQ(r[2].Severity, "UNKNOWN");
}

// Equal severities are ordered by id, byte by byte: "CVE-10" comes before "CVE-2" because '1' is
// less than '2'. A severity outside the known levels sorts after LOW and is counted as Unknown, so
// Total still covers all five.
TEST(Sort, SeverityThenBytes) {
    std::vector<VulnResult> v = {{"CVE-2", "", "", "", "HIGH"},     {"CVE-10", "", "", "", "HIGH"},
                                 {"CVE-9", "", "", "", "CRITICAL"}, {"A", "", "", "", "WEIRD"},
                                 {"B", "", "", "", "LOW"}};
    sortVulns(v);
    std::vector<std::string> ids;
    for (const auto& x : v) ids.push_back(x.ID);
    EXPECT_EQ(ids, (std::vector<std::string>{"CVE-9", "CVE-10", "CVE-2", "B", "A"}));
    ScanReport rep;
    rep.Vulns = v;
    auto c = rep.CountBySeverity();
    EXPECT_EQ(c.Critical, 1);
    EXPECT_EQ(c.High, 2);
    EXPECT_EQ(c.Low, 1);
    EXPECT_EQ(c.Unknown, 1);
    EXPECT_EQ(c.Total, 5);
}

// A stand-in OSV service on loopback: each package named "vuln-*" has two
// records; answers minimal (id only, in pages of one) or whole.
struct FakeOSV {
    // Tests change mode, status, errorBody and detailDelay between queries, while no request is
    // being handled; the handler threads only read them.
    std::string mode = "full";  // full, minimal, short, or bare (three ids per package, no page)
    int status = 200;
    std::string errorBody = "backend down";
    std::chrono::milliseconds detailDelay{0};  // how long each record takes to answer
    // Guards batchSizes and fetched, which several server threads append to. Tests read them
    // without the lock once the query has returned.
    std::mutex mu;
    std::vector<int> batchSizes;
    std::vector<std::string> fetched;
    std::atomic<int> inFlight{0}, maxInFlight{0};
    httpd::Server srv;
    std::thread th;

    // Builds a full record whose content follows from its id, so a later fetch by id can recreate
    // it. Record 1 scores 9.8 and the others 5.0, which lets a test tell them apart as CRITICAL
    // and MEDIUM.
    static json record(const std::string& pkg, int n) {
        return json{{"id", "OSV-" + pkg + "-" + std::to_string(n)},
                    {"summary", "flaw " + std::to_string(n)},
                    {"severity", json::array({json{{"type", "CVSS_V3"}, {"score", n == 1 ? "9.8" : "5.0"}}})},
                    {"affected", json::array({json{{"package", {{"name", pkg}}},
                                                    {"ranges", json::array({json{{"events", json::array({json{
                                                                                              {"fixed", "2.0"}}})}}})}}})}};
    }

    // The handler captures this, so the object must stay at one address while the server lives.
    FakeOSV()
        : srv(httpd::Config{.address = "127.0.0.1", .threads = 8},
              [this](httpd::Request& req) { return handle(req); }) {
        // Listening starts here, before the thread, so url() has a bound port as soon as the
        // constructor returns and an early request finds an open socket.
        srv.listen();
        th = std::thread([this] { srv.run(); });
    }
    // stop() makes run() return, and the join then waits for it. Without the join, destroying a
    // joinable std::thread would end the whole test program.
    ~FakeOSV() {
        srv.stop();
        th.join();
    }
    std::string url() { return "http://127.0.0.1:" + std::to_string(srv.port()); }

    // Serves two routes: a GET under /v1/vulns/ returns one full record, and anything else is
    // taken as a batch query. The first route ignores status and mode, so those settings shape
    // only the batch answer.
    httpd::Response handle(httpd::Request& req) {
        httpd::Response r;
        if (req.method == "GET" && req.path.starts_with("/v1/vulns/")) {
            int now = ++inFlight;
            // Raises the recorded peak to now without a lock. A failed exchange reloads seen, so
            // the loop ends either when this thread has stored its value or when another has
            // already stored one at least as high.
            for (int seen = maxInFlight; now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
            }
            // Sleeps before taking the lock; sleeping under it would make parallel fetches finish
            // one after another and hide what the timing tests measure.
            std::this_thread::sleep_for(detailDelay);
            --inFlight;
            std::lock_guard l(mu);
            // 10 is the length of "/v1/vulns/", so what remains is the bare id.
            std::string id = req.path.substr(10);
            fetched.push_back(id);
            // The last dash is the separator, because package names hold dashes too. For
            // "OSV-vuln-a-1" it is at index 10, so the name is the 6 characters from index 4,
            // "vuln-a", and the number is 1.
            auto dash = id.rfind('-');
            r.body(record(id.substr(4, dash - 4), std::stoi(id.substr(dash + 1))).dump());
            return r;
        }
        std::lock_guard l(mu);
        std::string body;
        req.readBody(body, 1 << 24);
        auto q = json::parse(body)["queries"];
        // Recorded before the status check, so batches answered with an error are counted as well.
        batchSizes.push_back(static_cast<int>(q.size()));
        if (status != 200) {
            r.status = status;
            r.body(errorBody);
            return r;
        }
        // Results match queries by position. A package without findings still gets an empty
        // object, or the later answers would shift to the wrong package.
        json results = json::array();
        for (const auto& one : q) {
            std::string name = one["package"]["name"];
            json res = json::object();
            if (name.starts_with("vuln-")) {
                if (mode == "bare") {
                    res["vulns"] = json::array();
                    for (int n = 1; n <= 3; n++)
                        res["vulns"].push_back({{"id", record(name, n)["id"]}, {"modified", "x"}});
                } else if (mode == "minimal") {
                    // The presence of a page token alone selects the second page, which carries no
                    // further token and so ends the paging.
                    int page = one.contains("page_token") ? 2 : 1;
                    res["vulns"] = json::array({json{{"id", record(name, page)["id"]}, {"modified", "x"}}});
                    if (page == 1) res["next_page_token"] = "p2";
                } else {
                    res["vulns"] = json::array({record(name, 1), record(name, 2)});
                }
            }
            results.push_back(res);
        }
        // Leaves the last query without an answer.
        if (mode == "short") results.erase(results.end() - 1);
        r.body(json{{"results", results}}.dump());
        return r;
    }
};

// Makes n packages where those whose index is a multiple of vulnerableEvery, starting at 0, are
// named "vuln-". For n = 1001 and a step of 500 these are 0, 500 and 1000.
std::vector<Package> packages(int n, int vulnerableEvery) {
    std::vector<Package> out;
    for (int i = 0; i < n; i++)
        out.push_back({(i % vulnerableEvery == 0 ? "vuln-" : "pkg-") + std::to_string(i), "1.0", "dpkg"});
    return out;
}

// A request carries at most 1000 packages: 1000 go out as one batch and 1001 as batches of 1000
// and 1. The result has keys of the form "name@version" and holds just the packages with findings,
// 2 and then 3 of them. The second size also shows that the result of the extra batch is merged
// in.
TEST(OSVQuery, Batches) {
    FakeOSV fake;
    cdn::HttpClient client(30);
    for (int n : {1000, 1001}) {
        fake.batchSizes.clear();
        auto m = queryOSVBatchWithURL(client, "Debian", packages(n, 500), fake.url());
        EXPECT_EQ(fake.batchSizes, (n == 1000 ? std::vector<int>{1000} : std::vector<int>{1000, 1})) << n;
        EXPECT_EQ(m.size(), n == 1000 ? 2u : 3u);
        EXPECT_EQ(m["vuln-0@1.0"].size(), 2u);
        EXPECT_EQ(m["vuln-0@1.0"][0].FixedIn, "2.0");
    }
}

TEST(OSVQuery, MinimalAnswersArePagedAndFetchedOnce) {
    FakeOSV fake;
    fake.mode = "minimal";
    cdn::HttpClient client(30);
    // The same package twice: one key holding both lists, each record fetched once.
    auto pkgs = std::vector<Package>{{"vuln-a", "1", "dpkg"}, {"ok", "1", "dpkg"}, {"vuln-a", "1", "dpkg"}};
    auto m = queryOSVBatchWithURL(client, "Debian", pkgs, fake.url());
    // The first round asks for all three packages, the second only for the two that were given a
    // page token.
    EXPECT_EQ(fake.batchSizes, (std::vector<int>{3, 2}));
    // Two list entries with two ids each end up under one key, while the record of each id is
    // fetched once and shared.
    ASSERT_EQ(m["vuln-a@1"].size(), 4u);
    // Severity and summary can only come from the fetched record, since the minimal answer holds
    // just an id and a modified field.
    EXPECT_EQ(m["vuln-a@1"][0].Severity, "CRITICAL");
    EXPECT_EQ(m["vuln-a@1"][0].Summary, "flaw 1");
    EXPECT_EQ(m["vuln-a@1"][1].Severity, "MEDIUM");
    // Fetched side by side: in no particular order, each once.
    std::sort(fake.fetched.begin(), fake.fetched.end());
    EXPECT_EQ(fake.fetched, (std::vector<std::string>{"OSV-vuln-a-1", "OSV-vuln-a-2"}));
}

TEST(OSVQuery, ShortAnswerAndFailures) {
    FakeOSV fake;
    fake.mode = "short";
    cdn::HttpClient client(30);
    // vuln-b gets no result, which must leave it out of the map without failing the query or
    // giving it the findings of vuln-a.
    auto m = queryOSVBatchWithURL(client, "Debian", {{"vuln-a", "1", "dpkg"}, {"vuln-b", "1", "dpkg"}}, fake.url());
    EXPECT_EQ(m.size(), 1u);
    EXPECT_TRUE(m.count("vuln-a@1"));

    fake.mode = "full";
    fake.status = 500;
    try {
        // An error in any batch fails the whole query, so a partial result cannot pass for a full
        // one.
        queryOSVBatchWithURL(client, "Debian", packages(1001, 1), fake.url());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "osv batch: HTTP 500: backend down");
    }
    // The last batch received is the failed one of 1000; the remaining package was not sent after
    // it.
    EXPECT_EQ(fake.batchSizes.back(), 1000);
}

// A service naming many records by id alone: at most maxRecords are fetched,
// several at a time, and the rest are listed by id with a warning.
// n vulnerable packages asked of a service that names three records of each
// by id alone, each record answered after `delay`.
struct BareQuery {
    FakeOSV fake;
    std::vector<std::string> warnings;
    // limits is taken by value, so the warning callback is added to a copy. It points into this
    // object, which outlives the call.
    VulnMap run(int n, std::chrono::milliseconds delay, OSVDetails limits) {
        fake.mode = "bare";
        fake.detailDelay = delay;
        limits.warn = [this](const std::string& m) { warnings.push_back(m); };
        cdn::HttpClient client(30);
        return queryOSVBatchWithURL(client, "Debian", packages(n, 1), fake.url(), limits);
    }
};

// 8 packages with three ids each make 24 records, of which 10 may be fetched, at most 4 at once.
// The server has 8 threads, so the cap of 4 must come from the client. The 100 ms delay makes
// fetches overlap; the lower bound is only 2, so that a loaded machine does not fail the test.
TEST(OSVQuery, BareIdsAreFetchedBoundedAndInParallel) {
    BareQuery q;
    auto m = q.run(8, std::chrono::milliseconds(100), {.maxRecords = 10, .parallel = 4});
    auto& fake = q.fake;
    auto& warnings = q.warnings;
    EXPECT_EQ(fake.fetched.size(), 10u);
    EXPECT_GE(fake.maxInFlight.load(), 2);
    EXPECT_LE(fake.maxInFlight.load(), 4);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "osv: 24 vulnerability records came without details; only the first 10 are fetched, "
                           "the others are listed by id only");
    int detailed = 0, total = 0;
    for (const auto& [key, list] : m) {
        for (const auto& v : list) {
            total++;
            // Records listed by id alone have no summary, so a filled one marks a record that was
            // fetched.
            detailed += v.Summary.empty() ? 0 : 1;
        }
    }
    EXPECT_EQ(total, 24);
    EXPECT_EQ(detailed, 10);
}

// One deadline for all the fetches: a slow service leaves records by id only
// instead of holding the scan for one time-out per record.
TEST(OSVQuery, DetailDeadline) {
    BareQuery q;
    // 30 records, two at a time and 400 ms each, would need 15 rounds or about 6 seconds. The 600
    // ms deadline ends that early, yet all 10 packages must still be in the result, and the cut is
    // told by a single warning.
    auto m = q.run(10, std::chrono::milliseconds(400),
                   {.maxRecords = 100, .parallel = 2, .deadline = std::chrono::milliseconds(600)});
    EXPECT_EQ(m.size(), 10u);
    EXPECT_LT(q.fake.fetched.size(), 30u);
    auto& warnings = q.warnings;
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("were not fetched within 600ms; they are listed by id only"), std::string::npos)
        << warnings[0];
}

// An error page is cut to its start and printed without terminal controls.
TEST(OSVQuery, ErrorBodyIsCutAndEscaped) {
    FakeOSV fake;
    fake.status = 502;
    fake.errorBody = "\x1b]0;pwned\a" + std::string(1000, 'x');
    cdn::HttpClient client(30);
    try {
        queryOSVBatchWithURL(client, "Debian", packages(1, 1), fake.url());
        FAIL();
    } catch (const Error& e) {
        // The cut counts raw bytes: 10 from the control sequence plus 287 of 'x' are 297, and the
        // dots make 300. Escaping comes afterwards, so the printed text is a little longer than
        // that.
        EXPECT_EQ(e.message(), "osv batch: HTTP 502: \\x1b]0;pwned\\x07" + std::string(287, 'x') + "...");
    }
}

// A package name that is not UTF-8 no longer stops the scan of the others.
TEST(Scan, NonUtf8PackageNameIsMadeValid) {
    FakeOSV fake;
    // The process id keeps test processes running at the same time out of each other's trees.
    auto dir = std::filesystem::temp_directory_path() / ("zaro-scan-utf8-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "etc");
    std::filesystem::create_directories(dir / "var/lib/dpkg");
    std::ofstream(dir / "etc/os-release") << "ID=debian\nPRETTY_NAME=\"Debian \xff\"\n";
    // Two kinds of bad input: a Latin-1 byte inside a name, and a two-byte UTF-8 sequence cut
    // after its first byte. Each becomes one U+FFFD. By default nlohmann::json throws when it
    // writes a string that is not UTF-8, so such a name has to be repaired before it goes into a
    // request.
    std::ofstream(dir / "var/lib/dpkg/status")
        << "Package: caf\xe9-lib\nStatus: install ok installed\nVersion: 1.\xc3\n\n"
        << "Package: vuln-1\nStatus: install ok installed\nVersion: 1.0\n";
    auto pkgs = ListPackages(dir.string());
    ASSERT_EQ(pkgs.size(), 2u);
    EXPECT_EQ(pkgs[0].Name, "caf\uFFFD-lib");
    EXPECT_EQ(pkgs[0].Version, "1.\uFFFD");
    auto r = ScanRootfsWithTarget(dir.string(), "t", OSVOptions{.baseURL = fake.url()});
    // Both packages count as scanned, though just one of them has findings.
    EXPECT_EQ(r.PackageCount, 2);
    ASSERT_EQ(r.Vulns.size(), 2u);
    EXPECT_EQ(r.Vulns[0].Package, "vuln-1");
    std::filesystem::remove_all(dir);
}

TEST(Scan, TreeWithoutPackagesAsksNothing) {
    auto dir = std::filesystem::temp_directory_path() / ("zaro-scan-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "etc");
    std::filesystem::create_directories(dir / "var/lib/dpkg");
    std::ofstream(dir / "etc/os-release") << "ID=debian\n";
    std::ofstream(dir / "var/lib/dpkg/status") << "";
    // Unreachable service: any request would fail the scan.
    auto r = ScanRootfsWithTarget(dir.string(), "t", OSVOptions{.baseURL = "http://127.0.0.1:1"});
    EXPECT_EQ(r.PackageCount, 0);
    EXPECT_TRUE(r.Vulns.empty());
    // Both databases: dpkg wins; a plain file at var/lib/rpm is no database.
    std::ofstream(dir / "var/lib/dpkg/status") << "Package: a\nVersion: 1\n";
    std::filesystem::create_directories(dir / "lib/apk/db");
    std::ofstream(dir / "lib/apk/db/installed") << "P:b\nV:2\n";
    EXPECT_EQ(ListPackages(dir.string())[0].Source, "dpkg");
    // The dpkg and apk databases must go first, since either would be found and the error below
    // would not be reached.
    std::filesystem::remove_all(dir / "var/lib/dpkg");
    std::filesystem::remove_all(dir / "lib");
    std::ofstream(dir / "var/lib/rpm") << "";
    try {
        ListPackages(dir.string());
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "no supported package manager found in rootfs (checked dpkg, apk, rpm)");
    }
    // A link in the tree is resolved inside it, never to the host's file.
    std::filesystem::remove(dir / "etc/os-release");
    std::filesystem::create_symlink("/etc/os-release", dir / "etc/os-release");
    // Taken from the root of the tree, the link's absolute target is the link itself, so there is
    // nothing to read and the call must throw. Following it to the host would succeed on a machine
    // that has the file.
    EXPECT_THROW(DetectOS(dir.string()), Error);
    std::filesystem::remove_all(dir);
}

// The key size is worked out from the key field. A key in hex has 4 bits per digit, so 64 digits
// are 256-bit and 128 are 512-bit. The form ":64:logon:..." names a key held in the kernel keyring
// and gives its length in bytes, so 64 there means 512-bit. Fields missing from a short line stay
// empty, and a line without a colon yields nothing.
TEST(Luks, DMSetupLines) {
    std::string key64(64, 'a'), key128(128, 'b');
    struct Case {
        std::string line, name, cipher, keySize, device;
    } cases[] = {
        {"cryptroot: 0 1000 crypt aes-xts-plain64 " + key64 + " 0 8:2 4096", "cryptroot", "aes-xts-plain64", "256-bit",
         "8:2"},
        {"cryptroot: 0 1000 crypt aes-xts-plain64 " + key128 + " 0 8:2 4096", "cryptroot", "aes-xts-plain64",
         "512-bit", "8:2"},
        {"luks-1: 0 1000 crypt aes-xts-plain64 :64:logon:cryptsetup:abc 0 253:0 32768", "luks-1", "aes-xts-plain64",
         "512-bit", "253:0"},
        {"short: 0 1000 crypt aes-cbc", "short", "aes-cbc", "", ""},
        {"lin: 0 1000 linear 8:1 0", "lin", "", "4-bit", ""},
        {"no colon here", "", "", "", ""},
    };
    for (const auto& c : cases) {
        auto d = parseDMSetupLine(c.line);
        EXPECT_EQ(d.Name, c.name) << c.line;
        EXPECT_EQ(d.Cipher, c.cipher) << c.line;
        EXPECT_EQ(d.KeySize, c.keySize) << c.line;
        EXPECT_EQ(d.Device, c.device) << c.line;
    }
}

// lsblk's columns read by name: only a crypt mapping or a LUKS container
// counts, whatever a name or a mount point holds.
TEST(Luks, LsblkColumnsByName) {
    // The type must be exactly "crypt" or the file system exactly "crypto_LUKS", so
    // "crypto_LUKSish" does not count. A null or missing mount point reads as empty. An entry with
    // a list as its type, or one that is no object, is skipped while its neighbours are still
    // read, and input that is not JSON gives an empty list.
    struct Case {
        std::string json;
        std::vector<std::string> want;  // name=mount of each device found
    } cases[] = {
        {R"({"blockdevices":[{"name":"loop0","type":"loop","fstype":null,"mountpoint":"/srv/encrypted-backups"},
                             {"name":"vda","type":"disk","fstype":"ext4","mountpoint":"/"}]})",
         {}},
        {R"({"blockdevices":[{"name":"nvme0n1p2","type":"part","fstype":"crypto_LUKS","mountpoint":null},
                             {"name":"luks-root","type":"crypt","fstype":"ext4","mountpoint":"/"},
                             {"name":"cryptic","type":"part","fstype":"crypto_LUKSish","mountpoint":"/crypt"},
                             {"name":"sdb","type":"disk","fstype":"","mountpoint":"/mnt/crypt"}]})",
         {"nvme0n1p2=", "luks-root=/"}},
        {R"({"blockdevices":[{"name":"c","type":"crypt","fstype":null,"mountpoint":"/data"}]})", {"c=/data"}},
        {R"({"blockdevices":[{"name":"c","type":["crypt"]},"crypt",{"name":"d","type":"crypt"}]})", {"d="}},
        {"NAME=\"c\" TYPE=\"crypt\"", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& d : parseLsblkJSON(c.json)) {
            // These lsblk columns hold no cipher name, so a fixed word stands in its place.
            EXPECT_EQ(d.Cipher, "detected");
            got.push_back(d.Name + "=" + d.MountPoint);
        }
        EXPECT_EQ(got, c.want) << c.json;
    }
}

// Builds a small copy of the sysfs block tree and points LuksPaths at it, so the result does not
// depend on the disks of the machine running the test.
TEST(Luks, RootOnCryptMappingOnly) {
    auto base = std::filesystem::temp_directory_path() / ("zaro-luks-test-" + std::to_string(::getpid()));
    // Writes one device-mapper entry: its name, its uuid and one empty file per underlying device
    // under slaves, where the file name alone carries the link.
    auto mk = [&](const std::string& dm, const std::string& name, const std::string& uuid,
                  std::vector<std::string> slaves) {
        std::filesystem::create_directories(base / "block" / dm / "dm");
        std::filesystem::create_directories(base / "block" / dm / "slaves");
        std::ofstream(base / "block" / dm / "dm/name") << name << "\n";
        std::ofstream(base / "block" / dm / "dm/uuid") << uuid << "\n";
        for (const auto& s : slaves) std::ofstream(base / "block" / dm / "slaves" / s) << "";
    };
    mk("dm-0", "cryptroot", "CRYPT-LUKS2-0123-cryptroot", {});
    // The volume itself is LVM and has no CRYPT uuid; it counts as encrypted because its slave
    // dm-0 does. dm-2 is the same kind of volume without such a slave and must not count, though
    // its name also ends in "root".
    mk("dm-1", "vg-root", "LVM-abc", {"dm-0"});
    mk("dm-2", "plain-root", "LVM-def", {});
    LuksPaths p;
    p.sysBlock = (base / "block").string();
    // Nothing is created under this directory, so the mapper names below have to be matched
    // through the dm/name files.
    p.devDir = (base / "dev").string();
    p.procMounts = (base / "mounts").string();
    struct Case {
        std::string rootDev;
        bool want;
    } cases[] = {
        {"/dev/mapper/cryptroot", true},
        {"/dev/mapper/vg-root", true},
        {"/dev/dm-1", true},
        {"/dev/mapper/plain-root", false},
        {"/dev/sda2", false},
    };
    for (const auto& c : cases) {
        // Opening the file truncates it, so each case has its own table, and the temporary stream
        // closes at the end of the statement, before the check reads it. The proc line comes first
        // so that the root must be found by its mount point, not by its position.
        std::ofstream(p.procMounts) << "proc /proc proc rw 0 0\n" << c.rootDev << " / ext4 rw 0 0\n";
        EXPECT_EQ(checkRootEncrypted(p), c.want) << c.rootDev;
    }
    // A mount table that cannot be read means "not encrypted" and an empty list, not an exception.
    p.procMounts = (base / "missing").string();
    EXPECT_FALSE(checkRootEncrypted(p));
    EXPECT_TRUE(parseProcMounts(p).empty());
    std::filesystem::remove_all(base);
}

}  // namespace
