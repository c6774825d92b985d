// security scan: what to scan (a directory, a store reference, an image,
// container or machine by name), the scan, and the text or JSON report.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "backend/systemd.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/config.h"
#include "cmd/container.h"
#include "cmd/groups.h"
#include "security/scanner.h"

namespace zaro::cmd {
namespace {

namespace sec = security;

// An empty setting leaves baseURL as OSVOptions sets it, so the config only ever overrides the
// default service address.
sec::OSVOptions osvOptions() {
    sec::OSVOptions o;
    std::string url = configValue("security.osv_url");
    if (!url.empty()) o.baseURL = url;
    // Warnings go out through printErr, apart from the report, so JSON output is not broken up by
    // them. The message is passed as an argument, not as the format string, so braces in it are
    // printed as they are.
    o.details.warn = [](const std::string& m) { cli::printErr("Warning: {}\n", m); };
    return o;
}

// The path is made absolute before the check, so both the error and the scan name the full
// directory. Given rootfs/debian from /srv, the scan reads /srv/rootfs/debian and the report names
// its target debian.
sec::ScanReport scanRootfsPath(const std::string& path) {
    std::string abs = withContext("resolve rootfs path", [&] {
        return fs::clean(std::filesystem::absolute(path).string());
    });
    if (!fs::isDir(abs)) throw Error("rootfs directory not found: " + abs);
    return sec::ScanRootfsWithTarget(abs, fs::baseName(abs), osvOptions());
}

// Unlike the other two ways in, this one checks no directory and passes no target name: the
// reference goes to the scanner as typed, along with the store to look it up in.
sec::ScanReport scanCASRefPath(const std::string& ref) {
    return sec::ScanCASRef(storage::NewCASStore(""), ref, osvOptions());
}

// name joined beneath base, or "" when the name would leave it.
std::string beneath(const std::string& base, const std::string& name) {
    try {
        return fs::joinBeneath(base, name);
    } catch (const Error&) {
        // A name that leaves the base names nothing to scan.
        return "";
    }
}

// Tries four places in order and scans the first that is a directory; the report's target is the
// name as typed, not the path found. A name that exists both as an image and as a container is
// therefore scanned as the image.
sec::ScanReport scanContainerOrImage(const std::string& name) {
    const std::string images = "/var/lib/zaro/images";
    // Image directories may be stored with "_" where the user types ":", so ubuntu:24.04 is also
    // looked up as ubuntu_24.04. The name as typed is tried first.
    std::string underscored = name;
    for (char& c : underscored)
        if (c == ':') c = '_';
    // The lookups are functions so that each runs only when the ones before it found nothing; an
    // image hit never asks for the backend. They capture locals by reference, so they must not
    // outlive this call.
    std::vector<std::function<std::string()>> candidates = {
        [&] { return beneath(images, name); },
        [&] { return beneath(images, underscored); },
        [&]() -> std::string {
            try {
                auto b = getBackend();
                // Only the systemd backend is asked for a directory; with another one the cast
                // gives null and the lookup falls through to "".
                if (auto* sd = dynamic_cast<backend::SystemdBackend*>(b.get())) return sd->ContainerDir(name);
            } catch (const std::exception&) {
                // No backend: the container's directory is looked up the other way below.
            }
            return "";
        },
        [&] { return beneath("/var/lib/machines", name); },
    };
    for (const auto& c : candidates) {
        std::string dir = c();
        // An empty string means the lookup had no answer, so it is skipped before the directory
        // test.
        if (!dir.empty() && fs::isDir(dir)) return sec::ScanRootfsWithTarget(dir, name, osvOptions());
    }
    // The message builds its paths by plain joining, so it shows what was asked for even when
    // beneath turned the name down. Keep the list in step with the candidates above.
    throw Error(fmt::format("could not find container or image {}\n  Checked:\n    - {}\n    - {}\n"
                            "    - /var/lib/machines/{}\n  Use --rootfs to scan a directory directly.",
                            text::quote(name), images + "/" + name, images + "/" + underscored, name));
}

// Returns a plain function pointer, which is why the last case is a lambda without captures. Case
// does not matter, and a severity outside the four names is returned unstyled.
cli::Styled (*colorForSeverity(const std::string& s))(const cli::Styled&) {
    std::string u = text::toUpper(s);
    if (u == "CRITICAL" || u == "HIGH") return cli::Red;
    if (u == "MEDIUM") return cli::Yellow;
    if (u == "LOW") return cli::Dim;
    return [](const cli::Styled& t) { return t; };
}

// Compares the severity exactly, so callers must pass it in upper case. A zero stays plain, so
// colour marks only severities that were found; low counts are plain too.
cli::Styled colorCount(int n, const std::string& severity) {
    std::string s = std::to_string(n);
    if (n == 0) return s;
    if (severity == "CRITICAL" || severity == "HIGH") return cli::Red(s);
    if (severity == "MEDIUM") return cli::Yellow(s);
    return s;
}

// An empty minimum means no filter. The order of the report is kept.
std::vector<sec::VulnResult> filtered(const sec::ScanReport& r, const std::string& minimum) {
    if (minimum.empty()) return r.Vulns;
    std::vector<sec::VulnResult> out;
    for (const auto& v : r.Vulns)
        if (sec::SeverityAtLeast(v.Severity, minimum)) out.push_back(v);
    return out;
}

// Every text of the report but the counts comes from the scanned tree or the
// vulnerability service: printed with terminal controls escaped.
void outputText(const sec::ScanReport& r, const std::string& minimum) {
    // Escaping has to come before colouring: applied afterwards it would also escape the codes
    // that make the colour.
    auto esc = [](const std::string& t) { return text::escapeControls(t); };
    cli::print("🔍 Scanning: {}\n", cli::Bold(esc(r.Target)));
    cli::print("  OS: {}\n  Packages: {} detected\n\n", esc(r.OS), r.PackageCount);
    auto shown = filtered(r, minimum);
    for (const auto& v : shown) {
        cli::Styled fix = v.FixedIn.empty() ? cli::Dim("(no fix available)") : "(fixed in " + esc(v.FixedIn) + ")";
        // The severity is coloured before it is padded, so it goes through cli::padRight, which
        // takes styled text; the ID is plain and uses the text version.
        cli::print("  {} {} {} {}  {}\n", cli::padRight(colorForSeverity(v.Severity)(esc(v.Severity)), 10),
                   text::padRight(esc(v.ID), 20), esc(v.Package), esc(v.Version), fix);
    }
    // With a minimum set, an empty list means only that nothing reached it, so the message names
    // the level instead of reporting no vulnerabilities at all.
    if (shown.empty()) {
        if (!minimum.empty()) {
            cli::print("  No vulnerabilities found at {} severity or above.\n", esc(text::toUpper(minimum)));
        } else {
            cli::print("  {}\n", cli::Green("✅ No vulnerabilities found."));
        }
    }
    // The counts are taken from the whole report, not from the filtered list. With --severity high
    // the medium and low findings are hidden above but still counted here.
    auto c = r.CountBySeverity();
    cli::print("\n  Summary: {} critical, {} high, {} medium, {} low ({} total)\n", colorCount(c.Critical, "CRITICAL"),
               colorCount(c.High, "HIGH"), colorCount(c.Medium, "MEDIUM"), colorCount(c.Low, "LOW"), c.Total);
    cli::print("  Scan time: {:.1f}s\n", std::chrono::duration<double>(r.ScanTime).count());
}

// Takes the report by value because the filter overwrites its list; the caller moves its own copy
// in. Only Vulns is replaced, and the other fields stay as the scan set them.
void outputJSON(sec::ScanReport r, const std::string& minimum) {
    r.Vulns = filtered(r, minimum);
    cli::writeData(json::dump(r.toValue(), 2) + "\n");
}

}  // namespace

void addScanCommands(cli::Command& root) {
    auto& scan = securityGroup(root).add({
        .use = "scan [container-or-image]",
        .shortText = "Scan for vulnerabilities",
        .longText = "Scan a container, image, rootfs directory, or CAS reference for known\n"
                    "vulnerabilities using the OSV (Open Source Vulnerabilities) database.\n\n"
                    "Detects installed packages (dpkg, apk, rpm) and checks them against\n"
                    "the OSV API for CVEs and security advisories.",
        .example = "  # Scan an image\n  zaro security scan ubuntu_24.04\n\n"
                   "  # Scan a running container\n  zaro security scan my-webserver\n\n"
                   "  # Scan a rootfs directory directly\n"
                   "  zaro security scan --rootfs /var/lib/zaro/images/debian_bookworm\n\n"
                   "  # Scan a CAS reference\n  zaro security scan --cas-ref myimage-abc123def456.json\n\n"
                   "  # JSON output for CI/CD integration\n  zaro security scan ubuntu_24.04 --format json\n\n"
                   "  # Only show high and critical vulnerabilities\n  zaro security scan ubuntu_24.04 --severity high",
    });
    // The run function below reads these four flags through the references, so each Flag must stay
    // at its address as long as the command can run.
    const cli::Flag& rootfs = scan.flags().String("rootfs", 0, "", "Path to rootfs directory to scan");
    const cli::Flag& casRef = scan.flags().String("cas-ref", 0, "", "CAS manifest reference to scan");
    const cli::Flag& format = scan.flags().String("format", 0, "text", "Output format: text or json");
    const cli::Flag& severity =
        scan.flags().String("severity", 0, "", "Minimum severity to show: critical, high, medium, low");
    // Runs after addScanCommands has returned. Capturing by reference works because the names used
    // are themselves references to flags held by the command; a plain local of this function
    // captured here would dangle.
    scan.spec().run = [&](cli::Context& ctx) {
        sec::ScanReport r;
        // The sources have a fixed precedence: --rootfs, then --cas-ref, then the first argument.
        // When several are given, the later ones are ignored without a message.
        if (!rootfs.str.empty()) {
            r = scanRootfsPath(rootfs.str);
        } else if (!casRef.str.empty()) {
            r = scanCASRefPath(casRef.str);
        } else if (!ctx.args.empty()) {
            r = scanContainerOrImage(ctx.args[0]);
        } else {
            throw Error("specify a container/image name, --rootfs path, or --cas-ref");
        }
        // Any value other than json, in whatever case, gives the text report. Vulnerabilities
        // found raise no error in either form.
        if (text::toLower(format.str) == "json") {
            outputJSON(std::move(r), severity.str);
        } else {
            outputText(r, severity.str);
        }
    };
}

}  // namespace zaro::cmd
