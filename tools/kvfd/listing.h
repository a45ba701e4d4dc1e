// Text listing of an archive's entries (-l META -v 1), one line per entry
// in the manner of a verbose tar listing:
//   drwx------ postgres/postgres         0 2024-05-01 12:00 base
//   -rw------- postgres/postgres      8192 2024-05-01 12:00 base/1/112
//   lrwxrwxrwx postgres/postgres         0 2024-05-01 12:00 pg_wal -> /wal
// Owners print as names, or as numbers when stored with --numeric-owner.
// Times are local. With verbosity 0 only the names are printed. Control
// characters in names, link targets and owner names are escaped
// (kelvara::escape_line), so every entry is exactly one line.
#pragma once

#include <string>

#include "archive_format.h"

namespace kvfd {

std::string format_entry(Entry const& e, int verbosity);
std::string format_listing(Index const& index, int verbosity);

}  // namespace kvfd
