// zlib opened on first use: only bundles write raw Deflate and CRC-32, and a
// library linked outright costs every start of the program its loading and
// relocation. These are the functions bundle and the parallel gzip of
// src/compression call, under their own names.
#include <zlib.h>

#include "base/lazylib.h"

#define LZL(ret, name, params, args) ZARO_LAZY_FORWARD("libz.so.1", ret, name, params, args)

extern "C" {

LZL(uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len))
LZL(uLong, crc32_z, (uLong crc, const Bytef* buf, z_size_t len), (crc, buf, len))
LZL(int, deflate, (z_streamp strm, int flush), (strm, flush))
LZL(int, deflateEnd, (z_streamp strm), (strm))
LZL(int, deflateInit2_,
    (z_streamp strm, int level, int method, int windowBits, int memLevel, int strategy, const char* version,
     int stream_size),
    (strm, level, method, windowBits, memLevel, strategy, version, stream_size))
LZL(int, deflateReset, (z_streamp strm), (strm))
LZL(int, deflateSetDictionary, (z_streamp strm, const Bytef* dictionary, uInt dictLength),
    (strm, dictionary, dictLength))
LZL(uLong, crc32_combine, (uLong crc1, uLong crc2, z_off_t len2), (crc1, crc2, len2))

}  // extern "C"
