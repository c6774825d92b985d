/*
 * Registers the verify command and runs it: a manifest is parsed, validated and put before the
 * signature gate, whose decision is printed as text or as JSON. Validation errors, unknown mode
 * texts and a key that fails to load end the run by exception before the gate is asked. Flags are
 * defined at registration and read back by name at run time, so the names used in the two
 * functions must agree. A rejected manifest ends in an exception in both output forms, so the
 * refusal reaches the caller as well as the screen.
 */
#include <cstdlib>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "cli/globals.h"
#include "cli/output.h"
#include "cmd/groups.h"
#include "workload/gate.h"
#include "workload/manifest.h"

namespace zaro::cmd {

namespace wl = zaro::workload;

namespace {

void workloadVerifyRun(cli::Context& ctx) {
    // The command is registered with exactArgs(1), so the first argument can be read without a
    // check.
    const std::string& path = ctx.args[0];
    wl::WorkloadManifest m = withContext("failed to parse manifest", [&] { return wl::ParseManifest(path); });
    auto& out = cli::out();
    auto errs = wl::ValidateManifest(m);
    // The findings are listed together, so one run shows them in full. With two of them the
    // command ends in "2 validation error(s)"; the flush puts the list out before that error.
    if (!errs.empty()) {
        out << cli::Red("✗") << " Manifest validation failed:\n";
        for (const auto& e : errs) out << "  • " << e << "\n";
        out.flush();
        throw Error(fmt::format("{} validation error(s)", errs.size()));
    }
    // --signature-mode and --mode write one value; the later on the line wins.
    std::string modeText = ctx.str("signature-mode");
    if (!wl::isRecognizedMode(modeText))
        throw Error(fmt::format("unknown --signature-mode {} (expected off|warn|enforce)", text::quote(modeText)));
    const char* envMode = std::getenv("ZARO_SIGNATURE_MODE");
    // The variable is checked even when the flag is given, so a bad value in the environment stops
    // the command whichever of the two decides the mode. Unset and empty both count as not given.
    if (envMode && *envMode && !wl::isRecognizedMode(envMode))
        throw Error(fmt::format("unknown ZARO_SIGNATURE_MODE {} (expected off|warn|enforce)", text::quote(envMode)));
    std::string mode = wl::resolveEnforcementMode(ctx.boolean("require-enforced"), modeText);
    // An exception from the load ends the command here, so a failed load is not treated as having
    // no key. No verifier at all is a normal case: the gate then gets a null pointer.
    std::optional<wl::signatureVerifier> verifier = withContext("trusted key configured but unusable", [&] {
        return wl::loadVerifierFromConfig(ctx.str("verify-key"));
    });
    wl::verifyDecision d =
        wl::enforceManifestWithOptions(m, mode, verifier ? &*verifier : nullptr, ctx.boolean("allow-unverified"));
    if (cli::globals().outputFormat == "json") {
        cli::PrintJSON(wl::decisionValue(d));
        // The decision is printed either way; the exit status still says whether it may run.
        if (!d.Allowed) throw SilentError();
        return;
    }
    out << "Manifest:    " << path << "\n";
    out << "Channel:     " << d.Channel << "\n";
    out << "Signed:      " << (d.Signed ? "true" : "false") << "\n";
    if (d.Signed) {
        out << "Algorithm:   " << m.Signature.Algorithm << "\n";
        if (!m.Signature.KeyID.empty()) out << "Key ID:      " << m.Signature.KeyID << "\n";
    }
    out << "Mode:        " << wl::displayMode(d.Mode) << "\n";
    // The order of the tests matters. Success and unsigned are ruled out first, so
    // VerificationPerformed then stands for a check that failed. A signed manifest without a key
    // has both CryptoVerified and VerificationPerformed false and reaches the last branch.
    if (d.CryptoVerified) {
        out << "Verification: cryptographic (signature verified against trusted key)\n";
    } else if (!d.Signed) {
        out << "Verification: maturity/presence check only (manifest unsigned)\n";
    } else if (d.VerificationPerformed) {
        out << "Verification: cryptographic — FAILED\n";
    } else {
        out << "Verification: presence check only — cryptographic verification NOT performed (no trusted key "
               "configured)\n";
    }
    out << "\n";
    // The details above are printed for a rejected manifest too; the reason follows them and is
    // flushed before the exception leaves.
    if (!d.Allowed) {
        out << cli::Red("✗") << " REJECTED — " << d.Reason << "\n";
        out.flush();
        throw Error("manifest rejected by verify-before-run gate");
    }
    // The manifest may run from here on. The branches tell a proven signature from a pass with a
    // warning and from a pass without one, so an unproven manifest is not shown in green.
    if (d.CryptoVerified) {
        out << cli::Green("✓") << " VERIFIED — signature cryptographically verified against the trusted key.\n";
    } else if (!d.Warning.empty()) {
        out << cli::Yellow("⚠") << " ALLOWED (NOT verified): " << d.Warning << "\n";
    } else {
        out << cli::Yellow("⚠")
            << " ALLOWED — manifest clears the maturity/presence gate (NOTE: signature cryptography was not "
               "performed; configure --verify-key/ZARO_VERIFY_KEY to cryptographically verify).\n";
    }
}

}  // namespace

void addVerifyCommands(cli::Command& root) {
    auto& v = root.add({
        .use = "verify <manifest.toml>",
        .shortText = "Verify a workload manifest's signature and maturity (verify-before-run gate)",
        .longText = "Run the verify-before-run integrity gate against a workload manifest.\n"
                    "\n"
                    "The gate resolves a signature-verification mode and decides whether the manifest\n"
                    "may run based on its maturity channel and signature:\n"
                    "\n"
                    "  - off      — skip signature-trust enforcement.\n"
                    "  - warn     — verify, but on a failure LOG a warning and ALLOW (preview\n"
                    "               enforcement before turning it on).\n"
                    "  - enforce  — fail-closed (the default): an unsigned/invalid manifest is\n"
                    "               REJECTED. A \"release\"-channel manifest MUST be signed.\n"
                    "\n"
                    "Mode comes from --signature-mode, then ZARO_SIGNATURE_MODE, then legacy\n"
                    "ZARO_MODE (aliases: none=off, required=enforce; dev/development map to warn).\n"
                    "--require-enforced (or ZARO_REQUIRE_ENFORCED_CHANNEL=1) pins the mode to enforce\n"
                    "regardless (the maturity axis tightens, never relaxes).",
        .example = "  zaro verify app.toml\n"
                   "  zaro verify app.toml --require-enforced\n"
                   "  zaro verify app.toml --signature-mode warn\n"
                   "  ZARO_SIGNATURE_MODE=warn zaro verify app.toml",
        .args = cli::exactArgs(1),
        .run = workloadVerifyRun,
    });
    auto& f = v.flags();
    f.Bool("require-enforced", 0, false,
           "Pin enforcement to 'required' regardless of ZARO_MODE (maturity axis tightens, never relaxes)");
    auto& sig = f.String("signature-mode", 0, "",
                         "Signature-verification mode: off|warn|enforce (warn = verify + log, but ALLOW). Also read "
                         "from ZARO_SIGNATURE_MODE; overrides legacy ZARO_MODE. Default: enforce.");
    // The run function does not read this flag by its own name. Its text arrives through
    // signature-mode, so a bad --mode value is reported as an unknown --signature-mode.
    auto& alias = f.String("mode", 0, "", "Alias for --signature-mode (also accepts none|required)");
    // Both flags hold one value: whichever is parsed later sets it.
    cli::Flag* sigp = &sig;
    // With "--mode none --signature-mode warn" the value ends as warn; in the other order it ends
    // as none. The pointer is used while the command line is parsed, long after this function has
    // returned, so the flag must keep its address when more flags are added below.
    alias.onSet = [sigp](const cli::Flag& a) {
        sigp->str = a.str;
        sigp->changed = true;
    };
    f.String("verify-key", 0, "",
             "Path to a trusted ECDSA P-256/P-384 public key (PEM) for REAL cryptographic signature verification "
             "(default: ZARO_VERIFY_KEY)");
    f.Bool("allow-unverified", 0, false,
           "DEV ONLY: allow a signed-but-cryptographically-unverified manifest to pass (logs a loud warning; never "
           "use in production)");
}

}  // namespace zaro::cmd
