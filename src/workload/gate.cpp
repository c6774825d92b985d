/*
 * Decides whether a manifest may become a workload, from its signature, the trusted key and the
 * enforcement mode. verifyBeforeRunWithKey picks one of the modes "none", "warn" or "required"
 * from the options, the environment and the manifest's channel, then loads the key if one is
 * configured. enforceManifestWithOptions combines these into a decision, which is either reported
 * and let through or thrown as an error. The signature covers a fixed text built from selected
 * manifest fields, hashed with the algorithm the manifest names. Settings are read from the
 * environment at each call and no state is kept between calls.
 */
#include "workload/gate.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/terminal.h"
#include "base/text.h"

namespace zaro::workload {

Value decisionValue(const verifyDecision& d) {
    Value v = Value::object();
    v.set("Allowed", d.Allowed);
    v.set("Mode", d.Mode);
    v.set("Channel", d.Channel);
    v.set("Signed", d.Signed);
    v.set("CryptoVerified", d.CryptoVerified);
    v.set("VerificationPerformed", d.VerificationPerformed);
    v.set("Warning", d.Warning);
    v.set("Reason", d.Reason);
    return v;
}

namespace {

// An unset variable and an empty one look the same to callers, which is why they test for blank
// text.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Makes option and environment words comparable: " Warn " becomes "warn".
std::string norm(const std::string& s) { return text::toLower(text::trimSpace(s)); }

}  // namespace

bool requireEnforcedFromEnv() {
    // Only these words switch enforcement on; other text counts as not set and leaves the choice
    // to the remaining settings.
    std::string v = norm(env("ZARO_REQUIRE_ENFORCED_CHANNEL"));
    return v == "1" || v == "yes" || v == "true" || v == "require" || v == "required";
}

// Maps the accepted words to the three internal modes. No value means that the text was blank, so
// the caller can apply its own default.
std::optional<std::string> modeForWord(const std::string& word) {
    std::string w = norm(word);
    if (w.empty()) return std::nullopt;
    for (const char* x : {"off", "none", "disabled"})
        if (w == x) return "none";
    for (const char* x : {"dev", "development", "devnode", "warn", "audit", "observe", "complain", "permissive"})
        if (w == x) return "warn";
    // A word not listed above gives the strictest mode, so a typo such as "wran" leads to
    // "required" and not to a weaker check.
    return "required";
}

// Tells known words from those modeForWord merely falls back on: "strict" and "wran" both give
// "required" there, but only "strict" is recognized here. Blank text counts as recognized because
// it means no choice was made.
bool isRecognizedMode(const std::string& t) {
    std::string w = norm(t);
    if (w.empty()) return true;
    // Holds the words of both lists in modeForWord plus those meaning enforcement; a word added
    // there must be added here as well.
    for (const char* x : {"off", "none", "disabled", "dev", "development", "devnode", "warn", "audit", "observe",
                          "complain", "permissive", "enforce", "enforcing", "required", "strict", "prod", "production"})
        if (w == x) return true;
    return false;
}

// The first non-blank source wins, unless enforcement is demanded outright. With modeText blank,
// ZARO_SIGNATURE_MODE=audit and ZARO_MODE=prod the result is "warn"; with all three blank it is
// "required".
std::string resolveEnforcementMode(bool requireEnforced, const std::string& modeText) {
    if (requireEnforced || requireEnforcedFromEnv()) return "required";
    std::string word = modeText;
    if (norm(word).empty()) word = env("ZARO_SIGNATURE_MODE");
    if (norm(word).empty()) word = env("ZARO_MODE");
    return modeForWord(word).value_or("required");
}

std::string resolveCreateEnforcementMode(const WorkloadManifest& m, bool requireEnforced,
                                         const std::string& enforcementText) {
    if (requireEnforced || requireEnforcedFromEnv() || !text::trimSpace(enforcementText).empty() ||
        !text::trimSpace(env("ZARO_MODE")).empty()) {
        return resolveEnforcementMode(requireEnforced, enforcementText);
    }
    // With none of the settings tested above, the manifest decides: a release must pass, while
    // others get by with a warning.
    return m.IsRelease() ? "required" : "warn";
}

// Gives the wording shown to users. modeForWord maps each of these words back to the mode it came
// from, so a displayed value can be entered again.
std::string displayMode(const std::string& mode) {
    if (mode == "none") return "off";
    if (mode == "required") return "enforce";
    return mode;
}

// ---- the trusted key ----


int signatureVerifier::bits() const { return EVP_PKEY_get_bits(static_cast<EVP_PKEY*>(pub_.get())); }

namespace {

// The bytes of the first PEM block, whatever its label; none without one.
std::optional<std::string> firstPEMBlock(const std::string& data) {
    // The marker is 11 characters long, so the label starts at begin + 11. For "-----BEGIN PUBLIC
    // KEY-----" at offset 0, labelEnd is 21 and the label is the 10 characters "PUBLIC KEY".
    auto begin = data.find("-----BEGIN ");
    if (begin == std::string::npos) return std::nullopt;
    auto labelEnd = data.find("-----", begin + 11);
    if (labelEnd == std::string::npos) return std::nullopt;
    std::string label = data.substr(begin + 11, labelEnd - begin - 11);
    // A line break in the label means the closing dashes were found on a later line, so the BEGIN
    // line was malformed.
    if (label.find('\n') != std::string::npos) return std::nullopt;
    auto bodyStart = data.find('\n', labelEnd);
    if (bodyStart == std::string::npos) return std::nullopt;
    // The END line must repeat the BEGIN label; a block closed under another label is not
    // accepted.
    auto end = data.find("-----END " + label + "-----", bodyStart);
    if (end == std::string::npos) return std::nullopt;
    std::string b64;
    // The slice starts at the line break after the BEGIN line; that one and those between the
    // base64 lines are dropped, leaving one unbroken string to decode.
    for (char c : data.substr(bodyStart, end - bodyStart))
        if (!text::trimSpace(std::string(1, c)).empty()) b64 += c;
    return crypto::tryBase64Decode(b64);
}

// Translates OpenSSL's group names into the NIST names used in checks and messages. Other names
// pass through unchanged, and an empty string means the group could not be read; loadVerifier
// rejects both.
std::string curveName(EVP_PKEY* k) {
    char name[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(k, name, sizeof name, &len) != 1) return "";
    std::string n(name, len);
    if (n == "prime256v1") return "P-256";
    if (n == "secp384r1") return "P-384";
    if (n == "secp224r1") return "P-224";
    if (n == "secp521r1") return "P-521";
    return n;
}

}  // namespace

// Throws for a key that cannot be read, parsed or used, so a returned verifier holds an EC key on
// P-256 or P-384.
signatureVerifier loadVerifier(const std::string& path) {
    std::string data = withContext([&] { return fmt::format("read trusted key {}", text::quote(path)); }, [&] {
        return fs::readFileCapped(path, fs::kMaxConfigFile);
    });
    auto der = firstPEMBlock(data);
    if (!der) throw Error(fmt::format("trusted key {} is not valid PEM", text::quote(path)));
    // d2i_PUBKEY moves the pointer it is given, so it gets a separate variable; der must stay
    // alive until the call returns. The PEM label was not checked, so it is this parse that
    // rejects a block holding something other than a public key.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
    if (!key) throw Error(fmt::format("parse trusted key {}: malformed public key", text::quote(path)));
    signatureVerifier v;
    // Ownership passes to the shared pointer before the checks below, so their throws release the
    // key. Copies of the verifier share one key, freed with the last of them.
    v.pub_ = std::shared_ptr<void>(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    v.source_ = path;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) {
        throw Error(fmt::format("trusted key {} is not an ECDSA key (only ECDSA P-256/P-384 are supported)",
                                text::quote(path)));
    }
    std::string curve = curveName(key);
    // Two steps give two messages: secp521r1 is known as P-521, passes here, and is refused below
    // by name, while a curve outside these four is refused here without naming it.
    if (curve != "P-256" && curve != "P-384" && curve != "P-224" && curve != "P-521") {
        throw Error(fmt::format("parse trusted key {}: unsupported elliptic curve", text::quote(path)));
    }
    if (curve != "P-256" && curve != "P-384") {
        throw Error(fmt::format("trusted key {} uses unsupported curve {} (need P-256 or P-384)", text::quote(path),
                                curve));
    }
    return v;
}

// The explicit path goes before ZARO_VERIFY_KEY. No value means that no key is configured, which
// the gate treats differently from a configured key that fails to load: that one throws.
std::optional<signatureVerifier> loadVerifierFromConfig(const std::string& keyPath) {
    std::string path = text::trimSpace(keyPath);
    if (path.empty()) path = text::trimSpace(env("ZARO_VERIFY_KEY"));
    if (path.empty()) return std::nullopt;
    return loadVerifier(path);
}

// ---- signatures ----

std::string canonicalSigningPayload(const WorkloadManifest& m) {
    // Signer and verifier must produce exactly these bytes: changing the order, a label, a line
    // break or the version line invalidates existing signatures. The algorithm and key id are
    // included, so they cannot be altered after signing either.
    return "zaro-manifest-v2\n"
           "channel=" + m.EffectiveChannel() + "\n"
           "workload.name=" + m.Workload.Name + "\n"
           "workload.mode=" + m.Workload.Mode + "\n"
           "workload.domain=" + m.Workload.Domain + "\n"
           "workload.image=" + m.Workload.Image + "\n"
           "signature.algorithm=" + m.Signature.Algorithm + "\n"
           "signature.key_id=" + m.Signature.KeyID + "\n";
}

namespace {

// Recognizes the family from either the curve or the hash in the name, so "cosign-ecdsa-p384" and
// a name containing "sha384" both match.
bool p384Like(const std::string& algorithm) {
    std::string a = norm(algorithm);
    return text::endsWith(a, "p384") || text::endsWith(a, "p-384") || text::contains(a, "sha384");
}
bool p256Like(const std::string& algorithm) {
    std::string a = norm(algorithm);
    return text::endsWith(a, "p256") || text::endsWith(a, "p-256") || text::contains(a, "sha256");
}

}  // namespace

// Ties the named algorithm to the size of the trusted key. A name that matches both families, such
// as "sha384-p256", fails for every key, since the size cannot be 384 and 256 at once. A name that
// matches neither passes here and is refused by digestFor.
void curveMatchesAlgorithm(int keyBits, const std::string& algorithm) {
    if (p384Like(algorithm) && keyBits != 384) {
        throw Error(fmt::format("algorithm {} expects a P-384 key but trusted key is {}-bit", text::quote(algorithm),
                                keyBits));
    }
    if (p256Like(algorithm) && keyBits != 256) {
        throw Error(fmt::format("algorithm {} expects a P-256 key but trusted key is {}-bit", text::quote(algorithm),
                                keyBits));
    }
}

// Hashes the payload with SHA-384 or SHA-256 according to the algorithm name, and throws for other
// names instead of choosing a default.
std::string digestFor(const std::string& algorithm, const std::string& payload) {
    crypto::Algo algo;
    if (p384Like(algorithm)) {
        algo = crypto::Algo::Sha384;
    } else if (p256Like(algorithm)) {
        algo = crypto::Algo::Sha256;
    } else {
        throw Error(fmt::format("unsupported signature algorithm {} (need cosign-ecdsa-p256 or cosign-ecdsa-p384)",
                                text::quote(algorithm)));
    }
    crypto::Hasher h(algo);
    h.update(payload);
    return h.finishBytes();
}

void signatureVerifier::Verify(const WorkloadManifest& m) const {
    // Done first so that a key of the wrong size is reported as such and not as a signature that
    // fails to verify.
    curveMatchesAlgorithm(bits(), m.Signature.Algorithm);
    std::string sig = withContext("signature value is not valid base64", [&] {
        return crypto::base64Decode(text::trimSpace(m.Signature.Value));
    });
    if (sig.empty()) throw Error("signature value is empty");
    std::string digest = digestFor(m.Signature.Algorithm, canonicalSigningPayload(m));
    // This interface verifies a digest, not a message, which is why the payload was hashed
    // beforehand.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(pub_.get()), nullptr);
    // Only a return of 1 means success; OpenSSL uses 0 and negative values for a mismatch or an
    // error, so testing for non-zero would accept errors. A failed allocation ends the chain
    // before the context is used.
    bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
              EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                              reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    // Reached on success and failure alike, as the throw comes afterwards; freeing a null context
    // does nothing.
    EVP_PKEY_CTX_free(ctx);
    if (!ok) throw Error("signature does not verify against trusted key " + source_);
}

// Returns a decision and does not throw on refusal: Reason explains a refusal, Warning an approval
// with reservations. CryptoVerified is set only after Verify has succeeded.
verifyDecision enforceManifestWithOptions(const WorkloadManifest& m, const std::string& mode,
                                          const signatureVerifier* verifier, bool allowUnverified) {
    verifyDecision d;
    d.Mode = mode;
    d.Channel = m.EffectiveChannel();
    d.Signed = m.Signature.IsSigned();
    // Returns before the verifier is looked at, so mode "none" never checks a signature, even with
    // a key configured.
    if (mode == "none") {
        d.Allowed = true;
        return d;
    }
    const bool warn = mode == "warn";
    // allowUnverified has no say here: an unsigned manifest is refused under "required" even with
    // that override.
    if (!d.Signed) {
        if (warn) {
            d.Allowed = true;
            d.Warning = "manifest is unsigned (allowed under warn mode)";
        } else {
            d.Reason = "manifest is unsigned and enforcement mode is 'required'";
        }
        return d;
    }
    if (verifier) {
        // Set before the attempt, so a failed check can be told apart from one that was never
        // made.
        d.VerificationPerformed = true;
        try {
            verifier->Verify(m);
            d.Allowed = true;
            d.CryptoVerified = true;
        } catch (const std::exception& e) {
            if (warn) {
                d.Allowed = true;
                d.Warning = fmt::format("signature verification failed (allowed under warn mode): {}", e.what());
            } else {
                d.Reason = fmt::format("signature verification failed: {}", e.what());
            }
        }
        return d;
    }
    // From here on the manifest is signed but there is no key to check it with. This is the only
    // case in which allowUnverified changes the outcome, and only under "required".
    if (warn) {
        d.Allowed = true;
        d.Warning = "signature present but NOT cryptographically verified (no trusted key configured; set "
                    "--verify-key/ZARO_VERIFY_KEY for real verification)";
    } else if (allowUnverified) {
        d.Allowed = true;
        d.Warning = "signature PRESENT but NOT cryptographically verified (no trusted key configured) — running "
                    "under --allow-unverified dev override; configure --verify-key/ZARO_VERIFY_KEY for real "
                    "verification";
    } else {
        d.Reason = "signature present but cannot be cryptographically verified: no trusted key configured (set "
                   "--verify-key or ZARO_VERIFY_KEY to a trusted public key, or pass --allow-unverified to override "
                   "in development)";
    }
    return d;
}

void verifyBeforeRunWithKey(const WorkloadManifest& m, bool requireEnforced, const std::string& enforcementText,
                            const std::string& verifyKeyPath, bool allowUnverified, const Paint& paint) {
    std::string mode = resolveCreateEnforcementMode(m, requireEnforced, enforcementText);
    // The key is loaded whatever the mode, so a configured but unusable key stops the creation
    // even under "none" or "warn" and is not taken for a missing one.
    std::optional<signatureVerifier> verifier = withContext("verify-before-run: trusted key configured but unusable",
                                                            [&] { return loadVerifierFromConfig(verifyKeyPath); });
    // The pointer refers into the local optional, which outlives the call; null stands for no
    // configured key.
    verifyDecision d = enforceManifestWithOptions(m, mode, verifier ? &*verifier : nullptr, allowUnverified);
    if (d.Allowed) {
        if (!d.Warning.empty()) terminal::err() << paint.yellow("⚠") << " verify-before-run: " << d.Warning << "\n";
        if (d.CryptoVerified)
            terminal::err() << paint.green("✓") << " verify-before-run: signature cryptographically verified.\n";
        return;
    }
    // A refusal leaves as an exception, so callers must run the gate before they write anything;
    // workloadCreateRun calls it ahead of registration.
    throw Error(fmt::format("verify-before-run rejected workload {}: {} (mode={}, channel={})",
                            text::quote(m.Workload.Name), d.Reason, d.Mode, d.Channel));
}

}  // namespace zaro::workload
