/*
 * Checks how a compose file is found, parsed, validated and turned into systemd units, and how
 * stacks share bridges and volumes without removing each other's. Good input is compared with
 * golden fixtures read from the source tree, while bad input must raise Error, often with a fixed
 * message prefix. Parsing and checking are separate steps: parseComposeFile settles the shape of
 * the document, checkComposeFile the values in it. The ownership tests work on a StackOwners
 * record in memory, and the last one sends it through OwnersFile on disk. Tests that need real
 * files make their own TempDir, so no state passes between tests.
 */
#include "compose/compose.h"
#include "compose/owners.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "files.h"

using namespace zaro;
using namespace zaro::compose;

namespace {

// The path starts at the source directory set at build time, so the tests can run from any working
// directory.
std::string fixture(const std::string& name) { return test::fileText(std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/compose/" + name); }

// Parses the fixture anew on each call, so a test may change its copy without affecting another.
ComposeFile shop() { return parseComposeFile(fixture("stack.yaml")); }

// A scratch directory that lives as long as the object. The destructor also runs when an ASSERT
// returns early or an exception unwinds the test, so failed tests clean up too.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the unique suffix over the six X's in place, so this has to be a writable
        // array and not a pointer to a literal.
        char t[] = "/tmp/compose-test-XXXXXX";
        path = ::mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    void write(const std::string& name, const std::string& data) const { fs::writeFile(path + "/" + name, data, 0644); }
};

}  // namespace

// The whole text is compared, so a change to one generated line, even to spacing, needs the
// matching fixture changed with it.
TEST(ComposeUnits, GoldenTexts) {
    ComposeFile f = shop();
    EXPECT_EQ(generateServiceUnit("shop", "web9", f.services.at("web9")), fixture("web9.service"));
    EXPECT_EQ(generateServiceUnit("shop", "cache", f.services.at("cache")), fixture("cache.service"));
    EXPECT_EQ(generateContainerUnit("shop", "db", f.containers.at("db")), fixture("db.service"));
    EXPECT_EQ(generateTargetUnit("shop", {"zaro-compose-shop-cache.service", "zaro-compose-shop-web9.service",
                                          "zaro-compose-shop-web10.service", "zaro-compose-shop-db.service"}),
              fixture("shop.target"));
    // A container without image or networks: no --directory, the host bridge.
    ComposeContainer bare;
    std::string u = generateContainerUnit("p", "c", bare);
    // The two flags stand side by side and the newline is part of the match, so nothing may come
    // between them and the bridge must be the last argument on its line.
    EXPECT_NE(u.find("--keep-unit --network-bridge=zarobr0\n"), std::string::npos) << u;
}

TEST(ComposeConfig, GoldenYamlInNaturalOrder) {
    ComposeFile f = shop();
    EXPECT_EQ(configYaml(f), fixture("config.golden"));
    // A file with only a name still prints its version, as an empty quoted string, while sections
    // without entries are left out.
    EXPECT_EQ(configYaml(parseComposeFile("name: demo\n")), "version: \"\"\nname: demo\n");
}

TEST(ComposeNames, BridgeAndUnits) {
    struct Case {
        const char *project, *network, *want;
    } cases[] = {
        {"web", "front", "zc-web-front"},            // 12 bytes
        {"shop", "backend", "zc-shop-backend"},      // 15 bytes, kept whole
        {"shop", "backends", "zc-d8a95956-bac"},     // 16 bytes, shortened
        {"p", "network1027", "zc-00a8e601-net"},     // checksum with leading zeros
        {"averylongproject", "ab", "zc-"},           // short network kept whole (prefix checked below)
    };
    // A name is "zc-", project, "-", network. For shop and backend that is 3+4+1+7 = 15 bytes,
    // which still fits. With backends it is 16, so the name becomes "zc-", eight hex digits, "-"
    // and the first three bytes of the network: 3+8+1+3 = 15.
    for (const auto& c : cases) {
        std::string got = composeBridgeName(c.project, c.network);
        // Linux takes at most 15 bytes for an interface name, since its 16-byte field includes the
        // closing null.
        EXPECT_LE(got.size(), 15u) << got;
        if (std::string(c.want) == "zc-") {
            // With a two-letter network the short form is 3+8+1+2 = 14 bytes; it is not padded to
            // 15.
            EXPECT_EQ(got.size(), 14u);
            EXPECT_EQ(got.substr(got.size() - 3), "-ab");
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
    EXPECT_EQ(serviceUnitName("shop", "db"), "zaro-compose-shop-db.service");
    EXPECT_EQ(targetUnitName("shop"), "zaro-compose-shop.target");
    EXPECT_EQ(composeUnitPath("x.target"), "/etc/systemd/system/x.target");
    NaturalLess less;
    // Runs of digits compare as numbers, 9 before 10. Plain byte order would put web10 first,
    // because '1' sorts before '9'.
    EXPECT_TRUE(less("web9", "web10"));
    EXPECT_FALSE(less("web10", "web9"));
    EXPECT_TRUE(less("a", "b"));
    EXPECT_TRUE(less("web", "web1"));
}

TEST(ComposeLoad, SearchOrderProjectNameAndShapes) {
    TempDir d;
    // Both files are present, and zaro-compose.yml comes before Zarofile in the search order. If
    // Zarofile were picked, the name below would be "fromzarofile" instead of the directory's.
    d.write("Zarofile", "name: fromzarofile\n");
    d.write("zaro-compose.yml", "services:\n  a:\n    restart: no\n    unit: {exec: /bin/true}\n");
    ComposeFile f = loadComposeFile("", "", d.path);
    EXPECT_EQ(f.name, fs::baseName(d.path));  // no name: the directory's
    // YAML 1.1 reads a bare no as the boolean false; here the word has to survive as text because
    // it is a restart policy.
    EXPECT_EQ(f.services.at("a").restart, "no");
    EXPECT_EQ(loadComposeFile("", "web", d.path).name, "web");
    // A path given outright skips the search, so Zarofile is read although zaro-compose.yml is
    // there.
    EXPECT_EQ(loadComposeFile(d.path + "/Zarofile", "", d.path).name, "fromzarofile");
    try {
        loadComposeFile(d.path + "/missing.yaml", "", d.path);
        FAIL();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("failed to read compose file " + d.path + "/missing.yaml: "), std::string::npos);
    }
    TempDir empty;
    try {
        loadComposeFile("", "", empty.path);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "no compose file found. Tried: zaro-compose.yaml, zaro-compose.yml, Zarofile, "
                                         "zarofile.yaml, zarofile.yml\nUse -f to specify a file");
    }
    // An empty file counts as a stack with nothing in it, unlike a directory with no compose file,
    // which is an error.
    empty.write("zaro-compose.yaml", "");
    EXPECT_TRUE(loadComposeFile("", "x", empty.path).services.empty());

    // Well-formed YAML of the wrong shape: a list where a map belongs, a word for a number, a map
    // for a name, a list at the top level.
    for (const char* bad : {"services: [a, b]\n", "services:\n  a:\n    depends_on: [b]\n",
                            "containers:\n  c:\n    cpus: two\n", "name: {a: 1}\n", "- 1\n",
                            "containers:\n  c:\n    volumes: x\n", "services: {a: {unit: {exec: [x]}}}\n"}) {
        try {
            parseComposeFile(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind("failed to parse compose file: ", 0), 0u) << e.what();
        }
    }
    // Unknown keys are ignored.
    EXPECT_NO_THROW(parseComposeFile("foo: 1\ncontainers:\n  c:\n    bar: [1]\n"));
}

// Hostile values in every field that reaches a path, a tool or a unit line:
// each is refused when the stack is loaded.
TEST(ComposeLoad, RefusesHostileInput) {
    const char* hostile[] = {"..", "a/b", "-x", "x\ny", "a b", "%h", "$HOME", "a\"b"};
    // True when either step throws Error, since some values are turned down by the parser and
    // others only by the check. Another type of exception would escape and fail the test.
    auto refused = [](const std::string& yaml) {
        try {
            ComposeFile f = parseComposeFile(yaml);
            // Most of the documents below set no name. Filling one in keeps a refusal from being
            // put down to that.
            if (f.name.empty()) f.name = "p";
            checkComposeFile(f);
            return false;
        } catch (const Error&) {
            return true;
        }
    };
    for (std::string h : hostile) {
        // Builds a double-quoted YAML scalar that parses back to exactly h: a"b is written as
        // "a\"b". A newline must go in as the escape \n, because YAML folds a raw line break
        // inside quotes into a space and the test would then try "x y".
        std::string q = "\"" ;
        for (char c : h) {
            if (c == '"' || c == '\\') q += '\\';
            if (c == '\n') { q += "\\n"; continue; }
            q += c;
        }
        q += "\"";
        EXPECT_TRUE(refused("name: " + q + "\n")) << h;
        EXPECT_TRUE(refused("services: {" + q + ": {unit: {exec: /bin/true}}}\n")) << h;
        EXPECT_TRUE(refused("containers: {" + q + ": {image: x}}\n")) << h;
        EXPECT_TRUE(refused("networks: {" + q + ": {}}\n")) << h;
        EXPECT_TRUE(refused("volumes: {" + q + ": {}}\n")) << h;
        EXPECT_TRUE(refused("services: {a: {unit: {exec: /bin/true}, depends_on: {" + q + ": {}}}}\n")) << h;
        EXPECT_TRUE(refused("containers: {c: {networks: [" + q + "]}}\n")) << h;
        EXPECT_TRUE(refused("networks: {n: {subnet: " + q + "}}\n")) << h;
        EXPECT_TRUE(refused("containers: {c: {memory: " + q + "}}\n")) << h;
        EXPECT_TRUE(refused("containers: {c: {environment: {" + q + ": v}}}\n")) << h;
    }
    // Doubled backslashes leave the escape for YAML to decode: \\r arrives as a backslash and an
    // r, and becomes a carriage return in the parsed value. Single ones such as \xff put the raw
    // byte into the document itself.
    for (const char* bad : {"services: {a: {unit: {type: \"simple x\", exec: /bin/true}}}\n", "services: {a: {unit: {exec: /bin/true}, restart: \"no\\n\"}}\n",
                            "services: {a: {unit: {exec: /bin/true, user: \"r'oot\"}}}\n", "services: {a: {unit: {exec: \"a\\nb\"}}}\n",
                            "containers: {c: {image: \"a b\"}}\n", "containers: {c: {image: \"../x\"}}\n",
                            "containers: {c: {volumes: [\"../../etc:/e\"]}}\n",
                            "containers: {c: {volumes: [\"a b:/e\"]}}\n",
                            "containers: {c: {command: \"x\\ry\"}}\n",
                            "services: {a: {unit: {exec: /bin/true}, environment: {K: \"v\\nExecStartPre=/bin/x\"}}}\n",
                            "services: {x: {}}\ncontainers: {x: {}}\n",
                            "networks: {n: {subnet: \"10.0.0.1\"}}\n", "networks: {n: {subnet: \"-x/24\"}}\n",
                            // Not UTF-8: systemd would ignore the unit, and no YAML reads it.
                            "services: {a: {unit: {exec: /bin/true}, restart: \"alway\xads\"}}\n",
                            "services: {a: {unit: {exec: \"/bin/echo \xff\"}}}\n",
                            "services: {a: {unit: {exec: /bin/true}, environment: {K: \"\xc3\"}}}\n",
                            "version: \"3\\0x\"\n",
                            "services: {a: {unit: {exec: /bin/true}, depends_on: {b: {condition: \"x\\ry\"}}}}\n",
                            "networks: {n: {driver: \"b\\0\"}}\n", "volumes: {v: {size: \"1G\\n\"}}\n"}) {
        EXPECT_TRUE(refused(bad)) << bad;
    }
    // Close neighbours of the refused values that must pass: an IPv6 subnet with a prefix length,
    // and a complete two-byte UTF-8 character. They keep the checks from passing by refusing too
    // much.
    EXPECT_FALSE(refused("networks: {n: {subnet: \"fd00::1/64\"}}\n"));
    EXPECT_FALSE(refused("services: {a: {unit: {exec: \"/bin/echo h\xc3\xa9\"}}}\n"));
    EXPECT_FALSE(refused(fixture("stack.yaml")));
}

// Values systemd would refuse when it loads the unit are refused when the
// stack is loaded, before anything is written.
TEST(ComposeLoad, RefusesValuesSystemdRefuses) {
    struct Case {
        std::string yaml;
        std::string error;  // "" when accepted
    };
    const Case cases[] = {
        {"services: {a: {}}\n", "unit.exec of service a is required"},
        {"services: {a: {unit: {exec: \"  \"}}}\n", "unit.exec of service a is required"},
        {"services: {a: {unit: {type: bogus, exec: /bin/true}}}\n", "invalid service type \"bogus\""},
        {"services: {a: {unit: {exec: /bin/true}, restart: sometimes}}\n", "invalid restart policy \"sometimes\""},
        {"containers: {c: {image: x, restart: Always}}\n", "invalid restart policy \"Always\""},
        {"services: {a: {unit: {type: notify, exec: /bin/true}, restart: on-abnormal}}\n", ""},
        {"services: {a: {unit: {exec: /bin/true}, restart: no}}\n", ""},
        {"containers: {c: {image: x}}\n", ""},  // a container needs no exec
    };
    for (const auto& c : cases) {
        try {
            ComposeFile f = parseComposeFile(c.yaml);
            // The cases carry no name, so one is set before the check, as the loader would have
            // done by now.
            f.name = "p";
            checkComposeFile(f);
            EXPECT_EQ(c.error, "") << c.yaml;
        } catch (const Error& e) {
            // An empty string is found in any message, so the search below would pass for a case
            // that should have been accepted. This line is what catches it.
            EXPECT_NE(c.error, "") << c.yaml << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(ComposeLoad, ReadsRegularFilesOfBoundedSizeOnly) {
    TempDir d;
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a loader that simply opened it would hang the test.
    ASSERT_EQ(::mkfifo((d.path + "/fifo.yaml").c_str(), 0600), 0);
    // The first line is 8 bytes, which puts the file 8 bytes over the limit. The rest is one long
    // YAML comment, so size is the only ground for refusal.
    d.write("big.yaml", "name: x\n" + std::string(kMaxComposeFileSize, '#'));
    for (const std::string& path : {std::string("/dev/zero"), d.path + "/fifo.yaml", d.path + "/big.yaml"}) {
        try {
            loadComposeFile(path, "", d.path);
            ADD_FAILURE() << path;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("failed to read compose file " + path + ": ", 0), 0u) << e.what();
        }
    }
}

// The owner of a unit file is the stack whose target it is part of.
TEST(ComposeNames, UnitOwnerIsTheStackOfItsTarget) {
    // The first two texts come straight from the generators, which ties what they write to what
    // unitStack reads. The others cover a target listed among several, a unit of no stack, and a
    // target whose stack name is empty.
    const std::pair<std::string, std::string> cases[] = {
        {generateServiceUnit("a-b", "c", ComposeService{.unit = {.exec = "/bin/true"}}), "a-b"},
        {generateContainerUnit("shop", "db", ComposeContainer{.image = "x"}), "shop"},
        {"[Unit]\nPartOf=zaro-compose-a.target\n", "a"},
        {"[Install]\nWantedBy=multi-user.target zaro-compose-x.target\n", "x"},
        {"[Unit]\nDescription=written by hand\n[Install]\nWantedBy=multi-user.target\n", ""},
        {"PartOf=zaro-compose-.target\n", ""},
    };
    for (const auto& [unit, owner] : cases) EXPECT_EQ(unitStack(unit), owner) << unit;
    // The two stacks that collide: one name, two owners.
    EXPECT_EQ(serviceUnitName("a", "b-c"), serviceUnitName("a-b", "c"));
}

TEST(ComposeNames, BridgeAttachmentsComeFromMemberUnits) {
    TempDir d;
    d.write("zaro-compose-a-b-db.service", generateContainerUnit("a-b", "db", ComposeContainer{.networks = {"c"}}));
    d.write("zaro-compose-a-web.service", generateContainerUnit("a", "web", ComposeContainer{}));
    d.write("zaro-compose-a-x.service", generateServiceUnit("a", "x", ComposeService{.unit = {.exec = "/bin/true"}}));
    // No stack's (no target named), and not a member unit: neither counts.
    d.write("zaro-compose-hand.service", "[Service]\nExecStart=/bin/nspawn --network-bridge=zc-a-b-c\n");
    d.write("other.service", generateContainerUnit("z", "db", ComposeContainer{.networks = {"c"}}));
    auto got = bridgeAttachments(d.path);
    // Exactly two entries: the service unit adds no bridge, and neither the handwritten unit nor
    // other.service, which lacks the file name prefix, is counted.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got["zc-a-b-c"], (std::set<std::string>{"a-b"}));
    EXPECT_EQ(got["zarobr0"], (std::set<std::string>{"a"}));
    EXPECT_TRUE(bridgeAttachments(d.path + "/missing").empty());
    // Stacks "a" and "a-b" meet at one bridge, in the short form and the long.
    EXPECT_EQ(composeBridgeName("a", "b-c"), composeBridgeName("a-b", "c"));
    // Both pairs join to s-ab-ab-cdefghijk, 20 bytes with the prefix, so both are shortened. The
    // networks also share their first three bytes, "ab-", so the endings agree as well as the
    // checksums.
    EXPECT_EQ(composeBridgeName("s", "ab-ab-cdefghijk"), composeBridgeName("s-ab", "ab-cdefghijk"));
}

TEST(ComposeOwners, ABridgeIsTheStackThatMadeIt) {
    const std::string b = "zc-a-b-c";
    struct {
        const char* recorded;  // "" for no record
        std::set<std::string> attached;
        bool exists;
        const char* holder;  // the other stack `up` of "a" is refused for, "" for none
        bool claimed;        // then `up` records "a" for it
        const char* kept;    // why `down` of "a" keeps it, "" when it deletes it
    } cases[] = {
        {"a-b", {}, true, "a-b", false, "it belongs to stack a-b"},
        {"a-b", {"a"}, false, "a-b", false, "it belongs to stack a-b"},
        {"a", {}, true, "", true, ""},
        // Made before records were kept: the stacks whose units attach to it.
        {"", {"a-b"}, true, "a-b", false, "it belongs to stack a-b"},
        {"", {"a"}, true, "", true, ""},
        // Found there, made by no stack: used, never deleted.
        {"", {}, true, "", false, "stack a did not make it"},
        {"", {}, false, "", true, "stack a did not make it"},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh record because claimBridge writes to it.
        StackOwners o;
        if (*c.recorded) o.bridges[b] = c.recorded;
        std::string what = std::string(c.recorded) + " " + std::to_string(c.attached.size()) + " " +
                           std::to_string(c.exists);
        EXPECT_EQ(bridgeHolder(o, "a", b, c.attached).value_or(""), c.holder) << what;
        // Asked before the claim, so a bridge that `up` is about to record still reads as not made
        // by stack a.
        EXPECT_EQ(bridgeKept(o, "a", b, c.attached).value_or(""), c.kept) << what;
        // `up` stops when another stack holds the bridge, so there is no claim to test in these
        // cases.
        if (*c.holder) continue;
        EXPECT_EQ(claimBridge(o, "a", b, c.exists, c.attached), c.claimed) << what;
        // count comes first because operator[] would add an empty entry for a bridge that has no
        // record.
        EXPECT_EQ(o.bridges.count(b) ? o.bridges[b] : "", c.claimed ? "a" : "") << what;
        if (c.claimed) {
            EXPECT_EQ(bridgeKept(o, "a", b, c.attached), std::nullopt) << what;
        }
    }
}

TEST(ComposeOwners, AVolumeGoesOnlyWithItsMakerOnceNoStackUsesIt) {
    StackOwners o;
    // The last argument says whether the directory was already there. With false, a becomes the
    // maker; the call for b below passes true, so b joins as a user only.
    useVolume(o, "a", "data", false);
    // b was never up: a's live volume is not b's to remove.
    EXPECT_EQ(releaseVolume(o, "b", "data").value_or(""), "made by stack a");
    useVolume(o, "b", "data", true);
    EXPECT_EQ(releaseVolume(o, "a", "data").value_or(""), "in use by stack b");
    // A refused release still takes the caller off the list of users. That is why a, told a moment
    // ago that b uses the volume, gets no objection on the next line.
    EXPECT_EQ(releaseVolume(o, "b", "data").value_or(""), "made by stack a");
    EXPECT_EQ(releaseVolume(o, "a", "data"), std::nullopt);
    // An empty result only permits the removal; the record stays until it is dropped here.
    forgetVolume(o, "data");
    EXPECT_TRUE(o.volumes.empty());
    // A directory that was there before the stack (an earlier version's, a
    // named volume) is never the stack's; its record goes with its last user.
    useVolume(o, "a", "old", true);
    EXPECT_EQ(releaseVolume(o, "a", "old").value_or(""), "stack a did not make it");
    EXPECT_TRUE(o.volumes.empty());
    EXPECT_EQ(releaseVolume(o, "a", "unrecorded").value_or(""), "stack a did not make it");
}

TEST(ComposeOwners, RecordReadsBackAndADamagedOneIsRefused) {
    StackOwners o;
    o.bridges["zc-a-b-c"] = "a-b";
    o.bridges["zc-0123abcd-net"] = "long-stack";
    o.volumes["data"] = {"a", {"a", "b"}};
    // An empty creator stands for a directory that was there before the stack, and has to survive
    // the round trip as such.
    o.volumes["old"] = {"", {"c"}};
    {
        // The inner block ends the first OwnersFile before the second opens the same directory, so
        // what is compared was read from disk.
        TempDir d;
        {
            OwnersFile f(d.path);
            EXPECT_TRUE(f.owners().bridges.empty());
            f.owners() = o;
            f.save();
        }
        OwnersFile again(d.path);
        // Comparing the encoded text covers bridges, creators and users in one go.
        EXPECT_EQ(encodeOwners(again.owners()), encodeOwners(o));
        EXPECT_EQ(again.owners().volumes["data"].stacks, (std::set<std::string>{"a", "b"}));
    }
    // Broken JSON, wrong types, and names that do not fit: a path in place of a name, or a bridge
    // such as eth0 without the zc- prefix, which no stack's bridge name has.
    for (const char* bad : {"[", "[]", R"({"bridges": {"../x": "a"}})", R"({"bridges": {"eth0": "a"}})",
                            R"({"bridges": {"zc-a": "../b"}})", R"({"bridges": {"zc-a": 1}})",
                            R"({"volumes": {"../v": {}}})", R"({"volumes": {"v": {"stacks": "a"}}})",
                            R"({"volumes": {"v": {"creator": "a/b"}}})", R"({"volumes": {"v": {"stacks": [".."]}}})"}) {
        EXPECT_THROW(decodeOwners(bad), Error) << bad;
    }
    TempDir d;
    d.write("owners.json", "{\"bridges\": [\"zc-a\"]}");
    // The constructor itself reads and refuses the record, so there is never an object whose save
    // could overwrite the damaged file.
    EXPECT_THROW(OwnersFile{d.path}, Error);
}
