#pragma once
// The retention policy file (default /etc/zaro/cas-retention.yaml): one
// mapping `retention` holding max_age, max_size, min_copies and schedule.
#include <string>

#include "storage/cas.h"

namespace zaro::storage {

struct RetentionConfig {
    RetentionPolicy Retention;
};

// A read failure (missing file included) is thrown unchanged; a decoding
// failure as "parse retention config: ...".
RetentionConfig loadRetentionConfig(const std::string& path);
// Creates the directory (0755) and writes all four keys; the file is 0644.
void saveRetentionConfig(const std::string& path, const RetentionConfig& cfg);
// "(disabled)" for "" and "0", the text otherwise.
std::string valueOrDisabled(const std::string& s);

}  // namespace zaro::storage
