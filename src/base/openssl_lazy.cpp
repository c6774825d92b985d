// OpenSSL's libcrypto and libssl opened on first use. Linked statically they
// cost every run of the program some 24,000 relocations and most of its
// copy-on-write page faults at start, while only hashing, signatures and the
// TLS server need them (libcurl, itself opened on first use, loads the same
// shared libraries). These are the functions the program and Boost.Asio's TLS
// stream call, under their own names.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/lazylib.h"

// Binds a forwarder to libcrypto. On its first call the function's static pointer is filled
// through lazylib, which opens the library if no earlier forwarder has; later calls go straight
// through the pointer. The language lets one thread initialise that static while others wait. If
// the library or the symbol cannot be found, the lookup throws zaro::Error out of the forwarded
// call, the static stays uninitialised, and the next call tries again. Since the lookup uses the
// library's own handle, it finds the library's function and not the forwarder of the same name.
#define LC(ret, name, params, args) ZARO_LAZY_FORWARD("libcrypto.so.3", ret, name, params, args)
// The same for libssl, which has a handle of its own in lazylib's table. libssl itself depends on
// libcrypto, and the loader keeps one copy of a shared library per name, so both macros work
// against the same libcrypto: a BIO, X509 or EVP_PKEY obtained through an LC function can be
// passed to an LS one. Either library may be opened first. A function has to be listed under the
// library that exports it, because the macro chooses which handle is searched, and a wrong choice
// compiles but may fail at the first call.
#define LS(ret, name, params, args) ZARO_LAZY_FORWARD("libssl.so.3", ret, name, params, args)

extern "C" {

// Parameters and arguments each come in their own parentheses so that their commas reach the macro
// as one piece. This line becomes a definition of BIO_ctrl taking (BIO* b, int cmd, long larg,
// void* parg) whose body ends in return fn(b, cmd, larg, parg). The pointer's type is taken from
// the name's declaration, so the matching OpenSSL header must be included and the signature here
// must agree with it. The argument list must repeat the parameters in order, as two of the same
// type swapped would still compile. For void functions, returning the call's void result is valid
// C++.
LC(long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg))
LC(size_t, BIO_ctrl_pending, (BIO * b), (b))
LC(int, BIO_free, (BIO * a), (a))
LC(int, BIO_new_bio_pair, (BIO * *b1, size_t w1, BIO** b2, size_t w2), (b1, w1, b2, w2))
LC(BIO*, BIO_new_mem_buf, (const void* buf, int len), (buf, len))
LC(int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen))
LC(int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen))
LC(int, CRYPTO_memcmp, (const void* a, const void* b, size_t len), (a, b, len))
LC(void, ERR_clear_error, (void), ())
LC(unsigned long, ERR_get_error, (void), ())
LC(const char*, ERR_reason_error_string, (unsigned long e), (e))
LC(int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s), (ctx, md, s))
LC(int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
LC(int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt))
LC(int, EVP_MD_CTX_copy_ex, (EVP_MD_CTX * out, const EVP_MD_CTX* in), (out, in))
LC(void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
LC(EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
LC(void, EVP_PKEY_CTX_free, (EVP_PKEY_CTX * ctx), (ctx))
LC(EVP_PKEY_CTX*, EVP_PKEY_CTX_new, (EVP_PKEY * pkey, ENGINE* e), (pkey, e))
LC(void, EVP_PKEY_free, (EVP_PKEY * pkey), (pkey))
LC(int, EVP_PKEY_get_base_id, (const EVP_PKEY* pkey), (pkey))
LC(int, EVP_PKEY_get_bits, (const EVP_PKEY* pkey), (pkey))
LC(int, EVP_PKEY_get_group_name, (const EVP_PKEY* pkey, char* name, size_t size, size_t* len),
   (pkey, name, size, len))
LC(int, EVP_PKEY_verify, (EVP_PKEY_CTX * ctx, const unsigned char* sig, size_t siglen, const unsigned char* tbs,
                          size_t tbslen),
   (ctx, sig, siglen, tbs, tbslen))
LC(int, EVP_PKEY_verify_init, (EVP_PKEY_CTX * ctx), (ctx))
LC(const EVP_MD*, EVP_sha256, (void), ())
LC(const EVP_MD*, EVP_sha384, (void), ())
LC(unsigned char*, HMAC,
   (const EVP_MD* evp_md, const void* key, int key_len, const unsigned char* data, size_t data_len,
    unsigned char* md, unsigned int* md_len),
   (evp_md, key, key_len, data, data_len, md, md_len))
LC(OPENSSL_STACK*, OPENSSL_sk_new_null, (void), ())
LC(void, OPENSSL_sk_pop_free, (OPENSSL_STACK * st, void (*func)(void*)), (st, func))
LC(int, OPENSSL_sk_push, (OPENSSL_STACK * st, const void* data), (st, data))
LC(EVP_PKEY*, PEM_read_bio_PrivateKey, (BIO * bp, EVP_PKEY** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
LC(X509*, PEM_read_bio_X509, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
LC(X509*, PEM_read_bio_X509_AUX, (BIO * bp, X509** x, pem_password_cb* cb, void* u), (bp, x, cb, u))
LC(int, X509_check_private_key, (const X509* x509, const EVP_PKEY* pkey), (x509, pkey))
LC(void, X509_free, (X509 * a), (a))
LC(EVP_PKEY*, d2i_PUBKEY, (EVP_PKEY * *a, const unsigned char** pp, long length), (a, pp, length))

LS(long, SSL_CTX_callback_ctrl, (SSL_CTX * ctx, int cmd, void (*fp)(void)), (ctx, cmd, fp))
LS(long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg))
LS(void, SSL_CTX_free, (SSL_CTX * ctx), (ctx))
LS(void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx))
LS(void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx))
LS(SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth))
LS(void, SSL_CTX_set_alpn_select_cb, (SSL_CTX * ctx, SSL_CTX_alpn_select_cb_func cb, void* arg), (ctx, cb, arg))
LS(void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u))
LS(int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data))
LS(uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op))
LS(int, SSL_CTX_use_PrivateKey_file, (SSL_CTX * ctx, const char* file, int type), (ctx, file, type))
LS(int, SSL_CTX_use_certificate_chain_file, (SSL_CTX * ctx, const char* file), (ctx, file))
LS(int, SSL_accept, (SSL * ssl), (ssl))
LS(int, SSL_connect, (SSL * ssl), (ssl))
LS(long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg))
LS(void, SSL_free, (SSL * ssl), (ssl))
LS(void, SSL_get0_alpn_selected, (const SSL* ssl, const unsigned char** data, unsigned int* len), (ssl, data, len))
LS(int, SSL_get_error, (const SSL* s, int ret_code), (s, ret_code))
LS(void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx))
LS(BIO*, SSL_get_rbio, (const SSL* s), (s))
LS(const char*, SSL_get_servername, (const SSL* s, const int type), (s, type))
LS(int, SSL_get_shutdown, (const SSL* ssl), (ssl))
LS(SSL*, SSL_new, (SSL_CTX * ctx), (ctx))
LS(int, SSL_pending, (const SSL* s), (s))
LS(int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num))
LS(void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio))
LS(int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data))
LS(int, SSL_use_cert_and_key, (SSL * ssl, X509* x509, EVP_PKEY* privatekey, STACK_OF(X509) * chain, int override),
   (ssl, x509, privatekey, chain, override))
LS(int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num))
LS(const SSL_METHOD*, TLS_client_method, (void), ())
LS(const SSL_METHOD*, TLS_method, (void), ())
LS(const SSL_METHOD*, TLS_server_method, (void), ())

}  // extern "C"
