// The readers of what the server and the cluster's files hand the module:
// the stop-backup result, backup-label style files, tablespace_map, WAL
// names and WAL positions.

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "postgresql/toolkit/backup_label.h"
#include "postgresql/toolkit/tablespace_map.h"
#include "postgresql/toolkit/wal_info.h"
#include "postgresql/toolkit/wal_name.h"
#include "postgresql/toolkit/wal_position.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/targets.h"

namespace pg = kv_postgresql_common;

namespace {

// A field of a record in PostgreSQL's text form, always quoted.
std::string record_field(std::string const& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += c;
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Any text; and when the input holds exactly three parts separated by zero
// bytes, the record made of them must come apart into the same three.
int fuzz_stop_backup_result(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    std::string const text = kv_fuzz::as_text(data, size);
    std::string lsn, label, map;
    pg::get_content_from_stop_backup_result(text, lsn, label, map);

    std::vector<std::string> const parts = kv_fuzz::split_at_nul(text);
    if (parts.size() == 3) {
        std::string const record =
            "(" + record_field(parts[0]) + "," + record_field(parts[1]) + "," + record_field(parts[2]) + ")";
        KV_FUZZ_CHECK(pg::get_content_from_stop_backup_result(record, lsn, label, map));
        KV_FUZZ_CHECK(lsn == parts[0] && label == parts[1] && map == parts[2]);
    }
    return 0;
}

int fuzz_backup_label(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    static kv_fuzz::InputFile input;
    std::string const& path = input.write(data, size);
    std::string value;
    if (pg::get_start_lsn(path, value) == 0) pg::string_lsn_to_uint64_t(value);
    if (pg::get_start_wal_file(path, value) == 0) pg::parse_wal_name(value);
    if (pg::get_stop_wal_file(path, value) == 0) pg::parse_wal_name(value);
    pg::get_wal_info_by_location_and_chunk(value, path, "CHECKPOINT LOCATION: ", 3);
    return 0;
}

// Every line alone, then the whole file against a restore directory that
// does not exist (so no copy is found and nothing is moved).
int fuzz_tablespace_map(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    static kv_fuzz::InputFile input;
    std::string const text = kv_fuzz::as_text(data, size);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string const directory = pg::tablespace_directory_of_line(line);
        KV_FUZZ_CHECK(directory.size() <= line.size());
    }
    pg::restore_map map;
    pg::parse_tablespace_map_file(input.write(text), "/nonexistent/kv-fuzz-restore", "/nonexistent/kv-fuzz-data",
                                  map);
    return 0;
}

// WAL names: reading back what was written, and stepping forth and back.
// WAL positions: reading back what was written.
int fuzz_wal_name(uint8_t const* data, size_t size) {
    kv_fuzz::quiet_logging();
    std::string const text = kv_fuzz::as_text(data, size);
    if (auto const name = pg::parse_wal_name(text)) {
        std::string const written = name->to_string();
        KV_FUZZ_CHECK(written.size() == 24);
        auto const again = pg::parse_wal_name(written);
        KV_FUZZ_CHECK(again && *again == *name);
        pg::wal_name stepped = *name;
        ++stepped;
        KV_FUZZ_CHECK(stepped != *name);
        --stepped;
        KV_FUZZ_CHECK(stepped == *name);
        KV_FUZZ_CHECK(pg::wal_name_from_string(text) == *name);
    } else {
        KV_FUZZ_CHECK(pg::wal_name_from_string(text) == pg::wal_name{});
    }
    KV_FUZZ_CHECK(pg::get_timeline_id_of_wal_file(text).size() == std::min<size_t>(text.size(), 8));

    uint64_t const lsn = pg::string_lsn_to_uint64_t(text);
    char written[32];
    std::snprintf(written, sizeof written, "%" PRIX64 "/%" PRIX64, lsn >> 32, lsn & 0xffffffffu);
    KV_FUZZ_CHECK(pg::string_lsn_to_uint64_t(written) == lsn);

    kv_module_postgresql::WalInfo info;
    KV_FUZZ_CHECK(info.SetStartLsn(text) == !text.empty());
    return 0;
}
