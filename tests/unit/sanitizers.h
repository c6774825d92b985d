#pragma once
// ZARO_TEST_ASAN is defined in a build under AddressSanitizer, whose
// allocator (redzones, a quarantine of freed memory) changes what memory
// figures a test can read.
#if defined(__SANITIZE_ADDRESS__)
#define ZARO_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARO_TEST_ASAN 1
#endif
#endif
