#include "cmd/root.h"

int main(int argc, char** argv) {
    return zaro::cmd::Main(argc, argv);
}
