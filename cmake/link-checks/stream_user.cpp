// An object compiled with <iostream> that writes through no stream, as
// yaml-cpp's are: whatever this toolchain's <iostream> asks of the link to
// have the streams built comes with it.
#include <iostream>

int streamUserLinked() { return 1; }
