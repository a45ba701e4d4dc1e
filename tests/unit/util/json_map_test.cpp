/*
 * Tests that parse_json_string_map turns a JSON object into a map from member names to text.
 * String values are decoded, and other values are written back as compact JSON. Anything that is
 * not a strict object at most 32 levels deep yields an empty map and one error line in the module
 * log.
 */
#include "util/json_map.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Map = std::map<std::string, std::string>;

// Each error line must begin with Error: and this signature, as the libstdc++ type names spell it.
std::string const kSignature =
    "std::map<std::__cxx11::basic_string<char>, std::__cxx11::basic_string<char> > "
    "kelvara_common::parse_json_string_map(const string&)";

// An object whose member "a" holds arrays nested so that the whole text is
// `depth` levels deep.
std::string nested(int depth) {
    // nested(3) gives {"a":[[]]}: the object is one level and each of the depth-1 arrays adds
    // another.
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

class ParseJsonStringMap : public ::testing::Test {
protected:
    void SetUp() override {
        kv_test::require_isolated();
        kv_test::log_to_module_file();
    }
};

TEST_F(ParseJsonStringMap, MembersBecomeEntries) {
    struct Case {
        std::string json;
        Map expected;
    } const cases[] = {
        {R"({"a": "b"})", {{"a", "b"}}},
        {R"({"n": 1, "f": -2.5, "t": true, "z": null})",
         {{"n", "1"}, {"f", "-2.5E0"}, {"t", "true"}, {"z", "null"}}},
        {R"({"o": {"x": 1, "y": "s"}, "l": [1, "two", []]})",
         {{"o", R"({"x":1,"y":"s"})"}, {"l", R"([1,"two",[]])"}}},
        // string values are decoded: a secret with a quote stays that secret
        {R"({"q": "say \"hi\"\n", "e": "", "p": "p@ss'w\"rd\\"})",
         {{"q", "say \"hi\"\n"}, {"e", ""}, {"p", "p@ss'w\"rd\\"}}},
        {R"({"u": "данные"})", {{"u", "данные"}}},
        {R"({})", {}},
        {nested(32), {{"a", std::string(31, '[') + std::string(31, ']')}}},
    };
    // Integers stay as written, but floats come back in exponent form, -2.5 as -2.5E0. nested(32)
    // is the deepest input accepted, and no case may log anything.
    for (auto const& c : cases)
        EXPECT_EQ(kelvara_common::parse_json_string_map(c.json), c.expected) << c.json;
    EXPECT_EQ(kv_test::read_file(kv_test::kModuleLog), "");
}

TEST_F(ParseJsonStringMap, RejectsWhatIsNotAStrictObject) {
    struct Case {
        std::string json;
        bool parses;  // valid JSON, but not an object
    } const cases[] = {
        {"[1, 2]", true},
        {R"("text")", true},
        {"42", true},
        {nested(33), false},
        {R"({"a": 1,})", false},
        {R"({"a": 1 /* note */})", false},
        {"{\"a\": \"\xff\"}", false},
        {R"({"a": )", false},
        {"", false},
    };
    // Rejected inputs include a trailing comma, a comment, an invalid UTF-8 byte, truncated text,
    // an empty string and nested(33), one level past the limit.
    for (auto const& c : cases) {
        EXPECT_EQ(kelvara_common::parse_json_string_map(c.json), Map{}) << c.json;
    }
    std::vector<std::string> const log = kv_test::log_lines(kv_test::kModuleLog);
    // Each case logs exactly one line, in order, so log[i] belongs to cases[i]. Only valid
    // non-object JSON gets the not-an-object reason.
    ASSERT_EQ(log.size(), std::size(cases));
    for (std::size_t i = 0; i < log.size(); ++i) {
        SCOPED_TRACE(cases[i].json);
        std::string const head = "Error: " + kSignature + ": ";
        ASSERT_EQ(log[i].rfind(head, 0), 0u) << log[i];
        std::string const reason = log[i].substr(head.size());
        if (cases[i].parses)
            EXPECT_EQ(reason, "json value is not an object");
        else
            EXPECT_FALSE(reason.empty() || reason == "json value is not an object") << reason;
    }
}

}  // namespace
