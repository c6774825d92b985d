// libzip opened on first use: only the bundle commands write or read ZIP
// files, and linked outright it brings libcrypto and libbz2 into every run of
// the program. These are the functions the bundles call, under their own names.
#include <zip.h>

#include "base/lazylib.h"

// params is the parenthesised parameter list and args the same names ready to pass on; the
// parentheses keep their commas inside one macro argument. The library name stands only here, so
// the functions below share one libzip. For zip_close, ret is int, params is (zip_t * za) and args
// is (za).
#define LZ(ret, name, params, args) ZARO_LAZY_FORWARD("libzip.so.4", ret, name, params, args)

extern "C" {

// C linkage gives these the symbol names that the calls in bundle.cpp refer to. A further libzip
// function used there needs a row here too, or its name has no definition when libzip is not
// linked in. Each row must keep the types declared in zip.h. Either side may make the first call:
// a Reader starts with zip_open, a Writer with zip_error_init.
LZ(zip_t*, zip_open, (const char* path, int flags, int* err), (path, flags, err))
LZ(zip_t*, zip_open_from_source, (zip_source_t * s, int flags, zip_error_t* e), (s, flags, e))
LZ(zip_source_t*, zip_source_function_create, (zip_source_callback cb, void* ud, zip_error_t* e), (cb, ud, e))
LZ(void, zip_error_init, (zip_error_t * e), (e))
LZ(int, zip_close, (zip_t * za), (za))
LZ(void, zip_discard, (zip_t * za), (za))
LZ(const char*, zip_strerror, (zip_t * za), (za))
LZ(void, zip_error_init_with_code, (zip_error_t * e, int code), (e, code))
LZ(const char*, zip_error_strerror, (zip_error_t * e), (e))
LZ(void, zip_error_fini, (zip_error_t * e), (e))
LZ(int, zip_set_file_compression, (zip_t * za, zip_uint64_t i, zip_int32_t m, zip_uint32_t f), (za, i, m, f))
LZ(int, zip_file_set_mtime, (zip_t * za, zip_uint64_t i, time_t t, zip_flags_t f), (za, i, t, f))
LZ(int, zip_file_set_external_attributes, (zip_t * za, zip_uint64_t i, zip_flags_t f, zip_uint8_t o, zip_uint32_t a),
   (za, i, f, o, a))
LZ(int, zip_file_get_external_attributes, (zip_t * za, zip_uint64_t i, zip_flags_t f, zip_uint8_t* o, zip_uint32_t* a),
   (za, i, f, o, a))
LZ(zip_source_t*, zip_source_buffer, (zip_t * za, const void* d, zip_uint64_t n, int f), (za, d, n, f))
LZ(zip_source_t*, zip_source_file, (zip_t * za, const char* p, zip_uint64_t s, zip_int64_t n), (za, p, s, n))
LZ(zip_source_t*, zip_source_function, (zip_t * za, zip_source_callback cb, void* ud), (za, cb, ud))
LZ(void, zip_source_free, (zip_source_t * s), (s))
LZ(zip_int64_t, zip_file_add, (zip_t * za, const char* n, zip_source_t* s, zip_flags_t f), (za, n, s, f))
LZ(zip_int64_t, zip_get_num_entries, (zip_t * za, zip_flags_t f), (za, f))
LZ(const char*, zip_get_name, (zip_t * za, zip_uint64_t i, zip_flags_t f), (za, i, f))
LZ(void, zip_stat_init, (zip_stat_t * st), (st))
LZ(int, zip_stat_index, (zip_t * za, zip_uint64_t i, zip_flags_t f, zip_stat_t* st), (za, i, f, st))
LZ(zip_file_t*, zip_fopen_index, (zip_t * za, zip_uint64_t i, zip_flags_t f), (za, i, f))
LZ(zip_int64_t, zip_fread, (zip_file_t * zf, void* buf, zip_uint64_t n), (zf, buf, n))
LZ(int, zip_fclose, (zip_file_t * zf), (zf))
LZ(const char*, zip_file_strerror, (zip_file_t * zf), (zf))

}  // extern "C"
