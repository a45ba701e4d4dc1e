/*
 * Tests kv_config::ConfigFile, which reads a file line by line into an ordered list of variable
 * and comment entries, keeps a name index beside it and writes the list back with save. Each test
 * gets its own mkdtemp directory; write_file puts input there and saved round-trips through
 * saved.conf. The parameterized cases trace file text to the variables met in iteration order and
 * to the saved text. The other tests cover missing files, absent names, in-place edits, copies,
 * reloading and failed saves.
 */
#include "config/config_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using kv_config::ConfigEntityType;
using kv_config::ConfigFile;
using kv_config::VariableAbsentException;
using kv_config::WrongConfigException;

namespace {

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kv-config-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of the buffer in place, so afterwards pattern holds the
        // created directory's name.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::string write_file(std::string const& text, std::string const& name = "test.conf") {
        std::string const path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string read_file(std::string const& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Every entry as its file line, in order.
    static std::vector<std::string> lines_of(ConfigFile const& config) {
        std::vector<std::string> lines;
        for (auto const& entry : config) lines.push_back(entry->get());
        return lines;
    }
    // Always writes saved.conf, replacing the previous one; EXPECT rather than ASSERT still
    // returns the file's text for comparison.
    std::string saved(ConfigFile const& config) {
        std::string const path = (dir_ / "saved.conf").string();
        EXPECT_TRUE(config.save(path));
        return read_file(path);
    }

    fs::path dir_;
};

// One file text, the variables iteration must yield from it, and the exact text save must write
// back.
struct ParseCase {
    char const* what;
    char const* file_text;
    std::vector<std::pair<std::string, std::string>> variables;  // in file order
    char const* saved_text;
};

// gtest prints the parameter through this, so a failing case shows its description instead of raw
// bytes.
void PrintTo(ParseCase const& c, std::ostream* out) {
    *out << c.what;
}

class ConfigParseTest : public ConfigFileTest, public ::testing::WithParamInterface<ParseCase> {};

// Besides matching the list, each variable's operator[] value must equal the one iteration found,
// which checks that the name index agrees with the entries.
TEST_P(ConfigParseTest, ReadsVariablesAndSavesThemBack) {
    ParseCase const& c = GetParam();
    ConfigFile const config(write_file(c.file_text));

    std::vector<std::pair<std::string, std::string>> variables;
    for (auto const& entry : config) {
        if (entry->getType() != ConfigEntityType::Variable) continue;
        auto const& variable = static_cast<kv_config::Variable const&>(*entry);
        variables.emplace_back(variable.getName(), variable.getValue());
        EXPECT_EQ(config[variable.getName()], variable.getValue());
    }
    EXPECT_EQ(variables, c.variables);
    EXPECT_EQ(saved(config), c.saved_text);
}

// Saving writes name, one space, value: "   log_level   Info   " saves as "log_level Info", and a
// bare name keeps its space, as in "standalone ". Comments lose outer blanks, blank lines vanish,
// and a repeated name keeps its first position with its last value.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigParseTest,
    ::testing::Values(
        ParseCase{"blanks around name and value",
                  "   log_level   Info   \n",
                  {{"log_level", "Info"}},
                  "log_level Info\n"},
        ParseCase{"tabs separate, inner spaces stay",
                  "\tpath\t \t/a b  c\t\n",
                  {{"path", "/a b  c"}},
                  "path /a b  c\n"},
        ParseCase{"name only", "standalone\n", {{"standalone", ""}}, "standalone \n"},
        ParseCase{"comments with and without blank, blank lines vanish",
                  "#tight\n\n   \n# spaced\n  #  indented  \nk v\n\n",
                  {{"k", "v"}},
                  "#tight\n# spaced\n#  indented\nk v\n"},
        ParseCase{"duplicate keeps first position and last value",
                  "a 1\nb 2\na 3\n",
                  {{"a", "3"}, {"b", "2"}},
                  "a 3\nb 2\n"},
        ParseCase{"equals sign has no meaning", "a = b\n", {{"a", "= b"}}, "a = b\n"},
        ParseCase{"last line without newline", "a 1\nb 2", {{"a", "1"}, {"b", "2"}}, "a 1\nb 2\n"},
        ParseCase{"carriage returns are white space",
                  "a 1\r\nb\r\n",
                  {{"a", "1"}, {"b", ""}},
                  "a 1\nb \n"},
        ParseCase{"hash inside a value is no comment", "a b # c\n", {{"a", "b # c"}}, "a b # c\n"},
        ParseCase{"empty file", "", {}, ""}),
    [](auto const& info) {
        // gtest takes only letters, digits and underscores in parameter names, so "name only"
        // becomes name_only; descriptions must stay distinct after this.
        std::string name;
        for (char ch : std::string(info.param.what))
            name += std::isalnum((unsigned char)ch) ? ch : '_';
        return name;
    });

// The message quotes the path with a backslash before each quote or backslash in it, so this
// path's apostrophe gets one.
TEST_F(ConfigFileTest, MissingFileThrowsWithQuotedPath) {
    std::string const path = (dir_ / "it's absent.conf").string();
    try {
        ConfigFile config(path);
        FAIL() << "no exception";
    } catch (WrongConfigException const& e) {
        std::string expected = "Can't open file '";
        for (char ch : path) {
            if (ch == '\'' || ch == '\\') expected += '\\';
            expected += ch;
        }
        EXPECT_EQ(e.what(), expected + "'");
    }

    // load records the path before failing; loadConfig then reports the failure through its
    // message and a false result instead of throwing.
    ConfigFile config;
    std::string message;
    EXPECT_THROW(config.load(path), WrongConfigException);
    EXPECT_EQ(config.getPath(), path);
    EXPECT_FALSE(config.loadConfig(message));
    EXPECT_EQ(message.rfind("Can't open file '", 0), 0u) << message;

    // A directory opens but cannot be read.
    EXPECT_THROW(ConfigFile{dir_.string()}, WrongConfigException);
}

// A comment whose text is a name does not make that variable exist; lookup and removal both throw
// with the bare name as what(), and neither changes the entries.
TEST_F(ConfigFileTest, LookupAndRemovalOfMissingVariableThrowTheName) {
    ConfigFile config(write_file("present 1\n# absent\n"));
    EXPECT_TRUE(config.variableExists("present"));
    EXPECT_FALSE(config.variableExists("absent"));
    try {
        (void)config["absent"];
        FAIL() << "no exception";
    } catch (VariableAbsentException const& e) {
        EXPECT_STREQ(e.what(), "absent");
    }
    try {
        config.removeVariable("absent");
        FAIL() << "no exception";
    } catch (VariableAbsentException const& e) {
        EXPECT_STREQ(e.what(), "absent");
    }
    EXPECT_EQ(lines_of(config), (std::vector<std::string>{"present 1", "# absent"}));
}

// Trace: #head, a, b, c; b is replaced where it stands, d appended, a dropped and re-added at the
// end, and addComment prefixes "#" to give "#tail".
TEST_F(ConfigFileTest, EditingKeepsOrderAndIndex) {
    ConfigFile config(write_file("#head\na 1\nb 2\nc 3\n"));

    config.addVariable("b", "two");  // replaced in place
    config.addVariable("d", "4");    // appended
    config.removeVariable("a");
    config.addVariable("a", "again");  // a removed name comes back at the end
    config.addComment("tail");
    EXPECT_EQ(lines_of(config),
              (std::vector<std::string>{"#head", "b two", "c 3", "d 4", "a again", "#tail"}));
    EXPECT_EQ(config["a"], "again");
    EXPECT_EQ(config["b"], "two");

    // Removing c from the middle must leave the index entries of later names, such as d, pointing
    // at their own lines.
    config.removeVariable("c");
    EXPECT_FALSE(config.variableExists("c"));
    EXPECT_THROW((void)config["c"], VariableAbsentException);
    EXPECT_EQ(config["d"], "4");  // other positions survive a removal
    EXPECT_EQ(saved(config), "#head\nb two\nd 4\na again\n#tail\n");
}

TEST_F(ConfigFileTest, CommentsAreMatchedByTheirWholeLine) {
    ConfigFile config(write_file("#x\n# x\n#x\n"));
    EXPECT_TRUE(config.commentExists("#x"));
    EXPECT_TRUE(config.commentExists("# x"));
    EXPECT_FALSE(config.commentExists("x"));  // the "#" belongs to the line

    config.removeComment("#x");  // only the first of two
    EXPECT_EQ(lines_of(config), (std::vector<std::string>{"# x", "#x"}));
    // Removing an absent comment does nothing and throws nothing, unlike removeVariable.
    config.removeComment("#not there");
    config.removeComment("# x");
    EXPECT_EQ(lines_of(config), (std::vector<std::string>{"#x"}));

    // A comment is not a variable even when its text looks like one.
    config.addComment("k v");
    // addComment stored "#k v", which is neither variable k nor #k.
    EXPECT_FALSE(config.variableExists("k"));
    EXPECT_FALSE(config.variableExists("#k"));
}

// Copy construction and assignment rebuild the entries and index for the new object and leave its
// path empty.
TEST_F(ConfigFileTest, CopiesRebuildEntriesWithoutPath) {
    std::string const path = write_file("#c\na 1\nb\n");
    ConfigFile const original(path);
    EXPECT_EQ(original.getPath(), path);

    ConfigFile copy(original);
    EXPECT_EQ(lines_of(copy), lines_of(original));
    EXPECT_EQ(copy.getPath(), "");

    // The copy is independent of its source.
    copy.addVariable("a", "changed");
    EXPECT_EQ(original["a"], "1");

    ConfigFile target(write_file("z 9\n", "other.conf"));
    target = original;
    EXPECT_EQ(lines_of(target), lines_of(original));
    EXPECT_FALSE(target.variableExists("z"));
    EXPECT_EQ(target.getPath(), "");
    target.addVariable("b", "x");  // the index points into the target's own list
    EXPECT_EQ(target["b"], "x");
    EXPECT_EQ(original["b"], "");

    ConfigFile& self = target;
    target = self;
    EXPECT_EQ(lines_of(target), (std::vector<std::string>{"#c", "a 1", "b x"}));
}

TEST_F(ConfigFileTest, LoadReplacesEntriesAndClearEmpties) {
    ConfigFile config(write_file("a 1\n"));
    config.load(write_file("b 2\n", "second.conf"));
    EXPECT_EQ(lines_of(config), (std::vector<std::string>{"b 2"}));
    EXPECT_FALSE(config.variableExists("a"));

    // A failed load keeps the entries.
    EXPECT_THROW(config.load((dir_ / "none.conf").string()), WrongConfigException);
    EXPECT_EQ(config["b"], "2");

    config.clear();
    EXPECT_EQ(config.begin(), config.end());
    EXPECT_EQ(config.getPath(), "");
    EXPECT_FALSE(config.variableExists("b"));
}

TEST_F(ConfigFileTest, SaveTruncatesAndReportsFailure) {
    ConfigFile config;
    config.addVariable("k", "v");
    // The old text is longer than what is saved, so an exact match shows the file was truncated.
    std::string const path = write_file("old content that is longer\n", "out.conf");
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(read_file(path), "k v\n");

    // save creates no missing parent directory and returns false; it also fails on a directory
    // and, where /dev/full exists, on a write that cannot complete.
    EXPECT_FALSE(config.save((dir_ / "no-such-dir" / "x.conf").string()));
    EXPECT_FALSE(fs::exists(dir_ / "no-such-dir"));
    EXPECT_FALSE(config.save(dir_.string()));  // a directory

    if (fs::exists("/dev/full")) {
        EXPECT_FALSE(config.save("/dev/full"));
    }

    // Round trip: reading what was saved gives the same entries.
    config.addComment(" note");
    // Round trip: the comment saves as "# note" and the empty variable as "empty ", and reading
    // both back yields the same lines.
    config.addVariable("empty", "");
    ASSERT_TRUE(config.save(path));
    EXPECT_EQ(lines_of(ConfigFile(path)), lines_of(config));
}

}  // namespace
