// Memory of kvfd's dedup table per distinct block, measured with synthetic
// digests: no data is read or hashed, so tens of millions of distinct blocks
// take seconds. The figures are deterministic (resident memory of the
// process, not time).
//
//   kvfd_index_bench [MILLIONS [STEP_MILLIONS [DIGEST_BYTES]]]
//
// Adds MILLIONS (default 30) million distinct digests in batches of 64, as
// the packer does (one lookup per batch, then the stored place of every
// block), and prints at every STEP_MILLIONS (default 5) million: resident
// memory now and at its peak since start, each divided by the blocks added.
// A last pass looks every digest up again to check that none was lost.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "block_table.h"

namespace {

// Kibibytes of a "VmRSS:" / "VmHWM:" line of /proc/self/status.
uint64_t status_kb(char const* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t n = std::strlen(key);
    while (std::getline(in, line))
        if (line.compare(0, n, key) == 0) return std::strtoull(line.c_str() + n, nullptr, 10);
    return 0;
}

// splitmix64: uniform bytes, as real digests are.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

void make_digest(uint64_t n, size_t size, uint8_t* out) {
    for (size_t k = 0; k < size; k += 8) {
        uint64_t v = mix(n * 8 + k / 8);
        std::memcpy(out + k, &v, std::min<size_t>(8, size - k));
    }
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 30) * 1000000ull;
    uint64_t step = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5) * 1000000ull;
    size_t ds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;
    if (total == 0 || step == 0 || ds < 8 || ds > 64) {
        std::fprintf(stderr, "usage: kvfd_index_bench [MILLIONS [STEP_MILLIONS [DIGEST_BYTES]]]\n");
        return 2;
    }
    constexpr size_t kBatch = 64;
    uint64_t base_kb = status_kb("VmRSS:");
    kvfd::BlockTable table(ds);
    std::vector<uint8_t> digests(kBatch * ds);
    std::vector<kvfd::BlockTable::Request> requests(kBatch);
    std::vector<kvfd::BlockTable::Answer> answers;
    // Looks up the batch of digests that starts with digest n; returns its size.
    auto look_up = [&](uint64_t n) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(kBatch, total - n));
        requests.resize(count);
        for (size_t i = 0; i < count; ++i) {
            make_digest(n + i, ds, &digests[i * ds]);
            requests[i] = {&digests[i * ds], true};
        }
        table.lookup(requests, answers);
        return count;
    };
    std::printf("| distinct blocks | resident B/block | peak B/block |\n|---|---|---|\n");
    for (uint64_t n = 0; n < total;) {
        size_t count = look_up(n);
        for (size_t i = 0; i < count; ++i)
            if (answers[i].must_store)
                table.set_location(answers[i].id,
                                   {static_cast<uint32_t>((n + i) / kBatch),
                                    static_cast<uint32_t>(i * 16384), 16384});
        uint64_t before = n;
        n += count;
        if (n / step != before / step || n == total) {
            double rss = double(status_kb("VmRSS:") - base_kb) * 1024 / double(n);
            double peak = double(status_kb("VmHWM:") - base_kb) * 1024 / double(n);
            std::printf("| %llu | %.1f | %.1f |\n", static_cast<unsigned long long>(n), rss, peak);
            std::fflush(stdout);
        }
    }
    for (uint64_t n = 0; n < total; n += kBatch) {
        size_t count = look_up(n);
        for (size_t i = 0; i < count; ++i)
            if (answers[i].id != n + i || answers[i].must_store) {
                std::fprintf(stderr, "digest %llu lost or stored twice\n",
                             static_cast<unsigned long long>(n + i));
                return 1;
            }
    }
    if (table.size() != total) {
        std::fprintf(stderr, "table holds %zu blocks, not %llu\n", table.size(),
                     static_cast<unsigned long long>(total));
        return 1;
    }
    return 0;
}
