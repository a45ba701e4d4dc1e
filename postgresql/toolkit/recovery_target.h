// The point a restore recovers to, as the module parameters of its last run
// name it, and the recovery settings that carry it to the server.
//
//     recovery_target_time:2026-12-13 14:32:00+01   (a time zone is required)
//     recovery_target_lsn:0/3000060
//     recovery_target_xid:741
//     recovery_target_name:before_upgrade
//     recovery_target:immediate
// with, optionally, recovery_target_inclusive:true|false,
// recovery_target_action:promote|pause|shutdown and
// recovery_target_timeline:<id>|current|latest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv_postgresql_common {

struct RecoveryTarget {
    enum class Kind { none, time, lsn, xid, name, immediate };
    Kind kind = Kind::none;
    std::string value;      // as given (time, "X/Y", xid, name); "" for none and immediate
    std::string inclusive;  // "true", "false" or "" (the server's default)
    std::string action;     // "promote", "pause" or "shutdown"; "promote" when a target is named
    std::string timeline;   // "<id>", "current" or "latest"; "current" when a target is named

    std::uint64_t lsn = 0;          // Kind::lsn: the position
    std::int64_t time_micros = 0;   // Kind::time: microseconds since 1970-01-01 00:00 UTC

    bool named() const { return kind != Kind::none; }
};

// Looks a module parameter up: true with `value` set when the parameter was
// given (its value may be empty).
using ParameterLookup = std::function<bool(char const* name, std::string& value)>;

// The names of the module parameters read by parse_recovery_target, and the
// one that asks a run to restore only the WAL of its archive ("wal_only").
std::vector<std::string> const& recovery_parameter_names();

// Reads the recovery target parameters.  No target and no other recovery
// parameter: true, `target.kind` none.  Refused (false, `problem` says why
// in one sentence): two targets; an empty value; a time that is not
// "YYYY-MM-DD HH:MM[:SS[.frac]]" followed by a zone ("Z", "UTC", "+HH",
// "+HHMM", "+HH:MM" or the same with "-"; "T" may separate date and time);
// an LSN not of the form X/Y with 1-8 hexadecimal digits each; an xid that
// is not a decimal number of at most 64 bits; a name longer than 63 bytes
// or holding a quote or a control character; `recovery_target` other than
// "immediate"; inclusive other than true/false; an unknown action; a
// timeline that is neither a positive number nor current/latest; and
// inclusive, action or timeline without a target.
bool parse_recovery_target(ParameterLookup const& lookup, RecoveryTarget& target, std::string& problem);

// The settings lines for `target` (empty when none is named), each
// "name = 'value'" with the value quoted as the server's configuration
// files require, ended by a newline.  For majors up to 11 the timeline
// "current" is the server's own default there and is left out.
std::string recovery_target_settings(RecoveryTarget const& target, int major);

// "recovery_target_time 2026-12-13 14:32:00+01" and the like: the target
// as a user wrote it, for messages.
std::string describe(RecoveryTarget const& target);

// "X/Y" of a position.
std::string lsn_text(std::uint64_t lsn);

// Microseconds since the epoch as "YYYY-MM-DD HH:MM:SS.ffffff+00".
std::string time_text(std::int64_t micros);

// Reads "YYYY-MM-DD HH:MM:SS[.frac] <zone>" as written by the server in a
// backup history file (zone "UTC", "GMT", or an offset); false otherwise.
bool parse_time_with_zone(std::string const& text, std::int64_t& micros);

}  // namespace kv_postgresql_common
