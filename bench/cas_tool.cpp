// Drives the store API directly for bench/cas.sh and bench/scale.sh, on a
// store of its own:
//   cas_tool build STORE DIR        BuildFromDir
//   cas_tool assemble STORE TARGET  Assemble the newest manifest of STORE (links)
//   cas_tool assemble-copy STORE TARGET  the same, every file a copy of its own
//   cas_tool encode N -             encodeManifest of N entries, timed alone
#include <chrono>
#include <cstdio>
#include <iostream>

#include "base/crypto.h"
#include "base/error.h"
#include "storage/cas.h"
#include "storage/davuror.h"

int main(int argc, char** argv) {
    using namespace zaro::storage;
    using Ms = std::chrono::duration<double, std::milli>;
    if (argc != 4) {
        std::cerr << "usage: cas_tool build|assemble|assemble-copy STORE DIR | encode N -\n";
        return 2;
    }
    try {
        std::string op = argv[1];
        if (op == "encode") {
            BlobManifest m{"bench", "2026-01-01T00:00:00Z", {}};
            const int n = std::stoi(argv[2]);
            const std::string digest = zaro::crypto::sha256Hex("x");
            for (int i = 0; i < n; ++i) m.Objects["d" + std::to_string(i % 100) + "/f" + std::to_string(i)] = digest;
            auto start = std::chrono::steady_clock::now();
            std::string bytes = encodeManifest(m);
            std::printf("%d entries, %zu bytes, encodeManifest %.1f ms\n", n, bytes.size(),
                        Ms(std::chrono::steady_clock::now() - start).count());
            return 0;
        }
        CASStore s = NewCASStore(argv[2]);
        s.setRegistryDir("");
        if (op == "build") {
            auto r = s.BuildFromDir(argv[3], "bench");
            std::printf("%d stored %d dedup %s\n", r.Stored, r.Deduplicated, r.ManifestPath.c_str());
        } else if (op == "assemble" || op == "assemble-copy") {
            auto name = findManifestByName(s, "bench", false);
            if (!name) throw zaro::Error("no manifest");
            Placement how = op == "assemble" ? Placement::Link : Placement::Copy;
            auto r = NewDavuRor(s, argv[2]).Assemble(s.LoadManifest(*name), argv[3], how);
            std::printf("%d placed %zu errors, Assemble alone %.1f ms\n", r.FilesLinked, r.Errors.size(),
                        Ms(r.Duration).count());
        } else {
            return 2;
        }
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}
