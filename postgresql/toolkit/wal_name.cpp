/*
 * Implements the segment-name arithmetic: a name is parsed from its 24 hex digits into four
 * fields, compared and stepped on those fields, and printed back. The timeline helpers compare the
 * first eight characters as text, and segment_end_lsn turns a name into a WAL position.
 */
#include "postgresql/toolkit/wal_name.h"

#include <cstdio>
#include <tuple>

#include "logging/kv_log.h"
#include "postgresql/toolkit/hex_text.h"

namespace kv_postgresql_common {

namespace {

constexpr std::size_t kWalNameLength = 24;
constexpr uint16_t kLastSegment = 0xFF;

}  // namespace

bool wal_name::operator==(wal_name const& other) const {
    return tli == other.tli && log == other.log && seg_high == other.seg_high && seg == other.seg;
}

bool wal_name::operator<=(wal_name const& other) const {
    // std::tie gives lexicographic order, so the timeline decides first, then the log identifier,
    // then the segment.
    return std::tie(tli, log, seg) <= std::tie(other.tli, other.log, other.seg);
}

wal_name& wal_name::operator++() {
    // Example: 000000010000000A000000FF steps to 000000010000000B00000000, with seg_high left as
    // it was.
    if (seg >= kLastSegment) {
        seg = 0;
        ++log;
    } else {
        ++seg;
    }
    return *this;
}

wal_name& wal_name::operator--() {
    // Example: log identifier B, segment 00 steps back to log identifier A, segment FF.
    if (seg == 0) {
        seg = kLastSegment;
        --log;
    } else {
        --seg;
    }
    return *this;
}

std::string wal_name::to_string() const {
    char text[kWalNameLength + 1];
    // Masking seg_high to 24 bits and seg to 8 bits keeps each field within its width, so the text
    // is always exactly 24 characters and fits the buffer together with its terminator.
    std::snprintf(text, sizeof text, "%08X%08X%06X%02X", tli, log, seg_high & 0xFFFFFFu,
                  static_cast<unsigned>(seg & 0xFF));
    return text;
}

std::optional<wal_name> parse_wal_name(std::string const& name) {
    if (name.size() < kWalNameLength) return std::nullopt;
    wal_name result;
    uint32_t seg = 0;
    if (!read_hex(name, 0, 8, result.tli) || !read_hex(name, 8, 8, result.log) ||
        !read_hex(name, 16, 6, result.seg_high) || !read_hex(name, 22, 2, seg))
        return std::nullopt;
    // Two hex digits are at most FF, so the narrowing keeps the value.
    result.seg = static_cast<uint16_t>(seg);
    return result;
}

wal_name wal_name_from_string(std::string const& name) {
    if (auto parsed = parse_wal_name(name)) return *parsed;
    KvLogWrapper(KvLogLvl::Error) << __PRETTY_FUNCTION__ << ": \"" << name
                                  << "\" is not a WAL file name: it must begin with "
                                  << kWalNameLength << " hexadecimal digits" << std::endl;
    return wal_name{};
}

std::string get_timeline_id_of_wal_file(std::string const& name) { return name.substr(0, 8); }

bool compare_timelines_id(std::string const& start_timeline, std::string const& stop_timeline) {
    // The identifiers are compared as text, not as numbers, so they must match character for
    // character.
    if (start_timeline == stop_timeline) return true;
    KvLogWrapper(KvLogLvl::Info)
        << __PRETTY_FUNCTION__
        << ": The timelineID of the START and STOP files do not match. Changing backup type to full."
        << std::endl;
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": TimelineID Start File: " << start_timeline
                                  << std::endl;
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": TimelineID Stop File: " << stop_timeline
                                  << std::endl;
    return false;
}

bool is_wal_files_timeline_equal(std::string const& start_file_name, std::string const& stop_file_name) {
    return compare_timelines_id(get_timeline_id_of_wal_file(start_file_name),
                                get_timeline_id_of_wal_file(stop_file_name));
}

uint64_t segment_end_lsn(wal_name const& name) {
    constexpr uint64_t segment_size = 16ull * 1024 * 1024;
    // Example: log identifier 1, segment 02 gives segment 2 and an end of 1<<32 + 3 * 16 MiB =
    // 0x103000000, that is 1/3000000.
    uint64_t const segment = (static_cast<uint64_t>(name.seg_high) << 8) | name.seg;
    return (static_cast<uint64_t>(name.log) << 32) + (segment + 1) * segment_size;
}

}  // namespace kv_postgresql_common
