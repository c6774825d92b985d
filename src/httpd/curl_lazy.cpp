// libcurl loaded on first use. Linking it outright costs every run of the
// program some 25 shared objects (TLS, Kerberos, LDAP, SSH...) and most of
// its start-up time, while only the commands that speak HTTP need it. These
// are the libcurl functions the program calls, under their own names, so the
// callers stay as they are; each forwards to the library, opened once.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/lazylib.h"

namespace {

struct Api {
    CURLcode (*globalInit)(long);
    CURL* (*easyInit)();
    void (*easyCleanup)(CURL*);
    void (*easyReset)(CURL*);
    CURLcode (*easyPerform)(CURL*);
    CURLcode (*easySetopt)(CURL*, CURLoption, ...);
    CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...);
    const char* (*easyStrerror)(CURLcode);
    curl_slist* (*slistAppend)(curl_slist*, const char*);
    void (*slistFreeAll)(curl_slist*);
    CURLU* (*url)();
    void (*urlCleanup)(CURLU*);
    CURLUcode (*urlSet)(CURLU*, CURLUPart, const char*, unsigned int);
    CURLUcode (*urlGet)(CURLU*, CURLUPart, char**, unsigned int);
    void (*free)(void*);
};

template <typename F>
void bind(void* lib, F& fn, const char* name) {
    fn = reinterpret_cast<F>(zaro::lazylib::symbol(lib, "libcurl.so.4", name));
}

const Api& api() {
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        void* lib = zaro::lazylib::open("libcurl.so.4");
        bind(lib, a.globalInit, "curl_global_init");
        bind(lib, a.easyInit, "curl_easy_init");
        bind(lib, a.easyCleanup, "curl_easy_cleanup");
        bind(lib, a.easyReset, "curl_easy_reset");
        bind(lib, a.easyPerform, "curl_easy_perform");
        bind(lib, a.easySetopt, "curl_easy_setopt");
        bind(lib, a.easyGetinfo, "curl_easy_getinfo");
        bind(lib, a.easyStrerror, "curl_easy_strerror");
        bind(lib, a.slistAppend, "curl_slist_append");
        bind(lib, a.slistFreeAll, "curl_slist_free_all");
        bind(lib, a.url, "curl_url");
        bind(lib, a.urlCleanup, "curl_url_cleanup");
        bind(lib, a.urlSet, "curl_url_set");
        bind(lib, a.urlGet, "curl_url_get");
        bind(lib, a.free, "curl_free");
        // The one global set-up of the process, done here so no caller needs its own
        // (it is not thread-safe, and call_once runs it before any handle exists).
        if (CURLcode rc = a.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
            throw zaro::Error(std::string("libcurl: global init: ") + a.easyStrerror(rc));
    });
    return a;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) { return api().globalInit(flags); }
CURL* curl_easy_init() { return api().easyInit(); }
void curl_easy_cleanup(CURL* c) {
    if (c) api().easyCleanup(c);
}
void curl_easy_reset(CURL* c) { api().easyReset(c); }
CURLcode curl_easy_perform(CURL* c) { return api().easyPerform(c); }
const char* curl_easy_strerror(CURLcode rc) { return api().easyStrerror(rc); }
curl_slist* curl_slist_append(curl_slist* l, const char* s) { return api().slistAppend(l, s); }
void curl_slist_free_all(curl_slist* l) {
    if (l) api().slistFreeAll(l);
}

CURLU* curl_url() { return api().url(); }
void curl_url_cleanup(CURLU* u) {
    if (u) api().urlCleanup(u);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    return api().urlSet(u, what, part, flags);
}
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
    return api().urlGet(u, what, part, flags);
}
void curl_free(void* p) {
    if (p) api().free(p);
}

// The one argument after the option has the type its number range names.
CURLcode curl_easy_setopt(CURL* c, CURLoption option, ...) {
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        rc = api().easySetopt(c, option, va_arg(ap, long));
    } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
        rc = api().easySetopt(c, option, va_arg(ap, void*));
    } else if (option < CURLOPTTYPE_OFF_T) {
        rc = api().easySetopt(c, option, va_arg(ap, void (*)()));
    } else if (option < CURLOPTTYPE_BLOB) {
        rc = api().easySetopt(c, option, va_arg(ap, curl_off_t));
    } else {
        rc = api().easySetopt(c, option, va_arg(ap, void*));
    }
    va_end(ap);
    return rc;
}

// Every query writes through the one pointer it is given.
CURLcode curl_easy_getinfo(CURL* c, CURLINFO info, ...) {
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    return api().easyGetinfo(c, info, out);
}

}  // extern "C"
