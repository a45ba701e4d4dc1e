// WAL segment file names taken apart, compared and stepped.
//
// A segment name is 24 hexadecimal digits TTTTTTTTLLLLLLLLHHHHHHSS:
// timeline, log identifier (high 32 bits of the WAL position), a high
// segment part that is always 0 with 16 MB segments, and the segment within
// the log identifier.  The arithmetic assumes 16 MB segments, i.e. 256
// segments (00-FF) per log identifier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv_postgresql_common {

struct wal_name {
    uint32_t tli = 0;       // timeline identifier, digits 1-8
    uint32_t log = 0;       // log identifier, digits 9-16
    uint32_t seg_high = 0;  // digits 17-22; carried along, never stepped or compared
    uint16_t seg = 0;       // segment within the log identifier, digits 23-24

    // All four fields equal.
    bool operator==(wal_name const& other) const;
    bool operator!=(wal_name const& other) const { return !(*this == other); }
    // Orders by (tli, log, seg), unsigned; seg_high takes no part.
    bool operator<=(wal_name const& other) const;
    bool operator>(wal_name const& other) const { return !(*this <= other); }
    bool operator<(wal_name const& other) const { return other > *this; }
    bool operator>=(wal_name const& other) const { return other <= *this; }

    // Next segment: seg FF becomes 00 in the next log identifier.  tli and
    // seg_high never change; log wraps around at its maximum.
    wal_name& operator++();
    // Previous segment: seg 00 becomes FF in the previous log identifier.
    wal_name& operator--();

    // The 24-character upper-case name (8, 8, 6 and 2 digits).
    std::string to_string() const;
};

// Reads the first 24 characters of `name` (any text may follow, such as
// ".backup" or ".partial") as the four hexadecimal fields, upper or lower
// case.  Nothing when `name` is shorter or a character is not a hex digit.
// Logs nothing.
std::optional<wal_name> parse_wal_name(std::string const& name);

// parse_wal_name, but a name that cannot be read is logged at Error (the
// routine's signature, ": " and the reason) and gives the all-zero name.
// Never throws.
wal_name wal_name_from_string(std::string const& name);

// The first 8 characters of a WAL file name (all of it when shorter).
std::string get_timeline_id_of_wal_file(std::string const& name);

// True when the two timeline identifiers are the same text.  Otherwise logs
// at Info that the backup type changes to full, the two identifiers at
// Debug, and returns false.
bool compare_timelines_id(std::string const& start_timeline, std::string const& stop_timeline);

// compare_timelines_id of the two files' timeline identifiers.
bool is_wal_files_timeline_equal(std::string const& start_file_name,
                                 std::string const& stop_file_name);

// The position just past the end of the segment `name` names (16 MiB
// segments): where replay of the segment's WAL can reach at most.
uint64_t segment_end_lsn(wal_name const& name);

}  // namespace kv_postgresql_common
