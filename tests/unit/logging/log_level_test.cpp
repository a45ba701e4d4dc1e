/*
 * Pins the KvLogLvl level arithmetic: the mask each level expands to, the name of each value, the
 * contents of the name table and exact lookup by name. lvl casts any unsigned to Level, so
 * combined or unnamed values such as 0x5 can be passed.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "logging/kv_log_level.h"

namespace {

using KvLogLvl::Level;

Level lvl(unsigned value) {
    return static_cast<Level>(value);
}

TEST(LogLevelTest, MaskOfEachConfiguredLevel) {
    // Each level from Error to Debug4 expands to itself plus every lower bit, so Warning 0x2 gives
    // 0x3 and Debug 0x8 gives 0xF; every Func level gives the whole 0xF00 group, and Measure and
    // SqlReq stay single bits.
    std::vector<std::pair<unsigned, unsigned>> const cases = {
        {KvLogLvl::Error, 0x1},
        {KvLogLvl::Warning, 0x3},
        {KvLogLvl::Info, 0x7},
        {KvLogLvl::Debug, 0xF},
        {KvLogLvl::Debug1, 0x1F},
        {KvLogLvl::Debug2, 0x3F},
        {KvLogLvl::Debug3, 0x7F},
        {KvLogLvl::Debug4, 0xFF},
        {KvLogLvl::FuncBase, 0xF00},
        {KvLogLvl::FuncDetail, 0xF00},
        {KvLogLvl::FuncCycle, 0xF00},
        {KvLogLvl::FuncAny, 0xF00},
        {KvLogLvl::Measure, 0x10000},
        {KvLogLvl::SqlReq, 0x20000},
        // Masks and other values stand for themselves.
        {KvLogLvl::InfoMask, 0x7},
        {KvLogLvl::FuncAll, 0xF00},
        {0x5, 0x5},
        {0x30000, 0x30000},
    };
    for (auto const& [level, mask] : cases) {
        EXPECT_EQ(KvLogLvl::get_mask(lvl(level)), mask) << std::hex << "level 0x" << level;
    }
}

TEST(LogLevelTest, NamesOfValues) {
    // Only exact values have names: 0x5 combines two bits and 0x1000 lies outside every group, so
    // both read as Unknown, as does 0.
    std::vector<std::pair<unsigned, std::string>> const cases = {
        {0x1, "Error"},       {0x3, "WarningMask"}, {0x7, "InfoMask"},   {0x8, "Debug"},
        {0xFF, "Debug4Mask"}, {0x100, "FuncBase"},  {0xF00, "FuncAll"},  {0x20000, "SqlReq"},
        {0x5, "Unknown"},     {0x0, "Unknown"},     {0x1000, "Unknown"},
    };
    for (auto const& [value, name] : cases) {
        EXPECT_EQ(KvLogLvl::to_string(lvl(value)), name) << std::hex << "value 0x" << value;
    }
}

TEST(LogLevelTest, NameTableHasTwentyTwoEntriesWithoutErrorMask) {
    // Every entry must round-trip through from_string and contain no comma, and ErrorMask is kept
    // out of the table; from_string also rejects it in the next test.
    auto const& table = KvLogLvl::log_levels_info();
    EXPECT_EQ(table.size(), 22u);
    for (auto const& [value, name] : table) {
        EXPECT_EQ(name.find(','), std::string::npos);
        EXPECT_NE(name, "ErrorMask");
        Level parsed = lvl(0);
        ASSERT_TRUE(KvLogLvl::from_string(name, parsed)) << name;
        EXPECT_EQ(parsed, value) << name;
    }
}

TEST(LogLevelTest, LookupByNameIsExact) {
    // Unknown names leave the output untouched.
    for (char const* name : {"ErrorMask", "error", "INFO", " Info", "Info ", "", "Unknown"}) {
        Level level = KvLogLvl::Measure;
        EXPECT_FALSE(KvLogLvl::from_string(name, level)) << '"' << name << '"';
        EXPECT_EQ(level, KvLogLvl::Measure) << '"' << name << '"';
    }
    Level level = KvLogLvl::Error;
    // The mask name DebugMask is accepted and gives 0xF.
    EXPECT_TRUE(KvLogLvl::from_string("DebugMask", level));
    EXPECT_EQ(level, 0xFu);
}

}  // namespace
