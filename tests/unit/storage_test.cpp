/*
 * Runs the object store against real temporary directories, from ingest and manifests through
 * assembly into a target tree to garbage collection and retention. The state under test lives on
 * disk: the fixture supplies the paths, and each store() call opens a new handle on them, so
 * separate handles and threads see the same objects. Tests compare inodes, modes, block counts and
 * times as well as content, because whether a file is shared, replaced or written through does not
 * show in its bytes. The derived fixture adds aged objects and registry records for the
 * collectors. The remaining tests cover parsing, content types and the retention file without a
 * store.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/fs.h"
#include "storage/cas.h"
#include "storage/davuror.h"
#include "storage/helpers.h"
#include "storage/retention.h"
#include "files.h"

namespace zaro::storage {
namespace {

namespace sfs = std::filesystem;
using ::testing::HasSubstr;

// SHA-256 of no bytes at all. It is the digest of an empty file, and it also serves as a
// well-formed digest for a manifest whose object was never put.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Creates the parent directories first. An existing file is truncated and rewritten in place,
// keeping its inode, so writing to a hard-linked path changes the content under its other names
// too.
void write(const std::string& path, const std::string& data) {
    sfs::create_directories(sfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string read(const std::string& path) { return test::fileText(path); }

// Uses lstat, so a symbolic link reports its own inode. A test that expects a hard link to the
// object would therefore fail if a symlink stood there instead.
ino_t inode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// Sets access and modification time alike, in whole seconds. Writing to the file afterwards would
// renew the modification time, so this has to come after the content is in place.
void setMtime(const std::string& p, time_t t) {
    struct utimbuf u {t, t};
    ASSERT_EQ(::utime(p.c_str(), &u), 0);
}

// A missing directory gives an empty list, just as an empty one does. Sorting is needed because
// directory order is unspecified, and hidden names are included, which is how leftover temporaries
// become visible.
std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (!sfs::exists(dir)) return out;
    for (auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Gives each test its own temporary directory. The store lies in a subdirectory of it, leaving
// room beside it for sources, targets and the registry. SetUp only computes that path and does not
// create the directory.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name into this buffer, so it must be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/zaro-storage-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        base = dir + "/cas";
    }
    void TearDown() override { sfs::remove_all(dir); }

public:
    CASStore store() const {
        CASStore s = NewCASStore(base);
        // Points the collectors at a registry inside the temporary directory, so what they treat
        // as referenced depends on nothing but the records the test wrote.
        s.setRegistryDir(dir + "/registry");
        return s;
    }
    // Public because the table of UnreadableRecordsAbortBeforeDeleting reaches these paths through
    // a Maintenance reference, which protected access would not allow from the class of a single
    // test.
    std::string dir, base;
};

TEST(Manifest, ExactBytesAndName) {
    BlobManifest m{"web", "2024-01-02T03:04:05Z", {{"z", "1"}, {"a<b>&c", "2"}, {"B", "3"}}};
    const std::string want =
        "{\n  \"name\": \"web\",\n  \"created_at\": \"2024-01-02T03:04:05Z\",\n  \"objects\": {\n"
        "    \"B\": \"3\",\n    \"a\\u003cb\\u003e\\u0026c\": \"2\",\n    \"z\": \"1\"\n  }\n}";
    EXPECT_EQ(encodeManifest(m), want);
    EXPECT_EQ(manifestFileName("web", want), "web-" + crypto::sha256Hex(want).substr(0, 12) + ".json");
    EXPECT_EQ(encodeManifest({"e", "", {}}), "{\n  \"name\": \"e\",\n  \"created_at\": \"\",\n  \"objects\": {}\n}");

    // Members the decoder does not know are skipped, and a manifest without objects is valid and
    // empty. A digest that is a number is refused.
    auto back = decodeManifest(R"({"name":"n","extra":[1],"created_at":"t"})");
    EXPECT_EQ(back.Name, "n");
    EXPECT_TRUE(back.Objects.empty());
    EXPECT_THROW(decodeManifest(R"({"objects":{"a":1}})"), Error);
    // A null digest is an empty one (reported missing later), not an unreadable manifest.
    EXPECT_EQ(decodeManifest(R"({"objects":{"a":null}})").Objects.at("a"), "");
}

// The decoder reads entries as they come: it keeps what a whole-tree read
// gives (last duplicate wins, type errors in member order after syntax) and
// refuses a text of more entries than asked for before the list is whole.
TEST(Manifest, DecodeTable) {
    const std::string three = R"({"name":"n","objects":{"a":"1","b":null,"c":"3"}})";
    // The limit counts entries as they are read, not distinct keys: "a" given three times breaks a
    // limit of 2. A later "objects" member replaces the earlier one whole, along with its type
    // errors, which leaves just "d" in the fourth case. An "objects" nested inside another member
    // is ignored, and null means empty.
    struct Case {
        std::string text;
        size_t max;
        std::map<std::string, std::string> objects;  // when error is empty
        std::string error;
    } cases[] = {
        {three, 3, {{"a", "1"}, {"b", ""}, {"c", "3"}}, ""},
        {three, 2, {}, "lists more than 2 objects"},
        {R"({"objects":{"a":"1","a":"2","a":"3"}})", 2, {}, "lists more than 2 objects"},
        {R"({"objects":{"a":1,"a":"x"},"objects":{"b":"2","c":[1]},"objects":{"d":"4"}})", 9, {{"d", "4"}}, ""},
        {R"({"x":{"objects":{"y":1}},"objects":null,"z":[[{"a":1}]]})", 9, {}, ""},
        {R"({"objects":{"a":"1"},"x":2,"y":{"b":"2"},"z":null,"name":"n"})", 9, {{"a", "1"}}, ""},
        {R"([{"objects":{}}])", 9, {}, "cannot unmarshal array into manifest"},
        {R"("x")", 9, {}, "cannot unmarshal string into manifest"},
        {R"({"objects":{"a":1},"created_at":{},"name":2})", 9, {}, "cannot unmarshal number into field name"},
        {R"({"objects":{"a":1},"created_at":[]})", 9, {}, "cannot unmarshal array into field created_at"},
        {R"({"objects":[],"name":"n"})", 9, {}, "cannot unmarshal array into field objects"},
        {R"({"objects":{"b":true,"a":{}}})", 9, {}, "cannot unmarshal object into objects value"},
        {R"({"name":1,"objects":{"a":1})", 9, {}, "invalid JSON: "},
    };
    // Errors have an order of their own. Broken syntax beats a type error; among type errors name
    // comes before created_at and that before objects, wherever they stand in the text. Within
    // objects the smallest key is reported, so "a" is named although "b" was read first.
    for (const auto& c : cases) {
        try {
            BlobManifest m = decodeManifest(c.text, c.max);
            EXPECT_EQ(c.error, "") << c.text;
            EXPECT_EQ(m.Objects, c.objects) << c.text;
        } catch (const Error& e) {
            EXPECT_NE(c.error, "") << c.text << ": " << e.what();
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.error)) << c.text;
        }
    }
    // The last duplicate wins even when it is null: the name goes from "a" back to empty, while
    // the other fields are kept.
    EXPECT_EQ(decodeManifest(R"({"name":"a","name":null,"created_at":"t"})").Name, "");
    EXPECT_EQ(decodeManifest(R"({"name":"a","name":null,"created_at":"t"})").CreatedAt, "t");
}

TEST_F(Store, PutDeduplicatesAndLeavesNoTemporary) {
    auto s = store();
    auto a = s.putBytes("hello");
    auto b = s.putBytes("hello");
    EXPECT_EQ(a.digest, crypto::sha256Hex("hello"));
    EXPECT_EQ(b.digest, a.digest);
    EXPECT_EQ(b.size, 5);
    // Exactly one name in the directory proves both halves of the claim: the second put added no
    // object, and no temporary was left beside the first.
    EXPECT_EQ(names(base + "/objects"), std::vector<std::string>{a.digest});
    struct stat st;
    ASSERT_EQ(::stat(s.GetPath(a.digest).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write(dir + "/empty", "");
    write(dir + "/f", "hello");
    EXPECT_EQ(s.PutFile(dir + "/empty").digest, kEmptySha);
    auto again = s.PutFile(dir + "/f");
    // The content came in through putBytes before, so a file holding the same bytes finds the
    // object already there. The digest depends on content alone, not on the way in.
    EXPECT_TRUE(again.deduplicated);
    EXPECT_TRUE(s.Exists(kEmptySha));
    s.Delete(kEmptySha);
    EXPECT_FALSE(s.Exists(kEmptySha));
    EXPECT_NO_THROW(s.Delete(kEmptySha));  // absent is fine
}

TEST_F(Store, BuildFromDirCountsAndUnchangedReingestWritesNothing) {
    write(dir + "/src/a/one", "same");
    write(dir + "/src/b/two", "same");
    write(dir + "/src/three", "other");
    auto s = store();
    // Two of the three files have the same content, which makes two objects and one duplicate. The
    // empty name makes the manifest take the last part of the source path, "src".
    auto r = s.BuildFromDir(dir + "/src", "");
    EXPECT_EQ(r.TotalFiles, 3);
    EXPECT_EQ(r.Stored, 2);
    EXPECT_EQ(r.Deduplicated, 1);
    auto m = s.LoadManifest(sfs::path(r.ManifestPath).filename().string());
    EXPECT_EQ(m.Name, "src");
    EXPECT_EQ(m.Objects.at("a/one"), crypto::sha256Hex("same"));
    EXPECT_EQ(m.Objects.at("b/two"), m.Objects.at("a/one"));

    // Objects keep their inodes and times: the second run only reads.
    struct stat before;
    ASSERT_EQ(::stat(s.GetPath(m.Objects.at("three")).c_str(), &before), 0);
    auto r2 = s.BuildFromDir(dir + "/src", "");
    EXPECT_EQ(r2.Stored, 0);
    EXPECT_EQ(r2.Deduplicated, 3);
    struct stat after;
    ASSERT_EQ(::stat(s.GetPath(m.Objects.at("three")).c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    // The change time moves on a chmod, a rename or a new link as well as on a write, so an equal
    // value rules out more than a comparison of the content would.
    EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
    EXPECT_EQ(names(base + "/objects").size(), 2u);
}

TEST_F(Store, BuildFromDirRootForms) {
    auto s = store();
    write(dir + "/file", "x");
    // A root that is a plain file becomes a manifest with the single entry ".".
    auto r = s.BuildFromDir(dir + "/file", "one");
    EXPECT_EQ(s.LoadManifest(sfs::path(r.ManifestPath).filename().string()).Objects.count("."), 1u);

    sfs::create_directories(dir + "/realdir");
    // A link given as root is not followed as a directory. It is treated like a file, and reading
    // it then fails because its target is a directory.
    sfs::create_directory_symlink(dir + "/realdir", dir + "/linkdir");
    try {
        s.BuildFromDir(dir + "/linkdir", "");
        FAIL() << "a link to a directory as root must fail";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "build .: cas put file: hash: read " + dir + "/linkdir: is a directory");
    }
    // A missing root is no error: it gives an empty result.
    auto empty = s.BuildFromDir(dir + "/missing", "m");
    EXPECT_EQ(empty.TotalFiles, 0);
}

// Links never read through to files outside the tree, and special files
// (FIFOs, sockets, whiteout devices) are neither opened nor stored.
TEST_F(Store, IngestStaysInsideTreeAndSkipsSpecialFiles) {
    write(dir + "/secret", "outside secret");
    write(dir + "/src/etc/hostname", "inside");
    sfs::create_symlink(dir + "/secret", dir + "/src/abs");        // resolved inside: missing
    sfs::create_symlink("../secret", dir + "/src/rel");            // clamped at the root: missing
    sfs::create_symlink("/etc/hostname", dir + "/src/rooted");     // the tree's own file
    // Opening a FIFO for reading waits until a writer appears, so an ingest that opened this one
    // would hang the test and not merely fail it.
    ASSERT_EQ(::mkfifo((dir + "/src/fifo").c_str(), 0644), 0);
    // A character device numbered 0, 0 is how overlayfs marks a deleted file in an upper layer.
    ASSERT_EQ(::mknod((dir + "/src/whiteout").c_str(), S_IFCHR | 0000, makedev(0, 0)), 0);
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::string sp = dir + "/src/sock";
    // Copying at most one byte less than the buffer keeps the last zero from the initialisation,
    // so the path stays terminated.
    std::strncpy(addr.sun_path, sp.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);

    auto s = store();
    // Of the two links that leave the tree, "abs" comes first in walk order, and BuildFromDir
    // stops at the first failure. Both have to go before the second build can succeed.
    try {
        s.BuildFromDir(dir + "/src", "");
        FAIL() << "a link whose target is not in the tree must fail the build";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "build abs: cas put file: open " + dir + "/src/abs: no such file or directory");
    }
    sfs::remove(dir + "/src/abs");
    sfs::remove(dir + "/src/rel");
    auto r = s.BuildFromDir(dir + "/src", "");
    ::close(sock);
    auto m = s.LoadManifest(sfs::path(r.ManifestPath).filename().string());
    // The two entries are etc/hostname and the link to it. The FIFO, the device and the socket
    // give neither an entry nor an error.
    EXPECT_EQ(m.Objects.size(), 2u);
    EXPECT_EQ(m.Objects.at("rooted"), crypto::sha256Hex("inside"));
    EXPECT_FALSE(s.Exists(crypto::sha256Hex("outside secret")));
}

// JSON writes invalid UTF-8 as U+FFFD, so two such names would become one
// key and one object would lose its only manifest entry.
TEST_F(Store, IngestRefusesNamesThatAreNotUtf8) {
    write(dir + "/src/ok", "ok");
    write(dir + "/src/bad\xfe", "one");
    write(dir + "/src/bad\xff", "two");
    auto s = store();
    try {
        s.BuildFromDir(dir + "/src", "");
        FAIL() << "a name that JSON cannot carry must fail the build";
    } catch (const Error& e) {
        // The bytes 0xFE and 0xFF occur nowhere in valid UTF-8. The error quotes and escapes the
        // name, so the message itself stays readable text.
        EXPECT_EQ(std::string(e.what()), R"(build "bad\xfe": file name is not valid UTF-8)");
    }
    EXPECT_TRUE(names(base + "/refs").empty());

    std::vector<std::string> refused;
    // With a report function the ingest goes on past an entry it cannot take: both bad names are
    // reported and counted in notStored, and the manifest is saved with the one good entry.
    // BuildFromDir above threw at the first bad name and saved nothing.
    IngestResult r = s.ingest(dir + "/src", {.name = "src", .report = [&](const IngestEvent& e) {
        if (e.kind == IngestEvent::Kind::NotStored) refused.push_back(e.relPath);
    }});
    EXPECT_EQ(refused, (std::vector<std::string>{R"("bad\xfe")", R"("bad\xff")"}));
    EXPECT_EQ(r.notStored, 2);
    EXPECT_EQ(r.entries, 1u);
    EXPECT_EQ(s.LoadManifest(sfs::path(r.manifestPath).filename().string()).Objects.size(), 1u);

    auto d = s.putBytes("x").digest;
    // SaveManifest makes the same check for manifests built by hand. The one file in refs is still
    // that of the ingest.
    EXPECT_THROW(s.SaveManifest({"m", "t", {{"a\xfe", d}, {"a\xff", d}}}), Error);
    EXPECT_EQ(names(base + "/refs").size(), 1u);
}

// An entry whose object could not be written never stands in the manifest.
TEST_F(Store, IngestLeavesOutObjectsThatWereNotWritten) {
    write(dir + "/src/small", "small");
    write(dir + "/src/large", std::string(64 << 10, 'x'));
    // The same content again: its writer failed, so it must not be taken for stored.
    write(dir + "/src/large2", std::string(64 << 10, 'x'));
    auto s = store();
    s.Init();
    // Writes past 16 KiB fail with EFBIG, as a full disk fails with ENOSPC.
    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit returns
    // an error to the store, and that is the path to be tested.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    small.rlim_cur = 16 << 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<IngestEvent> events;
    IngestResult r;
    std::string err;
    // The limit and the signal handler belong to the whole process. An early return from here
    // would leave them in place for the tests that follow, so failures are kept in variables and
    // checked only after both have been restored.
    try {
        r = s.ingest(dir + "/src", {.name = "src", .report = [&](const IngestEvent& e) { events.push_back(e); }});
        s.BuildFromDir(dir + "/src", "");
    } catch (const Error& e) {
        err = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(r.notStored, 2);
    EXPECT_EQ(r.stored, 1);
    ASSERT_EQ(events.size(), 3u);
    // Walk order puts "large" before "large2", and both come before "small". The second must fail
    // by itself: an implementation that noted the digest before the write succeeded would report
    // it as a duplicate.
    for (int i : {0, 1}) {
        EXPECT_EQ(events[i].relPath, i ? "large2" : "large");
        EXPECT_EQ(events[i].kind, IngestEvent::Kind::NotStored);
        EXPECT_THAT(events[i].error, HasSubstr("cas put: copy: write "));
    }
    auto m = s.LoadManifest(sfs::path(r.manifestPath).filename().string());
    EXPECT_EQ(m.Objects.size(), 1u);
    EXPECT_EQ(m.Objects.count("small"), 1u);
    EXPECT_THAT(err, HasSubstr("build large: cas put: copy: write "));
    EXPECT_EQ(names(base + "/refs").size(), 1u);  // the failed build saved nothing
    for (const auto& n : names(base + "/objects")) EXPECT_NE(n[0], '.') << "temporary left: " << n;
}

// Every object in the store holds the bytes it is named by, and no
// temporary is left.
void expectWholeObjects(const std::string& objects) {
    // Hashes every object again and compares the result with its file name. This is the store's
    // basic invariant, and it catches cut-off or mixed content that a check of mere existence
    // would miss.
    for (const auto& n : names(objects)) {
        EXPECT_NE(n[0], '.') << "temporary left: " << n;
        EXPECT_EQ(crypto::sha256Hex(read(objects + "/" + n)), n);
    }
}

// Files are read and stored by several threads; counts, report lines and
// objects must be those of one thread going through the tree in order,
// however the files are shared out. Equal content is written once, by
// whichever entry comes first in walk order as far as the report goes.
TEST_F(Store, ParallelIngestReportsInWalkOrder) {
    // Around the size of one read, and duplicates of all kinds.
    const std::vector<std::string> big = {std::string((1 << 20) - 1, 'a'), std::string(1 << 20, 'b'),
                                          std::string((1 << 20) + 1, 'c')};
    const std::vector<std::string> shared = {"", "same", "known"};
    // The map is sorted by path, and the zero-padded file numbers make that the walk order:
    // d0/f002 comes before d0/f010. It holds 4 * 120 = 480 entries.
    std::map<std::string, std::string> want;  // relPath -> content, in walk order
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 120; ++f) {
            char rel[32];
            std::snprintf(rel, sizeof rel, "d%d/f%03d", d, f);
            // Picks the kind of content by file number. 7, 47 and 87 in each directory are large,
            // for instance d1/f047 takes index (1 + 1) % 3 = 2 and gets the 'c' string. Other
            // multiples of 3 take turns with "", "same" and "known". The rest are unique and grow
            // by 97 bytes per number, so the work of the threads is uneven.
            want[rel] = f % 40 == 7   ? big[static_cast<size_t>(d + f / 40) % big.size()]
                        : f % 3 == 0 ? shared[static_cast<size_t>(f / 3) % shared.size()]
                                     : "unique " + std::string(rel) + std::string(static_cast<size_t>(f) * 97, 'u');
        }
    for (const auto& [rel, content] : want) write(dir + "/src/" + rel, content);

    // Repeated because threads may be scheduled differently each time. Removing the store makes
    // every round start from nothing.
    for (int round = 0; round < 3; ++round) {
        sfs::remove_all(base);
        auto s = store();
        s.putBytes("known");  // there before the ingest: every entry of it is a dedup
        std::vector<IngestEvent> events;
        // The vector has no lock, so the function must be called for one event at a time. The loop
        // below also needs the events in walk order, since it pairs them with the map by position.
        IngestResult r = s.ingest(dir + "/src", {.name = "src", .report = [&](const IngestEvent& e) {
            events.push_back(e);
        }});
        ASSERT_EQ(events.size(), want.size());
        std::set<std::string> seen = {crypto::sha256Hex("known")};
        size_t i = 0;
        for (const auto& [rel, content] : want) {
            const IngestEvent& e = events[i++];
            ASSERT_EQ(e.relPath, rel);
            EXPECT_EQ(e.digest, crypto::sha256Hex(content)) << rel;
            // A digest inserted for the first time must have been reported as Stored, any later
            // one as Deduplicated. The set starts with "known", so even the first entry with that
            // content counts as a duplicate.
            auto kind = seen.insert(e.digest).second ? IngestEvent::Kind::Stored : IngestEvent::Kind::Deduplicated;
            EXPECT_EQ(e.kind, kind) << rel << " in round " << round;
        }
        // The object put in beforehand is in the set but was not stored by the ingest, hence one
        // less here and one more below. Ten entries with four distinct contents, "known" among
        // them, would give 3 stored and 7 deduplicated.
        EXPECT_EQ(r.stored, static_cast<int>(seen.size()) - 1);
        EXPECT_EQ(r.deduplicated, static_cast<int>(want.size() - seen.size()) + 1);
        auto m = s.LoadManifest(sfs::path(r.manifestPath).filename().string());
        ASSERT_EQ(m.Objects.size(), want.size());
        for (const auto& [rel, content] : want) EXPECT_EQ(m.Objects.at(rel), crypto::sha256Hex(content)) << rel;
        EXPECT_EQ(names(base + "/objects").size(), seen.size());
        expectWholeObjects(base + "/objects");
    }
}

// A tree that changes under the ingest (files rewritten, replaced, removed,
// small and larger than one read): whatever the manifest records, each
// digest names an object that holds those bytes.
TEST_F(Store, IngestOfChangingTreeKeepsObjectsWhole) {
    // Each generation of a file has different bytes. Every tenth file is larger than 1 MiB and
    // filled with a letter that changes with the generation, so a read that overlaps a rewrite can
    // pick up parts of two generations.
    auto content = [](int f, int gen) {
        std::string c = "file " + std::to_string(f) + " generation " + std::to_string(gen);
        return f % 10 == 0 ? c + std::string(static_cast<size_t>(1 << 20) + 4096, char('a' + gen % 26)) : c;
    };
    auto path = [&](int f) { return dir + "/src/d" + std::to_string(f % 4) + "/f" + std::to_string(f); };
    for (int f = 0; f < 200; ++f) write(path(f), content(f, 0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Each generation touches every seventh file from a shifting start: generation 3 takes
        // files 3, 10, 17 and so on. Every third generation removes the files and creates them
        // anew, the others truncate and rewrite them, so the ingest meets vanished, emptied and
        // half-written files.
        for (int gen = 1; !done; ++gen)
            for (int f = gen % 7; f < 200 && !done; f += 7) {
                if (gen % 3 == 0) {
                    ::unlink(path(f).c_str());  // gone, then back
                    write(path(f), content(f, gen));
                } else {
                    std::ofstream(path(f), std::ios::binary | std::ios::trunc) << content(f, gen);  // rewritten in place
                }
            }
    });
    auto s = store();
    for (int round = 0; round < 4; ++round) {
        IngestResult r = s.ingest(dir + "/src", {.name = "src", .report = [](const IngestEvent&) {}});
        auto m = s.LoadManifest(sfs::path(r.manifestPath).filename().string());
        // No file may be lost from the count: each is in the manifest, unreadable or not stored.
        // How many fall into each group depends on timing, so only the sum is checked.
        EXPECT_EQ(static_cast<int>(m.Objects.size()) + r.unreadable + r.notStored, r.totalFiles);
        for (const auto& [rel, digest] : m.Objects)
            EXPECT_EQ(crypto::sha256Hex(read(s.GetPath(digest))), digest) << rel;
    }
    done = true;
    // The thread uses the locals of this test by reference, and destroying a std::thread that has
    // not been joined ends the process. No path may therefore leave the test before the flag is
    // set and this join is done.
    writer.join();
    expectWholeObjects(base + "/objects");
}

// A sparse file's holes stay holes in its object.
TEST_F(Store, PutKeepsHoles) {
    auto s = store();
    // Each file is 8 MiB long and holds at most a few bytes of data, placed so that a hole comes
    // before, after, between or instead of the data.
    struct Case {
        const char* what;
        std::vector<std::pair<off_t, std::string>> data;
        off_t size;
    } cases[] = {
        {"data in the middle", {{4 << 20, "middle"}}, 8 << 20},
        {"data at both ends", {{0, "head"}, {(8 << 20) - 4, "tail"}}, 8 << 20},
        {"only a hole", {}, 8 << 20},
    };
    for (const auto& c : cases) {
        std::string path = dir + "/sparse";
        {
            UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            // Extending the file sets its length without writing anything, which is what makes the
            // hole. The inner scope then closes the descriptor before the file is read.
            ASSERT_EQ(::ftruncate(fd.get(), c.size), 0);
            for (const auto& [at, bytes] : c.data)
                ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
        }
        std::string content = read(path);
        auto r = s.PutFile(path);
        EXPECT_EQ(r.digest, crypto::sha256Hex(content)) << c.what;
        EXPECT_EQ(read(s.GetPath(r.digest)), content) << c.what;
        struct stat st;
        ASSERT_EQ(::stat(s.GetPath(r.digest).c_str(), &st), 0);
        EXPECT_EQ(st.st_size, c.size) << c.what;
        // st_blocks counts units of 512 bytes. A full copy would take 8 MiB, and the bound of 1
        // MiB leaves room for whatever block size the file system uses around the data.
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << c.what << ": the object is fully allocated";
        s.Delete(r.digest);
    }
}

TEST_F(Store, SaveManifestRefusesUnsafeNamesAndReplacesAtomically) {
    auto s = store();
    // The name becomes part of a file name, so anything that could change the directory or hide in
    // a listing is refused. The last entry needs its length given, since a plain literal would end
    // at the zero byte.
    for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", "/", "a\nb", "a\x01",
                                                    std::string("a\0b", 3)}) {
        EXPECT_THROW(s.SaveManifest({bad, "t", {}}), Error) << bad;
    }
    EXPECT_FALSE(sfs::exists(dir + "/x-"));

    BlobManifest m{"n", "t", {{"f", kEmptySha}}};
    std::string want = encodeManifest(m);
    std::string path = base + "/refs/" + manifestFileName("n", want);
    // A file already at the path, hard-linked elsewhere, is replaced, not written through.
    write(dir + "/other", "keep me");
    sfs::create_directories(base + "/refs");
    // Were the manifest written into the existing file, the text under the other name would change
    // with it. Putting a new file in its place leaves that one alone.
    sfs::create_hard_link(dir + "/other", path);
    EXPECT_EQ(s.SaveManifest(m), path);
    EXPECT_EQ(read(path), want);
    EXPECT_EQ(read(dir + "/other"), "keep me");
    EXPECT_EQ(names(base + "/refs"), std::vector<std::string>{sfs::path(path).filename().string()});
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Manifests are readable by everyone, unlike objects, which are created with 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_THROW(s.LoadManifest("../cas/refs/" + sfs::path(path).filename().string()), Error);
}

TEST_F(Store, ResolveReportsMissingDigests) {
    auto s = store();
    BlobManifest m{"m", "", {}};
    // Each digest is 63 times 'a' and one digit, 64 hex digits in all, so it is well formed and
    // simply has no object.
    for (int i = 0; i < 7; ++i) m.Objects["f" + std::to_string(i)] = std::string(63, 'a') + char('0' + i);
    try {
        s.ResolveBlobList(m);
        FAIL();
    } catch (const Error& e) {
        std::string msg = e.what();
        EXPECT_THAT(msg, HasSubstr("cas resolve: 7 missing blobs: "));
        // All seven are counted, but four commas leave room for only five digests in the list,
        // which keeps the message short for a large manifest.
        EXPECT_EQ(std::count(msg.begin(), msg.end(), ','), 4);
    }
    auto d = s.putBytes("x").digest;
    // An object is named by lower-case hex. The same digest in capitals is refused, even though it
    // stands for the same value as the object just put.
    std::string upper = d;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_THROW(s.ResolveBlobList({"m", "", {{"u", upper}}}), Error);
    EXPECT_EQ(s.ResolveBlobList({"m", "", {{"l", d}}}).size(), 1u);
}

TEST_F(Store, AssembleLinksAndCounts) {
    auto s = store();
    auto d1 = s.putBytes("one").digest;
    auto d2 = s.putBytes("two").digest;
    DavuRor dr = NewDavuRor(s, dir + "/davuror");
    // The directories counted are a and a/b, without the target itself. Three files of three bytes
    // make 9 bytes, although two of them share one object.
    auto r = dr.Assemble({"t", "", {{"a/b/c", d1}, {"a/d", d2}, {"a/e", d1}}}, dir + "/out");
    EXPECT_EQ(r.FilesLinked, 3);
    EXPECT_EQ(r.DirsCreated, 2);
    EXPECT_EQ(r.TotalBytes, 9);
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(inode(dir + "/out/a/b/c"), inode(s.GetPath(d1)));
    EXPECT_EQ(inode(dir + "/out/a/e"), inode(s.GetPath(d1)));

    // No target given: base directory joined with the name. Empty manifest: nothing made.
    auto empty = dr.Assemble({"none", "", {}});
    EXPECT_EQ(empty.FilesLinked, 0);
    EXPECT_FALSE(sfs::exists(dir + "/davuror"));

    // A missing object fails before anything is made.
    try {
        dr.Assemble({"t", "", {{"x", std::string(64, 'f')}}}, dir + "/never");
        FAIL();
    } catch (const Error& e) {
        EXPECT_THAT(e.what(), HasSubstr("davuror assemble: cas resolve: 1 missing blobs: "));
    }
    EXPECT_FALSE(sfs::exists(dir + "/never"));

    // The counterpart of a build whose root is a single file: the entry "." turns the target path
    // itself into the file.
    auto dot = dr.Assemble({"t", "", {{".", d2}}}, dir + "/asfile");
    EXPECT_EQ(dot.FilesLinked, 1);
    EXPECT_EQ(read(dir + "/asfile"), "two");
}

// Sorted paths leave a directory and come back to it ("a/b-c" < "a/b/x" <
// "a/c"); every file must land in its own directory, each counted once.
TEST_F(Store, AssembleInterleavedDirectories) {
    auto s = store();
    auto d1 = s.putBytes("one").digest;
    auto d2 = s.putBytes("four").digest;
    // In byte order '-' and '.' come before '/', so neighbours in the sorted list need not share a
    // directory. The list is deliberately unsorted; the manifest's map puts it in order.
    const std::vector<std::string> paths = {"a/b-c", "a/b/x", "a/b/y/z", "a/c", "a.d", "b", "a/b/w"};
    BlobManifest m{"t", "", {}};
    for (size_t i = 0; i < paths.size(); ++i) m.Objects[paths[i]] = i % 2 ? d2 : d1;
    auto r = NewDavuRor(s, dir).Assemble(m, dir + "/out");
    EXPECT_TRUE(r.Errors.empty());
    EXPECT_EQ(r.FilesLinked, 7);
    EXPECT_EQ(r.DirsCreated, 3);  // a, a/b, a/b/y
    // Even positions get "one" and odd ones "four": four files of 3 bytes and three files of 4
    // bytes.
    EXPECT_EQ(r.TotalBytes, 4 * 3 + 3 * 4);
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(read(dir + "/out/" + paths[i]), i % 2 ? "four" : "one") << paths[i];
}

// Existing files in the target are replaced, never written through: an
// object hard-linked there must keep its content.
TEST_F(Store, AssembleNeverRewritesExistingFilesOrLeavesTarget) {
    auto s = store();
    auto d1 = s.putBytes("one").digest;
    auto d2 = s.putBytes("two").digest;
    DavuRor dr = NewDavuRor(s, dir + "/davuror");
    dr.Assemble({"t", "", {{"f", d1}}}, dir + "/out");
    // Assembling again over its own links changes nothing.
    auto same = dr.Assemble({"t", "", {{"f", d1}}}, dir + "/out");
    EXPECT_TRUE(same.Errors.empty());
    EXPECT_EQ(inode(dir + "/out/f"), inode(s.GetPath(d1)));
    // Another file in the way: the link fails and the copy replaces it,
    // leaving the object it was linked to untouched.
    auto r = dr.Assemble({"t", "", {{"f", d2}}}, dir + "/out");
    EXPECT_EQ(r.FilesLinked, 1);
    // A failed link is only a note, as the copy still put the file in place and it counts as
    // linked. A single failure names its file; several are summed up in one line, as the test
    // across file systems shows.
    EXPECT_THAT(r.Errors, ::testing::ElementsAre("hard-link failed for f: file exists, fell back to copy"));
    EXPECT_EQ(read(dir + "/out/f"), "two");
    EXPECT_EQ(read(s.GetPath(d1)), "one");
    EXPECT_EQ(read(s.GetPath(d2)), "two");

    write(dir + "/victim", "victim");
    sfs::create_directories(dir + "/out2");
    sfs::create_directory_symlink(dir, dir + "/out2/link");
    // Three ways out of the target: a leading "..", one that climbs out halfway, and a symlinked
    // directory already standing there. Each gives one error and is left out, while the harmless
    // entry is still placed.
    auto bad = dr.Assemble({"t", "", {{"../escape", d1}, {"a/../../escape2", d1}, {"link/victim", d1}, {"ok", d1}}},
                           dir + "/out2");
    EXPECT_EQ(bad.FilesLinked, 1);
    EXPECT_EQ(bad.Errors.size(), 3u);
    EXPECT_FALSE(sfs::exists(dir + "/escape"));
    EXPECT_FALSE(sfs::exists(dir + "/escape2"));
    EXPECT_EQ(read(dir + "/victim"), "victim");
}

TEST_F(Store, AssembleCopiesOnAnotherFileSystem) {
    struct stat a, b;
    // A hard link cannot cross file systems, so the case needs two different device numbers. Where
    // both paths lie on the same device there is nothing to test.
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    auto s = store();
    auto d1 = s.putBytes("one").digest;
    // This target lies outside the fixture's directory, so TearDown does not remove it; the last
    // line of the test does.
    char tmpl[] = "/dev/shm/zaro-assemble-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string target = tmpl;
    auto r = NewDavuRor(s, dir).Assemble({"t", "", {{"x/f", d1}, {"g", d1}}}, target);
    EXPECT_EQ(r.FilesLinked, 2);
    // One note for every copy, with the first cause.
    EXPECT_THAT(r.Errors, ::testing::ElementsAre("hard-link failed for 2 files, fell back to copy (first: g: "
                                                 "invalid cross-device link)"));
    EXPECT_EQ(read(target + "/x/f"), "one");
    struct stat st;
    ASSERT_EQ(::stat((target + "/g").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A second copy replaces the first instead of writing through it.
    sfs::create_hard_link(target + "/g", target + "/g-alias");
    NewDavuRor(s, dir).Assemble({"t", "", {{"g", s.putBytes("two").digest}}}, target);
    EXPECT_EQ(read(target + "/g"), "two");
    // The alias keeps the old bytes, which shows that the second copy came in as a new file and
    // not as new content in the old one.
    EXPECT_EQ(read(target + "/g-alias"), "one");
    sfs::remove_all(target);
}

// A tree that is written (a root filesystem, a restore) holds files of its
// own: a write there never reaches the object or another tree of it.
TEST_F(Store, AssembleCopyPlacementSharesNoInode) {
    auto s = store();
    auto d1 = s.putBytes("one").digest;
    auto d2 = s.putBytes("two").digest;
    DavuRor dr = NewDavuRor(s, dir);
    // A link to the object left in the target by a linked assembly is replaced, not written through.
    dr.Assemble({"t", "", {{"etc/motd", d2}}}, dir + "/a");
    ASSERT_EQ(inode(dir + "/a/etc/motd"), inode(s.GetPath(d2)));
    const BlobManifest m{"t", "", {{"etc/motd", d1}, {"etc/issue", d1}, {"bin/sh", d2}}};
    for (const std::string t : {"/a", "/b"}) {
        auto r = dr.Assemble(m, dir + t, Placement::Copy);
        EXPECT_TRUE(r.Errors.empty()) << t;
        EXPECT_EQ(r.FilesLinked, 3) << t;
        // Also 2 for "/a", whose etc was made by the earlier assembly. The figure thus covers the
        // directories the manifest needs, not just those that were absent before.
        EXPECT_EQ(r.DirsCreated, 2) << t;
        for (const auto& [rel, digest] : m.Objects) {
            EXPECT_NE(inode(dir + t + "/" + rel), inode(s.GetPath(digest))) << t << rel;
            EXPECT_EQ(read(dir + t + "/" + rel), read(s.GetPath(digest))) << t << rel;
            struct stat st {};
            ASSERT_EQ(::stat((dir + t + "/" + rel).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << t << rel;
            // A link count of 1 means no other name shares the inode. That covers the two entries
            // with the same digest as well, which a comparison with the object alone would not.
            EXPECT_EQ(st.st_nlink, 1u) << t << rel;
        }
    }
    {
        // The stream's scope ends before the reads below, so the appended text has reached the
        // file by then. Appending keeps the inode, and a shared one would carry the edit into the
        // object.
        std::ofstream f(dir + "/a/etc/motd", std::ios::app);
        f << "edited";
    }
    EXPECT_EQ(read(s.GetPath(d1)), "one");
    EXPECT_EQ(read(s.GetPath(d2)), "two");
    EXPECT_EQ(read(dir + "/b/etc/motd"), "one");
}

// Adds what the collectors look at: records in the registry and objects old enough to be removed.
// The digest members start empty, so a test has to fill them before it calls makeRegistry.
class Maintenance : public Store {
protected:
    void makeRegistry() {
        // The registry refers to objects in five ways: a manifest through its own file name, its
        // body through config, layers and child manifests, and a tag index through its tags. Each
        // gets its own object, so losing one kind of reference shows up as one missing object.
        write(dir + "/registry/manifests/org/app/sha256:" + mani_, R"({"config":{"digest":"sha256:)" + cfg_ +
                                                                     R"("},"layers":[{"digest":"sha256:)" + layer_ +
                                                                     R"("}],"manifests":[{"digest":"sha256:)" +
                                                                     child_ + R"("}]})");
        write(dir + "/registry/tags/org/app/tags.json", R"({"tags":{"latest":"sha256:)" + tagged_ + R"("}})");
    }
    // Old enough for the collectors, which spare objects younger than an hour.
    std::string obj(const std::string& content) {
        auto d = store().putBytes(content).digest;
        // Two hours back, well past the limit of one hour, so a slow run cannot bring an object
        // near it.
        const time_t old = ::time(nullptr) - 7200;
        struct utimbuf u {old, old};
        ::utime(store().GetPath(d).c_str(), &u);
        return d;
    }
    std::string mani_, cfg_, layer_, child_, tagged_;
};

TEST_F(Maintenance, GCKeepsManifestAndRegistryObjects) {
    auto s = store();
    auto named = obj("named");
    mani_ = obj("mani");
    cfg_ = obj("cfg");
    layer_ = obj("layer");
    child_ = obj("child");
    tagged_ = obj("tagged");
    auto loose = obj("loose");
    makeRegistry();
    s.SaveManifest({"m", "t", {{"f", named}}});
    // Temporaries of killed writers go once they are old enough; a young one
    // may belong to a write in progress, and other dot files are no temporaries.
    write(base + "/objects/.cas-put-leftover", "tmp");
    // These three are made old so that age cannot be what spares them. Two have the name of a
    // temporary; ".keep" does not and has to stay.
    for (const char* old : {".cas-put-killed", ".f.tmp-1a2b", ".keep"}) {
        write(base + "/objects/" + old, "old");
        setMtime(base + "/objects/" + old, ::time(nullptr) - 7200);
    }

    auto dry = s.GC(true);
    // Seven are the named object, the five of the registry and the loose one; hidden files do not
    // count as objects. A dry run deletes nothing but reports what would be freed: 5 bytes for
    // "loose" and 6 for the two stale temporaries of 3 bytes each.
    EXPECT_EQ(dry.Scanned, 7);
    EXPECT_EQ(dry.Deleted, 0);
    EXPECT_EQ(dry.FreedBytes, 5);
    EXPECT_EQ(dry.Unreferenced, std::vector<std::string>{loose});
    EXPECT_EQ(dry.staleTemporaries, (std::vector<std::string>{".cas-put-killed", ".f.tmp-1a2b"}));
    EXPECT_EQ(dry.staleBytes, 6);
    EXPECT_TRUE(s.Exists(loose));
    EXPECT_TRUE(sfs::exists(base + "/objects/.cas-put-killed"));

    auto r = s.GC(false);
    EXPECT_EQ(r.Deleted, 1);
    EXPECT_FALSE(s.Exists(loose));
    for (const auto& d : {named, mani_, cfg_, layer_, child_, tagged_}) EXPECT_TRUE(s.Exists(d)) << d;
    EXPECT_TRUE(sfs::exists(base + "/objects/.cas-put-leftover"));
    EXPECT_TRUE(sfs::exists(base + "/objects/.keep"));
    EXPECT_FALSE(sfs::exists(base + "/objects/.cas-put-killed"));
    EXPECT_FALSE(sfs::exists(base + "/objects/.f.tmp-1a2b"));
}

TEST_F(Maintenance, UnreadableRecordsAbortBeforeDeleting) {
    struct Case {
        const char* what;
        // Takes the fixture as a parameter so that the table can stand before the loop. Each entry
        // damages one kind of record that says which objects are in use.
        std::function<void(Maintenance&)> spoil;
    } cases[] = {
        {"bad manifest json", [](Maintenance& t) { write(t.base + "/refs/bad-000000000000.json", "{not json"); }},
        {"unreadable registry manifest", [](Maintenance& t) {
             sfs::create_directories(t.dir + "/registry/manifests/r");
             sfs::create_symlink(t.dir + "/missing", t.dir + "/registry/manifests/r/sha256:x");
         }},
        {"bad tag index", [](Maintenance& t) { write(t.dir + "/registry/tags/r/tags.json", R"({"tags":[1]})"); }},
        {"unlistable refs", [](Maintenance& t) {
             sfs::create_directories(t.base + "/refs");
             write(t.dir + "/notadir", "");
             sfs::remove_all(t.base + "/refs");
             sfs::create_symlink(t.dir + "/notadir", t.base + "/refs");
         }},
    };
    for (auto& c : cases) {
        // SetUp runs once per test and not once per case, so the directory is rebuilt here to keep
        // the damage of one case out of the next.
        sfs::remove_all(dir);
        sfs::create_directories(dir);
        // Old and unreferenced, so a collection that ignored the damaged record would delete it.
        // That it survives shows the error came before any deletion.
        auto loose = obj("loose");
        c.spoil(*this);
        auto s = store();
        EXPECT_THROW(s.GC(false), Error) << c.what;
        EXPECT_THROW(s.ApplyRetention({"", "1", 0, ""}, false), Error) << c.what;
        EXPECT_TRUE(s.Exists(loose)) << c.what;
        // The reports delete nothing, so they may pass over a manifest they cannot read. A
        // collector may not, as the objects it names would look unused.
        if (std::string(c.what) == "bad manifest json") {
            EXPECT_NO_THROW(s.VerifyDedup());
            EXPECT_NO_THROW(s.Analytics());
        }
    }
}

// A pushed manifest that is not JSON names its own object and stops nothing;
// objects younger than an hour are spared.
TEST_F(Maintenance, NonJSONManifestAndYoungObjects) {
    auto s = store();
    auto body = obj("not json");
    auto loose = obj("loose");
    auto young = s.putBytes("young").digest;
    // The body cannot be parsed for references, but the digest in the file name still protects the
    // manifest's own object.
    write(dir + "/registry/manifests/r/sha256:" + body, "not json");
    auto r = s.GC(false);
    EXPECT_EQ(r.Unreferenced, std::vector<std::string>{loose});
    EXPECT_TRUE(s.Exists(body));
    EXPECT_TRUE(s.Exists(young));
    EXPECT_FALSE(s.Exists(loose));
}

TEST_F(Maintenance, RetentionOrderAndProtection) {
    auto s = store();
    // Names sort as listed: A, B (equal time) then C (older) must come out C, B, A.
    std::vector<std::string> ds;
    for (const char* c : {"blob-a", "blob-b", "blob-c", "named"}) ds.push_back(obj(c));
    std::vector<std::string> sorted(ds.begin(), ds.begin() + 3);
    // Sorted by digest, because the letters in the content say nothing about the order of the
    // hashes.
    std::sort(sorted.begin(), sorted.end());
    const time_t now = ::time(nullptr);
    setMtime(s.GetPath(sorted[0]), now - 4000);
    setMtime(s.GetPath(sorted[1]), now - 4000);
    setMtime(s.GetPath(sorted[2]), now - 8000);
    setMtime(s.GetPath(ds[3]), now - 99999);  // oldest, but named by a manifest
    s.SaveManifest({"m", "t", {{"f", ds[3]}}});

    auto r = s.ApplyRetention({"", "1", 5, ""}, true);  // size rule takes everything eligible
    std::vector<std::string> order;
    for (const auto& c : r.Candidates) order.push_back(c.Digest);
    // Oldest first, and for equal times the larger digest first. With times 4000, 4000 and 8000
    // seconds back, the third comes first and then the second and the first. The object named by
    // the manifest is the oldest of all and still no candidate.
    EXPECT_EQ(order, (std::vector<std::string>{sorted[2], sorted[1], sorted[0]}));
    EXPECT_THAT(r.Candidates[0].Reason, HasSubstr("store over 1 limit (projected "));
    EXPECT_EQ(r.TotalDeleted, 0);

    // min_copies above the reference count still never frees a named object.
    auto age = s.ApplyRetention({"10m", "", 10, ""}, false);
    EXPECT_EQ(age.Candidates.size(), 3u);
    // The reason repeats the age limit as it was written in the policy, and this run is a real
    // one, so all three are gone afterwards.
    EXPECT_EQ(age.Candidates[0].Reason, "unreferenced, older than 10m");
    EXPECT_EQ(age.TotalDeleted, 3);
    EXPECT_TRUE(s.Exists(ds[3]));
    EXPECT_TRUE(s.ApplyRetention({"", "", 1, ""}, false).Candidates.empty());
}

// An ingest holding the shared lock and a collection in another thread (or
// process) cannot lose the objects of the manifest being saved.
TEST_F(Maintenance, CollectionWaitsForIngest) {
    auto s = store();
    StoreLock guard = s.lockShared();
    auto d = s.putBytes("in flight").digest;
    GCResult gc;
    // The collector opens its own handle on the same directory, so what holds it back has to be
    // the lock of the store and not something inside one object. gc may be read only after the
    // join.
    std::thread t([&] { gc = store().GC(false); });
    s.SaveManifest({"m", "t", {{"f", d}}});
    // Assigning an empty lock releases the one held. Without this the join below would wait for a
    // thread that is itself waiting for the guard.
    guard = StoreLock();
    t.join();
    EXPECT_TRUE(s.Exists(d));
    EXPECT_EQ(gc.Deleted, 0);
}

TEST_F(Maintenance, ReportsCountReferences) {
    auto s = store();
    auto a = obj(std::string(1024, 'a'));
    auto b = obj("b");
    // The 1 KiB object is referenced three times in all, the one-byte object once, and "z" names a
    // digest that has no object. The third object, put in below, is referenced by nothing.
    s.SaveManifest({"one", "t", {{"x", a}, {"y", a}, {"z", std::string(64, '0')}}});
    s.SaveManifest({"two", "t", {{"x", a}, {"w", b}}});
    obj(std::string(1023, 'c'));
    auto dd = s.VerifyDedup();
    EXPECT_EQ(dd.TotalFiles, 5);
    EXPECT_EQ(dd.UniqueBlobs, 2);
    // Five references less two stored objects that are referenced. The saved bytes come from the
    // two extra uses of the 1 KiB object, 2 * 1024.
    EXPECT_EQ(dd.DuplicateFiles, 3);
    EXPECT_EQ(dd.SavedBytes, 2048);
    auto an = s.Analytics();
    EXPECT_EQ(an.TotalBlobs, 3);
    EXPECT_EQ(an.TotalReferences, 5);
    // The border is at 1024 bytes: 1 and 1023 are Tiny, exactly 1024 is already Small.
    EXPECT_EQ(an.Distribution.Tiny, 2);
    EXPECT_EQ(an.Distribution.Small, 1);
    EXPECT_EQ(an.StorageSavings, 2048);
    // Each stored object is counted as often as it is referenced, but the unreferenced one still
    // once: 3072 + 1 + 1023 = 4096.
    EXPECT_EQ(an.WithoutDedupSize, 3 * 1024 + 1 + 1023);
    ASSERT_EQ(an.ManifestStats.size(), 2u);
    EXPECT_EQ(an.ManifestStats[0].BlobCount, 3);
    // The first manifest uses the 1 KiB object twice, and its absent entry adds nothing: 2048 in
    // total, 1024 without the repeat.
    EXPECT_EQ(an.ManifestStats[0].TotalSize, 2048);
    EXPECT_EQ(an.ManifestStats[0].UniqueSize, 1024);
    EXPECT_EQ(an.TopBlobs[0].Digest, a);
    EXPECT_EQ(an.TopBlobs[0].RefCount, 3);
    EXPECT_EQ(an.TopBlobs.size(), 3u);  // the absent digest is listed with size 0
}

TEST(Parse, DurationsAndSizes) {
    using std::chrono::hours;
    EXPECT_EQ(ParseDuration("30d"), hours(720));
    EXPECT_EQ(ParseDuration("2w"), hours(336));
    EXPECT_EQ(ParseDuration("12h"), hours(12));
    EXPECT_EQ(ParseDuration("0").count(), 0);
    EXPECT_EQ(ParseDuration(" 3d "), hours(72));
    EXPECT_THROW(ParseDuration("3D"), Error);
    EXPECT_THROW(ParseDuration("xd"), Error);

    // This reader takes G, GB and GiB alike as 1 << 30, unlike parseSize, where KB means 1000. It
    // is lenient as well: an empty text is 0, and an unknown letter, as in "7q", leaves the number
    // as it stands.
    const int64_t g = int64_t{1} << 30;
    struct Case {
        const char* in;
        int64_t want;
    } sizes[] = {{"10G", 10 * g}, {"10GB", 10 * g}, {"10GiB", 10 * g}, {"500M", 500LL << 20},
                 {"1.5G", g + g / 2}, {"512", 512}, {"0", 0}, {"", 0}, {"7q", 7}, {"2k", 2048}};
    for (const auto& c : sizes) EXPECT_EQ(ParseSize(c.in), c.want) << c.in;
    // The reading error is the number parser's own.
    struct Bad {
        const char* in;
        const char* msg;
    } bad[] = {{"abc", R"(invalid size "ABC": expected integer)"},
               {"xG", R"(invalid size "XG": strconv.ParseFloat: parsing "": invalid syntax)"},
               {".m", R"(invalid size ".M": strconv.ParseFloat: parsing ".": invalid syntax)"},
               {"99999999999999999999", R"(invalid size "99999999999999999999": strconv.ParseInt: parsing "99999999999999999999": value out of range)"}};
    for (const auto& b : bad) {
        try {
            ParseSize(b.in);
            ADD_FAILURE() << b.in;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), b.msg);
        }
    }
    EXPECT_EQ(ParseSize("1e3K"), 1024000);
}

TEST(Parse, RetentionLimitsShareOneRange) {
    // Past 64 bits, or below zero, a limit is refused whichever it is.
    struct Case {
        const char* in;
        const char* msg;
        bool age;
    } cases[] = {
        {"99999999999999999999G", R"(invalid size "99999999999999999999G": value out of range)", false},
        {"99999999999T", R"(invalid size "99999999999T": value out of range)", false},
        {"-1", R"(invalid size "-1": a limit is never negative)", false},
        {"-7k", R"(invalid size "-7K": a limit is never negative)", false},
        {"99999999999999999999d", R"(invalid duration "99999999999999999999d": strconv.ParseInt: parsing "99999999999999999999": value out of range)", true},
        {"200000w", R"(invalid duration "200000w": value out of range)", true},
        {"-5d", R"(invalid duration "-5d": a limit is never negative)", true},
        {"-1h", R"(invalid duration "-1h": a limit is never negative)", true},
    };
    for (const auto& c : cases) {
        try {
            if (c.age) zaro::storage::parseMaxAge(c.in);
            else zaro::storage::parseMaxSize(c.in);
            ADD_FAILURE() << c.in;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), c.msg);
        }
    }
    // A limit is a whole number and its unit, nothing else: the leading
    // number rule of the readers would take these another way ("1e3d" as a
    // day), so the policy refuses them.
    for (const char* in : {"1e3d", " 5d", "5d ", "5 d", "1.5d", "1h30m", "d", "5x", "0x10d", "+5d"}) {
        try {
            zaro::storage::parseMaxAge(in);
            ADD_FAILURE() << "accepted " << in;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()),
                      "invalid duration \"" + std::string(in) + "\": want a whole number and its unit (e.g. 30d, 12h)");
        }
    }
    // ParseSize accepts 1e3K and 1.5G, as the test before this one shows; as limits both are
    // refused. The others have a space, no number or letters after the unit.
    for (const char* in : {"1e3K", "1.5G", " 10G", "10G ", "10 G", "G", "10GBB", "-0.5k"}) {
        try {
            zaro::storage::parseMaxSize(in);
            ADD_FAILURE() << "accepted " << in;
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.what()).find("want a whole number and its unit") != std::string::npos) << in;
        }
    }
    EXPECT_EQ(zaro::storage::parseMaxAge("12h"), std::chrono::hours(12));
    EXPECT_EQ(zaro::storage::parseMaxAge("90s"), std::chrono::seconds(90));
    EXPECT_EQ(zaro::storage::parseMaxSize("500mib"), int64_t{500} << 20);
    EXPECT_EQ(zaro::storage::parseMaxSize("1024"), 1024);
    // 106751 days are about 9.2233e18 nanoseconds, the last whole day that fits into a signed
    // 64-bit count.
    EXPECT_EQ(zaro::storage::parseMaxAge("106751d"), std::chrono::hours(106751 * 24));
    EXPECT_EQ(zaro::storage::parseMaxSize("0"), 0);
    EXPECT_EQ(zaro::storage::parseMaxSize("7T"), int64_t{7} << 40);
}

TEST(Helpers, ContentTypeAndCopy) {
    // A tar header has its magic at offset 257. The five letters end at 262, and the buffer holds
    // one byte more; cut to 262 bytes it is no longer taken for a tar, and its zero bytes keep it
    // from being text.
    std::string tar(263, '\0');
    tar.replace(257, 5, "ustar");
    // The ELF literal is split because \x7f followed directly by E would be read as one longer hex
    // escape. Two bytes of a gzip header are too few to be recognised and pass as text, as does
    // empty input.
    struct Case {
        std::string in;
        const char* want;
    } cases[] = {
        {"\x7f" "ELF....", "application/x-elf"}, {"\x1f\x8b\x08\x01", "application/gzip"},
        {tar, "application/x-tar"},               {tar.substr(0, 262), "application/octet-stream"},
        {"\x89PNG", "image/png"},                {"héllo", "text/plain"},
        {"", "text/plain"},                       {"\x1f\x8b", "text/plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(detectContentType(c.in), c.want);
    EXPECT_EQ(sha256String(""), kEmptySha);

    char tmpl[] = "/tmp/zaro-copy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    write(d + "/src", "short");
    // Longer than the source, so a copy that wrote over it without truncating would leave the old
    // tail behind. The alias shows whether the file was replaced or written through.
    write(d + "/dst", "a much longer old content");
    sfs::create_hard_link(d + "/dst", d + "/alias");
    copyFile(d + "/src", d + "/dst");
    EXPECT_EQ(read(d + "/dst"), "short");
    EXPECT_EQ(read(d + "/alias"), "a much longer old content");
    EXPECT_EQ(hashFile(d + "/src"), crypto::sha256Hex("short"));
    ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
    EXPECT_THROW(hashFile(d + "/fifo"), Error);  // fails at once, never waits
    sfs::remove_all(d);
}

TEST(Retention, FileRoundTrip) {
    char tmpl[] = "/tmp/zaro-ret-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The directory "sub" does not exist yet, so saving has to create it.
    std::string p = std::string(tmpl) + "/sub/ret.yaml";
    saveRetentionConfig(p, {{"30d", "", 2, "daily"}});
    // Pins the exact layout. The empty size is written as a quoted empty string, so the key stays
    // in the file for someone to fill in.
    EXPECT_EQ(read(p), "retention:\n    max_age: 30d\n    max_size: \"\"\n    min_copies: 2\n    schedule: daily\n");
    auto c = loadRetentionConfig(p);
    EXPECT_EQ(c.Retention.MaxAge, "30d");
    EXPECT_EQ(c.Retention.MinCopies, 2);
    write(p, "retention:\n  min_copies: lots\n");
    EXPECT_THAT([&] { loadRetentionConfig(p); }, ::testing::ThrowsMessage<Error>(HasSubstr("parse retention config")));
    // A file without a retention section is not an error: the settings keep their zero values. A
    // value of the wrong type, as above, is refused.
    write(p, "other: 1\n");
    EXPECT_EQ(loadRetentionConfig(p).Retention.MinCopies, 0);
    EXPECT_EQ(valueOrDisabled("0"), "(disabled)");
    sfs::remove_all(tmpl);
}

}  // namespace
}  // namespace zaro::storage
