/*
 * Parses and checks the recovery target module parameters into a RecoveryTarget, and turns one
 * back into server settings text and human-readable descriptions. parse_recovery_target reads the
 * five target kinds through the lookup callback, allows at most one, and validates each value with
 * the parsers here. It then reads the inclusive, action and timeline options and refuses them when
 * no target is named. recovery_target_settings writes the lines that recovery_settings_file
 * appends, and lsn_text and time_text format positions and microsecond UTC times for messages.
 */
#include "postgresql/toolkit/recovery_target.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "postgresql/toolkit/wal_position.h"
#include "util/quoting.h"

namespace kv_postgresql_common {

namespace {

bool all_of(std::string const& s, int (*pred)(int)) {
    // An empty string counts as not matching, so an empty xid or timeline is refused.
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!pred(c)) return false;
    return true;
}

// Digits at `at` (exactly `count` of them) into `value`.
bool take_digits(std::string const& s, std::size_t& at, std::size_t count, int& value) {
    // The digits must all be present: "7" where two are wanted fails, and `at` moves only on
    // success.
    if (at + count > s.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        unsigned char const c = static_cast<unsigned char>(s[at + i]);
        if (!std::isdigit(c)) return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool take(std::string const& s, std::size_t& at, char c) {
    if (at < s.size() && s[at] == c) {
        ++at;
        return true;
    }
    return false;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the end; for 1970-01-01 this gives y 1969,
    // era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    std::int64_t const era = (y >= 0 ? y : y - 399) / 400;
    unsigned const yoe = static_cast<unsigned>(y - era * 400);
    unsigned const doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned const doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static int const days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// The zone part: "Z", "UTC", "GMT", "+HH", "+HHMM", "+HH:MM" (or "-").
bool parse_zone(std::string const& s, std::size_t at, std::int64_t& offset_seconds) {
    std::string const zone = s.substr(at);
    // Zero offsets in these spellings are accepted before the general signed form below.
    if (zone == "Z" || zone == "UTC" || zone == "GMT" || zone == "+00" || zone == "-00") {
        offset_seconds = 0;
        return true;
    }
    if (zone.empty() || (zone[0] != '+' && zone[0] != '-')) return false;
    int const sign = zone[0] == '-' ? -1 : 1;
    std::size_t p = 1;
    int hours = 0, minutes = 0;
    if (!take_digits(zone, p, 2, hours)) return false;
    if (p < zone.size()) {
        // The colon is optional, so "+0530" and "+05:30" both give 5*3600 + 30*60 = 19800 seconds.
        take(zone, p, ':');
        if (!take_digits(zone, p, 2, minutes) || p != zone.size()) return false;
    }
    // Hours up to 15 bound the offset.
    if (hours > 15 || minutes > 59) return false;
    offset_seconds = sign * (hours * 3600 + minutes * 60);
    return true;
}

bool parse_time(std::string const& s, std::int64_t& micros, bool history_form) {
    std::size_t at = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!take_digits(s, at, 4, y) || !take(s, at, '-') || !take_digits(s, at, 2, mo) || !take(s, at, '-') ||
        !take_digits(s, at, 2, d))
        return false;
    // A space always separates date and time; "T" is accepted only in the parameter form, not in
    // history files.
    if (!take(s, at, ' ') && (history_form || !take(s, at, 'T'))) return false;
    if (!take_digits(s, at, 2, h) || !take(s, at, ':') || !take_digits(s, at, 2, mi)) return false;
    // Seconds are optional: "14:32" gives 0 seconds, but a colon must be followed by two digits.
    if (take(s, at, ':') && !take_digits(s, at, 2, sec)) return false;
    std::int64_t fraction = 0;
    if (take(s, at, '.')) {
        std::size_t digits = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            // Only the first six fraction digits count and the rest are dropped, not rounded; ".5"
            // is padded to 500000 below.
            if (digits < 6) fraction = fraction * 10 + (s[at] - '0');
            ++digits;
            ++at;
        }
        if (digits == 0) return false;
        for (; digits < 6; ++digits) fraction *= 10;
    }
    // One optional blank may sit before the zone, as in "14:32:00 +01" or "14:32:00+01".
    take(s, at, ' ');
    std::int64_t offset = 0;
    if (!parse_zone(s, at, offset)) return false;
    // Range checks come after the whole text is parsed; a day past the month's end, e.g. the 29th
    // of February in a non-leap year, or a year before 1970 is refused.
    if (y < 1970 || mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59)
        return false;
    std::int64_t const seconds = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
                                 h * 3600 + mi * 60 + sec - offset;
    micros = seconds * 1000000 + fraction;
    return true;
}

bool parse_lsn(std::string const& s, std::uint64_t& lsn) {
    std::optional<std::uint64_t> const position = parse_wal_position(s);
    if (position) lsn = *position;
    return position.has_value();
}

bool parse_xid(std::string const& s) {
    // The length check bounds the text before stoull, which throws out_of_range for digits above
    // 2^64-1; the value is kept only as text.
    if (s.size() > 20 || !all_of(s, &isdigit)) return false;
    try {
        std::stoull(s);
        return true;
    } catch (std::exception const&) {
        return false;
    }
}

bool parse_name(std::string const& s) {
    // At most 63 bytes; quotes and control characters are refused so the name cannot break the
    // quoting of the settings line.
    if (s.empty() || s.size() > 63) return false;
    for (unsigned char c : s)
        if (c == '\'' || c == '"' || std::iscntrl(c)) return false;
    return true;
}

struct TargetParameter {
    char const* name;
    RecoveryTarget::Kind kind;
};

// All five entries are looked up, so a second one given, in this order, produces the "two recovery
// targets" message.
TargetParameter const kTargets[] = {
    {"recovery_target_time", RecoveryTarget::Kind::time}, {"recovery_target_lsn", RecoveryTarget::Kind::lsn},
    {"recovery_target_xid", RecoveryTarget::Kind::xid},   {"recovery_target_name", RecoveryTarget::Kind::name},
    {"recovery_target", RecoveryTarget::Kind::immediate},
};

}  // namespace

std::vector<std::string> const& recovery_parameter_names() {
    static std::vector<std::string> const names = {
        "recovery_target_time",      "recovery_target_lsn",    "recovery_target_xid",
        "recovery_target_name",      "recovery_target",        "recovery_target_inclusive",
        "recovery_target_action",    "recovery_target_timeline", "wal_only"};
    return names;
}

bool parse_recovery_target(ParameterLookup const& lookup, RecoveryTarget& target, std::string& problem) {
    // The target is reset first, so nothing from an earlier call leaks into a refusal or a partial
    // result.
    target = RecoveryTarget{};
    char const* given = nullptr;
    for (TargetParameter const& p : kTargets) {
        std::string value;
        if (!lookup(p.name, value)) continue;
        if (given != nullptr) {
            problem = std::string("two recovery targets are given: \"") + given + "\" and \"" + p.name +
                      "\"; name one point to recover to";
            return false;
        }
        given = p.name;
        target.kind = p.kind;
        target.value = value;
        bool ok = true;
        switch (p.kind) {
            case RecoveryTarget::Kind::time: ok = parse_time(value, target.time_micros, false); break;
            case RecoveryTarget::Kind::lsn: ok = parse_lsn(value, target.lsn); break;
            case RecoveryTarget::Kind::xid: ok = parse_xid(value); break;
            case RecoveryTarget::Kind::name: ok = parse_name(value); break;
            case RecoveryTarget::Kind::immediate:
                ok = value == "immediate";
                target.value.clear();
                break;
            case RecoveryTarget::Kind::none: break;
        }
        if (!ok) {
            // Indexed by the Kind's integer value, so these texts must follow the enum's order,
            // with an empty entry for none.
            static char const* const expected[] = {
                "", "a time with a time zone, such as \"2026-12-13 14:32:00+01\"",
                "a WAL location of the form X/Y, such as \"0/3000060\"", "a transaction id (a decimal number)",
                "a restore point name of at most 63 bytes without quotes or control characters", "\"immediate\""};
            problem = std::string("the module parameter \"") + p.name + "\" is not " +
                      expected[static_cast<int>(p.kind)] + ": \"" + value + "\"";
            return false;
        }
    }

    std::string value;
    if (lookup("recovery_target_inclusive", value)) {
        if (value != "true" && value != "false") {
            problem = "the module parameter \"recovery_target_inclusive\" must be true or false: \"" + value + "\"";
            return false;
        }
        // Left empty when not given, which makes recovery_target_settings omit the line.
        target.inclusive = value;
    }
    target.action = "promote";
    if (lookup("recovery_target_action", value)) {
        if (value != "promote" && value != "pause" && value != "shutdown") {
            problem = "the module parameter \"recovery_target_action\" must be promote, pause or shutdown: \"" +
                      value + "\"";
            return false;
        }
        target.action = value;
    }
    target.timeline = "current";
    if (lookup("recovery_target_timeline", value)) {
        // all_of runs first so stoull never sees a non-digit, and the 10-digit limit keeps it from
        // throwing, e.g. "0" and "4294967296" are refused.
        bool const number = all_of(value, &isdigit) && value.size() <= 10 && std::stoull(value) > 0 &&
                            std::stoull(value) <= 0xFFFFFFFFull;
        if (!number && value != "current" && value != "latest") {
            problem = "the module parameter \"recovery_target_timeline\" must be a timeline id, current or "
                      "latest: \"" +
                      value + "\"";
            return false;
        }
        target.timeline = value;
    }
    // When the target is not named, these options have nothing to apply to and are refused rather
    // than ignored.
    if (!target.named()) {
        for (char const* other : {"recovery_target_inclusive", "recovery_target_action", "recovery_target_timeline"})
            if (lookup(other, value)) {
                problem = std::string("the module parameter \"") + other +
                          "\" needs a recovery target (recovery_target_time, recovery_target_lsn, "
                          "recovery_target_xid, recovery_target_name or recovery_target:immediate)";
                return false;
            }
    }
    return true;
}

std::string recovery_target_settings(RecoveryTarget const& target, int major) {
    if (!target.named()) return "";
    // Indexed by Kind like the table of expected forms, with none at 0 (never used, since unnamed
    // targets return early).
    static char const* const names[] = {"", "recovery_target_time", "recovery_target_lsn", "recovery_target_xid",
                                        "recovery_target_name", "recovery_target"};
    std::string text;
    auto line = [&text](std::string const& name, std::string const& value) {
        text += name + " = " + kelvara_common::configuration_string(value) + "\n";
    };
    line(names[static_cast<int>(target.kind)],
         target.kind == RecoveryTarget::Kind::immediate ? std::string("immediate") : target.value);
    if (!target.inclusive.empty()) line("recovery_target_inclusive", target.inclusive);
    line("recovery_target_action", target.action);
    // From major 12 the server's default timeline is latest, so "current" must be written; on 11
    // and earlier the default already follows the current timeline and the line is left out.
    if (!(target.timeline == "current" && major <= 11)) line("recovery_target_timeline", target.timeline);
    return text;
}

std::string describe(RecoveryTarget const& target) {
    switch (target.kind) {
        case RecoveryTarget::Kind::time: return "recovery_target_time " + target.value;
        case RecoveryTarget::Kind::lsn: return "recovery_target_lsn " + target.value;
        case RecoveryTarget::Kind::xid: return "recovery_target_xid " + target.value;
        case RecoveryTarget::Kind::name: return "recovery_target_name " + target.value;
        case RecoveryTarget::Kind::immediate: return "recovery_target immediate";
        case RecoveryTarget::Kind::none: break;
    }
    return "no recovery target";
}

std::string lsn_text(std::uint64_t lsn) {
    char buffer[32];
    // High and low 32 bits in hex without padding, e.g. 0x3000060 becomes "0/3000060".
    std::snprintf(buffer, sizeof buffer, "%X/%X", static_cast<unsigned>(lsn >> 32),
                  static_cast<unsigned>(lsn & 0xFFFFFFFFu));
    return buffer;
}

std::string time_text(std::int64_t micros) {
    std::int64_t seconds = micros / 1000000;
    std::int64_t fraction = micros % 1000000;
    // Floor division for times before the epoch: -1 becomes second -1, fraction 999999, then day
    // -1, rest 86399, printed as 1969-12-31 23:59:59.999999+00.
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since the epoch.
    days += 719468;
    std::int64_t const era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned const doe = static_cast<unsigned>(days - era * 146097);
    unsigned const yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    unsigned const doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned const mp = (5 * doy + 2) / 153;
    unsigned const d = doy - (153 * mp + 2) / 5 + 1;
    unsigned const m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%06lld+00", static_cast<long long>(y),
                  m, d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60), static_cast<long long>(fraction));
    return buffer;
}

// History files always separate date and time with a space.
bool parse_time_with_zone(std::string const& text, std::int64_t& micros) { return parse_time(text, micros, true); }

}  // namespace kv_postgresql_common
