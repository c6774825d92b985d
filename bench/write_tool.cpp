// Times fs::writeFileAtomic for bench/write.sh:
//   write_tool DIR N   writes DIR/target N times (64 bytes each) and prints
//                      the mean microseconds per write
#include <chrono>
#include <iostream>
#include <string>

#include "base/error.h"
#include "base/fs.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_tool DIR N\n";
        return 2;
    }
    try {
        const std::string target = std::string(argv[1]) + "/target";
        const int n = std::stoi(argv[2]);
        const std::string data(64, 'x');
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) zaro::fs::writeFileAtomic(target, data, 0644);
        std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
        std::cout << spent.count() / n << "\n";
    } catch (const zaro::Error& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
