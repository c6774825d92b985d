#pragma once
// C libraries that only a few commands use, opened on their first call rather
// than at every start of the program. A file of forwarders per library
// defines the library's functions under their own names (so callers stay as
// they are); each forwarder looks its function up once.
#include <string>

namespace zaro::lazylib {

// The library, opened once for the life of the process; throws zaro::Error
// naming it when it cannot be loaded.
void* open(const char* soname);

// The named function of an opened library; throws zaro::Error when missing.
void* symbol(void* lib, const char* soname, const char* name);

template <typename F>
F function(const char* soname, const char* name) {
    return reinterpret_cast<F>(symbol(open(soname), soname, name));
}

}  // namespace zaro::lazylib

// Defines `ret name params` forwarding `args` to the library's own `name`.
#define ZARO_LAZY_FORWARD(soname, ret, name, params, args)                                  \
    ret name params {                                                                         \
        static const auto fn = ::zaro::lazylib::function<decltype(&name)>(soname, #name); \
        return fn args;                                                                       \
    }
