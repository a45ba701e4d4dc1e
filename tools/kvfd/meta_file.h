// The meta file (-m): a plain copy of an archive's index, readable without
// the archive or its key, used for listing (-l) and as the base of an
// incremental archive (-S). It holds names, attributes and block digests
// (keyed digests for encrypted archives), never file content.
#pragma once

#include <string>
#include <vector>

#include "archive_format.h"

namespace kvfd {

// Encoded meta file content for `index`.
std::vector<uint8_t> encode_meta(Index const& index);
// The same from an index already serialised with serialize_index().
std::vector<uint8_t> encode_meta_serialized(std::vector<uint8_t> const& raw);
// Reads and checks a meta file. Throws KvfdError when it cannot be read and
// FormatError when it is not an intact meta file.
Index read_meta(std::string const& path);
// True when the file starts like a meta file (used to tell meta files from
// archives where either may be given).
bool looks_like_meta(std::string const& path);

}  // namespace kvfd
