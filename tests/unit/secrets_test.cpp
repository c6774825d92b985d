// Secret names and the metadata file's form.
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/fs.h"
#include "secrets/secrets.h"
#include "files.h"

using namespace zaro;

namespace {

// Each row pairs a name with the exact message expected, where an empty message means the name is
// accepted. The longest accepted name follows from the temporary file: one dot, 239 characters and
// the 15 of ".age.tmp-XXXXXX" make 255 bytes. "-aB" is reported for its "B", so the character
// check runs before the check of the first character. "é" has to be quoted as a whole character,
// not as its first byte.
TEST(SecretName, Rules) {
    struct Case {
        std::string name, error;
    } cases[] = {
        {"db-password", ""},
        {"a.b_c-9", ""},
        {std::string(239, 'a'), ""},
        {"", "secret name cannot be empty"},
        // ".<name>.age.tmp-XXXXXX" must fit a file name of 255 bytes.
        {std::string(240, 'a'), "secret name too long (max 239 characters, so that its file and the temporary file "
                                "written before it fit the 255-byte limit of a file name)"},
        {std::string(253, 'a'), "secret name too long (max 239 characters, so that its file and the temporary file "
                                "written before it fit the 255-byte limit of a file name)"},
        {"Db", "secret name \"Db\" contains invalid character \"D\" (allowed: a-z, 0-9, -, ., _)"},
        {"-aB", "secret name \"-aB\" contains invalid character \"B\" (allowed: a-z, 0-9, -, ., _)"},
        {"a/b", "secret name \"a/b\" contains invalid character \"/\" (allowed: a-z, 0-9, -, ., _)"},
        {"é", "secret name \"é\" contains invalid character \"é\" (allowed: a-z, 0-9, -, ., _)"},
        {".hidden", "secret name cannot start with '.' or '-'"},
        {"-x", "secret name cannot start with '.' or '-'"},
    };
    for (const auto& c : cases) {
        try {
            secrets::validateSecretName(c.name);
            // Reached when nothing was thrown, so a row that expects an error fails here against
            // the empty string.
            EXPECT_EQ(c.error, "") << c.name;
        } catch (const Error& e) {
            EXPECT_EQ(e.what(), c.error) << c.name;
        }
        // The yes-or-no form must agree with the throwing form on each row, or callers of the two
        // would accept different names.
        EXPECT_EQ(secrets::isSecretName(c.name), c.error.empty()) << c.name;
    }
}

TEST(SecretMetadata, FormAndParseErrors) {
    // Empty lists are written as null, not as [], and the text has no final newline.
    EXPECT_EQ(secrets::encodeMetadata({}), "{\n  \"secrets\": null,\n  \"injections\": null\n}");
    secrets::MetadataFile m;
    m.secrets.push_back({"a", time::parseRFC3339("2026-01-02T03:04:05.5+01:00"),
                         time::parseRFC3339("2026-01-02T03:04:06+01:00"), 5});
    m.injections.push_back({"a", "web", "env", "A", ""});
    m.injections.push_back({"a", "web", "file", "", "/run/a"});
    auto text = secrets::encodeMetadata(m);
    EXPECT_NE(text.find("\"created_at\": \"2026-01-02T03:04:05.5+01:00\""), std::string::npos);
    // Comparing the text after a round trip catches a field lost by either direction without
    // comparing records member by member.
    EXPECT_EQ(secrets::encodeMetadata(secrets::parseMetadata(text)), text);
    // In turn: cut-off JSON, a list at the top level, an object where a list belongs, and a string
    // where a number belongs.
    for (const char* bad : {"{", "[]", "{\"secrets\": {}}", "{\"secrets\": [{\"size\": \"x\"}]}"}) {
        try {
            secrets::parseMetadata(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise.
            EXPECT_EQ(std::string(e.what()).rfind("parse secrets metadata: ", 0), 0u) << e.what();
        }
    }
}

// metadata.json as written and read back: lists of records, times in their
// own offset, an injection's unused target left out.
TEST(SecretMetadata, FileGolden) {
    std::string golden = test::fileText(std::string(ZARO_SOURCE_DIR) + "/tests/fixtures/secrets/metadata.json");
    secrets::MetadataFile m;
    m.secrets.push_back({"api-key", time::parseRFC3339("2026-01-02T03:04:05.5+01:00"),
                         time::parseRFC3339("2026-01-02T03:04:06+01:00"), 5});
    // Edge values: a creation time left unset, a fraction of a single nanosecond, and size 0.
    m.secrets.push_back({"db.pass", {}, time::parseRFC3339("2026-02-01T00:00:00.000000001Z"), 0});
    m.injections.push_back({"api-key", "web", "env", "API_KEY", ""});
    m.injections.push_back({"db.pass", "db", "file", "", "/run/secrets/<db>"});
    EXPECT_EQ(secrets::encodeMetadata(m), golden);
    // Reading the fixture and writing it again must give the same bytes, so the parser keeps what
    // the encoder needs.
    EXPECT_EQ(secrets::encodeMetadata(secrets::parseMetadata(golden)), golden);
}

}  // namespace
