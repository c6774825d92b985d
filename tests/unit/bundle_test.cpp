// Bundle entries deflated as they arrive and copied by libzip as they stand.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "base/yaml.h"
#include "bundle/bundle.h"

using namespace zaro;

namespace {

// Gives each test a scratch directory of its own, so fixed names such as "b.zbundle" cannot clash
// between tests.
class DeflatedEntry : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bundle-test-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array
        // and not a string literal; the result points into that array and is copied into dir_
        // before the array goes out of scope.
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
    std::string dir_;
};

// Sizes around the sink's 64 KB output buffer and zlib's stored-block limit,
// fed in pieces as a pipe would hand them; random and repetitive data, stored
// and compressed: what the reader gives back (its CRC checked) is what went in.
TEST_F(DeflatedEntry, RoundTripsAtBufferBoundaries) {
    // A fixed seed gives the same bytes on each run, so a failing size can be reproduced.
    std::mt19937 rng(7);
    int n = 0;
    // Size 0 makes no write call, so finish alone must yield a readable entry; 3 * 131072 + 1 =
    // 393217 goes in as three full pieces and one of a single byte.
    for (size_t size : {size_t(0), size_t(1), size_t(65535), size_t(65536), size_t(65537), size_t(3 * 131072 + 1)}) {
        for (bool random : {true, false}) {
            // Level 0 has zlib store the data uncompressed, -1 asks for its default level.
            for (int level : {0, -1}) {
                std::string data(size, 'a');
                if (random)
                    for (auto& c : data) c = char(rng());
                std::string raw = dir_ + "/raw" + std::to_string(n), zip = dir_ + "/b" + std::to_string(n) + ".zbundle";
                ++n;
                {
                    // The sink writes through this descriptor and the Writer then takes the
                    // deflated bytes from it, hence O_RDWR. It stays open past w.close(), and the
                    // block ends before the Reader opens the archive.
                    UniqueFd fd(::open(raw.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600));
                    ASSERT_GE(fd.get(), 0);
                    bundle::DeflateSink sink(fd.get(), level);
                    for (size_t off = 0; off < size; off += 131072)
                        sink.write(std::string_view(data).substr(off, 131072));
                    sink.finish();
                    // The sink's size is that of the data before compression, so it equals the
                    // input even where 'a' repeated shrinks to far fewer bytes in the raw file.
                    ASSERT_EQ(sink.size(), size);
                    bundle::Writer w(zip);
                    w.addDeflated("images/x.tar.gz", fd.get(), sink.size(), sink.crc());
                    w.addBytes("bundle.json", "{}");
                    w.close();
                }
                bundle::Reader r(zip);
                int64_t idx = r.find("images/x.tar.gz");
                ASSERT_GE(idx, 0);
                EXPECT_EQ(r.uncompressedSize(idx), size);
                // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing up
                // to 393217 bytes of data.
                EXPECT_TRUE(r.read(idx, size + 1) == data) << size << " random=" << random << " level=" << level;
            }
        }
    }
}

TEST_F(DeflatedEntry, AWrongCrcIsCaughtByTheReader) {
    std::string raw = dir_ + "/raw", zip = dir_ + "/b.zbundle";
    UniqueFd fd(::open(raw.c_str(), O_CREAT | O_RDWR | O_TRUNC | O_CLOEXEC, 0600));
    bundle::DeflateSink sink(fd.get(), 0);
    sink.write("hello");
    sink.finish();
    bundle::Writer w(zip);
    // Flipping the lowest bit leaves the deflated data intact and makes only the recorded checksum
    // wrong.
    w.addDeflated("e", fd.get(), sink.size(), sink.crc() ^ 1);
    w.close();
    bundle::Reader r(zip);
    EXPECT_THROW(r.read(r.find("e"), 100), std::exception);
}

// A config entry records its file's permission bits as a Unix archiver
// does (set-id bits dropped); an entry that records none reads as none.
TEST_F(DeflatedEntry, EntriesCarryTheirPermissionBits) {
    std::string zip = dir_ + "/m.zbundle";
    {
        bundle::Writer w(zip);
        w.addBytes("config/secret", "s", S_IFREG | 0600);
        // 04755 goes in and 0755 comes back: the 04000 set-user-ID bit is dropped, as are the file
        // type bits.
        w.addBytes("config/script", "x", S_IFREG | 04755);
        w.addBytes("compose.json", "{}");
        w.close();
    }
    bundle::Reader r(zip);
    EXPECT_EQ(r.unixMode(r.find("config/secret")), std::optional<mode_t>(0600));
    EXPECT_EQ(r.unixMode(r.find("config/script")), std::optional<mode_t>(0755));
}

}  // namespace

TEST(Manifest, WrittenAsBeforeAndReadBackWhole) {
    bundle::Manifest m;
    m.formatVersion = 1;
    m.name = "app";
    m.created = "2026-12-14T18:00:00Z";
    m.zaroVersion = "1.0";
    m.services["web"] = {"nginx:1", "images/web.tar", "ab", 42};
    // With no config files or signatures the JSON leaves both keys out but keeps an empty
    // architecture list, while the YAML below writes each of the three as [] and spells keys
    // without underscores.
    EXPECT_EQ(json::dump(bundle::manifestJson(m), 2),
              "{\n  \"format_version\": 1,\n  \"name\": \"app\",\n  \"created\": \"2026-12-14T18:00:00Z\",\n"
              "  \"architecture\": [],\n  \"zaro_version\": \"1.0\",\n  \"services\": {\n    \"web\": {\n"
              "      \"image\": \"nginx:1\",\n      \"image_tar\": \"images/web.tar\",\n      \"sha256\": \"ab\",\n"
              "      \"size\": 42\n    }\n  }\n}");
    EXPECT_EQ(yaml::emit(bundle::manifestYaml(m)),
              "formatversion: 1\nname: app\ncreated: \"2026-12-14T18:00:00Z\"\narchitecture: []\nzaroversion: \"1.0\"\n"
              "services:\n  web:\n    image: nginx:1\n    imagetar: images/web.tar\n    sha256: ab\n    size: 42\n"
              "configfiles: []\nsignatures: []\n");
    m.configFiles = {"compose.json"};
    m.signatures = {{"ops", "hmac-sha256", "ff"}};
    const std::string text = json::dump(bundle::manifestJson(m), 2);
    EXPECT_NE(text.find("\"config_files\": [\n    \"compose.json\"\n  ],\n  \"signatures\": [\n    {\n"
                        "      \"signer\": \"ops\",\n      \"algorithm\": \"hmac-sha256\",\n      \"value\": \"ff\"\n"
                        "    }\n  ]\n}"),
              std::string::npos)
        << text;
    // Parsing the text and dumping it again must give the same text, so a member the parser lost
    // would show up here.
    EXPECT_EQ(json::dump(bundle::manifestJson(bundle::parseManifest(text)), 2), text);
    // Every member of the wrong kind, nested ones too, is one zaro::Error.
    for (const char* bad : {"[]", R"({"name": 1})", R"({"architecture": "x86"})", R"({"services": []})",
                            R"({"services": {"web": 1}})", R"({"services": {"web": {"size": "42"}}})",
                            R"({"signatures": [{"value": 1}]})"})
        EXPECT_THROW(bundle::parseManifest(bad), Error) << bad;
}
