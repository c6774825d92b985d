#include "registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "httpd/httpd.h"
#include "loopback.h"
#include "registry/kept.h"
#include "registry/server.h"
#include "storage/cas.h"
#include "sanitizers.h"
#include "storage/helpers.h"

namespace zaro::registry {
namespace {

namespace sfs = std::filesystem;

void write(const std::string& p, const std::string& data) {
    sfs::create_directories(sfs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void age(const std::string& p, time_t seconds) {
    time_t t = ::time(nullptr) - seconds;
    struct utimbuf u {t, t};
    ASSERT_EQ(::utime(p.c_str(), &u), 0) << p;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zaro-registry-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { sfs::remove_all(dir_); }
    std::string dir_;
};

TEST(Patterns, NamesDigestsTagsAndUploadIds) {
    const std::string hex(64, 'a');
    struct {
        bool (*fn)(std::string_view);
        std::string in;
        bool ok;
    } cases[] = {
        {validName, "a", true},          {validName, "lib/app", true},      {validName, "a.b-c_d/e0", true},
        {validName, "a/b/c/d", true},    {validName, "", false},            {validName, "A", false},
        {validName, "a/", false},        {validName, "/a", false},          {validName, "a//b", false},
        {validName, "a..b", false},      {validName, "-a", false},          {validName, "a\nb", false},
        {validName, "../a", false},      {validName, std::string(255, 'a'), true},
        {validName, std::string(256, 'a'), false},
        {validName, std::string(127, 'a') + "/" + std::string(127, 'b'), true},
        {validName, std::string(127, 'a') + "/" + std::string(128, 'b'), false},
        // Below the first component "tags.json" is the tag index of the one above.
        {validName, "x/tags.json", false},  {validName, "x/tags.json/y", false}, {validName, "a/b/tags.json", false},
        {validName, "tags.json", true},    {validName, "tags.json/x", true},    {validName, "x/tags.jsonl", true},
        {validName, "x/my.tags.json", true},
        {validDigest, "sha256:" + hex, true},
        {validDigest, "sha256:" + std::string(64, 'A'), false},             {validDigest, "sha512:" + hex, false},
        {validDigest, "sha256:" + hex.substr(1), false},                    {validDigest, hex, false},
        {validTag, "latest", true},      {validTag, "_x.1-2", true},        {validTag, std::string(128, 'a'), true},
        {validTag, std::string(129, 'a'), false},                           {validTag, "-x", false},
        {validTag, ".x", false},         {validTag, "a/b", false},          {validTag, "", false},
        {validUploadId, "0123abcd-0000-4000-8000-0123456789ab", true},
        {validUploadId, "0123ABCD-0000-4000-8000-0123456789ab", false},
        {validUploadId, "0123abcd00000-4000-8000-0123456789ab", false},
        {validUploadId, "../../../../../../etc/passwd-x-y-z-w", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.ok) << c.in;
    for (int i = 0; i < 20; ++i) {
        std::string id = registryNewUUID();
        EXPECT_TRUE(validUploadId(id)) << id;
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    }
}

TEST(Manifest, Typing) {
    struct {
        std::string body, type;
    } cases[] = {
        {"not json", "application/vnd.oci.image.manifest.v1+json"},
        {"", "application/vnd.oci.image.manifest.v1+json"},
        {R"({"mediaType":"x/y"} {})", "application/vnd.oci.image.manifest.v1+json"},
        {R"({"mediaType":"x/y","n":1e999})", "application/vnd.oci.image.manifest.v1+json"},  // out of range
        {"[1]", "application/vnd.oci.image.manifest.v1+json"},
        {R"({"mediaType":""})", ""},
        {R"({"mediaType":"x/y","manifests":[]})", "x/y"},
        {R"({"schemaVersion":2,"manifests":null})", "application/vnd.oci.image.index.v1+json"},
        {R"({"schemaVersion":"2","manifests":[]})", "application/vnd.oci.image.manifest.v1+json"},
        {R"({"schemaVersion":2})", "application/vnd.oci.image.manifest.v1+json"},
        {R"({"mediaType":7,"schemaVersion":2,"manifests":{}})", "application/vnd.oci.image.index.v1+json"},
        // A repeated member is its last value, whatever the earlier one was.
        {R"({"mediaType":"x/y","mediaType":{"a":"b"}})", "application/vnd.oci.image.manifest.v1+json"},
        {R"({"mediaType":["x/y"],"mediaType":"a/b"})", "a/b"},
        {R"({"schemaVersion":2,"schemaVersion":[2],"manifests":[]})", "application/vnd.oci.image.manifest.v1+json"},
        // Members read only at the top.
        {R"({"a":{"mediaType":"x/y"},"schemaVersion":2,"b":{"manifests":[]}})",
         "application/vnd.oci.image.manifest.v1+json"},
        // Nested as deep as a push may, and one level deeper: refused.
        {R"({"mediaType":"x/y","a":)" + std::string(255, '[') + std::string(255, ']') + "}", "x/y"},
        {R"({"mediaType":"x/y","a":)" + std::string(256, '[') + std::string(256, ']') + "}",
         "application/vnd.oci.image.manifest.v1+json"},
    };
    for (const auto& c : cases) EXPECT_EQ(registryDetectManifestType(c.body), c.type) << c.body;
}

TEST(Manifest, DigestExtraction) {
    EXPECT_THAT(registryExtractBlobDigests(R"({"manifests":[{"digest":"sha256:m"}],"layers":[{"digest":"sha256:l"},)"
                                           R"({"digest":"sha256:l"},{"digest":5},"x",{"digest":"md5:z"}],)"
                                           R"("config":{"digest":"sha256:c"}})"),
                ::testing::ElementsAre("c", "l", "l", "md5:z", "m"));
    EXPECT_TRUE(registryExtractBlobDigests("nope").empty());
    EXPECT_TRUE(registryExtractBlobDigests(R"({"config":{"digest":"sha256:c"},"n":1e999})").empty());
    EXPECT_TRUE(registryExtractBlobDigests(R"({"config":"sha256:c","layers":{}})").empty());
    // Only descriptors where they are read, and a repeated member's last value.
    EXPECT_THAT(registryExtractBlobDigests(
                    R"({"layers":[{"digest":"sha256:old"}],"config":[{"digest":"a"}],"layers":[{"digest":"b",)"
                    R"("x":{"digest":"c"}},[{"digest":"d"}],{"digest":{"digest":"e"}},{"digest":"f","digest":7},)"
                    R"({"annotations":{"digest":"g"}}],"x":{"layers":[{"digest":"h"}]},"manifests":5,)"
                    R"("config":{"digest":"i","digest":"sha256:j","config":{"digest":"k"}}})"),
                ::testing::ElementsAre("j", "b"));
    EXPECT_TRUE(registryExtractBlobDigests(R"({"layers":[{"digest":"a"}],"x":)" + std::string(300, '[') +
                                           std::string(300, ']') + "}")
                    .empty());
}

// A reading holds the body and what it keeps, never a tree of all the body
// holds: 4,000,000 elements where descriptors are read (a whole tree of
// them is some 200 MB).
TEST(Manifest, ReadingKeepsOnlyWhatItReads) {
    std::string wide = R"({"schemaVersion":2,"layers":[)";
    for (int i = 0; i < 4000000; ++i) wide += i % 2 ? "0," : "{},";
    wide += R"({"digest":"sha256:l"}]})";
    ASSERT_LE(wide.size(), kMaxManifestBytes);
    struct rusage before {}, after {};
    ::getrusage(RUSAGE_SELF, &before);
    EXPECT_THAT(registryExtractBlobDigests(wide), ::testing::ElementsAre("l"));
    ::getrusage(RUSAGE_SELF, &after);
#if !defined(ZARO_TEST_ASAN)
    // (AddressSanitizer keeps freed memory in quarantine: no peak to read.)
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 << 10) << "kB";
#endif
}

TEST(Tokens, ExpirySecondScopesAndTampering) {
    const std::string key(64, 'k');
    const int64_t exp = 1700000000;
    std::string pull = registrySignToken(key, false, exp), push = registrySignToken(key, true, exp);
    EXPECT_TRUE(pull.starts_with("pull|1700000000."));
    EXPECT_EQ(push.substr(0, 10), "pull,push|");
    EXPECT_EQ(pull.size(), std::string("pull|1700000000.").size() + 64);
    struct {
        std::string token;
        bool write;
        int64_t now;
        bool ok;
    } cases[] = {
        {pull, false, exp, true},       {pull, false, exp + 1, false},  {pull, true, exp, false},
        {push, true, exp, true},        {push, true, exp + 1, false},   {pull + "0", false, exp, false},
        {"pull|1700000000", false, 0, false},
        {"pull,push|9999999999." + crypto::hexEncode(crypto::hmacSha256(key, "pull,push|1700000000")), true, 0, false},
        {registrySignToken(key, false, -5), false, -5, true},
        {registrySignToken("other", true, exp), true, exp, false},
        {"nobar." + crypto::hexEncode(crypto::hmacSha256(key, "nobar")), false, 0, false},
        {"pull|12x." + crypto::hexEncode(crypto::hmacSha256(key, "pull|12x")), false, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(registryCheckToken(key, c.token, c.write, c.now), c.ok) << c.token;
}

TEST(Basic, Decoding) {
    EXPECT_EQ(registryDecodeBasicAuth("Basic dG9rZW46YTpi"), "token:a:b");
    EXPECT_EQ(registryDecodeBasicAuth("dG9rZW4="), "token");
    EXPECT_EQ(registryDecodeBasicAuth("Basic "), "");
    EXPECT_EQ(registryDecodeBasicAuth("Basic dG9rZW4"), std::nullopt);  // padding missing
    EXPECT_EQ(registryDecodeBasicAuth("Basic dG9r*W4="), std::nullopt);
    EXPECT_EQ(registryDecodeBasicAuth("Basic  dG9rZW4="), std::nullopt);  // a second blank
}

TEST_F(TempDir, TagIndexAndRepositories) {
    EXPECT_EQ(encodeTagIndex({}), "{\n  \"tags\": {}\n}");
    EXPECT_EQ(encodeTagIndex({{{"b", "sha256:2"}, {"a", "sha256:1"}}}),
              "{\n  \"tags\": {\n    \"a\": \"sha256:1\",\n    \"b\": \"sha256:2\"\n  }\n}");
    EXPECT_TRUE(decodeTagIndex("{}").Tags.empty());
    EXPECT_TRUE(decodeTagIndex(R"({"tags":null})").Tags.empty());
    // Anything else that is not such an index is an error, never an empty index.
    for (const char* bad : {"{broken", "[]", R"({"tags":[]})", R"({"tags":{"a":"x","b":1}})"})
        EXPECT_THROW(decodeTagIndex(bad), Error) << bad;

    write(dir_ + "/tags/tags.json", "{}");
    write(dir_ + "/tags/org/app/tags.json", "{}");
    write(dir_ + "/tags/zed/tags.json", "{broken");
    sfs::create_directories(dir_ + "/tags/empty");
    EXPECT_THAT(registryListRepos(dir_), ::testing::ElementsAre("org/app", "zed"));
    EXPECT_TRUE(registryLoadTags("none", dir_).Tags.empty());
    EXPECT_THROW(registryLoadTags("zed", dir_), Error);
    EXPECT_THROW(registryUpdateTags("zed", [](registryTagIndex& i) {
        i.Tags["v1"] = "sha256:1";
        return true;
    }, dir_), Error);
    EXPECT_EQ(slurp(dir_ + "/tags/zed/tags.json"), "{broken");
    registryUpdateTags("org/app", [](registryTagIndex& i) {
        i.Tags["v1"] = "sha256:1";
        return true;
    }, dir_);
    EXPECT_EQ(registryLoadTags("org/app", dir_).Tags.size(), 1u);
}

TEST_F(TempDir, TokenKeyIsMadeOnceAndReplacedWhenBlank) {
    std::string k = registryLoadOrCreateTokenKey(dir_);
    EXPECT_EQ(k.size(), 64u);
    EXPECT_EQ(registryLoadOrCreateTokenKey(dir_), k);
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/tokens/signing.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    write(dir_ + "/tokens/signing.key", " \n\t");
    EXPECT_NE(registryLoadOrCreateTokenKey(dir_), k);
    write(dir_ + "/tokens/signing.key", "  mine\n");
    EXPECT_EQ(registryLoadOrCreateTokenKey(dir_), "mine");
}

// A key that cannot be read or stored fails loudly and is never replaced:
// tokens signed with a key no server holds would never validate.
TEST_F(TempDir, TokenKeyThatCannotBeReadOrStoredFails) {
    const std::string key = dir_ + "/tokens/signing.key";
    struct {
        const char* name;
        std::function<void()> make;
        const char* message;
    } cases[] = {
        {"a directory", [&] { sfs::create_directories(key); }, "cannot read the token key"},
        {"a link", [&] {
             write(dir_ + "/elsewhere", "theirs");
             sfs::create_directories(dir_ + "/tokens");
             sfs::create_symlink(dir_ + "/elsewhere", key);
         }, "cannot read the token key"},
        {"over the size of a key", [&] { write(key, std::string(5000, 'k')); }, "cannot read the token key"},
        {"not a directory above it", [&] { write(dir_ + "/tokens", "a file"); }, "cannot read the token key"},
        {"no directory to hold it", [&] { sfs::create_symlink(dir_ + "/nowhere", dir_ + "/tokens"); },
         "cannot store the token key"},
    };
    for (auto& c : cases) {
        sfs::remove_all(dir_ + "/tokens");
        sfs::remove_all(dir_ + "/elsewhere");
        c.make();
        try {
            registryLoadOrCreateTokenKey(dir_);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const Error& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message)) << c.name;
        }
        if (sfs::exists(dir_ + "/elsewhere")) {
            EXPECT_EQ(slurp(dir_ + "/elsewhere"), "theirs");
        }
    }

    // First uses at once agree on one key.
    sfs::remove_all(dir_ + "/tokens");
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (auto& k : keys) threads.emplace_back([&k, this] { k = registryLoadOrCreateTokenKey(dir_); });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    EXPECT_EQ(slurp(key), keys[0]);
}

// The kept set on a small tree, as the store's collector and `registry gc` read it.
TEST_F(TempDir, KeptSetThroughBothCollectors) {
    storage::CASStore cas = storage::NewCASStore(dir_ + "/cas");
    cas.setRegistryDir(dir_ + "/registry");
    auto put = [&](const std::string& s) { return cas.putBytes(s).digest; };
    std::string named = put("named"), cfg = put("cfg"), layer = put("layer"), tagged = put("tagged"),
                loose = put("loose"), young = put("young");
    std::string body = R"({"config":{"digest":"sha256:)" + cfg + R"("},"layers":[{"digest":"sha256:)" + layer + R"("}]})";
    std::string mani = put(body), junk = put("not json");
    write(dir_ + "/registry/manifests/no/tags/sha256:" + mani, body);
    write(dir_ + "/registry/manifests/other/sha256:" + junk, "not json");
    write(dir_ + "/registry/tags/lib/tags.json", R"({"tags":{"v1":"sha256:)" + tagged + R"("}})");
    cas.SaveManifest({"m", "t", {{"f", named}}});
    // Damaged manifests, as an earlier registry stored them: nested past the
    // bound of a push, or over its size. Read as a push is read, each names
    // only itself.
    std::string deepLayer = put("deep layer"), bigLayer = put("big layer");
    std::string deepBody = R"({"layers":[{"digest":"sha256:)" + deepLayer + R"("}],"x":)" + std::string(300, '[') +
                           std::string(300, ']') + "}";
    std::string bigBody = R"({"layers":[{"digest":"sha256:)" + bigLayer + R"("}]})";
    bigBody.resize(kMaxManifestBytes + 1, ' ');
    std::string deep = put(deepBody), big = put(bigBody);
    write(dir_ + "/registry/manifests/old/sha256:" + deep, deepBody);
    write(dir_ + "/registry/manifests/old/sha256:" + big, bigBody);
    for (const auto& d : {named, cfg, layer, tagged, loose, mani, junk, deep, big, deepLayer, bigLayer})
        age(cas.GetPath(d), 7200);

    auto reg = storage::registryKept(dir_ + "/registry", "test");
    auto refs = storage::strictManifestRefs(cas, "test");
    for (const auto& d : {cfg, layer, tagged, mani, junk, deep, big}) EXPECT_TRUE(reg.count(d)) << d;
    EXPECT_TRUE(refs.count(named));
    EXPECT_FALSE(reg.count(loose) || refs.count(loose));
    EXPECT_FALSE(reg.count(deepLayer) || reg.count(bigLayer));
    for (const auto& d : {deep, big})
        EXPECT_EQ(registryManifestState("old", "sha256:" + d, dir_ + "/registry"), ManifestState::Damaged);
    // A registry written before the blob index: the index is built from its manifests.
    registryBuildIndex(dir_ + "/registry");
    int64_t now = ::time(nullptr);
    EXPECT_TRUE(registryNamesBlob("no/tags", layer, now, dir_ + "/registry"));
    EXPECT_TRUE(registryNamesBlob("any/where", cfg, now, dir_ + "/registry"));
    EXPECT_TRUE(registryNamesBlob("other", junk, now, dir_ + "/registry"));
    EXPECT_FALSE(registryNamesBlob("no/tags", named, now, dir_ + "/registry"));
    EXPECT_FALSE(registryNamesBlob("no/tags", "../../cas/objects/" + layer, now, dir_ + "/registry"));

    auto r = cas.GC(false);
    EXPECT_THAT(r.Unreferenced, ::testing::UnorderedElementsAre(loose, deepLayer, bigLayer));
    for (const auto& d : {named, cfg, layer, tagged, mani, junk, young, deep, big}) EXPECT_TRUE(cas.Exists(d)) << d;

    sfs::create_symlink(dir_ + "/gone", dir_ + "/registry/manifests/other/sha256:" + std::string(64, '0'));
    EXPECT_THROW(storage::registryKept(dir_ + "/registry", "test"), Error);
    EXPECT_THROW(cas.GC(false), Error);
}

httpd::Request request(const std::string& method, const std::string& path, const std::string& token) {
    httpd::Request r;
    r.method = method;
    r.target = r.path = path;
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return r;
}

// A request with a body that yields `data` and then, when `breaks`, fails
// as a client that goes away does.
httpd::Request withBody(httpd::Request r, std::string data, bool breaks = false) {
    r.contentLength = static_cast<int64_t>(data.size()) + (breaks ? 1000 : 0);
    auto left = std::make_shared<std::string>(std::move(data));
    r.source = [left, breaks](char* buf, std::size_t size) -> std::size_t {
        if (left->empty()) {
            if (breaks) throw httpd::BodyError("unexpected end of body");
            return 0;
        }
        std::size_t n = std::min(size, left->size());
        std::memcpy(buf, left->data(), n);
        left->erase(0, n);
        return n;
    };
    return r;
}

struct ServerFixture : TempDir {
    void SetUp() override {
        TempDir::SetUp();
        registryConfig cfg;
        cfg.TokenKey = "key";
        srv = std::make_unique<registryServer>(cfg, dir_ + "/registry", dir_ + "/cas");
        srv->clock = [this] { return now; };
        token = registrySignToken("key", true, 9999999999);
    }
    int status(const std::string& method, const std::string& path, std::string body = "", bool breaks = false) {
        auto q = path.find('?');
        auto r = withBody(request(method, path.substr(0, q), token), std::move(body), breaks);
        if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
        last = srv->handleRoot(r);
        return last.status;
    }
    std::string upload() {
        EXPECT_EQ(status("POST", "/v2/r/blobs/uploads/"), 202);
        return *last.get("Docker-Upload-UUID");
    }
    std::unique_ptr<registryServer> srv;
    int64_t now = ::time(nullptr);
    std::string token;
    httpd::Response last;
};

TEST_F(ServerFixture, BlobIndexNamesWhatManifestsAndCommittedUploadsName) {
    storage::CASStore cas = storage::NewCASStore(dir_ + "/cas");
    cas.setRegistryDir(dir_ + "/registry");
    std::string layer = cas.putBytes("layer").digest, other = cas.putBytes("other").digest;
    auto manifest = [](const std::string& d, int n) {
        return R"({"schemaVersion":2,"n":)" + std::to_string(n) + R"(,"layers":[{"digest":"sha256:)" + d + R"("}]})";
    };
    ASSERT_EQ(status("PUT", "/v2/a/manifests/v1", manifest(layer, 1)), 201);
    std::string m1 = *last.get("Docker-Content-Digest");
    ASSERT_EQ(status("PUT", "/v2/a/manifests/v2", manifest(layer, 2)), 201);
    std::string m2 = *last.get("Docker-Content-Digest");
    // Served under the repository and, as before, under any other name.
    EXPECT_EQ(status("HEAD", "/v2/a/blobs/sha256:" + layer), 200);
    EXPECT_EQ(status("HEAD", "/v2/b/c/blobs/sha256:" + layer), 200);
    EXPECT_EQ(status("GET", "/v2/a/blobs/" + m1), 200);
    EXPECT_EQ(status("HEAD", "/v2/a/blobs/sha256:" + other), 404);
    // Named until the last manifest that names it goes.
    EXPECT_EQ(status("DELETE", "/v2/a/manifests/v1"), 202);
    EXPECT_EQ(status("HEAD", "/v2/a/blobs/sha256:" + layer), 200);
    EXPECT_EQ(status("HEAD", "/v2/a/blobs/" + m1), 404);
    EXPECT_EQ(status("DELETE", "/v2/a/manifests/" + m2), 202);
    EXPECT_EQ(status("HEAD", "/v2/a/blobs/sha256:" + layer), 404);

    // A committed upload of an object the store already held (old, as a
    // collector sees it): its Location answers at once, the collectors keep
    // it for the grace hour, and after that neither holds on to it.
    age(cas.GetPath(other), 7200);
    std::string id = upload();
    ASSERT_EQ(status("PUT", "/v2/r/blobs/uploads/" + id + "?digest=sha256:" + other, "other"), 201);
    std::string location = *last.get("Location");
    EXPECT_EQ(status("HEAD", location), 200);
    EXPECT_TRUE(storage::registryKept(dir_ + "/registry", "test").count(other));
    EXPECT_EQ(cas.GC(false).Unreferenced.size(), 0u);
    EXPECT_TRUE(cas.Exists(other));
    now += 3601;
    EXPECT_EQ(status("HEAD", location), 404);
    age(dir_ + "/registry/named/r/" + other + "/upload", 3601);
    EXPECT_FALSE(storage::registryKept(dir_ + "/registry", "test").count(other));
    srv->cleanupStalledUploads(now);
    EXPECT_FALSE(sfs::exists(dir_ + "/registry/named/r/" + other));
}

// A repository whose path would run through another's tag index is refused;
// the other keeps its tags.
TEST_F(ServerFixture, RepositoryPathsNeverReachATagIndex) {
    const std::string body = R"({"schemaVersion":2,"layers":[]})";
    ASSERT_EQ(status("PUT", "/v2/x/manifests/v1", body), 201);
    EXPECT_EQ(status("PUT", "/v2/x/tags.json/manifests/v1", body), 400);
    EXPECT_THAT(last.parts.at(0).data, ::testing::HasSubstr("NAME_INVALID"));
    EXPECT_EQ(status("PUT", "/v2/x/manifests/v2", body), 201);
    EXPECT_EQ(status("GET", "/v2/x/tags/list"), 200);
    EXPECT_EQ(last.parts.at(0).data, "{\"name\":\"x\",\"tags\":[\"v1\",\"v2\"]}\n");
    EXPECT_THAT(registryListRepos(dir_ + "/registry"), ::testing::ElementsAre("x"));
}

// After a restart the session is rebuilt from the data file: its Range
// counts what the file holds, so a resuming client sends the right bytes.
TEST_F(ServerFixture, RangeAfterRestartCountsTheDataFile) {
    std::string id = upload(), path = "/v2/r/blobs/uploads/" + id;
    ASSERT_EQ(status("PATCH", path, "abcdefghij"), 202);
    EXPECT_EQ(*last.get("Range"), "0-9");
    registryConfig cfg;
    cfg.TokenKey = "key";
    srv = std::make_unique<registryServer>(cfg, dir_ + "/registry", dir_ + "/cas");
    srv->clock = [this] { return now; };
    ASSERT_EQ(status("PATCH", path, "klmno"), 202);
    EXPECT_EQ(*last.get("Range"), "0-14");
    ASSERT_EQ(status("PATCH", path, ""), 202);
    EXPECT_EQ(*last.get("Range"), "0-14");
    EXPECT_EQ(status("PUT", path + "?digest=sha256:" + storage::sha256String("abcdefghijklmno")), 201);
    // An empty upload says 0-0, as the POST does.
    ASSERT_EQ(status("PATCH", "/v2/r/blobs/uploads/" + upload(), ""), 202);
    EXPECT_EQ(*last.get("Range"), "0-0");
}

// The cleanup reports what it could not remove, with the cause, once.
TEST_F(ServerFixture, CleanupFailuresAreReportedOncePerCause) {
    std::string stale = upload();
    now += 3601;
    srv->removeUploadTree = [](const std::string& path) { throw Error("remove " + path + ": device or resource busy"); };
    ::testing::internal::CaptureStderr();
    srv->cleanupStalledUploads(now);
    srv->cleanupStalledUploads(now + 600);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "zaro: upload cleanup: remove " + dir_ + "/registry/uploads/.removing-" + stale +
                       ": device or resource busy\n");
}

// Writes that wait for the store's lock (held here as `registry gc` holds
// it) wait on the blocking pool: the one loop thread answers other
// requests meanwhile, and the write completes once the lock is free.
TEST_F(ServerFixture, StoreWritesWaitingForTheStoreLockLeaveTheLoopFree) {
    storage::CASStore cas = storage::NewCASStore(dir_ + "/cas");
    cas.Init();
    std::string blob = cas.putBytes("blob").digest;
    const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
    std::string id = upload();
    ASSERT_EQ(status("PATCH", "/v2/r/blobs/uploads/" + id, "payload"), 202);
    struct {
        std::string what, request;
        int status;
    } cases[] = {
        {"upload completion",
         "PUT /v2/r/blobs/uploads/" + id + "?digest=sha256:" + storage::sha256String("payload") + " HTTP/1.1\r\n" +
             "Content-Length: 0\r\n",
         201},
        {"manifest PUT",
         "PUT /v2/r/manifests/v1 HTTP/1.1\r\nContent-Length: " + std::to_string(manifest.size()) + "\r\n", 201},
        {"blob DELETE", "DELETE /v2/r/blobs/sha256:" + blob + " HTTP/1.1\r\n", 202},
    };
    httpd::Config hc;
    hc.address = "127.0.0.1";
    hc.threads = 1;
    httpd::Server server(hc, [this](httpd::Request& r) { return srv->handleRoot(r); });
    server.listen();
    std::thread t([&] { server.run(); });
    struct stat lockSt;
    for (const auto& c : cases) {
        std::optional<storage::StoreLock> held(cas.lockExclusive());
        ASSERT_EQ(::stat((dir_ + "/cas/.lock").c_str(), &lockSt), 0);
        int writer = testing::dialLoopback(server.port());
        std::string rq = c.request + "Host: x\r\nAuthorization: Bearer " + token + "\r\n\r\n";
        if (c.what == "manifest PUT") rq += manifest;
        ASSERT_EQ(::write(writer, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
        // Until the write waits for the lock (a blocked flock in /proc/locks).
        auto waiting = [&] {
            std::ifstream in("/proc/locks");
            std::string line, ino = ":" + std::to_string(lockSt.st_ino) + " ";
            while (std::getline(in, line))
                if (line.find("->") != std::string::npos && line.find(ino) != std::string::npos) return true;
            return false;
        };
        for (int i = 0; i < 1000 && !waiting(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(waiting()) << c.what;
        int other = testing::dialLoopback(server.port());
        const std::string check = "GET /v2/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::write(other, check.data(), check.size()), static_cast<ssize_t>(check.size()));
        EXPECT_EQ(testing::readUntil(other, "{}").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.what;
        held.reset();
        std::string reply = testing::readUntil(writer, "\r\n\r\n");
        EXPECT_EQ(reply.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << c.what << ": " << reply;
        ::close(other);
        ::close(writer);
    }
    server.stop();
    t.join();
}

// An append that fails half-way is cut back to what was acknowledged, so a
// client resuming from the Range it was given completes the blob.
// While alive, every write that would grow a file fails (EFBIG): the tag
// index cannot be saved, while unlinks and empty lock files still work.
struct NoFileWrites {
    NoFileWrites() {
        ::getrlimit(RLIMIT_FSIZE, &old);
        prev = std::signal(SIGXFSZ, SIG_IGN);
        rlimit none = old;
        none.rlim_cur = 0;
        ::setrlimit(RLIMIT_FSIZE, &none);
    }
    ~NoFileWrites() {
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, prev);
    }
    rlimit old{};
    void (*prev)(int) = nullptr;
};

// The failure's cause (a host path, the parser's text) goes to the
// server's log; the client gets the code of a server failure and the short
// message only.
TEST_F(ServerFixture, ADamagedTagIndexFailsEveryTagChangeAndIsKept) {
    const std::string body = R"({"schemaVersion":2,"layers":[]})";
    for (const char* tag : {"v1", "v2", "v3"}) ASSERT_EQ(status("PUT", std::string("/v2/app/manifests/") + tag, body), 201);
    const std::string index = dir_ + "/registry/tags/app/tags.json";
    std::string kept = slurp(index);
    kept.back() = ',';  // no longer JSON
    write(index, kept);
    for (std::string req : {"PUT /v2/app/manifests/v4", "DELETE /v2/app/manifests/v1", "GET /v2/app/manifests/v1",
                            "GET /v2/app/tags/list"}) {
        const std::string method = req.substr(0, req.find(' ')), path = req.substr(req.find(' ') + 1);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(status(method, path, method == "PUT" ? body : ""), 500) << req;
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(slurp(index), kept) << req;
        ASSERT_FALSE(last.parts.empty()) << req;
        const std::string& reply = last.parts[0].data;
        EXPECT_THAT(reply, ::testing::HasSubstr(R"({"errors":[{"code":"UNKNOWN","message":"failed to )")) << req;
        for (const std::string& hidden : {std::string("detail"), index, std::string("invalid JSON")}) {
            EXPECT_THAT(reply, ::testing::Not(::testing::HasSubstr(hidden))) << req;
            if (hidden != "detail") {
                EXPECT_THAT(log, ::testing::HasSubstr(hidden)) << req;
            }
        }
    }
}

// Stored bytes that no longer hash to their digest are never served under
// it, whether asked for by digest or by a tag that names it.
TEST_F(ServerFixture, ManifestWhoseBytesDoNotMatchItsDigestIsNotServed) {
    const std::string body = R"({"schemaVersion":2,"layers":[]})";
    ASSERT_EQ(status("PUT", "/v2/a/manifests/v1", body), 201);
    std::string digest = *last.get("Docker-Content-Digest");
    for (const std::string& ref : {digest, std::string("v1")}) {
        EXPECT_EQ(status("GET", "/v2/a/manifests/" + ref), 200) << ref;
        EXPECT_EQ(last.parts.at(0).data, body);
    }
    {
        std::ofstream(registryManifestPath("a", digest, dir_ + "/registry"), std::ios::trunc) << R"({"schemaVersion":)";
    }
    for (const std::string& ref : {digest, std::string("v1")}) {
        for (const char* method : {"HEAD", "GET"}) {
            EXPECT_EQ(status(method, "/v2/a/manifests/" + ref), 404) << method << " " << ref;
            EXPECT_FALSE(last.get("Docker-Content-Digest")) << method << " " << ref;
        }
    }
    EXPECT_THAT(last.parts.at(0).data, ::testing::HasSubstr("MANIFEST_UNKNOWN"));
}

TEST_F(ServerFixture, ManifestDeleteReportsATagIndexItCouldNotSave) {
    const std::string body = R"({"schemaVersion":2,"layers":[]})";
    ASSERT_EQ(status("PUT", "/v2/a/manifests/v1", body), 201);
    std::string digest = *last.get("Docker-Content-Digest");
    {
        NoFileWrites guard;
        // By tag: the tag goes first; unsaved, nothing is deleted.
        EXPECT_EQ(status("DELETE", "/v2/a/manifests/v1"), 500);
    }
    EXPECT_EQ(registryLoadTags("a", dir_ + "/registry").Tags.count("v1"), 1u);
    EXPECT_EQ(status("GET", "/v2/a/manifests/v1"), 200);
    {
        NoFileWrites guard;
        // By digest: the manifest goes, the tags naming it cannot.
        EXPECT_EQ(status("DELETE", "/v2/a/manifests/" + digest), 500);
        ASSERT_FALSE(last.parts.empty());
        EXPECT_THAT(last.parts[0].data, ::testing::HasSubstr("tags could not be removed"));
    }
    EXPECT_EQ(registryLoadTags("a", dir_ + "/registry").Tags.count("v1"), 1u);
    // A second DELETE finishes the job.
    EXPECT_EQ(status("DELETE", "/v2/a/manifests/" + digest), 202);
    EXPECT_TRUE(registryLoadTags("a", dir_ + "/registry").Tags.empty());
}

TEST_F(ServerFixture, FailedAppendIsCutBackToTheAcknowledgedLength) {
    for (const char* method : {"PATCH", "PUT"}) {
        std::string id = upload(), data = dir_ + "/registry/uploads/" + id + "/data";
        ASSERT_EQ(status("PATCH", "/v2/r/blobs/uploads/" + id, "abcdefghij"), 202);
        std::string path = "/v2/r/blobs/uploads/" + id;
        if (std::string(method) == "PUT") path += "?digest=sha256:" + storage::sha256String("abcdefghijklmno");
        // A body that breaks off is the client's failure.
        EXPECT_EQ(status(method, path, std::string(300000, 'x'), true), 400) << method;
        EXPECT_EQ(sfs::file_size(data), 10u) << method;
        ASSERT_EQ(status("PATCH", "/v2/r/blobs/uploads/" + id, "klmno"), 202);
        EXPECT_EQ(*last.get("Range"), "0-14");
        EXPECT_EQ(status("PUT", "/v2/r/blobs/uploads/" + id + "?digest=sha256:" +
                                    storage::sha256String("abcdefghijklmno")),
                  201)
            << method;
    }
}

TEST_F(ServerFixture, MisframedChunkedAppendIsTheClientsError) {
    httpd::Config hc;
    hc.address = "127.0.0.1";
    httpd::Server server(hc, [this](httpd::Request& r) { return srv->handleRoot(r); });
    server.listen();
    std::thread t([&] { server.run(); });
    for (const char* body : {"FFFFFFFFFFFFFFFFFFFF\r\nabc\r\n0\r\n\r\n", "-5\r\nabcde\r\n0\r\n\r\n",
                             "3\r\nabcXYZ0\r\n\r\n"}) {
        SCOPED_TRACE(body);
        std::string id = upload();
        int fd = testing::dialLoopback(server.port());
        std::string rq = "PATCH /v2/r/blobs/uploads/" + id + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                         "\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
        ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
        std::string reply = testing::readUntil(fd);
        ::close(fd);
        EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
        EXPECT_NE(reply.find("BLOB_UPLOAD_INVALID"), std::string::npos) << reply;
        EXPECT_EQ(sfs::file_size(dir_ + "/registry/uploads/" + id + "/data"), 0u);
    }
    server.stop();
    t.join();
}

// The digest taken as the bytes arrive stands for the data file only while
// the file is what it was taken of: bytes written there by anything else
// (another server on the same directory, say) are hashed at completion.
TEST_F(ServerFixture, DigestTakenOnArrivalHoldsOnlyForTheFileItWasTakenOf) {
    std::string id = upload(), path = "/v2/r/blobs/uploads/" + id;
    ASSERT_EQ(status("PATCH", path, "abcdefghij"), 202);
    ASSERT_EQ(status("PATCH", path, "klmno"), 202);
    EXPECT_EQ(status("PUT", path + "?digest=sha256:" + storage::sha256String("abcdefghijklmno")), 201);

    // Completed with the digest of what this server took in, then of what
    // the file holds.
    const std::string took = storage::sha256String("abcdefghij"), hex = storage::sha256String("abcdefghijZ");
    for (const auto& [digest, code] : {std::pair{took, 400}, std::pair{hex, 201}}) {
        id = upload();
        path = "/v2/r/blobs/uploads/" + id;
        ASSERT_EQ(status("PATCH", path, "abcdefghij"), 202);
        std::ofstream(dir_ + "/registry/uploads/" + id + "/data", std::ios::app) << "Z";
        EXPECT_EQ(status("PUT", path + "?digest=sha256:" + digest), code);
    }
    std::ifstream stored(dir_ + "/cas/objects/" + hex);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), "abcdefghijZ");
}

// The cleanup removes expired upload trees with the session lock released:
// an append to another upload runs beside the removal.
TEST_F(ServerFixture, StalledUploadsAreRemovedOutsideTheSessionLock) {
    std::string stale = upload();
    now += 3601;
    std::string live = upload();
    std::vector<std::string> removed;
    srv->removeUploadTree = [&](const std::string& path) {
        removed.push_back(path);
        EXPECT_EQ(status("PATCH", "/v2/r/blobs/uploads/" + live, "more"), 202);
        sfs::remove_all(path);
    };
    // A tree set aside by a round that was killed goes too.
    sfs::create_directories(dir_ + "/registry/uploads/.removing-" + registryNewUUID());
    srv->cleanupStalledUploads(now);
    EXPECT_EQ(removed.size(), 2u);
    EXPECT_FALSE(sfs::exists(dir_ + "/registry/uploads/" + stale));
    EXPECT_EQ(status("PATCH", "/v2/r/blobs/uploads/" + stale, "x"), 404);
    std::vector<std::string> left;
    for (const auto& e : sfs::directory_iterator(dir_ + "/registry/uploads")) left.push_back(e.path().filename());
    EXPECT_THAT(left, ::testing::ElementsAre(live));
}

// The entries of a directory; none when it does not exist.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : sfs::directory_iterator(dir, ec)) out.push_back(e.path().filename());
    return out;
}

// A manifest that does not parse is refused before anything is written:
// no store object, no manifest file, no tag, no blob index entry. Nested
// deeper than the JSON reader goes, it does not parse either.
TEST_F(ServerFixture, ManifestThatDoesNotParseIsRefusedAndNothingIsStored) {
    const std::size_t depth = 100000;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    const struct {
        const char* what;
        std::string body;
    } cases[] = {{"not JSON", "not json at all"},
                 {"cut short", R"({"schemaVersion":2,"layers":[)"},
                 {"nested 100,000 deep", nested}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(status("PUT", "/v2/bad/manifests/v1", c.body), 400);
        ASSERT_FALSE(last.parts.empty());
        EXPECT_THAT(last.parts[0].data, ::testing::HasSubstr(R"("code":"MANIFEST_INVALID","message":"manifest invalid")"));
        EXPECT_EQ(status("PUT", "/v2/bad/manifests/sha256:" + storage::sha256String(c.body), c.body), 400);
        EXPECT_THAT(entries(dir_ + "/cas/objects"), ::testing::IsEmpty());
        EXPECT_FALSE(sfs::exists(dir_ + "/registry/manifests/bad"));
        EXPECT_FALSE(sfs::exists(dir_ + "/registry/tags/bad/tags.json"));
        EXPECT_THAT(entries(dir_ + "/registry/named"), ::testing::IsEmpty());
    }
    EXPECT_EQ(status("PUT", "/v2/bad/manifests/v1", "[[1]]"), 201);
}

// A POST that fails leaves no upload behind: a one-request upload whose
// data cannot be written or whose digest is no digest, or a first chunk
// that cannot be written (its client never learnt the upload's id).
TEST_F(ServerFixture, FailedPostLeavesNoUpload) {
    const std::string data(300000, 'x'), digest = "sha256:" + storage::sha256String(data);
    const struct {
        const char* what;
        std::string path;
        bool writable;
        int status;
    } cases[] = {
        {"one request, unwritable", "/v2/r/blobs/uploads/?digest=" + digest, false, 500},
        {"first chunk, unwritable", "/v2/r/blobs/uploads/", false, 500},
        {"one request, no digest", "/v2/r/blobs/uploads/?digest=sha256:nope", true, 400},
        {"one request, another digest", "/v2/r/blobs/uploads/?digest=sha256:" + std::string(64, '0'), true, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::optional<NoFileWrites> full;
            if (!c.writable) full.emplace();
            EXPECT_EQ(status("POST", c.path, data), c.status);
        }
        EXPECT_THAT(entries(dir_ + "/registry/uploads"), ::testing::IsEmpty());
        EXPECT_FALSE(sfs::exists(dir_ + "/cas/objects/" + digest.substr(7)));
    }
    EXPECT_EQ(status("POST", "/v2/r/blobs/uploads/?digest=" + digest, data), 201);
    EXPECT_THAT(entries(dir_ + "/registry/uploads"), ::testing::IsEmpty());
}

TEST_F(TempDir, StalledUploadCleanupUnderAnInjectedClock) {
    registryConfig cfg;
    cfg.TokenKey = "key";
    registryServer srv(cfg, dir_ + "/registry", dir_ + "/cas");
    int64_t now = ::time(nullptr);
    srv.clock = [&now] { return now; };
    std::string token = registrySignToken("key", true, 9999999999);
    auto post = request("POST", "/v2/r/blobs/uploads/", token);
    auto r = srv.handleRoot(post);
    ASSERT_EQ(r.status, 202);
    std::string id = *r.get("Docker-Upload-UUID");
    std::string up = dir_ + "/registry/uploads/" + id;
    ASSERT_TRUE(sfs::exists(up + "/data"));

    // An orphan from an earlier run: removed once older than two hours.
    std::string orphan = dir_ + "/registry/uploads/" + registryNewUUID(), fresh = dir_ + "/registry/uploads/fresh";
    sfs::create_directories(orphan);
    sfs::create_directories(fresh);
    age(orphan, 7300);
    age(fresh, 7000);

    srv.cleanupStalledUploads(now);
    EXPECT_TRUE(sfs::exists(fresh));
    EXPECT_FALSE(sfs::exists(orphan));
    srv.cleanupStalledUploads(now + 3600);
    EXPECT_TRUE(sfs::exists(up));
    srv.cleanupStalledUploads(now + 3601);
    EXPECT_FALSE(sfs::exists(up));
    auto patch = request("PATCH", "/v2/r/blobs/uploads/" + id, token);
    EXPECT_EQ(srv.handleRoot(patch).status, 404);
}

}  // namespace
}  // namespace zaro::registry
