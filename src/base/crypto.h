#pragma once
// Hashes, HMAC, randomness and encodings: thin wrappers over OpenSSL.
// "Bytes" are std::string holding raw octets.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zaro::crypto {

enum class Algo { Sha256, Sha384 };

// Streaming digest: update any number of times, then finish once.
class Hasher {
public:
    explicit Hasher(Algo algo = Algo::Sha256);
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::string_view data);
    std::string finishBytes();
    std::string finishHex();  // lower-case hex

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string sha256(std::string_view data);     // raw 32 bytes
std::string sha256Hex(std::string_view data);  // 64 hex characters
std::string sha384Hex(std::string_view data);
// Hex digest of a file's contents, read in large sequential chunks; throws zaro::Error.
std::string sha256File(const std::string& path);
std::string hashFileHex(const std::string& path, Algo algo);

// HMAC-SHA256, raw 32 bytes.
std::string hmacSha256(std::string_view key, std::string_view data);
// HMAC-SHA256 under one key for many messages: the key's pads are hashed
// once, each message costs two short digests.
class HmacSha256 {
public:
    explicit HmacSha256(std::string_view key);
    ~HmacSha256();
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
    std::string mac(std::string_view data);  // raw 32 bytes
    // One message fed piece by piece as it arrives (beside mac, which it
    // does not disturb); finish gives its MAC and makes ready for the next.
    void update(std::string_view piece);
    std::string finish();  // raw 32 bytes

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
// Compares without leaking where they differ (lengths may differ: false).
bool constantTimeEqual(std::string_view a, std::string_view b);
// n bytes from the OpenSSL CSPRNG; throws zaro::Error on failure.
std::string randomBytes(std::size_t n);
// A random version 4 UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuidV4();

enum class Base64 {
    Std,     // A-Z a-z 0-9 + / with = padding
    RawStd,  // without padding
    Url,     // - _ with = padding
    RawUrl,  // without padding
};
std::string base64Encode(std::string_view data, Base64 kind = Base64::Std);
// Throws zaro::Error("illegal base64 data at input byte N").
std::string base64Decode(std::string_view text, Base64 kind = Base64::Std);
// As base64Decode; nothing for text that is not base64 of this kind.
std::optional<std::string> tryBase64Decode(std::string_view text, Base64 kind = Base64::Std);
std::string hexEncode(std::string_view data);  // lower-case
// Accepts either case; throws zaro::Error on odd length or a non-hex byte.
std::string hexDecode(std::string_view text);

}  // namespace zaro::crypto
