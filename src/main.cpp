#include "cmd/root.h"

int main(int argc, char** argv) {
    return zaro::cmd::Main(argc, argv);
}

// The program never writes through the standard streams (std::cout and the
// rest): all output goes through the output layer. yaml-cpp's archive was
// compiled with <iostream>, though, so each of its objects would construct
// the eight streams and the C++ locale at every start. The link wraps the
// construction and destruction to these, which do nothing, and wraps the
// streams themselves to names that exist nowhere, so code that used one
// would fail to link rather than write through a stream never made.
extern "C" {
void __wrap__ZNSt8ios_base4InitC1Ev(void*) {}
void __wrap__ZNSt8ios_base4InitD1Ev(void*) {}
}
