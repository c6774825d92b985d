// libnghttp2 opened on first use: only the HTTP server's HTTP/2 connections
// need it, and a library linked outright costs every start of the program
// its loading and relocation. These are the functions httpd calls, under
// their own names.
#include <nghttp2/nghttp2.h>

#include "base/lazylib.h"

#define LN(ret, name, params, args) ZARO_LAZY_FORWARD("libnghttp2.so.14", ret, name, params, args)

extern "C" {

// These definitions take the place of the library's own symbols at link time, so they need the C
// linkage the header declares. It also guards the signatures: a parameter list that differs from
// the header's is a conflicting declaration and fails to compile, where C++ linkage would accept
// it as an overload. A further nghttp2 function called from httpd needs its own entry here, or the
// link fails unless the library is linked outright. Double pointers such as option_ptr are passed
// on as they are, so the library writes the new object's address straight into the caller's
// variable. The ssize_t returns must not be narrowed: they carry a byte count or a negative error
// code.
LN(int, nghttp2_option_new, (nghttp2_option * *option_ptr), (option_ptr))
LN(void, nghttp2_option_del, (nghttp2_option * option), (option))
LN(void, nghttp2_option_set_no_auto_window_update, (nghttp2_option * option, int val), (option, val))
LN(int, nghttp2_session_callbacks_new, (nghttp2_session_callbacks * *callbacks_ptr), (callbacks_ptr))
LN(void, nghttp2_session_callbacks_del, (nghttp2_session_callbacks * callbacks), (callbacks))
LN(void, nghttp2_session_callbacks_set_on_begin_headers_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_begin_headers_callback cb), (cbs, cb))
LN(void, nghttp2_session_callbacks_set_on_data_chunk_recv_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_data_chunk_recv_callback cb), (cbs, cb))
LN(void, nghttp2_session_callbacks_set_on_frame_recv_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_frame_recv_callback cb), (cbs, cb))
LN(void, nghttp2_session_callbacks_set_on_frame_send_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_frame_send_callback cb), (cbs, cb))
LN(void, nghttp2_session_callbacks_set_on_header_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_header_callback cb), (cbs, cb))
LN(void, nghttp2_session_callbacks_set_on_stream_close_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_stream_close_callback cb), (cbs, cb))
LN(void, nghttp2_session_callbacks_set_on_frame_not_send_callback,
   (nghttp2_session_callbacks * cbs, nghttp2_on_frame_not_send_callback cb), (cbs, cb))
LN(int, nghttp2_session_server_new2,
   (nghttp2_session * *session_ptr, const nghttp2_session_callbacks* callbacks, void* user_data,
    const nghttp2_option* option),
   (session_ptr, callbacks, user_data, option))
LN(int, nghttp2_session_server_new3,
   (nghttp2_session * *session_ptr, const nghttp2_session_callbacks* callbacks, void* user_data,
    const nghttp2_option* option, nghttp2_mem* mem),
   (session_ptr, callbacks, user_data, option, mem))
LN(void, nghttp2_session_del, (nghttp2_session * session), (session))
LN(int, nghttp2_session_consume, (nghttp2_session * session, int32_t stream_id, size_t size),
   (session, stream_id, size))
LN(ssize_t, nghttp2_session_mem_recv, (nghttp2_session * session, const uint8_t* in, size_t inlen),
   (session, in, inlen))
LN(ssize_t, nghttp2_session_mem_send, (nghttp2_session * session, const uint8_t** data_ptr), (session, data_ptr))
LN(int, nghttp2_session_resume_data, (nghttp2_session * session, int32_t stream_id), (session, stream_id))
LN(int, nghttp2_session_set_local_window_size,
   (nghttp2_session * session, uint8_t flags, int32_t stream_id, int32_t window_size),
   (session, flags, stream_id, window_size))
LN(int32_t, nghttp2_session_get_last_proc_stream_id, (nghttp2_session * session), (session))
LN(int, nghttp2_session_want_read, (nghttp2_session * session), (session))
LN(int, nghttp2_session_want_write, (nghttp2_session * session), (session))
LN(int, nghttp2_submit_response,
   (nghttp2_session * session, int32_t stream_id, const nghttp2_nv* nva, size_t nvlen,
    const nghttp2_data_provider* data_prd),
   (session, stream_id, nva, nvlen, data_prd))
LN(int, nghttp2_submit_rst_stream, (nghttp2_session * session, uint8_t flags, int32_t stream_id, uint32_t error_code),
   (session, flags, stream_id, error_code))
LN(int, nghttp2_submit_trailer, (nghttp2_session * session, int32_t stream_id, const nghttp2_nv* nva, size_t nvlen),
   (session, stream_id, nva, nvlen))
LN(int, nghttp2_submit_goaway,
   (nghttp2_session * session, uint8_t flags, int32_t last_stream_id, uint32_t error_code, const uint8_t* opaque_data,
    size_t opaque_data_len),
   (session, flags, last_stream_id, error_code, opaque_data, opaque_data_len))
LN(int, nghttp2_submit_settings,
   (nghttp2_session * session, uint8_t flags, const nghttp2_settings_entry* iv, size_t niv),
   (session, flags, iv, niv))

}  // extern "C"
