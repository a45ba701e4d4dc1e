/*
 * Maps each incremental backup subtype to its history-file name and back through one shared table,
 * so both directions stay in step; a mode or text the table lacks gives "unknown" or
 * inc_mode::unknown.
 */
#include "postgresql/toolkit/inc_mode_text.h"

#include <utility>

#include "logging/kv_log.h"

namespace kv_postgresql_common {

namespace {

// A subtype added to this table gets both a name and a parse at once.
std::pair<inc_mode, char const*> const kNames[] = {
    {inc_mode::full, "full"},   {inc_mode::archive_wal, "archive_wal"}, {inc_mode::page, "page"},
    {inc_mode::delta, "delta"}, {inc_mode::ptrack, "ptrack"},
};

}  // namespace

std::string inc_mode_to_string(inc_mode mode) {
    for (auto const& [value, name] : kNames)
        if (value == mode) return name;
    return "unknown";
}

inc_mode string_to_inc_mode(std::string const& text) {
    KvLogWrapper(KvLogLvl::Debug) << __PRETTY_FUNCTION__ << ": inc mode: \"" << text << "\"" << std::endl;
    for (auto const& [value, name] : kNames)
        if (text == name) return value;
    return inc_mode::unknown;
}

}  // namespace kv_postgresql_common
