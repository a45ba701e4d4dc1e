// The "did you mean" hint: edit distance and the nearest of a list of names.

#include <gtest/gtest.h>

#include "util/nearest_name.h"

namespace {

// Each pair is checked in both orders. Swapping two adjacent letters counts as two edits, as pgae
// and detla show.
TEST(NearestName, EditDistance) {
    struct Case {
        char const* a;
        char const* b;
        std::size_t distance;
    } const cases[] = {
        {"", "", 0},          {"abc", "abc", 0},     {"", "abc", 3},     {"abc", "", 3},
        {"pgae", "page", 2},  {"delta", "detla", 2}, {"kitten", "sitting", 3},
        {"incremental_subtyp", "incremental_subtype", 1},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(kelvara::edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(kelvara::edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// A tie keeps the earlier name, so xy gives ab over cd at distance 2 each. An empty list gives an
// empty string.
TEST(NearestName, PicksTheClosestAndTheFirstOfEqualOnes) {
    std::vector<std::string> const names = {"worker_parallelism", "network_parallelism", "file_list", "last"};
    EXPECT_EQ(kelvara::nearest_name("worker_paralelism", names), "worker_parallelism");
    EXPECT_EQ(kelvara::nearest_name("fil_list", names), "file_list");
    EXPECT_EQ(kelvara::nearest_name("lost", names), "last");
    EXPECT_EQ(kelvara::nearest_name("xy", {"ab", "cd"}), "ab");
    EXPECT_EQ(kelvara::nearest_name("x", {}), "");
}

}  // namespace
