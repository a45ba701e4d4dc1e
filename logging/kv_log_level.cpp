/*
 * Builds the level value-to-name table once, pairing two value arrays with one comma-separated
 * name string by position, and looks names up in both directions. get_mask widens a single level
 * into the cumulative mask of its group.
 */
#include "logging/kv_log_level.h"

#include <algorithm>
#include <sstream>
#include <vector>

namespace KvLogLvl {

namespace {

// Single levels, in table order.
constexpr unsigned kSingleLevels[] = {Error,     Warning, Info,    Debug,    Debug1,
                                      Debug2,    Debug3,  Debug4,  FuncBase, FuncDetail,
                                      FuncCycle, FuncAny, Measure, SqlReq};

// Cumulative masks, from the narrowest to the widest.
constexpr unsigned kMasks[] = {ErrorMask,  WarningMask, InfoMask,   DebugMask, Debug1Mask,
                               Debug2Mask, Debug3Mask,  Debug4Mask, FuncAll};

std::map<unsigned, std::string> build_levels_info() {
    // Pairing is by index, so these names must follow kSingleLevels and then kMasks; adding a
    // value without its name shifts every later name.
    static char const kNames[] =
        "Error, Warning, Info, Debug, Debug1, Debug2, Debug3, Debug4, FuncBase, FuncDetail, "
        "FuncCycle, FuncAny, Measure, SqlReq, ErrorMask, WarningMask, InfoMask, DebugMask, "
        "Debug1Mask, Debug2Mask, Debug3Mask, Debug4Mask, FuncAll";

    std::vector<unsigned> values(std::begin(kSingleLevels), std::end(kSingleLevels));
    values.insert(values.end(), std::begin(kMasks), std::end(kMasks));

    std::map<unsigned, std::string> table;
    std::istringstream words(kNames);
    std::string word;
    // Words are split on white space and their commas dropped; the loop stops at the end of
    // whichever list is shorter.
    for (std::size_t i = 0; i < values.size() && words >> word; ++i) {
        word.erase(std::remove(word.begin(), word.end(), ','), word.end());
        // emplace keeps the first name of a value: ErrorMask loses to Error.
        table.emplace(values[i], word);
    }
    return table;
}

}  // namespace

std::map<unsigned, std::string> const& log_levels_info() {
    // A function-local static, built on the first call; C++ guarantees its initialization runs
    // once even with concurrent callers.
    static std::map<unsigned, std::string> const table = build_levels_info();
    return table;
}

unsigned get_mask(Level level) {
    unsigned const value = level;
    // Masks and unlisted bit combinations are returned unchanged.
    if (std::find(std::begin(kSingleLevels), std::end(kSingleLevels), value) ==
        std::end(kSingleLevels)) {
        return value;
    }
    for (unsigned mask : kMasks) {
        // Masks are scanned narrowest first, so Warning (0x2) skips ErrorMask (0x1) and gets
        // WarningMask (0x3); FuncDetail (0x200) gets FuncAll (0xF00).
        if ((mask & value) != 0) return mask;
    }
    // Reached by Measure and SqlReq, whose bits lie in no mask.
    return value;
}

std::string to_string(Level level) {
    auto const& table = log_levels_info();
    auto const found = table.find(level);
    return found == table.end() ? "Unknown" : found->second;
}

bool from_string(std::string const& name, Level& level) {
    // The table keeps one name per value, so "ErrorMask" is not in it and is never found.
    for (auto const& [value, text] : log_levels_info()) {
        if (text == name) {
            level = static_cast<Level>(value);
            return true;
        }
    }
    return false;
}

}  // namespace KvLogLvl
