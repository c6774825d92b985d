#include "cmd/root.h"

int main(int argc, char** argv) {
    return zaro::cmd::Main(argc, argv);
}

// The program never writes through the standard streams (std::cout and the
// rest): all output goes through the output layer. yaml-cpp's archive was
// compiled with <iostream>, though, so each of its objects would construct
// the eight streams and the C++ locale at every start. Where a test link
// shows it sound (cmake/LinkForm.cmake: libstdc++ linked in, and no object
// of it builds the streams itself, as GCC 13's does), the link wraps the
// construction and destruction to these, which do nothing, and wraps the
// streams themselves to names that exist nowhere, so code that used one
// would fail to link rather than write through a stream never made.
// Elsewhere these are never called and the streams are built as usual.
extern "C" {
void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}
void __wrap__ZNSt8ios_base4InitD1Ev(void*) {}
}
