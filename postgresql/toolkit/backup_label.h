// The backup label and tablespace map of a non-exclusive backup: taking
// them out of the server's stop result, writing them to files, and reading
// WAL positions back out of backup-label style files (PostgreSQL's
// backup_label and "<segment>.<offset>.backup" files, and the module's own
// backup history file), whose position lines read
//     START WAL LOCATION: 0/2000028 (file 000000010000000000000002)
#pragma once

#include <string>

namespace kv_postgresql_common {

// Takes apart the stop statement's result, which for every server version
// is PostgreSQL's text form of a record: "(" stop position "," label ","
// tablespace map ")", each field double-quoted when it holds special
// characters, with quotes and backslashes inside doubled.  The fields are
// unquoted exactly, so a label or map holding commas, quotes or
// backslashes comes out whole.  A missing or NULL field gives the empty
// string; fields after the third are ignored.  Text that is not a record
// (no enclosing parentheses, an unterminated quote) is logged at Error and
// gives false with the three outputs unchanged.
bool get_content_from_stop_backup_result(std::string const& stop_backup_result, std::string& stop_lsn,
                                         std::string& backup_label_content,
                                         std::string& tablespace_map_content);

// Creates or truncates `path` and writes `content` unchanged; true when all
// of it reached the file.  Logs the path and the content at Info.  A file
// that cannot be created or written is logged at Error with the system's
// error text; a partly written file is removed; false.
bool create_file_with_content(std::string const& path, std::string const& content);

// Reads the value of the last line of `file` that begins (after tabs became
// spaces and white space was trimmed and folded) with `marker`.  The line's
// words, split at spaces and numbered from 0, give: chunk 3 the word itself
// (the position), chunk 5 the word without its last character (the WAL file
// name before the closing parenthesis); other chunk numbers give nothing.
// Returns 0 with `value` set, or 1 (Error logged, `value` unchanged) when
// the file cannot be opened or no line gives a value.
int get_wal_info_by_location_and_chunk(std::string& value, std::string const& file,
                                       std::string const& marker, int chunk);

// The start position: "START WAL LOCATION: ", chunk 3.
int get_start_lsn(std::string const& file, std::string& value);
// The start WAL file name: "START WAL LOCATION: ", chunk 5.
int get_start_wal_file(std::string const& file, std::string& value);
// The stop WAL file name: "STOP WAL LOCATION: ", chunk 5.
int get_stop_wal_file(std::string const& file, std::string& value);

}  // namespace kv_postgresql_common
