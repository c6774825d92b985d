/*
 * Covers a workload from its manifest to its unit file: parsing and validating the text, deciding
 * whether its signature lets it run, keeping its entry in the state store, reading live values and
 * writing systemd units. Long outputs are compared with checked-in fixtures through golden(),
 * short ones inline. The gate tests generate their own keys once per process and sign with them.
 * The store tests work on a state file in a temporary directory, and several tests change
 * environment variables or global settings of the process and put most of them back at their end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "unitfile/unitfile.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/crypto.h"
#include "base/exec.h"
#include "base/error.h"
#include "cli/globals.h"
#include "workload/backend.h"
#include "workload/gate.h"
#include "workload/live.h"
#include "workload/manifest.h"
#include "workload/registry.h"

namespace zaro::workload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kFixtures = std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/workload/";

// Compares with a checked-in file; ZARO_UPDATE_FIXTURES=1 rewrites it.
void golden(const std::string& name, const std::string& actual) {
    // Binary mode on both sides keeps the comparison exact to the byte, line ends included.
    const std::string path = kFixtures + name;
    if (std::getenv("ZARO_UPDATE_FIXTURES")) {
        std::ofstream(path, std::ios::binary) << actual;
        // An update run compares nothing and so passes whatever was produced; the rewritten
        // fixture has to be read through and the tests run again without the variable.
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // ASSERT in a helper returns from golden() alone. The calling test goes on with its next line,
    // though it is marked as failed.
    ASSERT_TRUE(in) << "missing fixture " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), actual) << "fixture " << name;
}

// ---- manifest grammar ----

TEST(ManifestGrammar, Quirks) {
    // Each row is checked on all four values, so a row also states what must stay empty. That is
    // how a key read into the wrong section would show up.
    struct Case {
        const char* what;
        const char* text;
        std::string name, mode;
        int64_t cpuWeight;
        std::vector<std::string> ports;
    };
    using V = std::vector<std::string>;
    // The grammar is line-based and forgiving: what it cannot read becomes empty or 0 rather than
    // an error. 9223372036854775808 is one more than int64_t can hold and reads as 0, and a list
    // that does not close on its own line reads as empty. Existing manifests may lean on these
    // readings, so changing one changes what a file means.
    const Case cases[] = {
        {"a comment after a bare value belongs to it", "[workload]\nname = web # main\n", "web # main", "", 0, V{}},
        {"a quoted value with a comment keeps its quotes", "[workload]\nname = \"web\" # x\n", "\"web\" # x",
         "", 0, V{}},
        {"single quotes unquote", "[workload]\nname = 'web'\n", "web", "", 0, V{}},
        {"a header with a comment is ignored", "[workload]\nname = a\n[network] # n\nmode = container\n", "a",
         "container", 0, V{}},
        {"keys before any header are ignored", "name = top\nworkload.name = dotted\n", "", "", 0, V{}},
        {"section names are case-sensitive", "[Workload]\nname = web\n", "", "", 0, V{}},
        {"doubled brackets name another section", "[[workload]]\nname = web\n", "", "", 0, V{}},
        {"the later key wins; a repeated section continues", "[workload]\nname = a\n[resources]\n[workload]\nname = b\n",
         "b", "", 0, V{}},
        {"carriage returns and Unicode spaces are trimmed", "[workload]\r\n\xc2\xa0name = web\xe2\x80\x83\r\n",
         "web", "", 0, V{}},
        {"a quoted integer reads as 0", "[resources]\ncpu_weight = \"200\"\n", "", "", 0, V{}},
        {"integers take a sign", "[resources]\ncpu_weight = +200\n", "", "", 200, V{}},
        {"an out-of-range integer reads as 0", "[resources]\ncpu_weight = 9223372036854775808\n", "", "", 0, V{}},
        {"a trailing comma adds nothing", "[network]\nports = [\"80\", \"443\",]\n", "", "", 0, V{"80", "443"}},
        {"a quoted comma stays in its entry", "[network]\nports = [\"80,81\", bare]\n", "", "", 0,
         V{"80,81", "bare"}},
        {"an empty quoted entry is kept", "[network]\nports = [\"\"]\n", "", "", 0, V{""}},
        {"empty brackets give nothing", "[network]\nports = [ ]\n", "", "", 0, V{}},
        {"a list over several lines reads as empty", "[network]\nports = [\n\"80\",\n]\n", "", "", 0, V{}},
    };
    for (const auto& c : cases) {
        auto m = ParseManifestData(c.text);
        EXPECT_EQ(m.Workload.Name, c.name) << c.what;
        EXPECT_EQ(m.Workload.Mode, c.mode) << c.what;
        EXPECT_EQ(m.Resources.CPUWeight, c.cpuWeight) << c.what;
        EXPECT_EQ(m.Network.Ports, c.ports) << c.what;
    }
}

TEST(ManifestValidation, TheRules) {
    const std::string ok = "[workload]\nname = web\n";
    // Validation gathers its complaints instead of stopping at the first, and the whole list is
    // compared, so number and order count. A byte that is not valid UTF-8 is shown as the
    // replacement character, ef bf bd. A weight of 0 raises no complaint, because 0 is also what
    // an absent key reads as.
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"", {"[workload] name is required"}},
        {ok, {}},
        {"[workload]\nname = Web-1\n", {"[workload] name contains invalid character 'W' (use a-z, 0-9, -, _)"}},
        {"[workload]\nname = web # x\n", {"[workload] name contains invalid character ' ' (use a-z, 0-9, -, _)"}},
        {"[workload]\nname = w\xff\n", {"[workload] name contains invalid character '\xef\xbf\xbd' (use a-z, 0-9, -, _)"}},
        {ok + "mode = vm\n",
         {"[workload] mode \"vm\" is invalid (valid: container, hybrid-native, hybrid-kvm, hybrid-emulated)"}},
        {ok + "mode = hybrid-kvm\n", {"[kernel] path is required for hybrid-kvm mode"}},
        {ok + "mode = hybrid-emulated\n", {}},
        {ok + "[security]\nlandlock_profile = web\ncapabilities = [NET_ADMIN, sys_time]\n",
         {"[security] landlock_profile \"web\" is not a known profile",
          "[security] capability \"sys_time\" should be uppercase (e.g., SYS_TIME)"}},
        {ok + "[resources]\ncpu_weight = 10001\nio_weight = -5\npids_max = -1\nmemory_limit = 512m\n",
         {"[resources] cpu_weight 10001 out of range (1-10000)", "[resources] io_weight -5 out of range (1-10000)",
          "[resources] pids_max -1 cannot be negative",
          "[resources] memory_limit \"512m\" is invalid (use e.g., 256M, 2G, 1024K)"}},
        {ok + "[resources]\nmemory_limit = 0M\ncpu_weight = 0\n", {}},
        {ok + "[network]\nports = [80, 80:8080, 80/udp, 8080:80/tcp, 99999, \"80:\", 80/TCP, \"\"]\n",
         {"[network] port \"80:\" is invalid (use host:container/proto, e.g., 80:8080/tcp)",
          "[network] port \"80/TCP\" is invalid (use host:container/proto, e.g., 80:8080/tcp)",
          "[network] port \"\" is invalid (use host:container/proto, e.g., 80:8080/tcp)"}},
        {ok + "[maturity]\nchannel = Release\n", {"[maturity] channel \"Release\" is invalid (valid: release, dev)"}},
        {ok + "[maturity]\nchannel = release\n[signature]\nalgorithm = x\n",
         {"[signature] release-channel manifest must be signed (set [signature].algorithm and value, or use channel "
          "= \"dev\")"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ValidateManifest(ParseManifestData(text)), want) << text;
}

TEST(ManifestValidation, MemoryAndPortSpecs) {
    // A memory size is digits followed by exactly one capital K, M, G or T. Fractions, a missing
    // unit and "MB" are all refused, while "0M" is accepted.
    for (const char* s : {"512M", "2G", "1024K", "1T", "0M"}) EXPECT_TRUE(isValidMemorySpec(s)) << s;
    for (const char* s : {"512m", "512", "1.5G", "512MB", "M", ""}) EXPECT_FALSE(isValidMemorySpec(s)) << s;
    // Ports are checked for their form and not their range, hence "0" and "99999" pass. The
    // protocol must be in lower case, and ranges such as "80-90" are not understood.
    for (const char* s : {"80", "80:8080", "80/udp", "8080:80/tcp", "0", "99999"}) EXPECT_TRUE(isValidPortSpec(s)) << s;
    for (const char* s : {"", "80:", ":80", "80-90", "80:8080:9090", "80/TCP", "web"})
        EXPECT_FALSE(isValidPortSpec(s)) << s;
}

TEST(ManifestEntry, RecordsOnlyWhenTheirKeysAreSet) {
    // cmdline, cpu_set and io_weight do not bring their records into being on their own, so all
    // three optional records stay unset here. The missing mode is filled in as container.
    auto e = ManifestToWorkloadEntry(ParseManifestData(
        "[workload]\nname = a\n[kernel]\ncmdline = quiet\n[resources]\ncpu_set = 0-1\nio_weight = 5\n"));
    EXPECT_EQ(e.Mode, "container");
    EXPECT_EQ(e.Type, "container");
    EXPECT_FALSE(e.Kernel);
    EXPECT_FALSE(e.Resources);
    EXPECT_FALSE(e.Isolation);
    // Here modules alone is enough for a kernel record and seccomp_profile alone for an isolation
    // record. The dry run differs: there modules alone prints no kernel block.
    e = ManifestToWorkloadEntry(ParseManifestData(
        "[workload]\nname = a\nmode = hybrid-emulated\n[kernel]\nmodules = [kvm]\n[security]\nseccomp_profile = s\n"));
    EXPECT_EQ(e.Type, "vm");
    // Stops the test before the dereference below if the record is missing.
    ASSERT_TRUE(e.Kernel);
    EXPECT_EQ(e.Kernel->Modules, std::vector<std::string>{"kvm"});
    ASSERT_TRUE(e.Isolation);
}

TEST(ManifestDryRun, Report) {
    // Colour codes would otherwise be able to enter the text compared with the fixture. The
    // setting is global and stays on for the tests that run after this one.
    cli::globals().noColor = true;
    // [security] appears twice on purpose. A repeated section continues the earlier one, so
    // landlock_profile from the first part still counts beside the seccomp_profile of the second.
    auto m = ParseManifestData(
        "[workload]\nname = api\nmode = hybrid-native\ndomain = api.example.org\nimage = debian:bookworm\n"
        "[kernel]\nversion = 6.1\npath = /boot/vmlinuz\nmodules = [virtio, kvm]\ncmdline = quiet\nconfig = min\n"
        "[security]\nlandlock_profile = webserver\ncapabilities = [NET_BIND_SERVICE]\n"
        "[resources]\nmemory_limit = 1G\ncpu_weight = 200\ncpu_set = 0-1\npids_max = 512\n"
        "[network]\nbridge = zarobr0\nports = [80:8080/tcp]\ndns = [1.1.1.1]\n"
        "[storage]\nvolumes = [/srv:/srv]\ncas_refs = [base-abc.json]\n"
        "[security]\nseccomp_profile = default\ncapabilities = [net_raw]\n");
    std::ostringstream out;
    PrintManifestDryRun(m, out);
    golden("dry-run.txt", out.str());
    // DNS alone makes no network block; modules alone no kernel block.
    std::ostringstream small;
    // The valid manifest leaves mode unset, and the report marks the assumed value with
    // "(default)".
    PrintManifestDryRun(ParseManifestData("[workload]\nname = a\n[network]\ndns = [x]\n[kernel]\nmodules = [k]\n"),
                        small);
    EXPECT_EQ(small.str(), "=== Manifest Dry Run ===\n\nWorkload:\n  Name:     a\n  Mode:     container (default)\n\n"
                           "✓ Manifest is valid.\n");
}

// ---- the gate ----

TEST(Gate, ModeWords) {
    ::unsetenv("ZARO_REQUIRE_ENFORCED_CHANNEL");
    ::unsetenv("ZARO_SIGNATURE_MODE");
    ::unsetenv("ZARO_MODE");
    // Words are trimmed and compared without regard to case. An unknown or empty word gives
    // "required", so a typing error makes the gate stricter, not looser. The three variables are
    // cleared first because an empty word falls back to the environment.
    const std::pair<const char*, const char*> cases[] = {
        {"off", "none"},          {" Disabled ", "none"},  {"none", "none"},         {"dev", "warn"},
        {"devnode", "warn"},      {"observe", "warn"},     {"complain", "warn"},     {"permissive", "warn"},
        {"audit", "warn"},        {" Enforce ", "required"}, {"strict", "required"}, {"prod", "required"},
        {"production", "required"}, {"enforcing", "required"}, {"bogus", "required"}, {"", "required"},
    };
    for (const auto& [word, want] : cases) EXPECT_EQ(resolveEnforcementMode(false, word), want) << word;
    EXPECT_FALSE(isRecognizedMode("bogus"));
    // A blank word counts as recognized since it stands for no choice made, unlike "bogus", which
    // is a wrong one.
    EXPECT_TRUE(isRecognizedMode("  "));
    EXPECT_EQ(displayMode("none"), "off");
    EXPECT_EQ(displayMode("required"), "enforce");
    // The first argument forces enforcement and wins over an explicit "off".
    EXPECT_EQ(resolveEnforcementMode(true, "off"), "required");

    // dev never sets its channel; an empty channel is treated as the dev channel.
    WorkloadManifest dev, release;
    release.Maturity.Channel = "release";
    // With no word and no variables, creation takes its mode from the channel: dev only warns,
    // release requires a signature.
    EXPECT_EQ(resolveCreateEnforcementMode(dev, false, ""), "warn");
    EXPECT_EQ(resolveCreateEnforcementMode(release, false, ""), "required");
    ::setenv("ZARO_SIGNATURE_MODE", "off", 1);
    EXPECT_EQ(resolveCreateEnforcementMode(dev, false, ""), "warn");  // alone it changes nothing here
    // The general resolver does act on ZARO_SIGNATURE_MODE by itself, unlike the creation one just
    // above.
    EXPECT_EQ(resolveEnforcementMode(false, ""), "none");
    ::setenv("ZARO_MODE", "strict", 1);
    // Setting ZARO_MODE is what makes creation look at the environment, but the value then comes
    // from ZARO_SIGNATURE_MODE, still "off". That is why "strict" ends as "none", even for a
    // release manifest.
    EXPECT_EQ(resolveCreateEnforcementMode(release, false, ""), "none");  // reads ZARO_SIGNATURE_MODE first
    ::unsetenv("ZARO_SIGNATURE_MODE");
    ::setenv("ZARO_MODE", "whatever", 1);
    // With ZARO_SIGNATURE_MODE gone, the unknown word in ZARO_MODE is used and falls to
    // "required", overriding the mild default of the dev channel.
    EXPECT_EQ(resolveCreateEnforcementMode(dev, false, ""), "required");
    ::unsetenv("ZARO_MODE");
    ::setenv("ZARO_REQUIRE_ENFORCED_CHANNEL", "yes", 1);
    // This variable outranks even an explicit "off" passed by the caller.
    EXPECT_EQ(resolveCreateEnforcementMode(dev, false, "off"), "required");
    ::unsetenv("ZARO_REQUIRE_ENFORCED_CHANNEL");
}

// The strings are paths of public key files. The two EVP_PKEY pointers are the full key pairs,
// kept because the tests sign with them.
struct Keys {
    fs::path dir;
    std::string p256, p384, p224, rsa, notPem;
    EVP_PKEY* k256 = nullptr;
    EVP_PKEY* k384 = nullptr;
};

std::string writePub(const fs::path& path, EVP_PKEY* k, const std::string& prefix = "") {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k);
    char* data = nullptr;
    // data points into the BIO's own buffer, which has no terminating zero and dies with BIO_free.
    // The text is therefore copied by length and written out before the BIO is released.
    long n = BIO_get_mem_data(b, &data);
    std::ofstream(path) << prefix << std::string(data, n);
    BIO_free(b);
    return path.string();
}

const Keys& keys() {
    // The static is filled on first use and shared by later callers, so keys are generated once
    // per process and the files match the key pairs in memory. The process id in the directory
    // name keeps parallel runs apart.
    static Keys k = [] {
        Keys k;
        k.dir = fs::temp_directory_path() / ("zaro-gate-" + std::to_string(::getpid()));
        fs::create_directories(k.dir);
        k.k256 = EVP_EC_gen("P-256");
        k.k384 = EVP_EC_gen("P-384");
        EVP_PKEY* k224 = EVP_EC_gen("P-224");
        EVP_PKEY* rsa = EVP_RSA_gen(2048);
        // The text in front of the PEM block makes every test that loads this key also check that
        // the loader skips it.
        k.p256 = writePub(k.dir / "p256.pem", k.k256, "text before the block is skipped\n");
        k.p384 = writePub(k.dir / "p384.pem", k.k384);
        k.p224 = writePub(k.dir / "p224.pem", k224);
        k.rsa = writePub(k.dir / "rsa.pem", rsa);
        std::ofstream(k.dir / "plain.txt") << "no pem here\n";
        k.notPem = (k.dir / "plain.txt").string();
        // These two are needed only as public key files for the refusal tests, so their key pairs
        // can go at once.
        EVP_PKEY_free(k224);
        EVP_PKEY_free(rsa);
        return k;
    }();
    return k;
}

// Signs a digest that is already computed; EVP_PKEY_sign does not hash its input, so passing the
// payload itself would give a signature that never verifies. The result is base64, the form the
// manifest holds.
std::string sign(EVP_PKEY* key, const std::string& digest) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_sign_init(ctx);
    size_t len = 0;
    // With a null output the call only reports the largest possible size. An ECDSA signature in
    // DER varies in length, at most 72 bytes for P-256 and often 70 or 71, so the string is cut to
    // the real length after the second call.
    EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    std::string sig(len, '\0');
    EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                  reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    sig.resize(len);
    EVP_PKEY_CTX_free(ctx);
    return crypto::base64Encode(sig);
}

// Has an algorithm and a key id but no signature value; callers sign it themselves after their
// last change to a signed field.
WorkloadManifest releaseManifest() {
    auto m = ParseManifestData(
        "[workload]\nname = web\nmode = container\n[maturity]\nchannel = release\n"
        "[signature]\nalgorithm = cosign-ecdsa-p256\nkey_id = ops\n");
    return m;
}

TEST(Gate, Payload) {
    auto m = releaseManifest();
    std::string p = canonicalSigningPayload(m);
    // One line per field, newline included: 17 + 16 + 18 + 24 + 17 + 16 + 38 + 21 = 167 bytes.
    // Domain and image are empty here but still have their lines. Any change to this text
    // invalidates signatures made over the old one.
    EXPECT_EQ(p.size(), 167u);
    golden("payload.txt", p);
    WorkloadManifest none;
    // An empty channel is written as "dev", while an empty mode stays empty and is not replaced by
    // its default.
    EXPECT_EQ(canonicalSigningPayload(none),
              "zaro-manifest-v2\nchannel=dev\nworkload.name=\nworkload.mode=\nworkload.domain=\nworkload.image=\n"
              "signature.algorithm=\nsignature.key_id=\n");
}

TEST(Gate, KeyLoading) {
    const auto& k = keys();
    EXPECT_EQ(loadVerifier(k.p256).bits(), 256);
    EXPECT_EQ(loadVerifier(k.p384).bits(), 384);
    // Returns the text of the failure. A key that loads when it should not gives "no error", which
    // fails the comparison with a readable message.
    auto msg = [](const std::string& path) {
        try {
            loadVerifier(path);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(msg(k.p224), "trusted key \"" + k.p224 + "\" uses unsupported curve P-224 (need P-256 or P-384)");
    EXPECT_EQ(msg(k.rsa), "trusted key \"" + k.rsa + "\" is not an ECDSA key (only ECDSA P-256/P-384 are supported)");
    EXPECT_EQ(msg(k.notPem), "trusted key \"" + k.notPem + "\" is not valid PEM");
    // Only the start is compared; what follows is the reason the read failed.
    EXPECT_TRUE(msg("/nonexistent/key.pem").starts_with("read trusted key \"/nonexistent/key.pem\": "));
    ::unsetenv("ZARO_VERIFY_KEY");
    // A blank path with ZARO_VERIFY_KEY unset is no failure: it yields no verifier, which the gate
    // sees as no trusted key.
    EXPECT_FALSE(loadVerifierFromConfig("  "));
}

TEST(Gate, DecisionRows) {
    const auto& k = keys();
    auto v256 = loadVerifier(k.p256);
    auto v384 = loadVerifier(k.p384);
    WorkloadManifest unsigned_ = ParseManifestData("[workload]\nname = web\n");
    WorkloadManifest good = releaseManifest();
    // The payload covers the algorithm and key id but not the signature value, so storing the
    // value afterwards leaves the signed bytes unchanged.
    good.Signature.Value = sign(k.k256, digestFor(good.Signature.Algorithm, canonicalSigningPayload(good)));
    // Keeps the signature made for "web" while the name, a signed field, becomes "web2"; it can no
    // longer verify.
    WorkloadManifest edited = good;
    edited.Workload.Name = "web2";
    // Resource limits are not part of the payload, so this manifest still verifies after the
    // change. A signature vouches for the listed fields and says nothing about the rest.
    WorkloadManifest resourcesChanged = good;
    resourcesChanged.Resources.MemoryLimit = "2G";
    WorkloadManifest bare = good;
    bare.Signature.Algorithm = "ecdsa";
    // A value of spaces beside a named algorithm is judged as a failed verification with an empty
    // signature, not as an unsigned manifest.
    WorkloadManifest blank = good;
    blank.Signature.Value = "   ";

    // m and v refer to the local manifests and verifiers above, which must outlive the table. A
    // null v means that no trusted key is configured.
    struct Row {
        const char* what;
        const WorkloadManifest& m;
        const char* mode;
        const signatureVerifier* v;
        bool allowUnverified;
        bool allowed, verified, performed;
        std::string warning, reason;
    };
    const std::string noKey9 =
        "signature present but cannot be cryptographically verified: no trusted key configured (set --verify-key or "
        "ZARO_VERIFY_KEY to a trusted public key, or pass --allow-unverified to override in development)";
    // Rows with the same leading number take the same branch of the gate. Two of the rows pass
    // allowUnverified and are still refused, one unsigned and one with a bad signature: the
    // override helps only where a signature is present and no key exists to check it (row 8). In
    // mode "none" nothing is checked, so even a good signature is reported as not verified.
    const Row rows[] = {
        {"1 none", good, "none", &v256, false, true, false, false, "", ""},
        {"2 warn unsigned", unsigned_, "warn", nullptr, false, true, false, false,
         "manifest is unsigned (allowed under warn mode)", ""},
        {"3 required unsigned", unsigned_, "required", &v256, true, false, false, false, "",
         "manifest is unsigned and enforcement mode is 'required'"},
        {"4 verified", good, "required", &v256, false, true, true, true, "", ""},
        {"4 outside the payload", resourcesChanged, "warn", &v256, false, true, true, true, "", ""},
        {"5 warn failed", edited, "warn", &v256, false, true, false, true,
         "signature verification failed (allowed under warn mode): signature does not verify against trusted key " +
             k.p256,
         ""},
        {"6 required failed", edited, "required", &v256, true, false, false, true, "",
         "signature verification failed: signature does not verify against trusted key " + k.p256},
        {"6 wrong curve", good, "required", &v384, false, false, false, true, "",
         "signature verification failed: algorithm \"cosign-ecdsa-p256\" expects a P-256 key but trusted key is "
         "384-bit"},
        {"6 no curve named", bare, "required", &v256, false, false, false, true, "",
         "signature verification failed: unsupported signature algorithm \"ecdsa\" (need cosign-ecdsa-p256 or "
         "cosign-ecdsa-p384)"},
        {"6 blank value", blank, "required", &v256, false, false, false, true, "",
         "signature verification failed: signature value is empty"},
        {"7 warn no key", good, "warn", nullptr, false, true, false, false,
         "signature present but NOT cryptographically verified (no trusted key configured; set "
         "--verify-key/ZARO_VERIFY_KEY for real verification)",
         ""},
        {"8 override", good, "required", nullptr, true, true, false, false,
         "signature PRESENT but NOT cryptographically verified (no trusted key configured) — running under "
         "--allow-unverified dev override; configure --verify-key/ZARO_VERIFY_KEY for real verification",
         ""},
        {"9 no key", good, "required", nullptr, false, false, false, false, "", noKey9},
    };
    for (const auto& r : rows) {
        auto d = enforceManifestWithOptions(r.m, r.mode, r.v, r.allowUnverified);
        EXPECT_EQ(d.Allowed, r.allowed) << r.what;
        EXPECT_EQ(d.CryptoVerified, r.verified) << r.what;
        // Kept apart from CryptoVerified so that a check that ran and failed can be told from one
        // that never ran. Both have CryptoVerified false.
        EXPECT_EQ(d.VerificationPerformed, r.performed) << r.what;
        EXPECT_EQ(d.Warning, r.warning) << r.what;
        EXPECT_EQ(d.Reason, r.reason) << r.what;
        EXPECT_EQ(d.Mode, r.mode) << r.what;
    }
    // A P-384 signature pairs with SHA-384.
    WorkloadManifest m384 = releaseManifest();
    // Set before signing, because the algorithm is itself a line of the signed payload and also
    // selects the digest.
    m384.Signature.Algorithm = "cosign-ecdsa-p384";
    m384.Signature.Value = sign(k.k384, digestFor("cosign-ecdsa-p384", canonicalSigningPayload(m384)));
    EXPECT_TRUE(enforceManifestWithOptions(m384, "required", &v384, false).CryptoVerified);
}

// ---- registry ----

TEST(Registry, Transitions) {
    const time::Time t0 = time::fromUnix(1000);
    // 10.5 s after t0; the half second shows that runtime is not cut to whole seconds.
    const time::Time t1 = time::fromUnix(1010, 500000000);
    struct Case {
        std::string from, to;
        bool running;  // a run start is set
        int64_t wakes, sleeps;
        double runtime;
    };
    // Leaving running for frozen or stopped counts a sleep; entering running from frozen, stopped
    // or starting counts a wake. A toggle counts as neither, though the run time before it is
    // still added. Running to running changes no counter. Without a run start there is a sleep but
    // no time to add.
    const Case cases[] = {
        {"running", "frozen", true, 0, 1, 10.5},   {"running", "stopped", true, 0, 1, 10.5},
        {"frozen", "running", false, 1, 0, 0},     {"stopped", "running", false, 1, 0, 0},
        {"starting", "running", false, 1, 0, 0},   {"toggling", "running", false, 0, 0, 0},
        {"stopped", "frozen", false, 0, 0, 0},     {"running", "running", true, 0, 0, 0},
        {"running", "toggling", true, 0, 0, 10.5}, {"running", "stopped", false, 0, 1, 0},
    };
    for (const auto& c : cases) {
        WorkloadEntry e;
        e.State = c.from;
        // Rows without a run start leave the field at its zero time.
        if (c.running) e.lastRunStart = t0;
        applyTransition(e, c.to, t1);
        EXPECT_EQ(e.State, c.to);
        EXPECT_EQ(e.LastStateChange, t1);
        EXPECT_EQ(e.WakeCount, c.wakes) << c.from << "->" << c.to;
        EXPECT_EQ(e.SleepCount, c.sleeps) << c.from << "->" << c.to;
        EXPECT_DOUBLE_EQ(e.TotalRuntimeSeconds, c.runtime) << c.from << "->" << c.to;
    }
}

TEST(Registry, InstanceSearch) {
    // Mixes real instances with near misses: another workload whose name starts the same (web-app,
    // webb), another mode's prefix, and endings that are not plain digits.
    const std::vector<std::string> names = {"c-web-1", "c-web-3", "c-web-7", "c-web-app-9", "n-web-2",
                                            "c-web-x",  "c-web-",  "c-web-+4", "c-web-2b",   "c-webb-11"};
    // The answer is the highest number in use plus one, not the first gap: 1, 3 and 7 give 8,
    // although 2 is free. "c-web-app-9" does not count for "web", because "app-9" is not a number.
    EXPECT_EQ(nextInstanceAmong("web", "container", names), 8);
    EXPECT_EQ(nextInstanceAmong("web", "hybrid-native", names), 3);
    EXPECT_EQ(nextInstanceAmong("web-app", "container", names), 10);
    EXPECT_EQ(nextInstanceAmong("db", "container", names), 1);
    // A mode without a prefix of its own uses "x".
    EXPECT_EQ(nextInstanceAmong("web", "other", {"x-web-4"}), 5);
    EXPECT_EQ(MachineName("web", "hybrid-kvm", 2), "k-web-2");
    // Has a type but no mode, like an entry that never recorded one. The mode is then taken from
    // the type, and the machine name is built from that mode's prefix, the id and instance 1.
    WorkloadEntry vmEntry;
    vmEntry.ID = "vm1";
    vmEntry.Type = "vm";
    EXPECT_EQ(vmEntry.EffectiveMode(), "hybrid-kvm");
    EXPECT_EQ(vmEntry.BackendLabel(), "Zaro (KVM)");
    EXPECT_EQ(ResolveMachineName(vmEntry), "k-vm1-1");
}

TEST(Registry, TextHelpers) {
    EXPECT_EQ(trimOutput(" \tactive\r\n"), "active");
    // Lines are trimmed and blank ones dropped, so positions in the result do not match line
    // numbers in the input.
    EXPECT_EQ(splitLines("a\r\n\r\n b \n"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(splitFields("c-web-1 \t container  systemd-nspawn é"),
              (std::vector<std::string>{"c-web-1", "container", "systemd-nspawn", "é"}));
    // Only the first field of each line counts, so extra columns such as an address do no harm.
    EXPECT_EQ(machineNamesFromList("web container systemd-nspawn debian 12 10.0.0.2\n\nx y\n"),
              (std::vector<std::string>{"web", "x"}));
}

TEST(Registry, StateFileBytes) {
    WorkloadEntry fresh;
    fresh.ID = "web";
    fresh.Type = "container";
    fresh.Mode = "container";
    fresh.State = "stopped";
    // Fixed times, one with a fraction of a second, keep the fixture the same on every run.
    fresh.LastStateChange = fresh.CreatedAt = time::fromUnix(1765700000, 123456000);
    fresh.MachineName = "c-web-1";
    golden("state-fresh.json", encodeState({{"web", fresh}}));

    WorkloadEntry full = fresh;
    full.ID = "api";
    full.Mode = "hybrid-native";
    full.State = "running";
    full.Domain = "api.example.org";
    full.CASRefs = {"base-0123456789ab.json"};
    full.ManifestPath = "/srv/api.toml";
    full.LastStateChange = time::fromUnix(1765700100, 500000000);
    full.TotalRuntimeSeconds = 12.25;
    full.WakeCount = 2;
    full.SleepCount = 1;
    full.Kernel = KernelInfo{"6.1", "/boot/vmlinuz", {"virtio"}, ""};
    full.Isolation = IsolationInfo{"webserver", "", {"NET_BIND_SERVICE"}};
    full.Resources = ResourceInfo{"1G", 200, "", 0, 512};
    full.MachineName = "n-api-1";
    std::string bytes = encodeState({{"web", fresh}, {"api", full}});
    golden("state-full.json", bytes);

    // What is written reads back the same, and the run start follows the last change.
    auto back = decodeState(bytes);
    EXPECT_EQ(encodeState(back), bytes);
    // The run start is rebuilt on loading and not read from a field of its own. A running entry
    // gets the time of its last change, a stopped one the zero time.
    EXPECT_EQ(back["api"].lastRunStart, full.LastStateChange);
    EXPECT_TRUE(back["web"].lastRunStart.isZero());
}

TEST(Registry, LoadingRules) {
    EXPECT_TRUE(decodeState("{}").empty());
    EXPECT_TRUE(decodeState("{\"workloads\": null}").empty());
    // An entry that is null is dropped and an unknown top-level key is skipped; neither is an
    // error.
    EXPECT_TRUE(decodeState("{\"workloads\": {\"a\": null}, \"other\": 1}").empty());
    // Unknown members inside an entry are skipped too, and a missing creation time reads as the
    // zero time.
    auto m = decodeState("{\"workloads\": {\"a\": {\"id\": \"a\", \"type\": \"vm\", \"future\": true}}}");
    EXPECT_EQ(m["a"].EffectiveMode(), "hybrid-kvm");
    EXPECT_TRUE(m["a"].CreatedAt.isZero());
    // Empty text, text cut short, a wrong container and a wrong member type must all arrive as
    // Error with the same prefix, whatever the parser underneath reports. Note that an empty file
    // is an error, while a missing one loads as an empty store.
    for (const char* bad : {"", "[", "{\"workloads\": []}", "{\"workloads\": {\"a\": {\"wake_count\": \"x\"}}}"}) {
        try {
            decodeState(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("failed to parse workload state: ")) << e.what();
        }
    }
}

class StoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("zaro-wl-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // "sub" is not created here, so the first save has to make the directory itself.
        setStateFilePath((dir_ / "sub" / "workload-state.json").string());
    }
    void TearDown() override {
        // The path is global to the process; without this, later tests would go on using a
        // directory that is about to be removed.
        setStateFilePath("/var/lib/zaro/workload-state.json");
        fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_F(StoreFile, ChangesOfTwoStoresMeet) {
    auto a = loadWorkloadStore();  // no file: empty
    EXPECT_TRUE(a.Workloads.empty());
    // Loaded before a saves, so b's memory never contains x. This sets up the case of two
    // processes working on the same file.
    auto b = loadWorkloadStore();
    WorkloadEntry x;
    x.ID = "x";
    x.Type = "container";
    x.State = "stopped";
    // put changes only the store in memory; the file follows with save.
    a.put(x);
    a.save();
    x.ID = "y";
    b.put(x);
    b.save();  // b never saw x, and keeps it
    auto c = loadWorkloadStore();
    EXPECT_TRUE(c.get("x"));
    EXPECT_TRUE(c.get("y"));
    // An id already in the store cannot be registered a second time.
    EXPECT_THROW(c.registerWorkloadWithMode("x", "container", ""), Error);
    // No save follows this or the transition below, yet d sees both: these calls write the file
    // themselves.
    c.remove("x");
    c.transitionState("y", "running");
    auto d = loadWorkloadStore();
    EXPECT_FALSE(d.get("x"));
    EXPECT_EQ(d.get("y")->State, "running");
    EXPECT_EQ(d.get("y")->WakeCount, 1);
    try {
        d.transitionState("nope", "running");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "workload \"nope\" not found in state store");
    }
}

TEST_F(StoreFile, NamesSystemdRefusesAsMachinesAreNeverRegistered) {
    // "c-" and "-1" add 4 characters, so 60 is the longest name that fits in 64. The 63-character
    // name would come to 67. The other refused names fail on an underscore and on a label that
    // begins with a hyphen.
    const std::string longest(60, 'a');  // c-<60>-1: 64 bytes, the most systemd takes
    for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
             {"my_app", false}, {std::string(63, 'a'), false}, {"a.-b", false}, {longest, true}, {"my-app.v2", true}}) {
        SCOPED_TRACE(name);
        auto s = loadWorkloadStore();
        if (ok) {
            s.registerWorkloadWithMode(name, "container", "");
            // Read from the file again, to see what was stored and not what this store holds in
            // memory.
            EXPECT_TRUE(loadWorkloadStore().get(name));
        } else {
            try {
                s.registerWorkloadWithMode(name, "container", "");
                ADD_FAILURE();
            } catch (const Error& e) {
                EXPECT_THAT(e.what(), ::testing::HasSubstr("cannot run under the machine name \"c-" + name + "-1\""));
            }
            // The refusal must come before anything is written, or an entry that can never start
            // would be left behind.
            EXPECT_FALSE(loadWorkloadStore().get(name));
        }
    }
}

TEST_F(StoreFile, ToggleAndRollback) {
    auto s = loadWorkloadStore();
    // Built by hand rather than registered, so that the toggle starts from a running entry with a
    // known machine name.
    WorkloadEntry e;
    e.ID = "web";
    e.Type = "container";
    e.Mode = "container";
    e.State = "running";
    e.MachineName = "c-web-1";
    e.lastRunStart = time::fromUnix(1);
    s.put(e);
    s.save();
    s.transitionToggle("web", "hybrid-kvm");
    EXPECT_EQ(s.get("web")->State, "toggling");
    // A second toggle is refused while one is in progress; it would overwrite the previous mode
    // that a rollback depends on.
    EXPECT_THROW(s.transitionToggle("web", "container"), Error);
    // edit gives access to the stored entry itself, so the new machine name is kept when
    // completeToggle goes on with it.
    s.edit("web")->MachineName = "k-web-1";
    s.completeToggle("web", "hybrid-kvm", "running");
    // The type stays container after the move to hybrid-kvm; the mode, not the type, tells how the
    // workload now runs.
    EXPECT_EQ(s.get("web")->Type, "container");
    EXPECT_EQ(s.get("web")->ToggleCount, 1);
    // Starts a toggle back to container and abandons it. The rollback restores the mode but sets
    // the state to stopped, not to the running it had before.
    s.transitionToggle("web", "container");
    s.rollbackToggle("web");
    // A fresh load shows that the rollback reached the file.
    auto r = loadWorkloadStore();
    EXPECT_EQ(r.get("web")->Mode, "hybrid-kvm");
    EXPECT_EQ(r.get("web")->MachineName, "k-web-1");
    EXPECT_EQ(r.get("web")->State, "stopped");
    EXPECT_TRUE(r.get("web")->PreviousMode.empty());
}

// ---- probes and views ----

TEST(LiveProbes, Formatters) {
    // Below 1 GiB the value is cut to whole MiB, so 1048575, one byte short of 1 MiB, shows "0M".
    // From 1 GiB on it has one decimal: 1610612736 / 1073741824 gives "1.5G".
    const std::pair<int64_t, std::string> mem[] = {
        {0, "0M"}, {-1, "0M"}, {1048575, "0M"}, {1073741823, "1023M"}, {1073741824, "1.0G"}, {1610612736, "1.5G"}};
    for (const auto& [n, want] : mem) EXPECT_EQ(formatMemory(n), want) << n;
    // Digits are collected across the space, giving 1234 and not 12. Text without digits, such as
    // "max", reads as 0.
    EXPECT_EQ(parseBytes("12 34\n"), 1234);
    EXPECT_EQ(parseBytes("max"), 0);
    EXPECT_EQ(firstIPv4Like("fe80::1 10.0.0.2 10.0.0.3"), "10.0.0.2");
    EXPECT_EQ(firstIPv4Like("fe80::1"), "");
}

TEST(LiveProbes, MachineTimestampsUnderSetZone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv may invalidate old; after that, old only serves to tell whether TZ had
    // been set.
    std::string saved = old ? old : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    const time::Time noonUTC = time::fromUnix(1709640000);  // 2024-03-05 12:00:00 UTC
    // EST is five hours behind UTC, so 07:00 EST is noon UTC. A missing zone is read as UTC, and
    // so is an abbreviation the local zone does not use, such as JST. Unlike
    // parseSystemdTimestamp, this parser also accepts a missing weekday or zone.
    const std::pair<const char*, std::optional<time::Time>> cases[] = {
        {"Tue 2024-03-05 12:00:00 UTC", noonUTC},
        {"Tue 2024-03-05 07:00:00 EST", noonUTC},
        {"2024-03-05 07:00:00 EST", noonUTC},
        {"Tue 2024-03-05 12:00:00", noonUTC},
        {"Tue 2024-03-05 12:00:00 JST", noonUTC},
        {"2024-03-05T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) {
        auto got = parseMachineTimestamp(in);
        ASSERT_EQ(got.has_value(), want.has_value()) << in;
        if (want) {
            EXPECT_EQ(*got, *want) << in;
        }
    }
    if (old) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// ---- units ----

TEST(Units, HybridAndVM) {
    WorkloadEntry plain;
    plain.ID = "api";
    plain.Mode = "hybrid-native";
    golden("hybrid-plain.service", hybridUnitText(plain, "n-api-1"));
    // Copied from plain, so the two fixtures should differ only by what isolation and resources
    // add.
    WorkloadEntry limited = plain;
    limited.Isolation = IsolationInfo{"webserver", "", {}};
    limited.Resources = ResourceInfo{"1G", 200, "", 0, 512};
    golden("hybrid-limits.service", hybridUnitText(limited, "n-api-1"));
    WorkloadEntry zero = plain;
    // A zero or negative value is not written into the unit as a limit: with pids_max at -3,
    // TasksMax falls back to 4096.
    zero.Resources = ResourceInfo{"", 0, "", 0, -3};
    EXPECT_TRUE(hybridUnitText(zero, "n-api-1").ends_with("TasksMax=4096\n\n[Install]\nWantedBy=machines.target\n"));

    WorkloadEntry kvm;
    kvm.ID = "vm1";
    kvm.Mode = "hybrid-kvm";
    golden("vm.service", kvmUnitText(kvm));

    // Values that would leave their word of the unit are refused.
    WorkloadEntry hostile = kvm;
    // A space would end the path and turn the rest into another argument of the command line.
    hostile.Kernel = KernelInfo{"", "/boot/vmlinuz --debug-shell", {}, ""};
    EXPECT_THROW(kvmUnitText(hostile), Error);
    // A line break is worse: the rest would become a directive of its own, here a command run
    // before the start.
    hostile.Kernel->Path = "/boot/x\nExecStartPre=/bin/sh";
    EXPECT_THROW(kvmUnitText(hostile), Error);
    WorkloadEntry badProfile = plain;
    badProfile.Isolation = IsolationInfo{"a b", "", {}};
    EXPECT_THROW(hybridUnitText(badProfile, "n-api-1"), Error);
    // The machine name is checked like the values from the entry, since it is written into the
    // unit too.
    EXPECT_THROW(hybridUnitText(plain, "../x"), Error);
    // systemd expands % specifiers and $ variables in command lines; doubling each character keeps
    // it literal.
    EXPECT_EQ(unitfile::execLiteral("a%b$c"), "a%%b$$c");
}

TEST(Units, RootfsPlaces) {
    // The directory depends on the mode, so a workload that changes its mode may also change its
    // root. An unknown mode gives an empty string, which callers must test before joining it to
    // another path.
    EXPECT_EQ(getWorkloadRootfsForMode("api", "hybrid-native"), "/var/lib/zaro/hybrid/api/rootfs");
    EXPECT_EQ(getWorkloadRootfsForMode("vm1", "hybrid-emulated"), "/var/lib/zaro/vms/vm1");
    EXPECT_EQ(getWorkloadRootfsForMode("vm1", "other"), "");
}

}  // namespace
}  // namespace zaro::workload
