/*
 * Computes Levenshtein distance with a single rolling row, and picks the name with the smallest
 * distance to a word.
 */
#include "util/nearest_name.h"

#include <algorithm>

namespace kelvara {

std::size_t edit_distance(std::string const& a, std::string const& b) {
    // One row of the distance table at a time.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // diagonal carries the previous row's value at j-1 before row[j] is overwritten, as the
        // substitution step needs.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t const above = row[j];
            std::size_t const substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    // Example: "cat" and "cut" differ by one substitution, giving 1.
    return row[b.size()];
}

std::string nearest_name(std::string const& word, std::vector<std::string> const& names) {
    std::string best;
    std::size_t best_distance = 0;
    for (std::string const& name : names) {
        std::size_t const distance = edit_distance(word, name);
        // The strict < keeps the earlier name when distances tie.
        if (best.empty() || distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    return best;
}

}  // namespace kelvara
