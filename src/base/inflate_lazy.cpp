// zlib's decompressor opened on first use, like the compressor (bundle's
// zlib_lazy.cpp): base/archive inflates gzip archives itself so that every
// member's trailer is checked. These are the functions it calls.
#include <zlib.h>

#include "base/lazylib.h"

#define LZI(ret, name, params, args) ZARO_LAZY_FORWARD("libz.so.1", ret, name, params, args)

extern "C" {

LZI(int, inflateInit2_, (z_streamp strm, int windowBits, const char* version, int stream_size),
    (strm, windowBits, version, stream_size))
LZI(int, inflate, (z_streamp strm, int flush), (strm, flush))
LZI(int, inflateReset, (z_streamp strm), (strm))
LZI(int, inflateEnd, (z_streamp strm), (strm))

}  // extern "C"
