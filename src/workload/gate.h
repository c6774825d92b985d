#pragma once
// The verify-before-run gate: judges a manifest's maturity channel and
// signature under an enforcement mode ("required", "warn", "none") and, with
// a trusted ECDSA P-256/P-384 public key, verifies the signature.
#include <memory>
#include <optional>
#include <string>

#include "base/value.h"
#include "workload/manifest.h"

namespace zaro::workload {

struct verifyDecision {
    bool Allowed = false;
    std::string Mode;
    std::string Channel;
    bool Signed = false;
    bool CryptoVerified = false;
    bool VerificationPerformed = false;
    std::string Warning;
    std::string Reason;
};
Value decisionValue(const verifyDecision& d);

class signatureVerifier {
public:
    // Throws the error of the failed step.
    void Verify(const WorkloadManifest& m) const;
    const std::string& source() const { return source_; }
    int bits() const;

private:
    friend signatureVerifier loadVerifier(const std::string& path);
    signatureVerifier() = default;
    std::shared_ptr<void> pub_;  // EVP_PKEY
    std::string source_;
};

bool requireEnforcedFromEnv();
bool isRecognizedMode(const std::string& text);
// The mode a word gives; none for an empty word, "required" for an unknown one.
std::optional<std::string> modeForWord(const std::string& word);
std::string resolveEnforcementMode(bool requireEnforced, const std::string& modeText);
std::string resolveCreateEnforcementMode(const WorkloadManifest& m, bool requireEnforced,
                                         const std::string& enforcementText);
std::string displayMode(const std::string& mode);

signatureVerifier loadVerifier(const std::string& path);
std::optional<signatureVerifier> loadVerifierFromConfig(const std::string& keyPath);

std::string canonicalSigningPayload(const WorkloadManifest& m);
// Throws when the key's size does not fit the algorithm.
void curveMatchesAlgorithm(int keyBits, const std::string& algorithm);
std::string digestFor(const std::string& algorithm, const std::string& payload);

verifyDecision enforceManifestWithOptions(const WorkloadManifest& m, const std::string& mode,
                                          const signatureVerifier* verifier, bool allowUnverified);
// Throws when the manifest may not run; prints the gate's notes to standard error.
void verifyBeforeRunWithKey(const WorkloadManifest& m, bool requireEnforced, const std::string& enforcementText,
                            const std::string& verifyKeyPath, bool allowUnverified, const Paint& paint = {});

}  // namespace zaro::workload
