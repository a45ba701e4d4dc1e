// Version of the module framework.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace kelvara {

// Three unsigned parts with no rule between them; to_string prints each in decimal, so {2, 2, 0}
// gives "2.2.0".
struct Version {
    uint32_t major;
    uint32_t minor;
    uint32_t patch;

    // "major.minor.patch"
    std::string to_string() const;
};

// Writes exactly the text of to_string, with no padding or prefix.
std::ostream& operator<<(std::ostream& os, Version const& v);

extern Version const version_current;             // 2.2.0
extern std::string const version_current_string;  // "2.2.0"

}  // namespace kelvara
