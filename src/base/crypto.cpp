/*
 * Computes digests, HMACs, random bytes and text encodings on strings of raw octets, with OpenSSL
 * doing the hashing and the kernel supplying the randomness. The one-shot and file digests run
 * through Hasher, whose raw result hexEncode turns into text. HmacSha256 instead keeps two digest
 * states already fed with the key and copies them for each message. Both base64 decoders share one
 * parser that returns the position of the first fault, which one throws as an error and the other
 * turns into an empty optional.
 */
#include "base/crypto.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/syserror.h"

namespace zaro::crypto {

struct Hasher::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algo algo) : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    const EVP_MD* md = algo == Algo::Sha384 ? EVP_sha384() : EVP_sha256();
    // A throw here leaks nothing: impl_ is already a complete member, so its destructor runs and
    // frees the context, and freeing a null one does nothing.
    if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, md, nullptr) != 1) throw Error("digest: initialisation failed");
}

// Defaulted here rather than in the header, since unique_ptr needs the complete Impl to delete it.
Hasher::~Hasher() = default;
// A moved-from Hasher holds a null impl_, so it may only be destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
    if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) throw Error("digest: update failed");
}

// The context is not initialised again afterwards, so neither update nor a second finish may
// follow.
std::string Hasher::finishBytes() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(impl_->ctx, md, &len) != 1) throw Error("digest: finish failed");
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string Hasher::finishHex() { return hexEncode(finishBytes()); }

std::string sha256(std::string_view data) {
    Hasher h(Algo::Sha256);
    h.update(data);
    return h.finishBytes();
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string sha384Hex(std::string_view data) {
    Hasher h(Algo::Sha384);
    h.update(data);
    return h.finishHex();
}

std::string hashFileHex(const std::string& path, Algo algo) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw pathError("open", path, errno);
    const int fd = file.get();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Hasher h(algo);
    std::vector<char> buf(1 << 20);
    while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            // An interrupted read consumed nothing, so repeating it neither skips nor doubles data
            // in the digest.
            if (errno == EINTR) continue;
            throw pathError("read", path, errno);
        }
        if (n == 0) break;
        // Only the n bytes just read are hashed; after a short read the rest of the buffer still
        // holds older data.
        h.update(std::string_view(buf.data(), std::size_t(n)));
    }
    return h.finishHex();
}

std::string sha256File(const std::string& path) { return hashFileHex(path, Algo::Sha256); }

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), md, &len))
        throw Error("hmac: failed");
    return std::string(reinterpret_cast<char*>(md), len);
}

// inner and outer stay unchanged once the constructor has filled them. work is scratch that mac
// and finish both overwrite, so one object must not be used by two threads at once. stream is
// separate from work, which is why mac may be called between two updates.
struct HmacSha256::Impl {
    EVP_MD_CTX* inner = nullptr;  // SHA-256 over key ^ ipad, ready for a message
    EVP_MD_CTX* outer = nullptr;  // SHA-256 over key ^ opad
    EVP_MD_CTX* work = nullptr;
    EVP_MD_CTX* stream = nullptr;  // the message fed by update, once begun
    bool streaming = false;
    ~Impl() {
        EVP_MD_CTX_free(inner);
        EVP_MD_CTX_free(outer);
        EVP_MD_CTX_free(work);
        EVP_MD_CTX_free(stream);
    }
};

HmacSha256::HmacSha256(std::string_view key) : impl_(std::make_unique<Impl>()) {
    constexpr size_t kBlock = 64;
    std::string k(key);
    // HMAC wants a key of exactly one 64-byte block: a 65-byte key becomes its 32-byte digest and
    // 32 zeros, while a 64-byte key is used as it is.
    if (k.size() > kBlock) k = sha256(k);
    k.resize(kBlock, '\0');
    std::string ipad(k), opad(k);
    for (size_t i = 0; i < kBlock; i++) {
        ipad[i] = static_cast<char>(ipad[i] ^ 0x36);
        opad[i] = static_cast<char>(opad[i] ^ 0x5c);
    }
    impl_->inner = EVP_MD_CTX_new();
    impl_->outer = EVP_MD_CTX_new();
    impl_->work = EVP_MD_CTX_new();
    if (!impl_->inner || !impl_->outer || !impl_->work || !EVP_DigestInit_ex(impl_->inner, EVP_sha256(), nullptr) ||
        !EVP_DigestUpdate(impl_->inner, ipad.data(), kBlock) || !EVP_DigestInit_ex(impl_->outer, EVP_sha256(), nullptr) ||
        !EVP_DigestUpdate(impl_->outer, opad.data(), kBlock))
        throw Error("hmac: failed");
}

HmacSha256::~HmacSha256() = default;

// Hashes the message onto a copy of inner, then that 32-byte digest onto a copy of outer. The
// copies let the prepared states serve again.
std::string HmacSha256::mac(std::string_view data) {
    unsigned char in[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_MD_CTX_copy_ex(impl_->work, impl_->inner) || !EVP_DigestUpdate(impl_->work, data.data(), data.size()) ||
        !EVP_DigestFinal_ex(impl_->work, in, &n) || !EVP_MD_CTX_copy_ex(impl_->work, impl_->outer) ||
        !EVP_DigestUpdate(impl_->work, in, n) || !EVP_DigestFinal_ex(impl_->work, out, &n))
        throw Error("hmac: failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

void HmacSha256::update(std::string_view piece) {
    Impl& m = *impl_;
    // The first piece of a message starts from a fresh copy of inner; the stream context is
    // allocated once and then reused.
    if (!m.streaming) {
        if (!m.stream && !(m.stream = EVP_MD_CTX_new())) throw Error("hmac: failed");
        if (!EVP_MD_CTX_copy_ex(m.stream, m.inner)) throw Error("hmac: failed");
        m.streaming = true;
    }
    if (!EVP_DigestUpdate(m.stream, piece.data(), piece.size())) throw Error("hmac: failed");
}

std::string HmacSha256::finish() {
    // An empty update begins a message if none was begun, so finish without any update gives the
    // MAC of the empty message.
    update({});
    Impl& m = *impl_;
    // Cleared before the digests are finished, so even after a throw the next update starts a new
    // message.
    m.streaming = false;
    unsigned char in[EVP_MAX_MD_SIZE], out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(m.stream, in, &n) || !EVP_MD_CTX_copy_ex(m.work, m.outer) ||
        !EVP_DigestUpdate(m.work, in, n) || !EVP_DigestFinal_ex(m.work, out, &n))
        throw Error("hmac: failed");
    return std::string(reinterpret_cast<char*>(out), n);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // The lengths are compared openly; only the contents are compared in constant time.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The kernel's generator rather than OpenSSL's: temporary names and ids are
// drawn by most commands, and this way they do not load libcrypto.
std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    // getrandom may return fewer bytes than asked for, so each round goes on from what has been
    // filled.
    for (std::size_t got = 0; got < n;) {
        ssize_t r = ::getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw Error("random: not enough entropy");
        }
        got += std::size_t(r);
    }
    return out;
}

std::string uuidV4() {
    std::string b = randomBytes(16);
    // The high four bits of byte 6 carry the version: 0xAB becomes 0x4B.
    b[6] = char((b[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the variant, so its first hex digit is 8, 9, a or b:
    // 0xFF becomes 0xBF.
    b[8] = char((b[8] & 0x3F) | 0x80);
    std::string h = hexEncode(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

namespace {
const char* alphabet(Base64 kind) {
    return kind == Base64::Url || kind == Base64::RawUrl
               ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}
bool padded(Base64 kind) { return kind == Base64::Std || kind == Base64::Url; }
}  // namespace

std::string base64Encode(std::string_view data, Base64 kind) {
    const char* abc = alphabet(kind);
    std::string out;
    // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 3 <= data.size(); i += 3) {
        // Three bytes make 24 bits, cut into four 6-bit indexes from the top: "Man" gives "TWFu".
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        out += abc[(v >> 6) & 63];
        out += abc[v & 63];
    }
    std::size_t rest = data.size() - i;
    // One byte left gives two characters and two bytes give three, the missing low bits being
    // zero: "M" is "TQ==" and "Ma" is "TWE=", or "TQ" and "TWE" unpadded.
    if (rest) {
        unsigned v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out += abc[v >> 18];
        out += abc[(v >> 12) & 63];
        if (rest == 2) out += abc[(v >> 6) & 63];
        if (padded(kind)) out.append(rest == 1 ? 2 : 1, '=');
    }
    return out;
}

namespace {

// Decodes text into out; the input byte where the text stops being base64
// of this kind, or nothing when it is.
std::optional<std::size_t> decodeBase64Into(std::string_view text, Base64 kind, std::string& out) {
    const char* abc = alphabet(kind);
    int rev[256];
    for (int& r : rev) r = -1;
    for (int k = 0; k < 64; k++) rev[static_cast<unsigned char>(abc[k])] = k;
    unsigned acc = 0;
    int bits = 0;
    std::size_t i = 0, count = 0;
    for (; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' || c == '\n') continue;  // Go's decoder skips line breaks
        if (c == '=') break;
        if (rev[c] < 0) return i;
        acc = (acc << 6) | unsigned(rev[c]);
        bits += 6;
        // Counts alphabet characters only, so line breaks do not upset the quantum arithmetic
        // below.
        count++;
        if (bits >= 8) {
            bits -= 8;
            out += char((acc >> bits) & 0xFF);
        }
    }
    std::size_t rem = count % 4;
    // A lone character holds 6 bits, too few for a byte. "QUJDR" ends with one left over and is
    // reported at 4, its last byte.
    if (rem == 1) return i == text.size() ? i - 1 : i;
    if (i < text.size()) {
        // Padding: only in padded kinds, exactly enough to finish the quantum, then nothing.
        if (!padded(kind)) return i;
        // "TQ==" has two characters in its last quantum and needs two pads; "TWE=" has three and
        // needs one.
        std::size_t need = rem == 0 ? 0 : 4 - rem;
        std::size_t start = i;
        std::size_t pads = 0;
        for (; i < text.size(); i++) {
            if (text[i] == '\r' || text[i] == '\n') continue;
            if (text[i] != '=' || pads == need) return i;
            pads++;
        }
        // Too few pads are reported where the padding began: "TQ=" gives 2.
        if (pads != need || need == 0) return start;
    } else if (padded(kind) && rem != 0) {
        // Missing padding is reported just past the end: "TQ" in a padded kind gives 2.
        return text.size();
    }
    // Leftover bits of the last quantum are not checked, as Go's decoder does not.
    return std::nullopt;
}

}  // namespace

std::optional<std::string> tryBase64Decode(std::string_view text, Base64 kind) {
    std::string out;
    // Tests whether a position is present, not its value, so a fault at byte 0 counts too. What
    // was decoded before the fault is dropped.
    if (decodeBase64Into(text, kind, out)) return std::nullopt;
    return out;
}

std::string base64Decode(std::string_view text, Base64 kind) {
    std::string out;
    if (auto at = decodeBase64Into(text, kind, out))
        throw Error("illegal base64 data at input byte " + std::to_string(*at));
    return out;
}

std::string hexEncode(std::string_view data) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (char c : data) {
        // Unsigned first: where char is signed, a byte from 0x80 up would otherwise give a
        // negative index.
        auto b = static_cast<unsigned char>(c);
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string hexDecode(std::string_view text) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size() / 2);
    std::size_t i = 0;
    // Whole pairs are checked before the length, so "zz1" is reported for its invalid byte and not
    // for being odd.
    for (; i + 1 < text.size(); i += 2) {
        int hi = val(text[i]), lo = val(text[i + 1]);
        if (hi < 0 || lo < 0) {
            char bad = hi < 0 ? text[i] : text[i + 1];
            throw Error(std::string("encoding/hex: invalid byte: ") + bad);
        }
        out += char(hi * 16 + lo);
    }
    if (i < text.size()) {
        // A bad last character takes precedence over the odd length: "abz" names z, while "abc" is
        // an odd length.
        if (val(text[i]) < 0) throw Error(std::string("encoding/hex: invalid byte: ") + text[i]);
        throw Error("encoding/hex: odd length hex string");
    }
    return out;
}

}  // namespace zaro::crypto
