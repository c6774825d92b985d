#pragma once
// age encryption through the age and age-keygen programs, and the host's key
// files. The host holds one identity (cdn.key); every encryption goes to its
// public key and, when present, to a master recovery key and a user key.
// Every function takes the key directory so tests can move it; the program
// always passes kKeyDir.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/fd.h"

namespace zaro::encryption {

inline constexpr const char* kKeyDir = "/etc/zaro/encryption";
inline constexpr const char* kCDNKeyPath = "/etc/zaro/encryption/cdn.key";
inline constexpr const char* kCDNPubPath = "/etc/zaro/encryption/cdn.pub";
inline constexpr const char* kMasterRecoveryPubPath = "/etc/zaro/encryption/master-recovery.pub";
// A public key file given to import is a line of some 60 bytes; anything
// past this is no key.
inline constexpr size_t kMaxKeyFileBytes = 64 << 10;

struct KeyInfo {
    std::string Name;       // "cdn", "master-recovery", "user-byok"
    std::string Type;       // "identity" or "recipient"
    std::string PublicKey;  // empty when absent or unreadable
    std::string Path;       // the file whose presence makes the key present
    bool Present = false;
};

// Whole-buffer forms, for small data such as secrets.
std::string Encrypt(std::string_view plaintext, const std::vector<std::string>& recipients);
std::string Decrypt(std::string_view ciphertext, const std::string& identityPath);

// Streaming forms: the caller wires the child's input and output (see
// exec::StreamIO). Throw "age encrypt: <stderr>: <status>" and
// "age decrypt: <stderr>: <status>" as the whole-buffer forms do.
void encryptStream(const std::vector<std::string>& recipients, exec::StreamIO& io);
void decryptStream(const std::string& identityPath, exec::StreamIO& io);

std::string AgeVersion();
bool IsAgeAvailable();
std::string findAgeBinary();
std::string findAgeKeygenBinary();

// Holds the key directory's lock file (made with the directory, 0700) while
// keys are made or replaced, so two runs of `keys init` make one key pair.
UniqueFd lockKeyDir(const std::string& dir = kKeyDir);

// Runs age-keygen into a fresh 0600 file beside cdn.key, writes cdn.pub, and
// only then moves the file to cdn.key (never over an existing one). A failed
// run leaves neither file behind. Returns the public key.
std::string GenerateCDNKey(const std::string& dir = kKeyDir);
// Writes cdn.pub again from the "# public key:" line of an existing cdn.key,
// which stays untouched. Returns the public key.
std::string rebuildCDNPublicKey(const std::string& dir = kKeyDir);
void ImportUserKey(const std::string& path, const std::string& dir = kKeyDir);
void SetMasterRecoveryKey(std::string_view key, const std::string& dir = kKeyDir);
// CDN key first, then the recovery key and the user key when present.
std::vector<std::string> BuildRecipients(const std::string& dir = kKeyDir);
std::vector<KeyInfo> ListKeys(const std::string& dir = kKeyDir);
bool CDNKeyExists(const std::string& dir = kKeyDir);
std::string LoadCDNPublicKey(const std::string& dir = kKeyDir);
std::string LoadMasterRecoveryKey(const std::string& dir = kKeyDir);
std::string LoadUserBYOKKey(const std::string& dir = kKeyDir);

// The whole file, trimmed; throws "read key <base>: ..." or "key file <base> is empty".
std::string readKeyFile(const std::string& path);
// The rest of the first "Public key:" line, trimmed, or "".
std::string extractPublicKeyFromStderr(std::string_view text);
// The rest of the first "# public key:" line; throws when there is none.
std::string extractPublicKeyFromKeyFile(const std::string& path);
// The text, or its first n bytes followed by "...".
std::string truncate(std::string_view s, size_t n);

}  // namespace zaro::encryption
