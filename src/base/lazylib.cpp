/*
 * Hands out one dlopen handle per library name from a process-wide table, and looks functions up
 * in such a handle, turning each failure into an Error that names the library.
 */
#include "base/lazylib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "base/error.h"

namespace zaro::lazylib {

void* open(const char* soname) {
    static std::mutex mu;
    static std::map<std::string, void*> opened;
    // Held across dlopen too, so concurrent first callers share one handle; a failed load is not
    // stored and is tried again.
    std::lock_guard<std::mutex> lock(mu);
    auto it = opened.find(soname);
    if (it != opened.end()) return it->second;
    // Never closed: the library stays loaded for the life of the process.
    void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = ::dlerror();
        throw Error(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
    }
    opened.emplace(soname, lib);
    return lib;
}

void* symbol(void* lib, const char* soname, const char* name) {
    void* fn = ::dlsym(lib, name);
    if (!fn) throw Error(std::string(soname) + ": no symbol " + name);
    return fn;
}

}  // namespace zaro::lazylib
