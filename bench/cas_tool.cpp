// Drives the store API directly for bench/cas.sh, on a store of its own:
//   cas_tool build STORE DIR        BuildFromDir
//   cas_tool assemble STORE TARGET  Assemble the newest manifest of STORE
#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/error.h"
#include "storage/cas.h"
#include "storage/davuror.h"

int main(int argc, char** argv) {
    using namespace zaro::storage;
    if (argc != 4) {
        std::cerr << "usage: cas_tool build|assemble STORE DIR\n";
        return 2;
    }
    try {
        std::string op = argv[1];
        CASStore s = NewCASStore(argv[2]);
        s.setRegistryDir("");
        if (op == "build") {
            auto r = s.BuildFromDir(argv[3], "bench");
            std::printf("%d stored %d dedup %s\n", r.Stored, r.Deduplicated, r.ManifestPath.c_str());
        } else if (op == "assemble") {
            auto name = findManifestByName(s, "bench", false);
            if (!name) throw zaro::Error("no manifest");
            auto r = NewDavuRor(s, argv[2]).Assemble(s.LoadManifest(*name), argv[3]);
            std::printf("%d linked %zu errors, Assemble alone %.1f ms\n", r.FilesLinked, r.Errors.size(),
                        std::chrono::duration<double, std::milli>(r.Duration).count());
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
