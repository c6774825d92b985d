#pragma once
// A bounded pool for a known number of jobs: at most `parallel` threads, each
// taking the next index until every index from 1 to `count` has been served
// once. No thread waits for a slot, so a pool of 10 costs 10 threads however
// many jobs there are.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace zaro::pool {

// `work` must not throw; it runs on the pool's threads (or, with one
// thread, on the caller's).
template <typename Work>
void runBounded(int64_t count, int64_t parallel, Work&& work) {
    if (count <= 0 || parallel <= 0) return;
    std::atomic<int64_t> next{1};
    auto serve = [&]() {
        for (int64_t i = next.fetch_add(1); i <= count; i = next.fetch_add(1)) work(i);
    };
    int64_t threads = std::min(count, parallel);
    if (threads == 1) {
        serve();
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads));
    try {
        for (int64_t t = 0; t < threads; t++) pool.emplace_back(serve);
    } catch (const std::system_error&) {
        // Fewer threads than asked for still serve every index.
    }
    if (pool.empty()) serve();
    for (auto& th : pool) th.join();
}

}  // namespace zaro::pool
