// The known name closest to a misspelt one, for "did you mean" hints.
#pragma once

#include <string>
#include <vector>

namespace kelvara {

// Number of single-character insertions, deletions and substitutions that
// turn `a` into `b` (Levenshtein distance).
std::size_t edit_distance(std::string const& a, std::string const& b);

// The name of `names` nearest to `word` by edit_distance (the first of equal
// ones); "" when `names` is empty.
std::string nearest_name(std::string const& word, std::vector<std::string> const& names);

}  // namespace kelvara
