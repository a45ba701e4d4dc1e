#include "util/quoting.h"

#include <gtest/gtest.h>

#include <string>

#include "util/execute_command.h"

namespace {

std::string shielded(std::string s) {
    kelvara_common::shield_string_for_command(s);
    return s;
}

// What the shell makes of `word` when it stands unquoted as an argument.
std::string shell_word(std::string const& word) {
    std::string output;
    EXPECT_EQ(kv_utils_common::execute_command("printf '%s|' " + word, output), 0u) << word;
    return output;
}

TEST(ShieldStringForCommand, EscapesEachSpecialCharacterOnce) {
    std::string const special = " \\'\"^*?[]{}><|;&$!()`~#:@.%\t";
    for (char c : special) {
        SCOPED_TRACE(std::string("character ") + c);
        EXPECT_EQ(shielded(std::string("a") + c + "b"), std::string("a\\") + c + "b");
        EXPECT_EQ(shielded(std::string(2, c)), std::string("\\") + c + "\\" + c);
    }
}

TEST(ShieldStringForCommand, LeavesOrdinaryCharactersAlone) {
    for (std::string const s : {"abcXYZ019", "/-_=+,", "данные", "\r\x01\x7f"}) {
        EXPECT_EQ(shielded(s), s);
    }
}

TEST(ShieldStringForCommand, KnownPaths) {
    struct Case {
        char const* in;
        char const* out;
    } const cases[] = {
        {"/var/lib/pgsql/data 1", "/var/lib/pgsql/data\\ 1"},
        {"000000010000000000000001.partial:2", "000000010000000000000001\\.partial\\:2"},
        {"it's $HOME", "it\\'s\\ \\$HOME"},
        {"line1\nline2", "line1'\n'line2"},
        {"", "''"},
    };
    for (auto const& c : cases) EXPECT_EQ(shielded(c.in), c.out) << c.in;
}

// The real oracle: the shell must read the escaped text back as exactly one
// word equal to the original.
TEST(ShieldStringForCommand, ShellReadsBackTheOriginalWord) {
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    for (std::string const& s :
         {std::string("/var/lib/pgsql/data 1"), std::string("a;rm -rf x"), std::string("$(id)`id`"),
          std::string("~root"), std::string("two\nlines"), std::string("tab\there"),
          std::string(""), std::string("-n"), every_byte}) {
        EXPECT_EQ(shell_word(shielded(s)), s + "|") << s;
    }
}

TEST(AsQuoted, EscapesDelimiterAndEscapeCharacter) {
    struct Case {
        std::string got;
        std::string want;
    } const cases[] = {
        {kelvara::as_quoted("pg data"), "\"pg data\""},
        {kelvara::as_quoted("a\"b\\c"), "\"a\\\"b\\\\c\""},
        {kelvara::as_quoted(""), "\"\""},
        {kelvara::as_quoted("x|y", '|', '/'), "|x/|y|"},
        {kelvara::as_quoted_single("it's \"q\" \\"), "'it\\'s \"q\" \\\\'"},
        {kelvara_common::single_quoted("/tmp/a'b"), "'/tmp/a\\'b'"},
    };
    for (auto const& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
