// Compress stage: zstd over a pack of blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvfd {

// -z names and the zstd level each stands for (0 = stored raw):
//   None -> 0, fast -> 1, optimal -> 6, best -> 15.
// Throws KvfdError for any other name.
int compression_level(std::string const& name);

// Compresses src into dst (replacing its content) at `level` (> 0).
// Returns false, leaving dst unspecified, when the result would not be
// smaller than the input: the caller then stores the data raw.
// Thread-safe (each thread keeps its own zstd context).
bool compress_block_data(uint8_t const* src, size_t len, int level, std::vector<uint8_t>& dst);

// Decompresses exactly `raw_len` bytes into dst. Throws FormatError naming
// `what` when the input is damaged or decompresses to another length.
// Memory follows the data, not `raw_len`: beyond 64 MiB (the largest pack)
// the output grows only as it is really decoded.
void decompress_block_data(uint8_t const* src, size_t len, size_t raw_len,
                           std::vector<uint8_t>& dst, std::string const& what);

}  // namespace kvfd
