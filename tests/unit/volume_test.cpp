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
    m.Size = "1G";
    m.FileBacked = true;
    m.Attachments = {{"web", "/data"}, {"web", "/data"}};
    VolumeMeta back = decodeMeta(encodeMeta(m));
    EXPECT_EQ(back.Size, "1G");
    EXPECT_TRUE(back.FileBacked);
    ASSERT_EQ(back.Attachments.size(), 2u);
    EXPECT_EQ(back.Attachments[1].MountPath, "/data");
    EXPECT_EQ(encodeMeta(back), encodeMeta(m));
    EXPECT_THROW(decodeMeta("[]"), Error);
    EXPECT_THROW(decodeMeta("{\"name\": 3}"), Error);
}

TEST(Volume, NamesAreOnePathElement) {
    for (const char* bad : {"", ".", "..", "a/b", "/x", "a\nb"}) EXPECT_THROW(checkName("volume name", bad), Error) << bad;
    for (const char* ok : {"data", "db-data", "a..b", "with space"}) EXPECT_NO_THROW(checkName("volume name", ok)) << ok;
}
