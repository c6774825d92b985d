/*
 * Checks the volume record as text: encodeMeta output is compared byte for byte, then fed back
 * through decodeMeta, so a change of key order, indentation or omitted keys fails here. The
 * remaining tests cover the two refusals, decodeMeta on a member of the wrong kind and checkName
 * on a name that is not a single path element, both thrown as zaro::Error.
 */
#include "volume/volume.h"

#include <gtest/gtest.h>

#include "base/error.h"

using namespace zaro;
using namespace zaro::volume;

TEST(Volume, RecordRoundTripAndOmittedKeys) {
    VolumeMeta m{.Name = "db", .Created = time::parseRFC3339("2026-12-14T18:00:00.25+01:00"), .Mountpoint = "/v/db"};
    EXPECT_EQ(encodeMeta(m),
              "{\n  \"name\": \"db\",\n  \"created\": \"2026-12-14T18:00:00.25+01:00\",\n  \"file_backed\": false,\n"
              "  \"mountpoint\": \"/v/db\"\n}\n");
    // Size and Attachments were still unset in the text above and their keys were left out, while
    // file_backed was written even though false.
    m.Size = "1G";
    m.FileBacked = true;
    // The same attachment twice on purpose: the list must keep duplicates, so two entries come
    // back, not one.
    m.Attachments = {{"web", "/data"}, {"web", "/data"}};
    VolumeMeta back = decodeMeta(encodeMeta(m));
    EXPECT_EQ(back.Size, "1G");
    EXPECT_TRUE(back.FileBacked);
    ASSERT_EQ(back.Attachments.size(), 2u);
    EXPECT_EQ(back.Attachments[1].MountPath, "/data");
    EXPECT_EQ(encodeMeta(back), encodeMeta(m));
    m.Attachments.pop_back();
    EXPECT_EQ(encodeMeta(m),
              "{\n  \"name\": \"db\",\n  \"size\": \"1G\",\n  \"created\": \"2026-12-14T18:00:00.25+01:00\",\n"
              "  \"file_backed\": true,\n  \"mountpoint\": \"/v/db\",\n  \"attachments\": [\n    {\n"
              "      \"target\": \"web\",\n      \"mount_path\": \"/data\"\n    }\n  ]\n}\n");
}

TEST(Volume, ABadRecordIsOneError) {
    // Every member of the wrong kind, nested ones too, fails as zaro::Error,
    // which the listings catch to skip the record.
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "volume record: expected an object"},
        {R"({"name": 3})", "name: expected a string"},
        {R"({"name": "v", "size": 1})", "size: expected a string"},
        {R"({"name": "v", "file_backed": "yes"})", "file_backed: expected a boolean"},
        {R"({"name": "v", "attachments": {}})", "attachments: expected an array"},
        {R"({"name": "v", "attachments": [7]})", "attachment: expected an object"},
        {R"({"name": "v", "attachments": [{"target": 5, "mount_path": "/d"}]})", "target: expected a string"},
        {R"({"name": "v", "attachments": [{"target": "w", "mount_path": []}]})", "mount_path: expected a string"},
    };
    for (const auto& [text, want] : cases) {
        try {
            // The result is dropped because returning at all is the failure; ADD_FAILURE then
            // names the input.
            decodeMeta(text);
            ADD_FAILURE() << text;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), want) << text;
        }
    }
}

TEST(Volume, NamesAreOnePathElement) {
    for (const char* bad : {"", ".", "..", "a/b", "/x", "a\nb"}) EXPECT_THROW(checkName("volume name", bad), Error) << bad;
    // "a..b" passes since ".." is refused as a whole name, not as a substring.
    for (const char* ok : {"data", "db-data", "a..b", "with space"}) EXPECT_NO_THROW(checkName("volume name", ok)) << ok;
}
