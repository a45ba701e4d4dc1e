/*
 * Tests the quoting helpers. shield_string_for_command backslash-escapes shell special characters
 * in place, shell_single_quoted wraps text in single quotes, as_quoted and its variants escape a
 * chosen delimiter, and escape_line and unescape_line turn a name into one printable line and
 * back. For the shell forms, the check that counts runs the result through a real shell and reads
 * the word back.
 */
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
    // printf repeats its format for every argument, so a single word w prints w| and any split
    // into several words prints extra bars.
    EXPECT_EQ(kv_utils_common::execute_command("printf '%s|' " + word, output), 0u) << word;
    return output;
}

TEST(ShieldStringForCommand, EscapesEachSpecialCharacterOnce) {
    std::string const special = " \\'\"^*?[]{}><|;&$!()`~#:@.%\t";
    for (char c : special) {
        SCOPED_TRACE(std::string("character ") + c);
        EXPECT_EQ(shielded(std::string("a") + c + "b"), std::string("a\\") + c + "b");
        // Doubling the character shows that each occurrence is escaped on its own, not just the
        // first.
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
    // Dots and colons are escaped too, a newline becomes a single-quoted newline, and the empty
    // string becomes '' so it stays an argument.
    for (auto const& c : cases) EXPECT_EQ(shielded(c.in), c.out) << c.in;
}

// The real oracle: the shell must read the escaped text back as exactly one
// word equal to the original.
TEST(ShieldStringForCommand, ShellReadsBackTheOriginalWord) {
    std::string every_byte;
    // Byte 0 is left out because a shell argument cannot hold it. The -n case shows the word is
    // never read as a printf option, since the format comes first.
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    for (std::string const& s :
         {std::string("/var/lib/pgsql/data 1"), std::string("a;rm -rf x"), std::string("$(id)`id`"),
          std::string("~root"), std::string("two\nlines"), std::string("tab\there"),
          std::string(""), std::string("-n"), every_byte}) {
        EXPECT_EQ(shell_word(shielded(s)), s + "|") << s;
    }
}

TEST(ShellSingleQuoted, ShellReadsBackTheOriginalWord) {
    EXPECT_EQ(kelvara_common::shell_single_quoted("/dev/mapper/vg0-pgdata"), "'/dev/mapper/vg0-pgdata'");
    std::string every_byte;
    for (int b = 1; b < 256; ++b) every_byte += static_cast<char>(b);
    for (std::string const& s : {std::string("it's"), std::string("''"), std::string("a b;$(id)"),
                                 std::string(""), std::string("two\nlines"), every_byte}) {
        EXPECT_EQ(shell_word(kelvara_common::shell_single_quoted(s)), s + "|") << s;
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
    // The escape character goes before every delimiter and before every escape character; with |
    // and / as the pair, x|y becomes |x/|y|.
    for (auto const& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace

TEST(EscapeLine, WritesControlCharactersAndTheBackslashAsEscapes) {
    struct Case {
        std::string in;
        std::string out;
    } const cases[] = {
        {"base/16384/2619", "base/16384/2619"},
        {"x\nFILE LISTING END", "x\\nFILE LISTING END"},
        {"a\rb\tc\\d", "a\\rb\\tc\\\\d"},
        {std::string("nul\0one", 7), "nul\\000one"},
        {"\x1b[31mred\x7f", "\\033[31mred\\177"},
        {"данные", "данные"},
        {"", ""},
    };
    // Control characters with a short form use it, the rest become three octal digits, the
    // backslash is doubled and the UTF-8 text passes unchanged; each case must also read back.
    for (auto const& c : cases) {
        EXPECT_EQ(kelvara::escape_line(c.in), c.out);
        EXPECT_EQ(kelvara::unescape_line(c.out), c.in) << c.out;
    }
}

// Whatever a name holds, its escaped form is one line without control
// characters and reads back as the name.
TEST(EscapeLine, EveryByteSurvivesTheRoundTripOnOneLine) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    // Appending the literal text backslash-n and a trailing backslash checks that these read back
    // as text, not as a newline or a dangling escape.
    std::string const escaped = kelvara::escape_line(every_byte + "\\n\\");
    for (char c : escaped) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << int(c);
    EXPECT_EQ(kelvara::unescape_line(escaped), every_byte + "\\n\\");
}

TEST(EscapeLine, UnescapeKeepsWhatIsNoEscape) {
    // An unknown escape, a lone final backslash, an octal value above 255 and a two-digit octal
    // are all kept as written.
    EXPECT_EQ(kelvara::unescape_line("a\\qb\\"), "a\\qb\\");
    EXPECT_EQ(kelvara::unescape_line("\\400\\07"), "\\400\\07");
}

TEST(HasLineBreak, NewlineAndCarriageReturnOnly) {
    EXPECT_TRUE(kelvara::has_line_break("a\nb"));
    EXPECT_TRUE(kelvara::has_line_break("a\r"));
    // A tab and the two characters backslash and n are not line breaks.
    EXPECT_FALSE(kelvara::has_line_break("a\tb\\n"));
}
