// libzstd opened on first use: only the commands that compress or
// decompress need it, and a library linked outright costs every start of the
// program its loading and relocation. These are the functions
// compression/zstd calls, under their own names.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include "base/lazylib.h"

#define LZ(ret, name, params, args) ZARO_LAZY_FORWARD("libzstd.so.1", ret, name, params, args)

extern "C" {

LZ(ZSTD_CCtx*, ZSTD_createCCtx, (void), ())
LZ(ZSTD_DCtx*, ZSTD_createDCtx, (void), ())
LZ(size_t, ZSTD_CCtx_reset, (ZSTD_CCtx * cctx, ZSTD_ResetDirective reset), (cctx, reset))
LZ(size_t, ZSTD_DCtx_reset, (ZSTD_DCtx * dctx, ZSTD_ResetDirective reset), (dctx, reset))
LZ(size_t, ZSTD_CCtx_setParameter, (ZSTD_CCtx * cctx, ZSTD_cParameter param, int value), (cctx, param, value))
LZ(size_t, ZSTD_DCtx_setParameter, (ZSTD_DCtx * dctx, ZSTD_dParameter param, int value), (dctx, param, value))
LZ(size_t, ZSTD_CCtx_setPledgedSrcSize, (ZSTD_CCtx * cctx, unsigned long long size), (cctx, size))
LZ(size_t, ZSTD_CStreamOutSize, (void), ())
LZ(size_t, ZSTD_DStreamOutSize, (void), ())
LZ(size_t, ZSTD_compressStream2,
   (ZSTD_CCtx * cctx, ZSTD_outBuffer* output, ZSTD_inBuffer* input, ZSTD_EndDirective endOp),
   (cctx, output, input, endOp))
LZ(size_t, ZSTD_decompressStream, (ZSTD_DStream * zds, ZSTD_outBuffer* output, ZSTD_inBuffer* input),
   (zds, output, input))
LZ(const char*, ZSTD_getErrorName, (size_t code), (code))
LZ(size_t, ZSTD_getFrameHeader, (ZSTD_frameHeader * zfhPtr, const void* src, size_t srcSize), (zfhPtr, src, srcSize))
LZ(unsigned, ZSTD_isError, (size_t code), (code))

}  // extern "C"
