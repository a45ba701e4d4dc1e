// Log levels: one bit per level, and cumulative masks for configuration.
#pragma once

#include <map>
#include <string>

namespace KvLogLvl {

enum Level : unsigned {
    Error = 0x1,
    Warning = 0x2,
    Info = 0x4,
    Debug = 0x8,
    Debug1 = 0x10,
    Debug2 = 0x20,
    Debug3 = 0x40,
    Debug4 = 0x80,
    FuncBase = 0x100,
    FuncDetail = 0x200,
    FuncCycle = 0x400,
    FuncAny = 0x800,
    Measure = 0x10000,
    SqlReq = 0x20000,
};

enum MaskLevel : unsigned {
    ErrorMask = 0x1,
    WarningMask = 0x3,
    InfoMask = 0x7,
    DebugMask = 0xF,
    Debug1Mask = 0x1F,
    Debug2Mask = 0x3F,
    Debug3Mask = 0x7F,
    Debug4Mask = 0xFF,
    FuncAll = 0xF00,
};

// The mask a configured level stands for: a single level enables itself and
// every more important level of its group (Debug -> 0xF, FuncBase -> 0xF00);
// any other value (a mask, Measure, SqlReq) is returned unchanged.
unsigned get_mask(Level level);

// Name of a level or mask value; "Unknown" when the value has no name.
std::string to_string(Level level);

// Exact, case-sensitive lookup of a level or mask name.  On success stores
// the value in `level` and returns true; otherwise leaves `level` untouched.
bool from_string(std::string const& name, Level& level);

// Value -> name table (22 entries: ErrorMask shares 0x1 with Error).
std::map<unsigned, std::string> const& log_levels_info();

}  // namespace KvLogLvl
