// Whether a WAL archive can be read back by a restore command.
#pragma once

#include <string>

namespace kv_postgresql_common {

// True when every entry of `archive_directory` except ".backup" and
// ".history" files has the same extension as the first such entry in
// directory order (all plain segments, or all compressed the same way), and
// for an empty archive.  Otherwise false with one Error entry of five lines
// naming the differing and the expected extension and the directory
// ("Deployment will not be fully completed!" ...).  A directory that cannot
// be read is an Error (⟨routine⟩ ": " ⟨reason⟩) and false.  Never throws.
bool check_archive_wal_files(std::string const& archive_directory);

}  // namespace kv_postgresql_common
