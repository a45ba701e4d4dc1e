// The meta file (-m): a plain copy of an archive's index, readable without
// the archive or its key, used for listing (-l) and as the base of an
// incremental archive (-S). It holds names, attributes and block digests
// (keyed digests for encrypted archives), never file content.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "archive_format.h"

namespace kvfd {

// Layout (version 2): "KVFDMETA", u16 version, then one part per index
// frame of the archive, the first holding the whole index as the archive
// was created, each later one an addition (serialize_index_addition) as
// adding to the archive appended it:
//
//   part := u8 compressed (zstd), u64 raw size, u64 stored size, the
//           serialised index or addition, the SHA-256 of the archive's
//           index frame it describes (zero when not known), and a check:
//           SHA-256(check of the part before (32 zero bytes for the first)
//           ‖ this part up to the check)
//
// Version 1 (written by earlier kvfd, still read): "KVFDMETA", u16 1, one
// part without the two SHA-256 fields, then the SHA-256 of all preceding
// bytes.

// Encoded meta file content for `index` (the archive frame not known).
std::vector<uint8_t> encode_meta(Index const& index);
// A meta file of one part: the index already serialised with
// serialize_index(), written to the archive's index frame of SHA-256
// `frame_sha256`.
std::vector<uint8_t> encode_meta_serialized(std::vector<uint8_t> const& raw,
                                            std::array<uint8_t, 32> const& frame_sha256 = {});
// Reads and checks a meta file of either version, the additions folded into
// the index. Throws KvfdError when it cannot be read and FormatError when it
// is not an intact meta file.
Index read_meta(std::string const& path);
// True when the file starts like a meta file (used to tell meta files from
// archives where either may be given).
bool looks_like_meta(std::string const& path);

// The end of a version-2 meta file: which archive index frame its last part
// describes, and that part's check.
struct MetaTail {
    std::array<uint8_t, 32> frame_sha256{};
    std::array<uint8_t, 32> check{};
};
// Reads only the start and the last bytes of the meta file at `path`
// (nothing through a symbolic link). False when there is no such file or it
// is not a version-2 meta file; its parts are not checked.
bool read_meta_tail(std::string const& path, MetaTail& tail);
// Appends to the meta file at `path`, whose end is `tail`, a part holding
// an addition serialised with serialize_index_addition() that was written
// to the archive's index frame of SHA-256 `frame_sha256`. The file is cut
// back to its old length when the run fails. Throws KvfdError on a write
// failure.
void append_meta_addition(std::string const& path, MetaTail const& tail, std::vector<uint8_t> const& raw,
                          std::array<uint8_t, 32> const& frame_sha256);

}  // namespace kvfd
