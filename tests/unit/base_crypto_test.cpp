/*
 * Checks the digests, HMACs, base64 and hex codecs, constant-time comparison and random helpers of
 * the crypto namespace. Expected values are either fixed texts or the result of a second route to
 * the same answer, such as file against memory or piecewise against one-shot. Failure is tested as
 * well as success: malformed text must raise Error, or give nullopt from the try form. The tests
 * share no state and can run in any order; one of them writes a temporary file.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "base/error.h"
#include "base/fs.h"

namespace zaro {
namespace {

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::sha384Hex("abc"),
              "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
    // The digest must depend on the bytes alone, not on how update calls divide them.
    crypto::Hasher h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finishHex(), crypto::sha256Hex("abc"));
    // RFC 4231 test case 2.
    EXPECT_EQ(crypto::hexEncode(crypto::hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, FileDigestMatchesMemory) {
    // Four random bytes become eight hex digits, so concurrent runs are unlikely to share a path.
    std::string path = "/tmp/zaro-crypto-test-" + crypto::hexEncode(crypto::randomBytes(4));
    std::string data(3 << 20, 'z');
    // 3 MiB is a whole number of 64-byte SHA-256 blocks; these four bytes leave a partial last
    // block to be hashed too.
    data += "tail";
    fs::writeFile(path, data, 0600);
    EXPECT_EQ(crypto::sha256File(path), crypto::sha256Hex(data));
    std::remove(path.c_str());
    // The file is gone by now, so this covers the path that cannot be opened.
    EXPECT_THROW(crypto::sha256File(path), Error);
}

TEST(Crypto, Base64Tables) {
    struct Case {
        std::string in;
        crypto::Base64 kind;
        std::string want;
    };
    // The bytes fb ff split into the six-bit values 62, 63 and 60. The first two are where the
    // alphabets differ, giving "+/8" or "-_8".
    const Case cases[] = {
        {"", crypto::Base64::Std, ""},
        {"f", crypto::Base64::Std, "Zg=="},
        {"fo", crypto::Base64::Std, "Zm8="},
        {"foo", crypto::Base64::Std, "Zm9v"},
        {"foob", crypto::Base64::RawStd, "Zm9vYg"},
        {"\xfb\xff", crypto::Base64::Std, "+/8="},
        {"\xfb\xff", crypto::Base64::Url, "-_8="},
        {"\xfb\xff", crypto::Base64::RawUrl, "-_8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64Encode(c.in, c.kind), c.want);
        EXPECT_EQ(crypto::base64Decode(c.want, c.kind), c.in) << c.want;
        // The empty row must give an optional that holds an empty string, which differs from
        // nullopt.
        EXPECT_EQ(crypto::tryBase64Decode(c.want, c.kind), c.in) << c.want;
    }
    // Line breaks are skipped wherever they stand, padding included.
    EXPECT_EQ(crypto::tryBase64Decode("Zm9v\r\nYg=\n="), "foob");
    // Text that is no base64 of the kind: the throwing form names the byte
    // where it stops being base64, the other one answers nothing.
    struct Bad {
        std::string text;
        crypto::Base64 kind;
        // Offset expected in the error text. A lone last character is reported at its own
        // position, 4 in "Zm9vY"; missing padding at the end of the text, 2 in "Zg".
        std::size_t at;
    };
    const Bad bad[] = {
        {"Zg=", crypto::Base64::Std, 2},     // padding short
        {"Zg", crypto::Base64::Std, 2},      // padding missing
        {"Zg===", crypto::Base64::Std, 4},   // padding over
        {"Zm9v=", crypto::Base64::Std, 4},   // padding after a whole quantum
        {"Zg==", crypto::Base64::RawStd, 2}, // padding in a raw kind
        {"-_8=", crypto::Base64::Std, 0},    // the URL alphabet read as standard
        {"+/8=", crypto::Base64::Url, 0},    // and the other way round
        {"Z", crypto::Base64::RawStd, 0},    // a lone character is no byte
        {"Zm9vY", crypto::Base64::RawStd, 4},
        {"Zg==x", crypto::Base64::Std, 4},   // text after the padding
        {"Zm 9v", crypto::Base64::Std, 2},   // a blank
        {std::string("Zm9v\0", 5), crypto::Base64::Std, 4},  // a NUL
        {"Zm9v\xc3\xa9", crypto::Base64::Std, 4},
    };
    for (const auto& b : bad) {
        EXPECT_EQ(crypto::tryBase64Decode(b.text, b.kind), std::nullopt) << b.text;
        // A plain EXPECT_THROW would not check the message, so the exception is caught by hand.
        try {
            crypto::base64Decode(b.text, b.kind);
            ADD_FAILURE() << b.text << " decoded";
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "illegal base64 data at input byte " + std::to_string(b.at)) << b.text;
        }
    }
}

TEST(Crypto, HexAndCompare) {
    EXPECT_EQ(crypto::hexEncode(""), "");
    // The explicit length is needed because the literal starts with a NUL, which would otherwise
    // end it at once.
    EXPECT_EQ(crypto::hexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
    EXPECT_EQ(crypto::hexDecode("00FF10"), std::string("\x00\xff\x10", 3));
    // An odd number of digits is refused here, and characters outside the hex alphabet on the next
    // line.
    EXPECT_THROW(crypto::hexDecode("abc"), Error);
    EXPECT_THROW(crypto::hexDecode("zz"), Error);
    EXPECT_TRUE(crypto::constantTimeEqual("secret", "secret"));
    EXPECT_FALSE(crypto::constantTimeEqual("secret", "secreT"));
    EXPECT_FALSE(crypto::constantTimeEqual("secret", "secret2"));
    EXPECT_TRUE(crypto::constantTimeEqual("", ""));
}

TEST(Crypto, RandomAndUuid) {
    EXPECT_EQ(crypto::randomBytes(32).size(), 32u);
    std::set<std::string> seen;
    for (int i = 0; i < 50; i++) {
        std::string u = crypto::uuidV4();
        // Asserted, not just expected, because the indexing below relies on the length.
        ASSERT_EQ(u.size(), 36u);
        EXPECT_EQ(u[14], '4');
        // Position 19 opens the fourth group; its top two bits are the variant, binary 10, which
        // leaves only 8, 9, a or b.
        EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(u[8], '-');
        EXPECT_EQ(u[23], '-');
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace zaro

TEST(Crypto, KeyedHmacMatchesOneShot) {
    // The lengths 63, 64 and 65 straddle SHA-256's 64-byte block: HMAC pads shorter keys with
    // zeros and hashes longer ones first.
    for (size_t keyLen : {0, 3, 63, 64, 65, 200}) {
        std::string key(keyLen, 'k');
        // Multiplying by 7 modulo 256 makes all bytes of a key differ, so a misplaced or dropped
        // one changes the MAC. The first is NUL.
        for (size_t i = 0; i < keyLen; i++) key[i] = static_cast<char>(i * 7);
        zaro::crypto::HmacSha256 h(key);
        for (const std::string& msg : std::vector<std::string>{"", "a", "the quick brown fox", std::string(1000, 'x')}) {
            EXPECT_EQ(h.mac(msg), zaro::crypto::hmacSha256(key, msg)) << keyLen << " " << msg.size();
            // Fed in pieces, with a one-shot MAC between them, and again for the next message.
            for (size_t i = 0; i < msg.size(); i += 7) {
                // The last piece may be short: 1000 bytes make 142 pieces of seven and one of six.
                h.update(std::string_view(msg).substr(i, 7));
                (void)h.mac("between");
            }
            // For the empty message no update has run, so finish must give the MAC of no bytes.
            // The same object then takes the next message.
            EXPECT_EQ(h.finish(), zaro::crypto::hmacSha256(key, msg)) << keyLen << " " << msg.size();
        }
    }
}
